/*
 * Loads shared libraries with dlopen and looks up their symbols. Every symbol is bound at load
 * time and kept out of the global namespace. Failures become the dlerror text, or a fallback
 * message when that is empty.
 */
#include "platform/library.hpp"

#include <dlfcn.h>

namespace platform {

std::expected<Library, std::string> Library::load(const std::string& file) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::unexpected(std::string(why ? why : file + ": cannot be loaded"));
    }
    return Library(handle);
}

std::expected<void*, std::string> Library::symbol(const char* name) const {
    ::dlerror();  // clears an earlier failure's text, so that a miss reads its own
    void* address = ::dlsym(handle_, name);
    if (!address) {
        const char* why = ::dlerror();
        return std::unexpected(std::string(why ? why : std::string("no ") + name));
    }
    return address;
}

// A module name maps to a shared object file, so foo becomes foo.so.
std::string module_file_name(std::string_view name) { return std::string(name) + ".so"; }

}  // namespace platform
