#pragma once
// Intake record commands: read_phone, query_inbound_record, query_condition, remove.
#include <vector>

#include "commands/registry.hpp"

namespace brindova {

CommandOutcome cmd_read_phone(const CommandArgs& args);
CommandOutcome cmd_query_inbound_record(const CommandArgs& args);
CommandOutcome cmd_query_condition(const CommandArgs& args);
CommandOutcome cmd_remove(const CommandArgs& args);

void add_device_record_commands(std::vector<CommandDef>& table);

}  // namespace brindova
