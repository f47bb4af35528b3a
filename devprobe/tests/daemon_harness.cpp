#include "daemon_harness.hpp"

#include "muxer_socket.hpp"

#include "platform/signals.hpp"

#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

namespace devprobe::testing {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "devprobe-test-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    path = p ? p : "";
}
TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
}

std::string devprobe_binary() { return DEVPROBE_BINARY; }
std::string testing_dir() { return DEVPROBE_TESTING_DIR; }
std::string fakes_bin() { return DEVPROBE_FAKE_IDEVICE_BIN; }

Scenario::Scenario(const std::string& name) {
    dir = tmp.path + "/sc";
    if (name.empty()) {
        fs::create_directories(dir);
        std::ofstream(dir + "/devices") << "";
    } else {
        fs::copy(testing_dir() + "/scenarios/" + name, dir, fs::copy_options::recursive);
    }
}

namespace {
int run_helper(const std::string& helper, const std::string& dir, const std::string& udid) {
    platform::ProcessSpec s;
    s.program = testing_dir() + "/fake-idevice/" + helper;
    s.args = {dir, udid};
    s.timeout = std::chrono::seconds(10);
    auto r = platform::run_process(s);
    return r.ok() ? 0 : 1;
}
}  // namespace

void Scenario::plug(const std::string& udid) const { EXPECT_EQ(run_helper("plug", dir, udid), 0); }
void Scenario::unplug(const std::string& udid) const { EXPECT_EQ(run_helper("unplug", dir, udid), 0); }

void Scenario::write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel, std::ios::binary | std::ios::trunc) << text;
}
void Scenario::remove(const std::string& rel) const {
    std::error_code ec;
    fs::remove(dir + "/" + rel, ec);
}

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
    const char* path = std::getenv("PATH");
    spec.env_set.emplace_back("HOME", env.home);
    spec.env_set.emplace_back("PATH", fakes_bin() + ":" + (path ? path : "/usr/bin:/bin"));
    spec.env_set.emplace_back("LC_ALL", "C.UTF-8");
    if (!env.scenario_dir.empty()) {
        spec.env_set.emplace_back("FAKE_IDEVICE_DIR", env.scenario_dir);
    } else {
        spec.env_unset.push_back("FAKE_IDEVICE_DIR");
    }
    spec.env_unset.push_back("DEVPROBE_TOKEN");
    // No muxer unless a test names one: never the socket of a muxer that runs on this machine.
    spec.env_set.emplace_back("USBMUXD_SOCKET_ADDRESS", testsupport::absent_muxer_address(env.home));
    for (const auto& kv : env.extra) spec.env_set.push_back(kv);
}

int fake_processes(const std::string& scenario_dir) {
    const std::string needle = "FAKE_IDEVICE_DIR=" + scenario_dir;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::size_t p = 0;
        while (p < env.size()) {
            std::size_t end = env.find('\0', p);
            if (end == std::string::npos) end = env.size();
            if (env.compare(p, end - p, needle) == 0) {
                ++n;
                break;
            }
            p = end + 1;
        }
    }
    return n;
}

CliResult run_devprobe(const std::vector<std::string>& args, const RunEnv& env, std::optional<std::string> stdin_data) {
    platform::ProcessSpec s;
    s.program = devprobe_binary();
    s.args = args;
    s.stdin_data = std::move(stdin_data);
    s.timeout = std::chrono::seconds(30);
    apply_env(s, env);
    auto r = platform::run_process(s);
    CliResult out;
    out.code = r.status == platform::ProcessResult::Status::Exited ? r.exit_code : -1;
    out.out = r.out;
    out.err = r.err;
    return out;
}

StandIn::StandIn() {
    platform::ProcessSpec s;
    s.program = "/usr/bin/python3";
    s.args = {"-S", testing_dir() + "/standin/standin.py", "--port", "0", "--exit-on-stdin-eof"};
    std::string error;
    child_ = platform::Child::spawn(s, {}, error);
    EXPECT_TRUE(child_) << error;
    if (!child_) return;
    std::string buf;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child_->stdout_stream().native(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(child_->stdout_stream().native(), chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string prefix = "LISTENING ";
    if (buf.rfind(prefix, 0) == 0) url = buf.substr(prefix.size(), buf.find('\n') - prefix.size());
    EXPECT_FALSE(url.empty()) << buf;
}

StandIn::~StandIn() {
    if (!child_) return;
    child_->close_stdin();
    if (!child_->wait_for(std::chrono::seconds(5))) {
        child_->kill_group();
        child_->wait_for(std::chrono::seconds(5));
    }
}

std::vector<std::string> StandIn::tokens_of(const std::string& operation) const {
    platform::ProcessSpec s;
    s.program = "/usr/bin/python3";
    s.args = {"-S", "-c",
              "import json,sys,urllib.request\n"
              "print(urllib.request.urlopen(sys.argv[1] + '/__control/log', timeout=10).read().decode())",
              url};
    s.timeout = std::chrono::seconds(15);
    auto r = platform::run_process(s);
    std::vector<std::string> out;
    auto log = nlohmann::json::parse(r.out, nullptr, false);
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
    s.program = devprobe_binary();
    s.args = args;
    apply_env(s, env);
    platform::Child::Options o;
    o.capture_stderr = true;
    std::string error;
    child_ = platform::Child::spawn(s, o, error);
    EXPECT_TRUE(child_) << error;
    if (child_) {
        fcntl(child_->stdout_stream().native(), F_SETFL, fcntl(child_->stdout_stream().native(), F_GETFL) | O_NONBLOCK);
        fcntl(child_->stderr_stream().native(), F_SETFL, fcntl(child_->stderr_stream().native(), F_GETFL) | O_NONBLOCK);
    }
}

DaemonProcess::~DaemonProcess() {
    if (child_ && !child_->try_wait()) {
        child_->kill_group();
        child_->wait_for(std::chrono::seconds(5));
    }
}

int DaemonProcess::pid() const { return child_ ? child_->pid() : -1; }

bool DaemonProcess::send(const std::string& line) { return child_ && child_->write_all(line + "\n").has_value(); }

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
        pollfd p{child_->stdout_stream().native(), POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(child_->stdout_stream().native(), chunk, sizeof chunk);
        if (n > 0)
            buf_.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0)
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
    return st->exited() ? st->code : -st->code;
}

std::string DaemonProcess::read_stderr() {
    if (child_ && child_->stderr_stream().valid()) {
        char chunk[4096];
        while (true) {
            const ssize_t n = ::read(child_->stderr_stream().native(), chunk, sizeof chunk);
            if (n <= 0) break;
            err_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return err_;
}

}  // namespace devprobe::testing
