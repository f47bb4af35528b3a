// Test-only command harness: calls the program's native commands by name with JSON arguments through the
// same dispatcher as the desktop program, and prints every answer and emitted event.
//
//   brindova_harness [options] call <command> ['<json args>']
//       prints the answer (JSON) or the failure text on stdout; exit 0 on success, 1 on failure.
//   brindova_harness [options] script <file | ->
//       runs lines of a script:  call <cmd> [json]   (waits for the answer)
//                                spawn <cmd> [json]  (does not wait)
//                                sleep <ms>
//                                wait                (waits for every outstanding answer)
//       and prints "[<ms>] answer <cmd> ok <json>", "[<ms>] answer <cmd> error <text>",
//       "[<ms>] event <name> <payload>", "[<ms>] not-found Command <cmd> not found".
//   options (shorten the daemon client's and one-shot waits for tests):
//       --ping-ms N --list-ms N --battery-ms N --startup-ms N --oneshot-ms N
//   environment (the tests' own CA bundles, which the program never reads): BRINDOVA_CA_FILE for the driver
//   installer's download, BRINDOVA_AMS_CA_FILE for its signature check.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/system.hpp"
#include "platform/arguments.hpp"
#include "platform/env.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "services/daemon_limits.hpp"
#include "services/devprobe_tool.hpp"

using namespace brindova;

namespace {

const auto g_start = std::chrono::steady_clock::now();
std::mutex g_out;

void print_line(const std::string& s) {
    std::lock_guard lk(g_out);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count();
    std::string line = "[" + std::to_string(ms) + "] " + s + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

class PrintingEmitter : public EventEmitter {
public:
    void emit(const std::string& event, const std::string& payload_json) override {
        print_line("event " + event + " " + payload_json);
    }
};

struct Outstanding {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
};

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    platform::exit_now(code);  // worker threads may still run: end without static destructors
}

// The driver download trusts the CA bundles the environment names, where it names any.
void trust_test_ca_files(AmsDownloadSettings& s) {
    if (auto ca = platform::get_env("BRINDOVA_CA_FILE"); ca && !ca->empty()) s.ca_file = *ca;
    if (auto ca = platform::get_env("BRINDOVA_AMS_CA_FILE"); ca && !ca->empty()) s.verify_ca_file = *ca;
}

int usage() {
    std::fprintf(stderr,
                 "usage: brindova_harness [--ping-ms N --list-ms N --battery-ms N --startup-ms N --oneshot-ms N]\n"
                 "                        call <command> ['<json args>'] | script <file|->\n");
    return 2;
}

// Reads the leading "--name N" options into the daemon client's limits and the one-shot deadline; `i`
// ends at the first other word. False on an unknown option.
bool read_wait_options(const std::vector<std::string>& args, std::size_t& i) {
    DaemonLimits limits = daemon_limits();
    for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
        const std::string& opt = args[i];
        long v = std::strtol(args[i + 1].c_str(), nullptr, 10);
        std::chrono::milliseconds ms(v);
        if (opt == "--ping-ms")
            limits.ping = ms;
        else if (opt == "--list-ms")
            limits.list = ms;
        else if (opt == "--battery-ms")
            limits.battery = ms;
        else if (opt == "--startup-ms")
            limits.startup_pause = ms;
        else if (opt == "--oneshot-ms")
            set_one_shot_deadline(ms);
        else
            return false;
    }
    set_daemon_limits(limits);
    return true;
}

// `call`: one command, its answer on stdout, the exit code its outcome.
[[noreturn]] void run_call(CommandDispatcher& dispatcher, const std::string& cmd, const std::string& args) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string value;
    bool found = dispatcher.dispatch(cmd, args, [&](bool o, std::string v) {
        std::lock_guard lk(m);
        ok = o;
        value = std::move(v);
        done = true;
        cv.notify_all();
    });
    if (!found) {
        std::printf("Command %s not found\n", cmd.c_str());
        finish(1);
    }
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
    std::printf("%s\n", value.c_str());
    finish(ok ? 0 : 1);
}

void wait_all(Outstanding& out) {
    std::unique_lock lk(out.m);
    out.cv.wait(lk, [&] { return out.n == 0; });
}

// A script's `call` or `spawn` line (after the verb): the command is dispatched, its answer printed when
// it comes; `call` waits for every outstanding answer.
void script_call(CommandDispatcher& dispatcher, Outstanding& out, const std::string& verb, std::istringstream& ls) {
    std::string cmd, args;
    ls >> cmd;
    std::getline(ls, args);
    auto p = args.find_first_not_of(" \t");
    args = p == std::string::npos ? "{}" : args.substr(p);
    {
        std::lock_guard lk(out.m);
        ++out.n;
    }
    bool found = dispatcher.dispatch(cmd, args, [&out, cmd](bool ok, std::string v) {
        print_line("answer " + cmd + (ok ? " ok " : " error ") + v);
        std::lock_guard lk(out.m);
        --out.n;
        out.cv.notify_all();
    });
    if (!found) {
        print_line("not-found Command " + cmd + " not found");
        std::lock_guard lk(out.m);
        --out.n;
    }
    if (verb == "call") wait_all(out);
}

// `script`: runs every line of `in`, then waits for every outstanding answer.
[[noreturn]] void run_script(CommandDispatcher& dispatcher, std::istream& in) {
    Outstanding out;  // never destroyed: the process ends in finish()
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string verb;
        ls >> verb;
        if (verb.empty() || verb[0] == '#') continue;
        if (verb == "sleep") {
            long ms = 0;
            ls >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (verb == "wait") {
            wait_all(out);
        } else if (verb == "call" || verb == "spawn") {
            script_call(dispatcher, out, verb, ls);
        } else {
            std::fprintf(stderr, "unknown script line: %s\n", line.c_str());
            finish(2);
        }
    }
    wait_all(out);
    finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    platform::start_program();
    set_ams_settings_hook(trust_test_ca_files);
    // UTF-8 texts on every system (on Windows `argv` holds the ANSI code page's).
    const std::vector<std::string> args = platform::arguments(argc, argv);
    std::size_t i = 0;
    if (!read_wait_options(args, i) || i >= args.size()) return usage();
    const std::string mode = args[i++];

    AppHandle app{std::make_shared<PrintingEmitter>()};
    CommandDispatcher dispatcher(app);

    if (mode == "call") {
        if (i >= args.size()) return usage();
        const std::string cmd = args[i++];
        run_call(dispatcher, cmd, i < args.size() ? args[i] : "{}");
    }

    if (mode != "script" || i >= args.size()) return usage();
    const std::string& path = args[i];
    if (path == "-") run_script(dispatcher, std::cin);
    // The path is UTF-8 text, as every path in this program: platform/ opens it (std::ifstream would read it
    // in the ANSI code page on Windows).
    auto text = platform::read_file(path);
    if (!text) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), text.error().message.c_str());
        return 2;
    }
    std::istringstream file(*text);
    run_script(dispatcher, file);
}
