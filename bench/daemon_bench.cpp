// Daemon benchmark: run with `build/bench/daemon_bench [round trips per process] [rounds]`, or
// `build/bench/daemon_bench bursts` for the burst figures alone.
//
// Starts `devprobe --daemon` over a copy of the demo scenario of the fake libimobiledevice programs and
// measures, from one client over the daemon's pipes:
//   - ping round trips: per second, p50, p99;
//   - cached `list` round trips (answered from the 10-second device cache): p50, p99;
//   - the daemon's resident memory after it has idled for a second;
//   - bursts: 10 000 pipelined cached `list` requests to `--daemon --watch`, twice in a row, and 10 000
//     pipelined pings: resident memory and threads at the peak and 15 s after the last answer;
// and, as the floor, the same client's round trip of the same line through `cat`. Ping figures are
// medians over several rounds, each with a fresh cat and a fresh daemon (see measure()).
// Goals: ping p50 within 3x the cat floor; cached list p50 <= 2 ms; idle RSS <= 15 MB; list bursts: RSS
// <= 40 MB at the peak and <= 15 MB 15 s after the last answer, both bursts.
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Peer {
    std::unique_ptr<platform::Child> child;
    std::string buf;

    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env) {
        platform::ProcessSpec s;
        s.program = program;
        s.args = args;
        s.env_set = env;
        std::string err;
        child = platform::Child::spawn(s, {}, err);
        if (!child) std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), err.c_str());
        return child != nullptr;
    }
    bool read_line(std::string& line, int timeout_ms = 10000) {
        while (true) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return true;
            }
            pollfd p{child->stdout_stream().native(), POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            char chunk[65536];
            auto n = read(child->stdout_stream().native(), chunk, sizeof chunk);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // One round trip in microseconds, or -1.
    double round_trip(const std::string& line) {
        const auto t0 = Clock::now();
        if (!child->write_all(line + "\n")) return -1;
        std::string reply;
        if (!read_line(reply)) return -1;
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    ~Peer() {
        if (child) {
            child->close_stdin();
            if (!child->wait_for(std::chrono::seconds(5))) child->kill_group();
        }
    }
};

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
    return v[i];
}

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string daemon_binary();

long threads_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return -1;
}

struct Burst {
    bool ok = false;
    double secs = 0;
    long peak_rss = 0, peak_threads = 0, after_rss = -1, after_threads = -1;
};

