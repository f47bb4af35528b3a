// A mutating fuzz driver for the targets in targets.hpp, meant for a build with AddressSanitizer and UBSan
// (see testing/fuzz/README.md): `brindova_fuzz <corpus folder> <target> <executions> [seed]`.
//
// Each execution takes an input of the target's corpus (or one found earlier that was kept), applies a few
// random mutations (byte flips, inserts, deletes, duplicated and spliced ranges, JSON tokens, NUL bytes,
// deep bracket runs, long runs) and runs the target. A sanitizer report or an abort writes the input to
// <corpus>/<target>/crash-<n> first.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "targets.hpp"

namespace {

// The input of the execution under way, global because the signal handler and the sanitizer death
// callback take no arguments; main sets it before each target call, so a crash always finds the
// input that caused it.
std::string g_current;
// Set once in main, before any handler is installed: crash-<pid> inside the target's corpus
// folder, so runs with different process ids never overwrite each other's files.
std::string g_crash_path;

// Called from the signal handler and the ASan death callback; it uses only open, write and close
// on the prepared globals, allocates nothing, and truncates any earlier file at the same path.
void save_current() {
    int fd = ::open(g_crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // When the file cannot be opened the input is lost quietly; the crash itself still goes on.
    if (fd < 0) return;
    (void)!::write(fd, g_current.data(), g_current.size());
    ::close(fd);
    // The message is written with sizeof msg - 1 so the terminating NUL is not sent.
    const char msg[] = "fuzz: input saved\n";
    (void)!::write(2, msg, sizeof msg - 1);
}

// Saves the input, then puts back the default action and raises the same signal again, so the
// process ends as it would have without this handler.
void on_signal(int sig) {
    save_current();
    // Without restoring SIG_DFL first, the raise below would enter this handler again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Fragments that mutation case 3 inserts whole at a random position: JSON punctuation, escapes,
// literals and numbers, quoted field names, raw byte sequences, line ends and pieces such as
// `export ` and `#` for the environment-file and daemon-line targets.
const char* const kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               ",",
                               ":",
                               "\"",
                               "\\",
                               "\\u0000",
                               "\\u006b",
                               "\\ud800",
                               "null",
                               "true",
                               "false",
                               "-0",
                               "1e400",
                               "18446744073709551616",
                               "-9223372036854775809",
                               "2147483648",
                               "0.5",
                               "\"token\"",
                               "\"to\\u006ben\"",
                               "\"data\"",
                               "\"code\"",
                               "\"msg\"",
                               "\"list\"",
                               "\"id\"",
                               "\"event\"",
                               "\"success\"",
                               "\"devices\"",
                               "\xEF\xBB\xBF",
                               "\xff",
                               "\xc3",
                               "\xe2\x80\xa8",
                               "\r\n",
                               "\n",
                               "=",
                               "export ",
                               "'",
                               "#",
                               " #",
                               "EXIT",
                               "\"udid\"",
                               "\"deviceInfo\"",
                               "\"batteryInfo\""};

// Takes `s` by copy and applies 1 to 6 rounds, each one of 11 edits picked at random; `pool` is
// read only by the splice case.
std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
    // pick(n) answers a value in [0, n), and 0 when n is 0, so no caller takes a remainder by
    // zero; on an empty `s`, pick(s.size() + 1) gives 0.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    int rounds = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < rounds; ++r) {
        // Insert positions range over [0, size], so an insert may also append at the end.
        std::size_t pos = pick(s.size() + 1);
        switch (rng() % 11) {
            case 0:
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1:
                s.insert(pos, 1, static_cast<char>(rng() & 0xff));
                break;
            case 2:
                // The count 1 to 8 may run past the end; std::string::erase then stops at the end.
                if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
                break;
            case 3:
                s.insert(pos, kTokens[pick(std::size(kTokens))]);
                break;
            case 4:
                s.insert(pos, 1, '\0');
                break;
            case 5: {
                // Usually 1 to 200 brackets, one time in eight up to 2000, to reach deep nesting.
                std::size_t n = 1 + pick(rng() % 8 == 0 ? 2000 : 200);
                s.insert(pos, std::string(n, rng() % 2 ? '[' : '{'));
                break;
            }
            case 6:
                if (!s.empty()) {
                    // len is at most min(64, size - a), so the copied range stays inside `s`: with
                    // size 10 and a = 7, len is 1 to 3.
                    std::size_t a = pick(s.size()), len = 1 + pick(std::min<std::size_t>(64, s.size() - a));
                    s.insert(pos, s.substr(a, len));
                }
                break;
            case 7: {
                // main never leaves `pool` empty, so this index is valid; the splice keeps the
                // first `pos` bytes of `s` and puts a suffix of another input after them.
                const std::string& other = pool[pick(pool.size())];
                if (!other.empty()) {
                    std::size_t a = pick(other.size());
                    s = s.substr(0, pos) + other.substr(a);
                }
                break;
            }
            case 8:
                // pick(14) matches the 14 characters of the literal, so the index stays inside it.
                if (!s.empty()) s[pick(s.size())] = "0123456789-.eE"[pick(14)];
                break;
            case 9:
                // A run of 1 to 300 copies of one of the 7 characters.
                s.insert(pos, std::string(1 + pick(300), static_cast<char>("a\"\\ ,]}"[pick(7)])));
                break;
            default:
                // pick(size) is below size, so this always shortens; inputs of 0 or 1 byte stay as
                // they are.
                if (s.size() > 1) s.resize(pick(s.size()));
        }
    }
    // The 64 KiB cap keeps kept mutants, which are mutated again, from growing without bound.
    if (s.size() > 64 * 1024) s.resize(64 * 1024);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <corpus folder> <target> <executions> [seed]\n", argv[0]);
        return 2;
    }
    // An unknown target name ends the run with status 2 and no message.
    auto target = fuzz::find(argv[2]);
    if (!target) return 2;
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / argv[2];
    const unsigned long long executions = std::stoull(argv[3]);
    // Without a seed argument the seed is 1, so a run repeats exactly.
    std::mt19937_64 rng(argc > 4 ? std::stoull(argv[4]) : 1);

    std::vector<std::string> pool;
    // The walk includes subfolders, and also crash-<n> files from earlier runs, since those are
    // written into this same folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        pool.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // With an empty corpus one empty input becomes the only start, which also keeps the splice
    // case's pool index valid.
    if (pool.empty()) pool.emplace_back();
    // Corpus inputs occupy indices below `seeds`; kept mutants go after them, so no corpus input
    // is ever replaced.
    const std::size_t seeds = pool.size();

    g_crash_path = (dir / ("crash-" + std::to_string(::getpid()))).string();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer calls this before it ends the process on a report, writing the input out.
    __sanitizer_set_death_callback(save_current);
#endif
    // These cover crashes outside sanitizer reports, and the abort of fuzz::check, which arrives
    // as SIGABRT.
    std::signal(SIGSEGV, on_signal);
    std::signal(SIGABRT, on_signal);
    std::signal(SIGBUS, on_signal);

    auto start = std::chrono::steady_clock::now();
    for (unsigned long long i = 0; i < executions; ++i) {
        // The start is drawn from the whole pool, corpus inputs and kept mutants alike.
        g_current = mutate(pool[static_cast<std::size_t>(rng() % pool.size())], rng, pool);
        target(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
        // Keep a few mutants as further starting points (a cheap stand-in for coverage feedback).
        if (rng() % 64 == 0) {
            // About one mutant in 64 is kept; after 2000 have been kept, each new one overwrites a
            // random kept slot.
            if (pool.size() < seeds + 2000)
                pool.push_back(g_current);
            else
                pool[seeds + static_cast<std::size_t>(rng() % 2000)] = g_current;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reaching this line means every execution returned normally.
    std::printf("%s: %llu executions in %.1f s, no finding\n", argv[2], executions, s);
    return 0;
}
