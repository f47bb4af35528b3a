#include "shell/window_module.hpp"

#include "error.hpp"
#include "platform/library.hpp"
#include "platform/paths.hpp"
#include "shell/startup.hpp"

namespace brindova {

// The window and the web UI live in brindova_window.so beside the executable, not inside it: the web
// engine's libraries start threads as soon as they are loaded, and start-up must finish writing the
// environment while the process has one thread. A deliberate departure from "everything inside the
// executable"; the two files are installed and shipped together.
std::expected<BrindovaWindowRunFn, std::string> load_window_module(const std::string& folder) {
    if (!platform::is_absolute(folder))
        return std::unexpected("the program's folder is not known (" + debug_quoted(folder) + ")");
    // An absolute path: the loader searches nothing (no working folder, no library path, no run path).
    const std::string file = platform::module_file_name(kWindowModuleName);
    const std::string path = platform::join(folder, file);
    auto module = platform::Library::load(path);
    if (!module) {
        // The program and its window module are installed together: say which file belongs where.
        return std::unexpected(debug_quoted(path) + ": " + module.error() + " (" + file +
                               " 须与程序放在同一文件夹: " + debug_quoted(folder) + ")");
    }
    // The module stays loaded until the process ends.
    auto run = module->function<BrindovaWindowRunFn>(kWindowEntrySymbol);
    if (!run) return std::unexpected(debug_quoted(path) + ": " + run.error());
    return *run;
}

}  // namespace brindova
