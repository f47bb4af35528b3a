// brindova: start-up. Everything up to the window runs on the first thread before any thread of the
// program starts, so that every write to the process environment is done before anything of ours reads
// it concurrently. (The web engine's libraries, being linked in, start their allocator's scavenger thread
// while they load, before main; it does not read the environment.)
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "commands/dispatcher.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "services/devprobe_tool.hpp"
#include "shell/app_config.hpp"
#include "shell/startup.hpp"
#include "shell/web_window.hpp"

using namespace brindova;

namespace {

// Test builds read their hook settings at start; release packages have none.
ShellOptions shell_options() {
    ShellOptions o;
#if BRINDOVA_TEST_HOOK
    if (auto path = platform::get_env("BRINDOVA_TEST_SCRIPT"); path && !path->empty()) {
        auto text = platform::read_file(*path);
        if (!text) {
            std::fprintf(stderr, "✗ 无法读取测试脚本: %s\n", path->c_str());
            end_process(2);
        }
        o.test_script = std::move(*text);
    }
    if (auto ua = platform::get_env("BRINDOVA_USER_AGENT"); ua && !ua->empty()) o.user_agent_suffix = *ua;
#endif
    return o;
}

}  // namespace

int main() {
    platform::ignore_sigpipe();

    // 1-3: environment files, else the built-in defaults.
    StartupEnvPaths paths;
    paths.local_app_data = platform::local_app_data();
    prepare_environment(paths, builtin_env_defaults(), process_env(), std::cout, std::cerr);

    // 4: the tool's service host, waited for.
    configure_tool_host([] { return auto_set_devprobe_api_host(); }, std::cerr);

    // 5: the command dispatcher, with the web view as the receiver of events.
    auto events = std::make_shared<WebViewEvents>();
    auto* dispatcher = new CommandDispatcher(AppHandle{events});  // lives until the process ends
    ShellOptions options = shell_options();

    // 6: the application context, built on its own thread with an 8 MiB stack.
    std::optional<std::expected<AppContext, std::string>> built;
    run_on_big_stack([&] {
        try {
            built = build_app_context();
        } catch (const std::exception& e) {  // never let it cross the thread's edge
            built = std::unexpected(std::string(e.what()));
        } catch (...) {
            built = std::unexpected(std::string("unknown error"));
        }
    });
    if (!built || !*built) {
        std::fprintf(stderr, "✗ 生成的应用上下文在创建时失败: %s\n",
                     built ? (*built).error().c_str() : "context thread ended without a result");
        end_process(101);
    }
    auto* context = new AppContext(std::move(**built));  // lives until the process ends

    // 7: the window and the event loop; closing the window ends the process.
    run_shell(*context, *dispatcher, events, options);
}
