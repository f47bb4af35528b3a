/*
 * Reads named command arguments out of the call's JSON and builds the failure text that every
 * argument error shares.
 */
#include "commands/registry.hpp"

#include "json/json_text.hpp"

namespace brindova {

namespace {
std::string describe(const nlohmann::json& v) { return json_text::describe(v); }
}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

std::expected<const nlohmann::json*, std::string> CommandArgs::require(std::string_view key) const {
    // Arguments that are not an object, such as the null the dispatcher passes when the text does
    // not parse, fail exactly like a missing key.
    if (obj_.is_object()) {
        auto it = obj_.find(std::string(key));
        if (it != obj_.end()) return &*it;
    }
    return std::unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    auto v = require(key);
    if (!v) return std::unexpected(v.error());
    // For example {"udid":5} sent to get_device_battery fails with "invalid args `udid` for
    // command `get_device_battery`: invalid type: integer `5`, expected a string".
    if (!(*v)->is_string())
        return std::unexpected(invalid(key, "invalid type: " + describe(**v) + ", expected a string"));
    return (*v)->get<std::string>();
}

}  // namespace brindova
