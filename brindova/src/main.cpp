// brindova: start-up. Steps 1 to 4 (environment files, defaults, the tool's service host) run on the
// first thread while it is the only thread of the process: the executable links neither the toolkit nor
// the web engine, whose libraries start threads as soon as they are loaded. Only then is the window
// module loaded from the executable's own folder; it builds the dispatcher and the application context
// and runs the window (shell/window_module.hpp).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "platform/env.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"
#include "services/devprobe_tool.hpp"
#include "shell/startup.hpp"
#include "shell/window_module.hpp"

using namespace brindova;

namespace {

// Ends the process now: flushes the standard streams, then ends without static destructors.
[[noreturn]] void quit(int code) {
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    platform::exit_now(code);
}

// Step 5, called by the window module: the command dispatcher with the web view as its receiver of
// events. It lives until the process ends.
CommandHandler make_command_handler(std::shared_ptr<EventEmitter> events) {
    auto* dispatcher = new CommandDispatcher(AppHandle{std::move(events)});
    return [dispatcher](std::string_view name, std::string_view args_json, Answer answer) {
        return dispatcher->dispatch(name, args_json, std::move(answer));
    };
}

}  // namespace

int main() {
    platform::start_program();

    // 1-3: environment files, else the built-in defaults.
    StartupEnvPaths paths;
    paths.local_app_data = platform::local_app_data();
    prepare_environment(paths, builtin_env_defaults(), process_env(), std::cout, std::cerr);

    // The toolkit clears the desktop's start-up notification id from the environment when it starts, by
    // then beside the web engine's threads: clear it now instead (so that no child inherits it either)
    // and hand it to the window. (The toolkit, too, ignores an id that is not UTF-8.)
    std::string startup_id;
    if (auto id = platform::get_env("DESKTOP_STARTUP_ID")) {
        if (platform::utf8::is_valid(*id)) startup_id = std::move(*id);
        platform::unset_env("DESKTOP_STARTUP_ID");
    }

    // 4: the tool's service host, waited for.
    configure_tool_host([] { return auto_set_devprobe_api_host(); }, std::cerr);

    // Test builds read their hook settings here; release packages have none.
    std::string test_script, user_agent_suffix;
#if BRINDOVA_TEST_HOOK
    if (auto path = platform::get_env("BRINDOVA_TEST_SCRIPT"); path && !path->empty()) {
        auto text = platform::read_file(*path);
        if (!text) {
            std::fprintf(stderr, "✗ 无法读取测试脚本: %s\n", path->c_str());
            quit(2);
        }
        test_script = std::move(*text);
    }
    if (auto ua = platform::get_env("BRINDOVA_USER_AGENT"); ua && !ua->empty()) user_agent_suffix = *ua;
#endif

    // 5-7 in the window module, from the executable's own folder only.
    auto run = load_window_module(platform::program_dir().value_or(""));
    if (!run) {
        std::fprintf(stderr, "✗ 运行应用失败: 无法加载窗口模块 %s\n", run.error().c_str());
        quit(101);
    }
    BrindovaWindowArgs args{};
    args.abi = kBrindovaWindowAbi;
    args.size = sizeof(BrindovaWindowArgs);
    args.make_command_handler = make_command_handler;
    args.test_script = test_script.c_str();
    args.user_agent_suffix = user_agent_suffix.c_str();
    args.startup_id = startup_id.c_str();
    quit((*run)(&args));  // returns only when the window could not be opened
}