// Writes `n` copies of `line` (ids b0…) without waiting for answers, reads the n answers (events in
// between are skipped) while a sampler records the daemon's peak memory and threads, then waits
// `settle` and samples again.
Burst pipelined_burst(Peer& d, const std::string& cmd, int n, std::chrono::seconds settle) {
    Burst b;
    const int pid = d.child->pid();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            b.peak_rss = std::max(b.peak_rss, rss_kib(pid));
            b.peak_threads = std::max(b.peak_threads, threads_of(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::atomic<bool> wrote{true};
    const auto t0 = Clock::now();
    std::thread writer([&] {
        std::string all;
        for (int i = 0; i < n; ++i) all += R"({"id":"b)" + std::to_string(i) + R"(","cmd":")" + cmd + "\"}\n";
        wrote = d.child->write_all(all).has_value();
    });
    int answers = 0;
    std::string line;
    while (answers < n && d.read_line(line, 30000))
        if (line.rfind(R"({"id":"b)", 0) == 0) ++answers;
    b.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    sampling = false;
    sampler.join();
    if (answers < n || !wrote) return b;
    std::this_thread::sleep_for(settle);
    b.after_rss = rss_kib(pid);
    b.after_threads = threads_of(pid);
    b.ok = true;
    return b;
}

void print_burst(const char* label, const Burst& b, bool goals) {
    std::printf("  %-22s %5.2f s   peak RSS %6.1f MB, %5ld threads   15 s later RSS %6.1f MB, %3ld threads", label,
                b.secs, static_cast<double>(b.peak_rss) / 1024.0, b.peak_threads,
                static_cast<double>(b.after_rss) / 1024.0, b.after_threads);
    if (goals)
        std::printf("   (goals: peak <= 40 MB %s, after <= 15 MB %s)", b.peak_rss <= 40 * 1024 ? "met" : "MISSED",
                    b.after_rss >= 0 && b.after_rss <= 15 * 1024 ? "met" : "MISSED");
    std::printf("\n");
}

// Memory after many pipelined requests: two bursts of cached lists to a watching daemon (its poll keeps
// the cache fresh), then a burst of pings.
bool bursts(const std::vector<std::pair<std::string, std::string>>& env, int n) {
    Peer d;
    if (!d.start(daemon_binary(), {"--daemon", "--watch"}, env)) return false;
    // The first poll announces the phones and fills the cache.
    std::string line;
    for (int attached = 0; attached < 3;) {
        if (!d.read_line(line, 15000)) return false;
        if (line.find("device_attached") != std::string::npos) ++attached;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("bursts of %d pipelined requests (--daemon --watch; idle RSS before: %.1f MB)\n", n,
                static_cast<double>(rss_kib(d.child->pid())) / 1024.0);
    for (int i = 1; i <= 2; ++i) {
        Burst b = pipelined_burst(d, "list", n, std::chrono::seconds(15));
        if (!b.ok) return false;
        print_burst(i == 1 ? "cached list, burst 1" : "cached list, burst 2", b, true);
    }
    Burst p = pipelined_burst(d, "ping", n, std::chrono::seconds(15));
    if (!p.ok) return false;
    print_burst("ping", p, false);
    return true;
}

struct Figures {
    double cat_p50 = 0, cat_p99 = 0, ping_p50 = 0, ping_p99 = 0, ping_rate = 0;
    double first_list = 0, list_p50 = 0, list_p99 = 0;
    std::size_t lists = 0;
    int rounds = 0, cat_far = 0, ping_far = 0;  // processes whose p50 shows a cross-CPU wake-up
    long rss = -1;
    bool ok = false;
};

const std::string kPing = R"({"id":"00000000-0000-4000-8000-000000000000","cmd":"ping"})";
const std::string kList = R"({"id":"00000000-0000-4000-8000-000000000001","cmd":"list"})";

bool failed(const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
}

// First answer, a short idle pause (the daemon's start-up runs tools that the floor has not), warm-up,
// then n timed round trips of `line`; false when one fails.
bool time_round_trips(Peer& p, const std::string& line, int n, std::vector<double>& out, double* secs = nullptr) {
    if (p.round_trip(line) < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 200; ++i)
        if (p.round_trip(line) < 0) return false;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) out.push_back(p.round_trip(line));
    if (secs) *secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return !failed(out);
}

// The build's devprobe, or DEVPROBE_BENCH_BINARY (to compare two builds side by side).
std::string daemon_binary() {
    const char* other = std::getenv("DEVPROBE_BENCH_BINARY");
    return other && *other ? other : DEVPROBE_BINARY;
}

double median(std::vector<double> v) { return pct(std::move(v), 50); }

// Where a freshly started process ends up relative to its client is a draw: either the scheduler
// keeps waking it on the client's CPU (a few microseconds a round trip) or on another, idle one (tens
// of microseconds on a virtual machine, cat included), and a busy start-up tips the draw. One draw per
// peer would compare luck, so both peers get the same settling pause after their first answer, each
// round starts a fresh cat and a fresh daemon, and the figures are the medians over the rounds of each
// process's own percentiles.
Figures measure(int n, int rounds, const std::vector<std::pair<std::string, std::string>>& env, bool lists_and_memory) {
    Figures f;
    std::vector<double> cat50, cat99, ping50, ping99, rate;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> cat_rt, ping_rt;
        {
            Peer cat;
            if (!cat.start("cat", {}, {}) || !time_round_trips(cat, kPing, n, cat_rt)) return f;
        }
        Peer d;
        if (!d.start(daemon_binary(), {"--daemon"}, env)) return f;
        double secs = 0;
        if (!time_round_trips(d, kPing, n, ping_rt, &secs)) return f;
        cat50.push_back(pct(cat_rt, 50));
        cat99.push_back(pct(cat_rt, 99));
        ping50.push_back(pct(ping_rt, 50));
        ping99.push_back(pct(ping_rt, 99));
        rate.push_back(static_cast<double>(n) / secs);
        if (cat50.back() > 20) ++f.cat_far;
        if (ping50.back() > 20) ++f.ping_far;
        if (lists_and_memory && r + 1 == rounds) {
            // Cached list: one scan fills the cache, then answers come from it for 10 s.
            f.first_list = d.round_trip(kList);
            if (f.first_list < 0) return f;
            std::vector<double> list_rt;
            const auto list_start = Clock::now();
            for (int i = 0; i < 1000 && Clock::now() - list_start < std::chrono::seconds(7); ++i)
                list_rt.push_back(d.round_trip(kList));
            if (failed(list_rt)) return f;
            f.list_p50 = pct(list_rt, 50);
            f.list_p99 = pct(list_rt, 99);
            f.lists = list_rt.size();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            f.rss = rss_kib(d.child->pid());
        }
    }
    f.rounds = rounds;
    f.cat_p50 = median(cat50);
    f.cat_p99 = median(cat99);
    f.ping_p50 = median(ping50);
    f.ping_p99 = median(ping99);
    f.ping_rate = median(rate);
    f.ok = true;
    return f;
}

void print_ping(const char* label, const Figures& f) {
    std::printf("%s (median over %d fresh processes each; cross-CPU: cat %d, daemon %d)\n", label, f.rounds, f.cat_far,
                f.ping_far);
    std::printf("  cat floor        p50 %8.1f us   p99 %8.1f us\n", f.cat_p50, f.cat_p99);
    std::printf("  ping             p50 %8.1f us   p99 %8.1f us   %.0f round trips/s\n", f.ping_p50, f.ping_p99,
                f.ping_rate);
    std::printf("  ping p50 / cat p50 = %.2f (goal <= 3)  %s\n", f.ping_p50 / f.cat_p50,
                f.ping_p50 <= 3 * f.cat_p50 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    const bool only_bursts = argc > 1 && std::string(argv[1]) == "bursts";
    const int n = argc > 1 && !only_bursts ? std::max(100, std::atoi(argv[1])) : 3000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    // Private HOME and scenario.
    char tmpl[] = "/tmp/devprobe-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    fs::copy(std::string(DEVPROBE_TESTING_DIR) + "/scenarios/demo", root + "/sc", fs::copy_options::recursive);
    const char* path = std::getenv("PATH");
    const std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", root},
        {"FAKE_IDEVICE_DIR", root + "/sc"},
        {"PATH", std::string(DEVPROBE_FAKE_IDEVICE_BIN) + ":" + (path ? path : "/usr/bin:/bin")},
    };

    auto run_bursts = [&] {
        const bool ok = bursts(env, 10000);
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!ok) std::fprintf(stderr, "a burst failed\n");
        return ok ? 0 : 1;
    };
    if (only_bursts) return run_bursts();

    std::printf("devprobe daemon benchmark (%d round trips per process, %d rounds)\n", n, rounds);
    // 1. Where the scheduler puts the processes.
    const Figures free_run = measure(n, rounds, env, true);
    // 2. Client, cat and daemon all on one CPU: the cost of the work itself, without cross-CPU wake-ups.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    sched_setaffinity(0, sizeof one, &one);
    const Figures pinned = measure(n, rounds, env, false);
    sched_setaffinity(0, sizeof all, &all);

    if (!free_run.ok || !pinned.ok) {
        std::fprintf(stderr, "a round trip failed\n");
        std::error_code ec;
        fs::remove_all(root, ec);
        return 1;
    }
    print_ping("processes placed by the scheduler", free_run);
    print_ping("all on one CPU", pinned);
    std::printf("list\n");
    std::printf("  first (scan)         %8.1f us\n", free_run.first_list);
    std::printf("  cached           p50 %8.1f us   p99 %8.1f us   (%zu requests)\n", free_run.list_p50,
                free_run.list_p99, free_run.lists);
    std::printf("  cached list p50 = %.3f ms (goal <= 2 ms)  %s\n", free_run.list_p50 / 1000.0,
                free_run.list_p50 <= 2000 ? "met" : "MISSED");
    std::printf("memory\n");
    std::printf("  idle RSS = %.1f MB (goal <= 15 MB)  %s\n", static_cast<double>(free_run.rss) / 1024.0,
                free_run.rss >= 0 && free_run.rss <= 15 * 1024 ? "met" : "MISSED");
    return run_bursts();
}
