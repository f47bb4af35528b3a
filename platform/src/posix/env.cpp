/*
 * Reads, sets and removes environment variables. Empty names are refused. set and unset also
 * refuse any name holding '=', which separates name from value in the environment.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace platform {

std::optional<std::string> get_env(const char* name) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool set_env(const char* name, const std::string& value) {
    if (name == nullptr || *name == '\0') return false;
    for (const char* p = name; *p; ++p)
        if (*p == '=') return false;
    // The final 1 overwrites an existing value.
    return ::setenv(name, value.c_str(), 1) == 0;
}

bool unset_env(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char* p = name; *p; ++p)
        if (*p == '=') return false;
    return ::unsetenv(name) == 0;
}

}  // namespace platform
