/*
 * Builds and runs the devprobe program and its fake phone tools from tests. A Scenario is a
 * temporary folder of fake device state: its `devices` list can be changed while a daemon runs,
 * and its `calls.log` records each fake invocation. apply_env gives run_devprobe (one run to
 * completion) and DaemonProcess (a live child spoken to in JSON lines over its pipes) the same
 * PATH, home and FAKE_IDEVICE_DIR. StandIn reads the request log of a process it starts over HTTP.
 */
#include "daemon_harness.hpp"

#include "muxer_socket.hpp"

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "test_os.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace devprobe::testing {

std::string devprobe_binary() { return DEVPROBE_BINARY; }
std::string devprobe_test_tool() { return DEVPROBE_TEST_TOOL; }
// Limits can only be applied by the test tool; apply_env passes them in DEVPROBE_TEST_LIMITS.
std::string program_for(const RunEnv& env) { return env.limits.empty() ? devprobe_binary() : devprobe_test_tool(); }
std::string testing_dir() { return DEVPROBE_TESTING_DIR; }
std::string fakes_bin() { return DEVPROBE_FAKE_IDEVICE_BIN; }

// An empty name gives an empty `devices` file; otherwise the named scenario is copied recursively,
// and fs::copy throws if it is missing. The folder lives under `tmp`, so it goes when the Scenario
// does.
Scenario::Scenario(const std::string& name) {
    dir = tmp.path() + "/sc";
    if (name.empty()) {
        fs::create_directories(dir);
        std::ofstream(dir + "/devices") << "";
    } else {
        fs::copy(testing_dir() + "/scenarios/" + name, dir, fs::copy_options::recursive);
    }
}

namespace {
// Lists (plug) or unlists (unplug) a phone in the scenario's `devices` file. The new list replaces the
// file in one rename, so a fake program reading it meanwhile sees the old or the new list. A rename that
// meets a reader holding the file open (Windows) is tried again.
void change_devices(const std::string& dir, const std::string& udid, bool plug) {
    const std::string path = dir + "/devices";
    std::vector<std::string> lines;
    bool present = false;
    {
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            // Lines written on Windows end in CR, which would keep an id from matching.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Only the trimmed id is compared; the line kept is the untrimmed one, so other
            // entries are rewritten as they stood.
            auto b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t");
            const std::string id = b == std::string::npos ? "" : line.substr(b, e - b + 1);
            // Blank lines are dropped from the rewritten list.
            if (id.empty()) continue;
            if (id == udid) {
                present = true;
                // Unplugging drops every line with this id, duplicates included.
                if (!plug) continue;
            }
            lines.push_back(line);
        }
    }
    // Already in the wanted state: the file is not rewritten at all.
    if (plug == present) return;
    if (plug) lines.push_back(udid);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::string error;
    // Up to 50 tries, 20 ms apart (about one second), then a test failure rather than an
    // exception.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = platform::write_file_atomic(path, text, 0644);
        if (r) return;
        error = r.error().message;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << (plug ? "plug " : "unplug ") << udid << ": " << error;
}
}  // namespace

void Scenario::plug(const std::string& udid) const { change_devices(dir, udid, true); }
void Scenario::unplug(const std::string& udid) const { change_devices(dir, udid, false); }

// Each fake is copied once into the scenario's own `bin`; later calls keep the existing copies. A
// failed copy records a failure but the folder is still returned.
std::string Scenario::private_fakes() const {
    const std::string bin = tmp.path() + "/bin";
    std::error_code ec;
    fs::create_directories(bin, ec);
    for (const char* name : {"idevice_id", "ideviceinfo", "idevicediagnostics"}) {
        const std::string file = platform::with_exe_suffix(name);
        const fs::path from = fs::path(fakes_bin()) / file, to = fs::path(bin) / file;
        if (fs::exists(to)) continue;
        // A copy, never a link: wine names a process started from one of several links to a file by
        // whichever link it mapped first, so another test's fakes would be counted as this one's.
        fs::copy_file(from, to, ec);
        EXPECT_FALSE(ec) << file << ": " << ec.message();
    }
    return bin;
}

// Parent folders are created first; an existing file is replaced.
void Scenario::write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel, std::ios::binary | std::ios::trunc) << text;
}
void Scenario::remove(const std::string& rel) const {
    std::error_code ec;
    // A missing file is not an error.
    fs::remove(dir + "/" + rel, ec);
}

// Counts `calls.log` lines whose argv[0] is `program` and, when `arg` is given, any of whose
// arguments, argv[0] included, equals it. Unparseable lines are skipped; a missing log counts 0.
int Scenario::calls(const std::string& program, const std::string& arg) const {
    std::ifstream in(dir + "/calls.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("argv") || j["argv"].empty()) continue;
        if (j["argv"][0] != program) continue;
        if (!arg.empty()) {
            bool found = false;
            for (const auto& a : j["argv"])
                if (a == arg) found = true;
            if (!found) continue;
        }
        ++n;
    }
    return n;
}

void apply_env(platform::ProcessSpec& spec, const RunEnv& env) {
    const auto path = platform::get_env("PATH");
    for (const auto& kv : testos::home_env(env.home)) spec.env_set.push_back(kv);
    // The fakes come first on PATH so they shadow any real tools; an unset PATH falls back to
    // /usr/bin:/bin.
    spec.env_set.emplace_back("PATH", testos::path_entry(env.fakes_dir.empty() ? fakes_bin() : env.fakes_dir) +
                                          testos::path_list_separator() + path.value_or("/usr/bin:/bin"));
    spec.env_set.emplace_back("LC_ALL", "C.UTF-8");
    if (!env.scenario_dir.empty()) {
        spec.env_set.emplace_back("FAKE_IDEVICE_DIR", env.scenario_dir);
    } else {
        spec.env_unset.push_back("FAKE_IDEVICE_DIR");
    }
    // An inherited token would change how the program authenticates.
    spec.env_unset.push_back("DEVPROBE_TOKEN");
    // No muxer unless a test names one: never the socket of a muxer that runs on this machine.
    spec.env_set.emplace_back("USBMUXD_SOCKET_ADDRESS", testsupport::absent_muxer_address(env.home));
    if (!env.limits.empty()) spec.env_set.emplace_back("DEVPROBE_TEST_LIMITS", env.limits);
    for (const auto& kv : env.extra) spec.env_set.push_back(kv);
}

