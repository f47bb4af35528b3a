#pragma once
// Login commands (send_sms_code, verify_login, get_auth_status, logout, login) and the registration of
// all eleven intake commands.
#include <vector>

#include "commands/registry.hpp"

namespace brindova {

CommandOutcome cmd_send_sms_code(const CommandArgs& args);
CommandOutcome cmd_verify_login(const CommandArgs& args);
CommandOutcome cmd_get_auth_status(const CommandArgs& args);
CommandOutcome cmd_logout(const CommandArgs& args);
CommandOutcome cmd_login(const CommandArgs& args);

// Adds the five login commands.
void add_auth_commands(std::vector<CommandDef>& table);

}  // namespace brindova
