#pragma once
// Test helpers of the native core: private temp folders, the fake devprobe's script and log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "services/daemon_client.hpp"
#include "services/daemon_limits.hpp"
#include "services/devprobe_tool.hpp"
#include "support/device_samples.hpp"
#include "support/test_env.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace coretest {

namespace fs = std::filesystem;
using nlohmann::json;

using TempDir = test_support::TempDir;

// The fake devprobe's log entries.
inline std::vector<json> read_log(const std::string& path) {
    std::vector<json> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

inline std::vector<json> log_of_kind(const std::string& path, const std::string& kind) {
    std::vector<json> out;
    for (auto& e : read_log(path))
        if (e["kind"] == kind) out.push_back(e);
    return out;
}

using test_support::eventually;

// A private HOME, the fake devprobe as DEVPROBE_PATH, its script and log in a temp folder.
class FakeDevprobeEnv {
public:
    explicit FakeDevprobeEnv(const json& script = json::object()) {
        testenv::use_home(dir_.path());
        testenv::unset_env("DEVPROBE_TOKEN");
        testenv::unset_env("API_ENV");
        testenv::set_env("DEVPROBE_PATH", BRINDOVA_FAKE_DEVPROBE);
        testenv::set_env("FAKE_DEVPROBE_LOG", log());
        testenv::set_env("FAKE_DEVPROBE_SCRIPT", dir_.file("script.json"));
        set_script(script);
        brindova::reset_devprobe_path_cache_for_testing();
    }
    void set_script(const json& script) { test_support::write_text(dir_.file("script.json"), script.dump(2)); }
    std::string log() const { return dir_.file("fake.log"); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

// A copy of the fake libimobiledevice programs' scenario `name` (a folder of testing/scenarios) at
// `dest`, to be changed by the test (a template is never used in place).
inline bool copy_scenario(const std::string& name, const std::string& dest) {
    std::error_code ec;
    fs::copy(std::string(BRINDOVA_TESTING_DIR) + "/scenarios/" + name, dest, fs::copy_options::recursive, ec);
    return !ec;
}

// Lists (plugs in) or unlists a phone in a scenario's `devices` file. The new list replaces the file
// whole (renamed over it), so a fake program running meanwhile reads the old list or the new one.
inline bool set_plugged(const std::string& scenario, const std::string& udid, bool plugged) {
    const std::string path = scenario + "/devices";
    std::istringstream in(test_support::read_text(path));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line != udid) out += line + "\n";
    }
    if (plugged) out += udid + "\n";
    // A reader holding the file open can make a replacement fail on Windows for a moment: try again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (platform::write_file_atomic(path, out)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Daemon limits for tests against the fake devprobe that expect answers: waits only a hang crosses (two
// minutes each, far beyond the shipped 3/15/30 s, so a loaded machine never turns an answer into a
// time-out), and 50 ms before the first request. A test of a time-out shortens the one limit it tests and
// has the fake never answer.
inline brindova::DaemonLimits answering_daemon_limits() {
    using namespace std::chrono_literals;
    brindova::DaemonLimits l;
    l.ping = 120s;
    l.list = 120s;
    l.battery = 120s;
    l.startup_pause = 50ms;
    return l;
}

}  // namespace coretest
