// devprobe: reads connected iPhones and iPads through the libimobiledevice programs.
#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/fd_write_buf.hpp"
#include "cli/reports.hpp"
#include "daemon/daemon.hpp"
#include "daemon/line_io.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/arguments.hpp"
#include "platform/exit.hpp"
#include "platform/fd.hpp"
#include "platform/signals.hpp"

// The test-only copy of the tool (never installed) lets a test set the product's time limits
// (tool_limits_hook.cpp).
#if DEVPROBE_TEST_HOOK
namespace devprobe::test_hook {
bool apply_tool_limits();
std::expected<void, std::string> run_daemon(const std::string& token, bool watch);
}  // namespace devprobe::test_hook
#endif

namespace {

// Standard output of the commands: kept for the whole process (never destroyed, so that threads still
// running at the end cannot outlive it).
std::ostream& command_output() {
    static auto* const buf = new devprobe::cli::FdWriteBuf(platform::Fd::standard_output());
    static auto* const out = new std::ostream(buf);
    return *out;
}

void flush_streams() {
    command_output().flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// Every way out of devprobe ends here: no program run outlives it.
[[noreturn]] void end_process(int code) {
    flush_streams();
    devprobe::mobiledevice::stop_tool_runs();
    platform::exit_now(code);
}

}  // namespace

int main(int argc, char** argv) {
    platform::start_program();
    std::vector<std::string> args = platform::arguments(argc, argv);
#if DEVPROBE_TEST_HOOK
    if (!devprobe::test_hook::apply_tool_limits()) end_process(2);
#endif

    devprobe::cli::Hooks hooks;
    hooks.report = devprobe::cli::run_report;
    hooks.doctor = devprobe::cli::run_doctor;
    hooks.daemon = [](const devprobe::cli::DaemonOptions& o) -> std::expected<void, std::string> {
#if DEVPROBE_TEST_HOOK
        auto r = devprobe::test_hook::run_daemon(o.token, o.watch);
#else
        auto r = devprobe::daemon::run_daemon(o.token, o.watch);
#endif
        // The daemon's own tasks (cleanup loops, a poll cut off mid-scan) may still run: end the process
        // here, without running static destructors under them.
        if (!r) {
            flush_streams();
            // A stderr nobody reads cannot hold the end up.
            (void)devprobe::daemon::write_by(platform::Fd::standard_error(), "守护进程启动失败: " + r.error() + "\n",
                                             std::chrono::steady_clock::now() + std::chrono::seconds(1));
            end_process(1);
        }
        end_process(0);
    };

    std::ostream& out = command_output();
    std::cin.tie(&out);  // a prompt is on the terminal before its answer is read
    devprobe::cli::Io io{std::cin, out, std::cerr};
    int code = 1;
    try {
        code = devprobe::cli::run_cli(args, io, hooks);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
        code = 1;
    } catch (...) {
        std::cerr << "Error: unexpected failure\n";
        code = 1;
    }
    // A report whose scan gave up on late phones leaves their record runs going: end the process
    // here on every path, without running static destructors under them.
    end_process(code);
}
