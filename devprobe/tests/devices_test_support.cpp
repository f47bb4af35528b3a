/*
 * Sets up the device tests' surroundings. A Scenario is a folder copied from a shipped template,
 * or an empty one with only "phones"; its helpers edit the folder and read back calls.log, one
 * JSON object per line. Scenario::runner and Scenario::manager point a ToolRunner or RealManager
 * at the built fakes with FAKE_IDEVICE_DIR set to that folder. run_devprobe starts the built
 * executable with a controlled environment, and StandIn drives its process through HTTP control
 * paths. A static PrivateHome object gives the whole test process a private HOME before any test
 * runs.
 */
#include "devices_test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "test_os.hpp"

namespace fs = std::filesystem;

namespace devprobe::testsupport {

// These three paths come from macros fixed when the tests are built, so they never change during a
// run.
std::string testing_dir() { return DEVPROBE_TESTING_DIR; }
std::string fakes_bin_dir() { return DEVPROBE_FAKE_IDEVICE_BIN; }
// An empty result marks a build in which the executable file does not exist.
std::string devprobe_binary() {
    std::string p = DEVPROBE_BINARY;
    return fs::exists(p) ? p : std::string();
}
std::string devprobe_test_tool() { return DEVPROBE_TEST_TOOL; }

// The copy goes into the subfolder "sc", which fs::copy creates, and that subfolder becomes dir_.
// muxer_address starts at a path in the temp folder where no socket exists.
Scenario::Scenario(const std::string& tmpl) {
    dir_ = tmp_.path() + "/sc";
    muxer_address = absent_muxer_address(tmp_.path());
    if (tmpl.empty()) {
        fs::create_directories(dir_ + "/phones");
    } else {
        // A template name that does not exist makes fs::copy throw, so the constructor fails.
        fs::copy(testing_dir() + "/scenarios/" + tmpl, dir_, fs::copy_options::recursive);
        // Template files may be read-only: make the copy writable.
        for (auto& e : fs::recursive_directory_iterator(dir_))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
        // recursive_directory_iterator never visits the root it starts at, so the scenario folder
        // itself needs its own permissions call.
        fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
    }
}

// Missing parent folders are created first. The file is truncated and written in binary mode, so
// the content lands byte for byte with no newline translation.
void Scenario::write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, so calls() on a scenario with no
// calls.log gives an empty list.
std::string Scenario::read(const std::string& rel) const {
    std::ifstream f(fs::path(dir_) / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes one UDID per line, each followed by a newline. An empty vector leaves an empty "devices"
// file.
void Scenario::set_devices(const std::vector<std::string>& udids) const {
    std::string s;
    for (auto& u : udids) s += u + "\n";
    write("devices", s);
}

// The source is the shipped template, not this scenario's copy, so edits made to the copied phone
// are not carried over. overwrite_existing replaces files when the target phone folder already
// exists.
void Scenario::clone_phone(const std::string& tmpl, const std::string& from, const std::string& to) const {
    fs::path src = fs::path(testing_dir()) / "scenarios" / tmpl / "phones" / from;
    fs::path dst = fs::path(dir_) / "phones" / to;
    fs::create_directories(dst.parent_path());
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (auto& e : fs::recursive_directory_iterator(dst))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
}

namespace {
// time stays 0 when a log entry has no numeric "time" field.
struct LoggedCall {
    double time = 0;
    std::vector<std::string> argv;
};

// Lines that are not JSON, or that have no "argv", are skipped. An argv element that is not a
// string makes get<std::string>() throw.
std::vector<LoggedCall> logged_calls(const std::string& log) {
    std::vector<LoggedCall> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("argv")) continue;
        LoggedCall c;
        if (j.contains("time") && j["time"].is_number()) c.time = j["time"].get<double>();
        for (auto& a : j["argv"]) c.argv.push_back(a.get<std::string>());
        out.push_back(std::move(c));
    }
    return out;
}
}  // namespace

std::vector<std::vector<std::string>> Scenario::calls() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : logged_calls(read("calls.log"))) out.push_back(std::move(c.argv));
    return out;
}

// Each call reads calls.log again, so the result covers only the calls logged so far.
std::vector<double> Scenario::call_times(const std::vector<std::string>& argv) const {
    std::vector<double> out;
    for (const auto& c : logged_calls(read("calls.log")))
        if (c.argv == argv) out.push_back(c.time);
    return out;
}

// The argv has to match in full: same words, same order, same count.
int Scenario::count_calls(const std::vector<std::string>& argv) const {
    int n = 0;
    for (auto& c : calls())
        if (c == argv) ++n;
    return n;
}

