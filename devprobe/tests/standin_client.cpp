/*
 * Provides a running test server to the tests, either by asking a launcher over HTTP or by running
 * the Python script itself and reading its first line, "LISTENING <url>". The launcher path posts
 * the arguments to /start and stops the server through /stop in the destructor. The local path
 * ties the script's life to its stdin pipe. The destructor closes that pipe, waits five seconds,
 * then kills the process group.
 */
#include "standin_client.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "test_os.hpp"

namespace devprobe::testsupport {

// A JSON content type is sent only with POST. The collected body is returned only when perform
// reports the request completed; a partial body gives "".
std::string http(const std::string& method, const std::string& url, const std::string& body) {
    platform::http::Request r;
    r.method = method;
    r.url = url;
    r.body = body;
    if (method == "POST") r.headers.push_back("Content-Type: application/json");
    r.timeout = std::chrono::seconds(120);  // a request on this machine: only a hang takes this long
    std::string out;
    // Returning true keeps the transfer going after each piece.
    r.on_body = [&out](std::string_view piece) {
        out.append(piece);
        return true;
    };
    auto a = platform::http::perform(r);
    return a.completed ? out : std::string();
}

StandInProcess::StandInProcess(const std::vector<std::string>& args, const std::string& launcher_state) {
    if (!launcher_state.empty()) {
        std::ifstream in(launcher_state, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        auto state = nlohmann::json::parse(ss.str(), nullptr, false);
        // The state file is read whole. It must be a JSON object with a "url" key, or the
        // constructor stops with error_ set and url_ empty.
        if (!state.is_object() || !state.contains("url")) {
            error_ = "no stand-in launcher (state file " + launcher_state + ": " + ss.str() + ")";
            return;
        }
        launcher_ = state["url"].get<std::string>();
        const std::string answer = http("POST", launcher_ + "/start", nlohmann::json{{"args", args}}.dump());
        auto started = nlohmann::json::parse(answer, nullptr, false);
        // A launcher reply is usable only when it has a string "url".
        if (!started.is_object() || !started.contains("url") || !started["url"].is_string()) {
            error_ = "the launcher started no stand-in: " + answer;
            return;
        }
        // A missing id becomes 0. The id is kept as text so the destructor can write {"id":N}
        // directly.
        id_ = std::to_string(started.value("id", 0));
        url_ = started["url"].get<std::string>();
        return;
    }
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    // "--port 0" lets the system choose the port, which comes back in the LISTENING line.
    // "--exit-on-stdin-eof" makes the script end when the destructor closes its stdin.
    spec.args = {"-S", std::string(DEVPROBE_TESTING_DIR) + "/standin/standin.py", "--port", "0", "--exit-on-stdin-eof"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    platform::Child::Options o;
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    child_ = platform::Child::spawn(spec, o, error_);
    if (!child_) return;
    std::string buf;
    // Python's start on a loaded machine may take seconds: only a hang takes this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits in 200 ms steps so the 120 s deadline is checked even while the child prints nothing.
    while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (!testos::wait_readable(child_->stdout_stream(), std::chrono::milliseconds(200))) continue;
        char chunk[512];
        const auto n = child_->read_some(chunk, sizeof chunk);
        // A failed read or a zero-byte read (the child's output ended) stops waiting.
        if (!n || *n == 0) break;
        buf.append(chunk, *n);
    }
    const std::string prefix = "LISTENING ";
    // rfind(prefix, 0) == 0 tests that buf starts with the prefix. The url is the text between the
    // prefix and the first newline.
    if (buf.rfind(prefix, 0) == 0)
        url_ = buf.substr(prefix.size(), buf.find('\n') - prefix.size());
    else
        error_ = "the stand-in did not start: " + buf;
}

StandInProcess::~StandInProcess() {
    // Stops a launcher-started server only when both the launcher address and an id were obtained.
    if (!launcher_.empty() && !id_.empty()) http("POST", launcher_ + "/stop", "{\"id\":" + id_ + "}");
    if (!child_) return;
    child_->close_stdin();
    // Closing stdin first gives the script its normal exit on end of input; the process group is
    // killed only if it is still running after 5 s.
    if (!child_->wait_for(std::chrono::seconds(5))) {
        child_->kill_group();
        child_->wait_for(std::chrono::seconds(5));
    }
}

}  // namespace devprobe::testsupport
