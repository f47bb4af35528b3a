// devprobe: reads connected iPhones and iPads through the libimobiledevice programs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/reports.hpp"
#include "daemon/daemon.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/signals.hpp"

namespace {

void flush_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// Every way out of devprobe ends here: no program run outlives it.
[[noreturn]] void end_process(int code) {
    flush_streams();
    devprobe::mobiledevice::stopToolRuns();
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    devprobe::cli::Hooks hooks;
    hooks.report = devprobe::cli::run_report;
    hooks.doctor = devprobe::cli::run_doctor;
    hooks.daemon = [](const devprobe::cli::DaemonOptions& o) -> std::expected<void, std::string> {
        auto r = devprobe::daemon::run_daemon(o.token, o.watch);
        // The daemon's own tasks (cleanup loops, a poll cut off mid-scan) may still run: end the process
        // here, without running static destructors under them.
        if (!r) {
            flush_streams();
            const std::string text = "守护进程启动失败: " + r.error() + "\n";
            (void)!::write(STDERR_FILENO, text.data(), text.size());
            end_process(1);
        }
        end_process(0);
    };

    devprobe::cli::Io io{std::cin, std::cout, std::cerr};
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
    // A report whose scan gave up on late phones leaves their fetch threads running: end the process
    // here on every path, without running static destructors under them.
    end_process(code);
}
