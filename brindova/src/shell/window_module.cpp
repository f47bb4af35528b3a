#include "shell/window_module.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "shell/startup.hpp"

namespace brindova {

std::expected<BrindovaWindowRunFn, std::string> load_window_module(const std::string& folder) {
    std::filesystem::path dir(folder);
    if (folder.empty() || !dir.is_absolute())
        return std::unexpected("the program's folder is not known (" + quoted_path(folder) + ")");
    // An absolute path: dlopen searches nothing (no working folder, no LD_LIBRARY_PATH, no run path).
    std::string path = (dir / kWindowModuleFile).string();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(quoted_path(path) + ": " + (why ? why : "cannot be loaded"));
    }
    // The module stays loaded until the process ends.
    dlerror();
    void* sym = dlsym(handle, kWindowEntrySymbol);
    if (!sym) {
        const char* why = dlerror();
        return std::unexpected(quoted_path(path) + ": " + (why ? why : std::string("no ") + kWindowEntrySymbol));
    }
    return reinterpret_cast<BrindovaWindowRunFn>(sym);
}

}  // namespace brindova
