#include "platform/env.hpp"

#include <cstdlib>
#include <string>

#include <windows.h>

#include "wide.hpp"

namespace platform {

using windows::narrow;
using windows::wide;

std::optional<std::string> get_env(const char* name) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    const std::wstring w = wide(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set but empty
        }
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        buf.resize(n);  // n counts the terminating zero when the buffer was short
    }
}

// Both views of the environment: the system's (what child processes inherit and GetEnvironmentVariable
// reads) and the C runtime's copy (what getenv reads). The runtime cannot hold an empty value (setting one
// removes the variable there, and from the system's view too), so the system's value is set last.
bool set_env(const char* name, const std::string& value) {
    if (name == nullptr || *name == '\0') return false;
    for (const char* p = name; *p; ++p)
        if (*p == '=') return false;
    const std::wstring w = wide(name);
    const std::wstring v = wide(value);
    if (_wputenv_s(w.c_str(), v.c_str()) != 0) return false;
    return SetEnvironmentVariableW(w.c_str(), v.c_str()) != 0;
}

// Both views again: an empty value removes the variable from the runtime's copy, a null one from the
// system's.
bool unset_env(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char* p = name; *p; ++p)
        if (*p == '=') return false;
    const std::wstring w = wide(name);
    if (_wputenv_s(w.c_str(), L"") != 0) return false;
    return SetEnvironmentVariableW(w.c_str(), nullptr) != 0 || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace platform
