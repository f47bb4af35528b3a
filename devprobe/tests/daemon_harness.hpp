#pragma once
// Test harness: runs the built `devprobe` binary with HOME in a private temp folder and the fake
// libimobiledevice programs first on PATH. One-shot runs (run_devprobe) and a long-lived daemon with its
// standard input kept open (DaemonProcess); every read has a time-out.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "standin_client.hpp"
#include "testing/temp_dir.hpp"

namespace devprobe::testing {

using namespace std::chrono_literals;

// The limit of a wait for an answer, an exit or a state that a test expects: only a hang takes this
// long (under wine on a loaded machine one program start may take seconds).
inline constexpr std::chrono::milliseconds kAnswerLimit = 300s;

// A private temp folder, removed with everything in it at the end; its path in the system's own form, as
// devprobe and the fake programs write paths.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("devprobe-test-", test_support::PathForm::Native) {}
};

std::string devprobe_binary();
// The test-only copy of the tool: the same program with the hook through which a test sets the product's
// time limits (devprobe/src/tool_limits_hook.cpp).
std::string devprobe_test_tool();
std::string testing_dir();
std::string fakes_bin();

// A copy of a shipped scenario (testing/scenarios/<name>) in a private folder; empty name: no phone.
struct Scenario {
    explicit Scenario(const std::string& name = "");
    TempDir tmp;
    std::string dir;
    void plug(const std::string& udid) const;
    void unplug(const std::string& udid) const;
    void write(const std::string& rel, const std::string& text) const;
    void remove(const std::string& rel) const;
    // A folder of this scenario's own with copies of the fake programs: a run whose PATH starts there
    // (RunEnv::fakes_dir) is what fake_processes finds on every system.
    std::string private_fakes() const;
    // Number of runs logged whose argv starts with `program` (and contains `arg` when given).
    int calls(const std::string& program, const std::string& arg = "") const;
};

// Environment for a run: the home variables, the fakes first on PATH, FAKE_IDEVICE_DIR,
// USBMUXD_SOCKET_ADDRESS where no muxer is (a running muxer: `extra` names a MuxerSocket); DEVPROBE_TOKEN
// removed.
struct RunEnv {
    RunEnv(std::string home_dir, std::string scenario = "", std::vector<std::pair<std::string, std::string>> vars = {},
           std::string fakes = "")
        : home(std::move(home_dir)),
          scenario_dir(std::move(scenario)),
          extra(std::move(vars)),
          fakes_dir(std::move(fakes)) {}
    std::string home;
    std::string scenario_dir;  // empty: FAKE_IDEVICE_DIR unset
    std::vector<std::pair<std::string, std::string>> extra;
    std::string fakes_dir;  // empty: the built fakes
    // The product's time limits this run sets (DEVPROBE_TEST_LIMITS of the test-only copy of the tool, which
    // it then runs); empty: the product itself runs, with its own limits.
    std::string limits;
};
// The program a run with `env` starts: the built tool, or its test-only copy when the run sets limits.
std::string program_for(const RunEnv& env);
void apply_env(platform::ProcessSpec& spec, const RunEnv& env);

// How many live processes run with FAKE_IDEVICE_DIR set to `scenario_dir` (fake programs left behind;
// on Windows: programs running from the scenario's private_fakes()), once the count is 0 or after 30 s
// (the hung fakes of the tests sleep 5 min).
int fake_processes(const std::string& scenario_dir);

struct CliResult {
    int code = -1;
    std::string out, err;
};
CliResult run_devprobe(const std::vector<std::string>& args, const RunEnv& env,
                       std::optional<std::string> stdin_data = std::nullopt);

// The intake service stand-in (testing/standin), started on a free port; ends when this object goes.
class StandIn {
public:
    StandIn();
    ~StandIn();
    bool started() const { return !url.empty(); }
    std::string url;  // http://127.0.0.1:<port>
    // The tokens of every logged request of an operation, in arrival order.
    std::vector<std::string> tokens_of(const std::string& operation) const;

private:
    testsupport::StandInProcess process_;
};

class DaemonProcess {
public:
    DaemonProcess(const std::vector<std::string>& args, const RunEnv& env);
    ~DaemonProcess();  // kills the process group if it is still running

    bool started() const { return child_ != nullptr; }
    bool send(const std::string& line);  // adds the "\n"
    // Next output line (without "\n"), or nullopt after the time-out or at the end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = kAnswerLimit);
    // Next line parsed as JSON (fails the test on invalid JSON).
    std::optional<nlohmann::json> read_json(std::chrono::milliseconds timeout = kAnswerLimit);
    // Lines until one satisfies `pred` (others are kept in `skipped`).
    std::optional<nlohmann::json> read_until(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds timeout,
                                             std::vector<nlohmann::json>* skipped = nullptr);
    void close_stdin();
    void close_stdout();
    // Exit code, or nullopt after the time-out (or when killed by a signal: -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kAnswerLimit);
    std::string read_stderr();  // what it wrote on standard error so far (non-blocking)
    int pid() const;

private:
    std::unique_ptr<platform::Child> child_;
    std::string buf_;
    std::string err_;
    bool out_eof_ = false;
};

}  // namespace devprobe::testing
