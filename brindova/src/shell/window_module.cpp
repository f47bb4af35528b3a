#include "shell/window_module.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "error.hpp"

namespace brindova {

// The window and the web UI live in brindova_window.so beside the executable, not inside it: the web
// engine's libraries start threads as soon as they are loaded, and start-up must finish writing the
// environment while the process has one thread. A deliberate departure from "everything inside the
// executable"; the two files are installed and shipped together.
std::expected<BrindovaWindowRunFn, std::string> load_window_module(const std::string& folder) {
    std::filesystem::path dir(folder);
    if (folder.empty() || !dir.is_absolute())
        return std::unexpected("the program's folder is not known (" + debug_quoted(folder) + ")");
    // An absolute path: dlopen searches nothing (no working folder, no LD_LIBRARY_PATH, no run path).
    std::string path = (dir / kWindowModuleFile).string();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // The program and its window module are installed together: say which file belongs where.
        return std::unexpected(debug_quoted(path) + ": " + (why ? why : "cannot be loaded") + " (" +
                               kWindowModuleFile + " 须与程序放在同一文件夹: " + debug_quoted(dir.string()) + ")");
    }
    // The module stays loaded until the process ends.
    dlerror();
    void* sym = dlsym(handle, kWindowEntrySymbol);
    if (!sym) {
        const char* why = dlerror();
        return std::unexpected(debug_quoted(path) + ": " + (why ? why : std::string("no ") + kWindowEntrySymbol));
    }
    return reinterpret_cast<BrindovaWindowRunFn>(sym);
}

}  // namespace brindova
