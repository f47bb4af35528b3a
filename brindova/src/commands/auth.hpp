#pragma once
// Login commands (send_sms_code, verify_login, get_auth_status, logout, login) and the registration of
// all eleven intake commands.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "error.hpp"
#include "models/api.hpp"

namespace brindova {

CommandOutcome cmd_send_sms_code(const CommandArgs& args);
CommandOutcome cmd_verify_login(const CommandArgs& args);
CommandOutcome cmd_get_auth_status(const CommandArgs& args);
CommandOutcome cmd_logout(const CommandArgs& args);
CommandOutcome cmd_login(const CommandArgs& args);

// Adds the five login commands.
void add_auth_commands(std::vector<CommandDef>& table);

namespace intake_detail {
// A command body that never lets an exception out of its task.
template <class Fn>
CommandOutcome guarded(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::exception& e) {
        try {
            return std::unexpected(std::string("内部错误: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return std::unexpected(std::string("内部错误"));
}

template <class R>
CommandOutcome answer(const Result<R>& r) {
    if (!r) return std::unexpected(r.error().display());
    return write_json(*r);
}

// The argument `key` read with `reader`; the failure text of the command channel otherwise.
template <class Reader>
auto take_arg(const CommandArgs& args, std::string_view key, Reader reader)
    -> std::expected<typename decltype(reader(std::declval<const nlohmann::json&>()))::value_type, std::string> {
    auto v = args.require(key);
    if (!v) return std::unexpected(v.error());
    auto rec = reader(**v);
    if (!rec) return std::unexpected(args.invalid(key, rec.error()));
    return std::move(*rec);
}
}  // namespace intake_detail

}  // namespace brindova
