#include "platform/library.hpp"

#include <windows.h>

#include "wide.hpp"

namespace platform {

namespace {

bool has_folder(const std::string& file) { return file.find_first_of("/\\:") != std::string::npos; }

}  // namespace

std::expected<Library, std::string> Library::load(const std::string& file) {
    if (file.empty()) return std::unexpected(std::string("(empty library name): cannot be loaded"));
    // A path with a folder is loaded from there only (a relative one against the working folder); a bare
    // name is loaded from System32 only, never from the program's folder, the working folder or PATH
    // (where a planted file of the same name could wait). No message box for a missing or broken file.
    std::wstring name = windows::wide(file);
    DWORD flags = 0;
    if (has_folder(file)) {
        std::wstring full(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
            if (n == 0) break;
            if (n < full.size()) {
                name.assign(full.data(), n);
                break;
            }
            full.resize(n);  // n counts the terminating null when the buffer was too small
        }
        flags = LOAD_WITH_ALTERED_SEARCH_PATH;
    } else {
        flags = LOAD_LIBRARY_SEARCH_SYSTEM32;
    }
    DWORD old_mode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
    HMODULE handle = ::LoadLibraryExW(name.c_str(), nullptr, flags);
    const DWORD err = handle ? 0 : ::GetLastError();
    ::SetThreadErrorMode(old_mode, nullptr);
    if (!handle) return std::unexpected(file + ": " + windows::error_text(err));
    return Library(reinterpret_cast<void*>(handle));
}

std::expected<void*, std::string> Library::symbol(const char* name) const {
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (!address) return std::unexpected(std::string(name) + ": " + windows::last_error_text());
    return reinterpret_cast<void*>(address);
}

std::string module_file_name(std::string_view name) { return std::string(name) + ".dll"; }

}  // namespace platform
