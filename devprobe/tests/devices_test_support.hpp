#pragma once
// Helpers shared by the device tests: private temp folders, scenario folders for the fake
// libimobiledevice programs, a tool runner pointed at them, and runs of the built `devprobe`.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <platform/process.hpp>

#include "mobiledevice/mobiledevice.hpp"
#include "muxer_socket.hpp"
#include "testing/temp_dir.hpp"
#include "standin_client.hpp"

namespace devprobe::testsupport {

std::string testing_dir();      // <repo>/testing
std::string fakes_bin_dir();    // <build>/testing/fake-idevice/bin: the built fake programs
std::string devprobe_binary();  // the built executable ("" when it does not exist)
// The test-only copy of the tool: the same program with the hook through which a test sets the product's
// time limits (devprobe/src/tool_limits_hook.cpp).
std::string devprobe_test_tool();

// A private temp folder removed when the value goes (its path in the system's own form).
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("devprobe-devices-", test_support::PathForm::Native) {}
};

// A scenario folder: a copy of a shipped template (or empty), with helpers to change it.
class Scenario {
public:
    explicit Scenario(const std::string& tmpl = "");
    const std::string& dir() const { return dir_; }
    std::string phone_dir(const std::string& udid) const { return dir_ + "/phones/" + udid; }
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    void set_devices(const std::vector<std::string>& udids) const;
    // Copies a phone folder of a template under a new UDID (not listed).
    void clone_phone(const std::string& tmpl, const std::string& from_udid, const std::string& to_udid) const;
    // argv lists of calls.log, in order.
    std::vector<std::vector<std::string>> calls() const;
    // Calls whose argv equals `argv`.
    int count_calls(const std::vector<std::string>& argv) const;
    // When each call whose argv equals `argv` began (Unix seconds, as the fakes log it before any delay),
    // in order.
    std::vector<double> call_times(const std::vector<std::string>& argv) const;
    // A runner whose tools are the fakes, with FAKE_IDEVICE_DIR set to this scenario.
    std::shared_ptr<const mobiledevice::ToolRunner> runner(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // A real manager over the fakes, with no pauses between listing attempts (recorded instead), that
    // looks for the muxer at `muxer_address`.
    std::shared_ptr<mobiledevice::RealManager> manager(
        std::vector<std::chrono::milliseconds>* pauses = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // USBMUXD_SOCKET_ADDRESS of the managers made here; default: a path where no socket is (no muxer
    // running). Tests of failures with a running muxer point it at a MuxerSocket.
    std::string muxer_address;

private:
    TempDir tmp_;
    std::string dir_;
};

// Runs the built devprobe with HOME at a private folder, the fakes first on PATH and the scenario set,
// and USBMUXD_SOCKET_ADDRESS at a path in HOME where no socket is (`extra_env` may name another). With
// `limits` (DEVPROBE_TEST_LIMITS, e.g. "tool=600"), the test-only copy of the tool runs with those limits.
struct CliRun {
    int exit_code = -1;
    std::string out, err;
    double seconds = 0;
};
CliRun run_devprobe(const std::vector<std::string>& args, const std::string& scenario_dir, const std::string& home,
                    std::vector<std::pair<std::string, std::string>> extra_env = {}, const std::string& limits = "");

// The intake stand-in, started on a free port; stopped when the value goes.
class StandIn {
public:
    StandIn();
    ~StandIn();
    bool ok() const { return !base_.empty(); }
    const std::string& base() const { return base_; }
    // Queues answers for QuerySku (a JSON array text of answer objects).
    bool script_sku(const std::string& responses_json) const;
    // The request log as a JSON text.
    std::string log() const;
    void reset() const;

private:
    StandInProcess process_;
    std::string base_;
};

}  // namespace devprobe::testsupport
