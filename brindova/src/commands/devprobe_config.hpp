#pragma once
// The three tool-settings commands: auto_set_devprobe_host, set_devprobe_host, set_devprobe_token.
#include "commands/registry.hpp"

namespace brindova {

CommandOutcome cmd_auto_set_devprobe_host(const CommandArgs& args);
CommandOutcome cmd_set_devprobe_host(const CommandArgs& args);
CommandOutcome cmd_set_devprobe_token(const CommandArgs& args);

}  // namespace brindova
