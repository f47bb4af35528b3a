#pragma once
// Stocking commands: inbound (the service's Inbound operation) and submit_stock (a local answer).
#include <vector>

#include "commands/registry.hpp"

namespace brindova {

CommandOutcome cmd_inbound(const CommandArgs& args);
CommandOutcome cmd_submit_stock(const CommandArgs& args);

void add_stock_commands(std::vector<CommandDef>& table);

}  // namespace brindova
