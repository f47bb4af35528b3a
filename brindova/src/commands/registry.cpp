#include "commands/registry.hpp"

namespace brindova {

namespace {
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::string: return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}
}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

std::expected<const nlohmann::json*, std::string> CommandArgs::require(std::string_view key) const {
    if (obj_.is_object()) {
        auto it = obj_.find(std::string(key));
        if (it != obj_.end()) return &*it;
    }
    return std::unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    auto v = require(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(invalid(key, "invalid type: " + describe(**v) + ", expected a string"));
    return (*v)->get<std::string>();
}

}  // namespace brindova
