#pragma once
#include <optional>
#include <string>

namespace platform {
// Reads an environment variable; nullopt when unset.
std::optional<std::string> get_env(const char* name);
// Sets one. Only at start-up, before any thread or toolkit starts.
bool set_env(const char* name, const std::string& value);
}  // namespace platform
