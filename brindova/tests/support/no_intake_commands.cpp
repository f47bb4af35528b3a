// Builds of the device area without the intake area: the intake and host-system tables are empty.
#include "commands/registry.hpp"

namespace brindova {
void register_system_commands(std::vector<CommandDef>&) {}
void register_intake_commands(std::vector<CommandDef>&) {}
}  // namespace brindova
