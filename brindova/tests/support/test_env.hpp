#pragma once
// Test helpers for both systems: the environment (set and removed), private temporary folders, and the
// variables that name the user's home and application-data folders (HOME and XDG_DATA_HOME here,
// USERPROFILE and LOCALAPPDATA on Windows, which the platform layer reads first there).
#if defined(_WIN32)
#include <stdlib.h>
#include <windows.h>
// (after windows.h)
#include <dpapi.h>
#else
#include <stdlib.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

namespace testenv {

inline bool on_windows() { return std::string(platform::target_os()) == "windows"; }

using test_support::set_env;
using test_support::unset_env;

// The variables naming the home folder and the per-user application data.
inline const char* home_var() { return on_windows() ? "USERPROFILE" : "HOME"; }
inline const char* data_var() { return on_windows() ? "LOCALAPPDATA" : "XDG_DATA_HOME"; }

// Makes `dir` the home folder with its default application-data folder inside it: <dir>/.local/share
// (unset XDG_DATA_HOME here; LOCALAPPDATA pointing there on Windows, where nothing derives it from the
// home).
inline void use_home(const std::string& dir) {
    set_env(home_var(), dir);
    if (on_windows())
        set_env(data_var(), dir + "/.local/share");
    else
        unset_env(data_var());
}

// The separator of PATH's entries.
inline char path_list_separator() { return on_windows() ? ';' : ':'; }

// The process with this id has ended and is gone: reaped here (no /proc entry, not even a zombie); on
// Windows no longer running.
inline bool process_gone(int pid) {
#if defined(_WIN32)
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
#else
    std::error_code ec;
    return !std::filesystem::exists("/proc/" + std::to_string(pid), ec);
#endif
}

// What the system's own data protection (current user) opens `sealed` to; nullopt when it does not open
// it, or where the system has none (here: the login's key is a file of ours).
inline std::optional<std::string> system_unprotect(const std::string& sealed) {
#if defined(_WIN32)
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
#else
    (void)sealed;
    return std::nullopt;
#endif
}

using test_support::make_temp_dir;

}  // namespace testenv
