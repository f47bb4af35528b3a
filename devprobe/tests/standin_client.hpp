#pragma once
// The intake stand-in (testing/standin) for the device tests, and a small HTTP client for its control
// routes. A Linux test starts its own stand-in (Python); a test that cannot start a Linux program (the
// Windows build's, under wine) asks the stand-in launcher that a fixture runs on the Linux side
// (`launcher_state` names its state file) for a fresh one. Either way the stand-in ends with the value.
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace devprobe::testsupport {

// One request with a 10 s limit; the answer's body ("" when there is none).
std::string http(const std::string& method, const std::string& url, const std::string& body = "");

class StandInProcess {
public:
    // Starts a stand-in with these extra arguments (e.g. {"--mode", "scripted"}); `launcher_state`: the
    // launcher's state file, or "" to start it here.
    StandInProcess(const std::vector<std::string>& args, const std::string& launcher_state);
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;
    // http://127.0.0.1:<port>, or "" when it did not start (`error` says why).
    const std::string& url() const { return url_; }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<platform::Child> child_;
    std::string launcher_, id_, url_, error_;
};

}  // namespace devprobe::testsupport
