#pragma once
// Test helpers of the intake client's tests: private temp folders, a test's own home and environment, and
// the intake service stand-in started on a free port with its control routes.
#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/intake_samples.hpp"
#include "support/test_env.hpp"
#include "testing/env.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace intake_test {

inline std::string standin_script() { return std::string(BRINDOVA_TESTING_DIR) + "/standin/standin.py"; }

// A private temporary folder, removed at the end.
using TempDir = test_support::TempDir;

// A test's own home: HOME and XDG_DATA_HOME (USERPROFILE and LOCALAPPDATA on Windows) point into a temp
// folder; API_* and proxies are cleared, and API_TIMEOUT is two minutes (the shipped 10 s could run out on
// a loaded machine; a test of a time-out sets its own). Every variable set or removed through it (set,
// unset) gets back its value from before when the test ends.
struct HomeEnv {
    TempDir dir;
    HomeEnv() {
        set(testenv::home_var(), dir.path());
        set(testenv::data_var(), dir.path() + "/data");
        for (const char* k :
             {"API_ENV", "API_PROD_BASE_URL", "API_DEV_BASE_URL", "API_TIMEOUT", "http_proxy", "https_proxy",
              "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            unset(k);
        set("API_TIMEOUT", "120");
    }
    void set(const std::string& name, const std::string& value) { scoped(name, value.c_str()); }
    void unset(const std::string& name) { scoped(name, nullptr); }
    std::string login_file() const { return dir.path() + "/.orvanel/auth_token.json"; }

private:
    void scoped(const std::string& name, const char* value) {
        auto [it, first] = vars_.try_emplace(name, name, value);
        if (!first) it->second.set(value);
    }
    std::map<std::string, test_support::ScopedEnv> vars_;
};

// Plain HTTP calls to the stand-in's control routes (and the launcher's).
inline std::string http_call(const std::string& url, const std::string* post_body, long* status = nullptr) {
    platform::http::Request req;
    req.url = url;
    req.timeout = std::chrono::milliseconds(180000);  // the launcher gives a stand-in 90 s to start
    if (post_body) {
        req.method = "POST";
        req.headers = {"Content-Type: application/json"};
        req.body = *post_body;
    }
    std::string out;
    req.on_body = [&](std::string_view piece) {
        out.append(piece);
        return true;
    };
    auto r = platform::http::perform(req);
    if (status) *status = r.status;
    if (!r.completed) throw std::runtime_error("control call failed: " + url + ": " + r.error);
    return out;
}

// The stand-in on a free port (scripted mode unless told otherwise); ends when this object goes.
class Standin {
public:
    explicit Standin(std::vector<std::string> extra = {"--mode", "scripted"}) {
        if (!std::string(BRINDOVA_STANDIN_LAUNCHER).empty()) {
            start_through_launcher(extra);
            return;
        }
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/python3";
        spec.args = {"-S", standin_script(), "--port", "0", "--exit-on-stdin-eof"};
        for (auto& a : extra) spec.args.push_back(a);
        std::string err;
        child_ = platform::Child::spawn(spec, {}, err);
        if (!child_) throw std::runtime_error("cannot start stand-in: " + err);
        url_ = read_line_value("LISTENING ");
        if (std::find(extra.begin(), extra.end(), "--tls-cert") != extra.end())
            tls_url_ = read_line_value("LISTENING_TLS ");
    }
    ~Standin() {
        if (launched_id_) {
            try {
                std::string body = nlohmann::json{{"id", *launched_id_}}.dump();
                http_call(launcher_ + "/stop", &body);
            } catch (const std::exception&) {
                // the launcher ends every stand-in it started when the test run ends
            }
        }
        if (child_) {
            child_->close_stdin();
            if (!child_->wait_for(std::chrono::milliseconds(30000))) child_->kill_group();
        }
    }
    const std::string& url() const { return url_; }
    const std::string& tls_url() const { return tls_url_; }
    std::string port() const { return url_.substr(url_.rfind(':') + 1); }

    void script(const nlohmann::json& s) {
        std::string body = s.dump();
        http_call(url_ + "/__control/script", &body);
    }
    void script_op(const std::string& op, const nlohmann::json& responses) {
        script({{"operation", op}, {"responses", responses}});
    }
    void script_path(const std::string& path, const nlohmann::json& responses) {
        script({{"path", path}, {"responses", responses}});
    }
    nlohmann::json log() { return nlohmann::json::parse(http_call(url_ + "/__control/log", nullptr)); }
    nlohmann::json state() { return nlohmann::json::parse(http_call(url_ + "/__control/state", nullptr)); }
    void reset() {
        std::string body = "{}";
        http_call(url_ + "/__control/reset", &body);
    }
    nlohmann::json control_post(const std::string& route, const nlohmann::json& j) {
        std::string body = j.dump();
        return nlohmann::json::parse(http_call(url_ + route, &body));
    }

private:
    // Through the launcher that the test run started on this machine's side (BRINDOVA_STANDIN_LAUNCHER
    // names its state file): a program of this build cannot start Python itself under wine.
    void start_through_launcher(const std::vector<std::string>& extra) {
        auto state = platform::read_file(BRINDOVA_STANDIN_LAUNCHER);
        if (!state) throw std::runtime_error(std::string("no stand-in launcher: ") + BRINDOVA_STANDIN_LAUNCHER);
        launcher_ = nlohmann::json::parse(*state).at("url").get<std::string>();
        std::string body = nlohmann::json{{"args", extra}}.dump();
        long status = 0;
        auto answer = nlohmann::json::parse(http_call(launcher_ + "/start", &body, &status));
        if (status != 200) throw std::runtime_error("cannot start stand-in: " + answer.dump());
        launched_id_ = answer.at("id").get<int>();
        url_ = answer.at("url").get<std::string>();
        if (answer.at("tls_url").is_string()) tls_url_ = answer.at("tls_url").get<std::string>();
    }
#if defined(_WIN32)
    std::string read_line_value(const std::string&) { throw std::runtime_error("no stand-in launcher"); }
#else
    std::string read_line_value(const std::string& prefix) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
                continue;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("stand-in did not start");
            pollfd p{child_->stdout_stream().native(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[512];
            ssize_t n = ::read(child_->stdout_stream().native(), tmp, sizeof tmp);
            if (n <= 0) throw std::runtime_error("stand-in ended before listening");
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }
#endif
    std::unique_ptr<platform::Child> child_;
    std::string launcher_;
    std::optional<int> launched_id_;
    std::string buf_;
    std::string url_, tls_url_;
};

// A test CA with server certificates (made once per test binary run).
inline const std::string& test_ca_dir() {
    static TempDir dir;  // removed when the process ends
    static std::string path;
    if (path.empty()) {
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/python3";
        spec.args = {"-S", std::string(BRINDOVA_TESTING_DIR) + "/standin/make-test-ca", dir.path()};
        spec.timeout = std::chrono::seconds(300);
        auto r = platform::run_process(spec);
        if (!r.ok()) throw std::runtime_error("make-test-ca failed: " + r.err);
        path = dir.path();
    }
    return path;
}

// One command call through the command harness (the dispatcher the program uses).
struct CallResult {
    bool ok = false;
    std::string out;  // the answer's JSON, or the failure text
};
// JSON text with every character beyond ASCII written as a \u escape: the same JSON, for a command line
// that carries only ASCII unchanged (a Windows program's arguments are in its ANSI code page).
inline std::string ascii_json(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len <= 1 || i + len > text.size()) {  // ASCII, or not UTF-8: left as it is
            out += text[i++];
            continue;
        }
        std::uint32_t cp = c & (0x7F >> len);
        for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        auto put = [&](std::uint32_t u) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
            out += buf;
        };
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

inline CallResult harness_call(const std::string& command, const std::string& args_json) {
    platform::ProcessSpec spec;
    spec.program = BRINDOVA_HARNESS;
    spec.args = {"call", command, testenv::on_windows() ? ascii_json(args_json) : args_json};
    spec.timeout = std::chrono::seconds(300);
    auto r = platform::run_process(spec);
    if (r.status != platform::ProcessResult::Status::Exited)
        throw std::runtime_error(r.started() ? "harness did not finish" : "harness did not start: " + r.start_error);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return {r.exit_code == 0, out};
}

}  // namespace intake_test
