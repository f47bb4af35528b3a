// Only in the test-only copy of the tool (build/devprobe/test-tool/devprobe, never installed;
// DEVPROBE_TEST_HOOK): the product's time limits that a test sets, from DEVPROBE_TEST_LIMITS, a list of
// `name=seconds` separated by commas:
//   tool   each run of a libimobiledevice program (and each listing attempt); the product's is 10 s
//   scan   the daemon's scan limit; the product's is 10 s
//   cache  how long the daemon's list cache keeps a record; the product's is 10 s
// A name not given keeps the product's value; without the variable the copy behaves as the product.
// A test whose slow phone must answer while another one hangs sets a tool limit far past anything a
// loaded machine takes, and a scan limit below it.
#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <sstream>

#include "daemon/daemon.hpp"
#include "mobiledevice/mobiledevice.hpp"
#include "platform/env.hpp"
#include "platform/memory.hpp"

namespace devprobe::test_hook {

namespace {

struct Limits {
    std::optional<std::chrono::milliseconds> tool, scan, cache;
};

constexpr const char* kVariable = "DEVPROBE_TEST_LIMITS";

std::expected<Limits, std::string> read_limits() {
    Limits l;
    const auto text = platform::get_env(kVariable);
    if (!text || text->empty()) return l;
    std::istringstream in(*text);
    for (std::string item; std::getline(in, item, ',');) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) return std::unexpected("no `=` in " + item);
        const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
        double seconds = 0;
        std::size_t used = 0;
        try {
            seconds = std::stod(value, &used);
        } catch (...) {
            used = 0;
        }
        if (used == 0 || used != value.size() || !(seconds > 0))
            return std::unexpected("not a number of seconds: " + item);
        const auto ms = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        if (name == "tool")
            l.tool = ms;
        else if (name == "scan")
            l.scan = ms;
        else if (name == "cache")
            l.cache = ms;
        else
            return std::unexpected("unknown limit " + name);
    }
    return l;
}

Limits limits() {
    auto l = read_limits();
    return l ? *l : Limits{};
}

}  // namespace

// Sets the tool limit on the shared device manager. A malformed list: a message, and false.
bool apply_tool_limits() {
    auto l = read_limits();
    if (!l) {
        std::fprintf(stderr, "%s: %s\n", kVariable, l.error().c_str());
        return false;
    }
    if (l->tool) {
        auto runner = std::make_shared<mobiledevice::ToolRunner>();
        runner->timeout = *l->tool;
        mobiledevice::RealManager::Options o;
        o.runner = runner;
        o.list_attempt_timeout = *l->tool;
        mobiledevice::set_device_manager(std::make_shared<mobiledevice::RealManager>(o));
    }
    return true;
}

// The daemon run of the root command's --daemon, with the scan and cache limits of the list.
std::expected<void, std::string> run_daemon(const std::string& token, bool watch) {
    const Limits l = limits();
    // As the product's run_daemon, with the options the test set.
    platform::memory::limit_arenas(2);
    daemon::DaemonOptions o;
    if (l.scan) o.scan_timeout = *l.scan;
    if (l.cache) o.cache.ttl = *l.cache;
    auto* d = new daemon::Daemon(o);  // lives until the process ends, as the product's
    if (!token.empty()) d->SetAPIToken(token);
    if (watch) d->EnableWatchMode();
    return d->Start();
}

}  // namespace devprobe::test_hook
