#pragma once
// Shared libraries loaded at run time (a shared object on Linux, a DLL on Windows). A loaded library is
// never unloaded: functions taken from it stay valid until the process ends, also on threads still
// running then.
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The file name this system gives the loadable module `name`: "name.so" on Linux, "name.dll" on Windows.
std::string module_file_name(std::string_view name);

class Library {
public:
    // Loads the library `file` with every reference of it resolved now, its symbols kept out of the
    // process's global lookup. A path with a folder is loaded from exactly there, searching nothing; a
    // bare file name ("libcurl.so.4") is looked up where the system looks up libraries (on Windows in
    // System32 only: a system DLL, never one beside the program or in the working folder). Loading one that
    // is already loaded gives the same library. The error is the loader's reason, which names the file.
    static std::expected<Library, std::string> load(const std::string& file);

    // The address of the exported symbol `name`; the error is the loader's reason.
    std::expected<void*, std::string> symbol(const char* name) const;

    // The exported function `name` as a pointer of type `Fn`, which the caller vouches for.
    template <typename Fn>
    std::expected<Fn, std::string> function(const char* name) const {
        auto address = symbol(name);
        if (!address) return std::unexpected(address.error());
        return reinterpret_cast<Fn>(*address);
    }

private:
    explicit Library(void* handle) noexcept : handle_(handle) {}
    void* handle_;  // the loader's handle; never released
};

}  // namespace platform
