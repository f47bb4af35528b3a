/*
 * Reads, sets and removes process environment variables through UTF-8 strings. On Windows the
 * names and values are converted to UTF-16, and both the system's environment block and the C
 * runtime's copy are updated together; other platforms use setenv, unsetenv and getenv directly.
 * ScopedEnv records a variable's earlier value, or its absence, before applying a new value or a
 * removal, and its destructor puts that earlier state back.
 */
#include "testing/env.hpp"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#endif

namespace test_support {

#if defined(_WIN32)

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // The first call passes a null buffer and only asks for the length; the second call fills the
    // buffer. Passing the explicit size means no terminator is counted or written.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

namespace {

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

bool set_env(const std::string& name, const std::string& value) {
    // An empty name or one containing '=' is refused before anything is changed, the same as in
    // the POSIX branch.
    if (name.empty() || name.find('=') != std::string::npos) return false;
    const std::wstring n = wide(name), v = wide(value);
    // The runtime's copy first: it cannot hold an empty value (an empty value removes the variable there,
    // and in the system's view too), so the system's view is written after it and keeps "".
    _wputenv_s(n.c_str(), v.c_str());
    return SetEnvironmentVariableW(n.c_str(), v.c_str()) != 0;
}

bool unset_env(const std::string& name) {
    const std::wstring n = wide(name);
    // Removing a variable that was never set still counts as success.
    const bool ok = SetEnvironmentVariableW(n.c_str(), nullptr) != 0 || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
    _wputenv_s(n.c_str(), L"");  // an empty value removes it from the C runtime's view
    return ok;
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring n = wide(name);
    // The last error is cleared so that a zero result for a variable holding "" can be told apart
    // from ERROR_ENVVAR_NOT_FOUND.
    SetLastError(0);
    const DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> buf(size);
    // The size from the first call includes the terminator, while got excludes it, so the string
    // is built from exactly got characters.
    const DWORD got = GetEnvironmentVariableW(n.c_str(), buf.data(), size);
    return narrow(std::wstring(buf.data(), got));
}

#else

bool set_env(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

#endif

// old_ is captured before set() runs, so the destructor can restore the earlier state. A null
// value removes the variable instead of setting it.
ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name), old_(get_env(name)) { set(value); }

void ScopedEnv::set(const char* value) {
    if (value)
        set_env(name_, value);
    else
        unset_env(name_);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        set_env(name_, *old_);
    else
        unset_env(name_);
}

}  // namespace test_support