// locate adds the platform's executable suffix to each tool name inside the fakes' bin folder, so
// tools are never looked up on PATH.
std::shared_ptr<const mobiledevice::ToolRunner> Scenario::runner(std::chrono::milliseconds timeout) const {
    auto r = std::make_shared<mobiledevice::ToolRunner>();
    r->timeout = timeout;
    std::string bin = fakes_bin_dir();
    r->locate = [bin](const std::string& name) { return bin + "/" + platform::with_exe_suffix(name); };
    r->env_set = {{"FAKE_IDEVICE_DIR", dir_}};
    return r;
}

// When pauses is null the requested sleeps are simply dropped. The lambda captures muxer_address
// by value, so changing it later does not affect managers that were already made.
std::shared_ptr<mobiledevice::RealManager> Scenario::manager(std::vector<std::chrono::milliseconds>* pauses,
                                                             std::chrono::milliseconds timeout) const {
    mobiledevice::RealManager::Options o;
    o.runner = runner(timeout);
    o.list_attempt_timeout = timeout;
    o.sleep = [pauses](std::chrono::milliseconds d) {
        if (pauses) pauses->push_back(d);
    };
    o.muxer = [address = muxer_address] { return mobiledevice::probe_muxer(mobiledevice::muxer_address(address)); };
    return std::make_shared<mobiledevice::RealManager>(o);
}

// PATH falls back to "/usr/bin:/bin" when it is unset, with the fakes' folder placed first.
// extra_env entries are appended after all the others.
CliRun run_devprobe(const std::vector<std::string>& args, const std::string& scenario_dir, const std::string& home,
                    std::vector<std::pair<std::string, std::string>> extra_env, const std::string& limits) {
    CliRun r;
    platform::ProcessSpec spec;
    spec.program = limits.empty() ? devprobe_binary() : devprobe_test_tool();
    spec.args = args;
    const auto path = platform::get_env("PATH");
    spec.env_set = testos::home_env(home);
    spec.env_set.insert(
        spec.env_set.end(),
        {{"PATH", testos::path_entry(fakes_bin_dir()) + testos::path_list_separator() + path.value_or("/usr/bin:/bin")},
         {"FAKE_IDEVICE_DIR", scenario_dir},
         {"USBMUXD_SOCKET_ADDRESS", absent_muxer_address(home)}});
    spec.env_unset = {"DEVPROBE_TOKEN"};
    if (!limits.empty()) spec.env_set.emplace_back("DEVPROBE_TEST_LIMITS", limits);
    for (auto& e : extra_env) spec.env_set.push_back(e);
    // Only a hang takes this long: the longest scan limit a test sets is far below it.
    spec.timeout = std::chrono::minutes(5);
    auto t0 = std::chrono::steady_clock::now();
    auto res = platform::run_process(spec);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A process that did not exit on its own, for example one killed at the five-minute time-out,
    // reports -1.
    r.exit_code = res.status == platform::ProcessResult::Status::Exited ? res.exit_code : -1;
    r.out = res.out;
    r.err = res.err;
    return r;
}

// ---------------------------------------------------------------------------------------------------

StandIn::StandIn() : process_({"--mode", "scripted"}, DEVPROBE_STANDIN_STATE), base_(process_.url()) {}

StandIn::~StandIn() = default;

// The answers are wrapped as {"operation":"QuerySku","responses":...}. Success means only that the
// reply body is not empty.
bool StandIn::script_sku(const std::string& responses_json) const {
    std::string body = R"({"operation":"QuerySku","responses":)" + responses_json + "}";
    return !http("POST", base_ + "/__control/script", body).empty();
}

std::string StandIn::log() const { return http("GET", base_ + "/__control/log"); }

// The reply is ignored, so a reset that fails goes unnoticed.
void StandIn::reset() const { http("POST", base_ + "/__control/reset", "{}"); }

}  // namespace devprobe::testsupport

namespace {
// Every test process gets a private HOME (the settings file lives there) and no token from outside.
struct PrivateHome {
    // Runs during static initialisation, before main. If the temp folder could not be made, HOME
    // is left as it was, but DEVPROBE_TOKEN is still unset.
    PrivateHome() {
        if (!dir.path().empty())
            for (const auto& [name, value] : devprobe::testos::home_env(dir.path()))
                devprobe::testos::set_env(name, value);
        devprobe::testos::unset_env("DEVPROBE_TOKEN");
    }
    test_support::TempDir dir{"devprobe-devices-home-", test_support::PathForm::Native};
} private_home;
}  // namespace
