#pragma once
#include <optional>
#include <string>

namespace platform {
// Reads an environment variable; nullopt when unset.
std::optional<std::string> get_env(const char* name);
// Sets one. Only at start-up, before any thread or toolkit starts.
bool set_env(const char* name, const std::string& value);
// Removes one (true also when it was not set); false for an empty name or one holding '='. Only at
// start-up, like set_env.
bool unset_env(const char* name);
}  // namespace platform