// Polls every 50 ms and returns the count once it is zero or 30 s have passed, so a nonzero result
// means processes outlived that wait.
int fake_processes(const std::string& scenario_dir) {
    // On Windows: the programs run from the scenario's own folder (Scenario::private_fakes). A killed
    // process may still be listed for a moment (Windows ends a job's processes after TerminateJobObject
    // returns): what is left after 30 s counts; the hung fakes of the tests sleep for 5 min.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        const int n =
            testos::processes_with("FAKE_IDEVICE_DIR", scenario_dir, fs::path(scenario_dir).parent_path().string());
        if (n == 0 || std::chrono::steady_clock::now() >= until) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

CliResult run_devprobe(const std::vector<std::string>& args, const RunEnv& env, std::optional<std::string> stdin_data) {
    platform::ProcessSpec s;
    s.program = program_for(env);
    s.args = args;
    s.stdin_data = std::move(stdin_data);
    s.timeout = std::chrono::minutes(5);  // only a hang takes this long
    apply_env(s, env);
    auto r = platform::run_process(s);
    CliResult out;
    // Anything but a normal exit (a signal, the five-minute timeout) is reported as -1.
    out.code = r.status == platform::ProcessResult::Status::Exited ? r.exit_code : -1;
    out.out = r.out;
    out.err = r.err;
    return out;
}

StandIn::StandIn() : process_({}, DEVPROBE_STANDIN_STATE) {
    url = process_.url();
    // An empty url means the process did not start; its error is shown.
    EXPECT_FALSE(url.empty()) << process_.error();
}

StandIn::~StandIn() = default;

// Returns the form token of every logged request whose path ends with `operation`, in log order; a
// log that is not a JSON array gives none.
std::vector<std::string> StandIn::tokens_of(const std::string& operation) const {
    std::vector<std::string> out;
    auto log = nlohmann::json::parse(testsupport::http("GET", url + "/__control/log"), nullptr, false);
    if (!log.is_array()) return out;
    for (const auto& e : log) {
        const std::string path = e.value("path", "");
        if (path.size() >= operation.size() &&
            path.compare(path.size() - operation.size(), operation.size(), operation) == 0)
            out.push_back(e["form"].value("token", ""));
    }
    return out;
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& args, const RunEnv& env) {
    // Writing to a daemon that has already exited must fail, not kill the test.
    platform::ignore_sigpipe();
    platform::ProcessSpec s;
    s.program = program_for(env);
    s.args = args;
    apply_env(s, env);
    platform::Child::Options o;
    o.capture_stderr = true;
    std::string error;
    child_ = platform::Child::spawn(s, o, error);
    EXPECT_TRUE(child_) << error;
}

// Only a child still running is killed, its whole group, then waited for at most 5 s.
DaemonProcess::~DaemonProcess() {
    if (child_ && !child_->try_wait()) {
        child_->kill_group();
        child_->wait_for(std::chrono::seconds(5));
    }
}

int DaemonProcess::pid() const { return child_ ? child_->pid() : -1; }

// The newline is added here; false when there is no child or the write fails.
bool DaemonProcess::send(const std::string& line) { return child_ && child_->write_all(line + "\n").has_value(); }

// `buf_` keeps bytes past the last returned line between calls. Returns nullopt on timeout or at
// end of output, leaving any unfinished line in `buf_`.
std::optional<std::string> DaemonProcess::read_line(std::chrono::milliseconds timeout) {
    if (!child_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (out_eof_ || !child_->stdout_stream().valid()) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Not readable yet: the loop goes back to check for a line and the time left.
        if (!testos::wait_readable(child_->stdout_stream(), left)) continue;
        char chunk[65536];
        const auto n = child_->read_some(chunk, sizeof chunk);
        if (n && *n > 0)
            buf_.append(chunk, *n);
        else
            out_eof_ = true;
    }
}

std::optional<nlohmann::json> DaemonProcess::read_json(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << *line;
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// One deadline covers all lines read; lines that fail `pred` go to `skipped` when given. A line
// that is not JSON ends the search.
std::optional<nlohmann::json> DaemonProcess::read_until(const std::function<bool(const nlohmann::json&)>& pred,
                                                        std::chrono::milliseconds timeout,
                                                        std::vector<nlohmann::json>* skipped) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto j = read_json(left);
        if (!j) return std::nullopt;
        if (pred(*j)) return j;
        if (skipped) skipped->push_back(*j);
    }
}

void DaemonProcess::close_stdin() {
    if (child_) child_->close_stdin();
}
void DaemonProcess::close_stdout() {
    if (child_) child_->close_stdout();
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (!child_) return std::nullopt;
    auto st = child_->wait_for(timeout);
    if (!st) return std::nullopt;
    // A normal exit gives its code; otherwise the code is negated.
    return st->exited() ? st->code : -st->code;
}

// Appends whatever stderr holds now to `err_` and returns everything read so far.
std::string DaemonProcess::read_stderr() {
    if (child_ && child_->stderr_stream().valid()) testos::read_available(child_->stderr_stream(), err_);
    return err_;
}

}  // namespace devprobe::testing
