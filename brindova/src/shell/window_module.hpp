#pragma once
// The window module: everything that links the toolkit and the web engine (the window, the web view and
// its bridge, the scheme handler, the embedded web UI; the test hook only in the test-only copy of the
// program) is a separate shared module beside the executable, and the two are installed together (a
// deliberate departure from one executable holding everything). The web engine's libraries start threads
// as soon as they are loaded, so the executable links none of them and loads the module only after every
// write to the process environment is done.
//
// The executable fills a BrindovaWindowArgs and calls the module's one C entry point,
// brindova_window_run, which builds the command dispatcher (through the factory below) and the
// application context, opens the window and runs the event loop.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace brindova {

// The command handler the window calls for every page call: the executable's dispatcher. Same contract
// as CommandDispatcher::dispatch (called on the window's thread; false: no such command).
using CommandHandler = std::function<bool(std::string_view name, std::string_view args_json, Answer answer)>;

// Bumped whenever BrindovaWindowArgs changes; the module refuses arguments of another layout.
inline constexpr std::uint32_t kBrindovaWindowAbi = 1;

// The module's name (its file, in the executable's own folder, is platform::module_file_name of it) and
// its entry point's symbol.
inline constexpr const char* kWindowModuleName = "brindova_window";
inline constexpr const char* kWindowEntrySymbol = "brindova_window_run";

}  // namespace brindova

extern "C" {

struct BrindovaWindowArgs {
    std::uint32_t abi;   // kBrindovaWindowAbi
    std::uint32_t size;  // sizeof(BrindovaWindowArgs)
    // Builds the command dispatcher with `events` as its receiver of events; the handler and everything
    // it refers to live until the process ends. Called once, on the first thread.
    brindova::CommandHandler (*make_command_handler)(std::shared_ptr<brindova::EventEmitter> events);
    // Test builds: a script injected after the page's own, and a suffix for the web view's user agent
    // (each NUL-terminated; null or empty: none).
    const char* test_script;
    const char* user_agent_suffix;
    // The desktop's start-up notification id (DESKTOP_STARTUP_ID), which the executable has taken out of
    // the environment while it was the only thread; the window completes that notification. Null or
    // empty: none.
    const char* startup_id;
};

// Runs the window; never returns once the window is open (closing it ends the process with code 0).
// Returns the process's exit code when the window cannot be opened (101), after printing why.
typedef int (*BrindovaWindowRunFn)(const BrindovaWindowArgs* args);
}

namespace brindova {

// Loads the window module from `folder` (an absolute path: the executable's own folder; nothing is
// searched), every reference resolved at once and its symbols kept to itself, and resolves its entry
// point. The error text names the file and the loader's reason.
std::expected<BrindovaWindowRunFn, std::string> load_window_module(const std::string& folder);

}  // namespace brindova
