#pragma once
// How command bodies are registered with the dispatcher and how they read their named arguments.
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace brindova {

// A command's named arguments (the call's JSON object). Members the command does not name are ignored.
class CommandArgs {
public:
    CommandArgs(std::string command, const nlohmann::json& object) : command_(std::move(command)), obj_(object) {}
    const std::string& command() const { return command_; }
    // The member `key`, or the failure text "invalid args `key` for command `cmd`: command cmd missing
    // required key key" when it is absent (or the arguments are not an object).
    std::expected<const nlohmann::json*, std::string> require(std::string_view key) const;
    // The member `key` read as a JSON string; a value of another type fails with the JSON reader's
    // description as the reason ("invalid type: integer `5`, expected a string").
    std::expected<std::string, std::string> text(std::string_view key) const;
    // "invalid args `key` for command `cmd`: reason".
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    std::string command_;
    const nlohmann::json& obj_;
};

// A body's outcome: the result as JSON text, or the failure text.
using CommandOutcome = std::expected<std::string, std::string>;

struct CommandDef {
    std::string name;
    bool window_thread = false;  // true: runs inline on the window's thread
    std::function<CommandOutcome(const CommandArgs&, const AppHandle&)> body;
};

// A command body that never lets an exception out of its task: "内部错误: what", or "内部错误".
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

// Each area adds its commands. The dispatcher calls all three once, at construction.
void register_device_commands(std::vector<CommandDef>& table);  // 9 device and tool-settings commands
void register_system_commands(std::vector<CommandDef>& table);  // 4 host-system commands
void register_intake_commands(std::vector<CommandDef>& table);  // 11 login and intake-record commands

}  // namespace brindova
