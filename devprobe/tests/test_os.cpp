/*
 * Implements the test helpers once for Windows and once for POSIX, chosen by _WIN32. Pipe owns
 * both ends of an anonymous pipe; each end can be closed early, and the destructor closes whatever
 * is left. fill switches the write end to non-blocking, writes until the pipe refuses, then
 * restores blocking mode. wait_readable and read_available poll without blocking past their
 * limits. processes_with counts processes by their program's folder on Windows and by one exact
 * environment entry on Linux.
 */
#include "test_os.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include <tlhelp32.h>

#include <cwctype>

#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

namespace devprobe::testos {

#if defined(_WIN32)

namespace {
using test_support::wide;

// A path compared the way Windows names files: one kind of separator, letters in one case.
std::wstring comparable(std::wstring p) {
    // Forward slashes become backslashes and letters are lowered, then trailing separators are
    // dropped, so "C:/Tmp/" and "c:\tmp" compare equal.
    for (auto& c : p) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    while (!p.empty() && p.back() == L'\\') p.pop_back();
    return p;
}
}  // namespace

// Windows has no FIFOs, so callers always get false.
bool make_fifo(const std::string&) { return false; }

char path_list_separator() { return ';'; }

bool same_path(const std::string& a, const std::string& b) { return comparable(wide(a)) == comparable(wide(b)); }

std::string path_entry(const std::string& folder) {
    std::string s = folder;
    for (auto& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Every variable gets the same home; the tool may read any of the three.
std::vector<std::pair<std::string, std::string>> home_env(const std::string& home) {
    return {{"HOME", home}, {"USERPROFILE", home}, {"LOCALAPPDATA", home}};
}

Pipe::Pipe(std::size_t size) {
    HANDLE rh = nullptr, wh = nullptr;
    // On failure r and w stay invalid, so ok() reports false.
    if (CreatePipe(&rh, &wh, nullptr, static_cast<DWORD>(size))) {
        r = rh;
        w = wh;
    }
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

void Pipe::close_read() {
    if (r.valid()) CloseHandle(r.native());
    // Resetting to an empty Fd makes a second close, or the destructor after an early close, do
    // nothing.
    r = platform::Fd();
}

void Pipe::close_write() {
    if (w.valid()) CloseHandle(w.native());
    w = platform::Fd();
}

std::size_t Pipe::fill() {
    // PIPE_NOWAIT makes WriteFile return at once when the buffer is full instead of blocking.
    // Blocking mode is restored before returning.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(w.native(), &mode, nullptr, nullptr)) return 0;
    std::size_t total = 0;
    const std::string chunk(256, '#');
    // Writes at most 100000 chunks of 256 bytes.
    for (int i = 0; i < 100000; ++i) {
        DWORD n = 0;
        if (!WriteFile(w.native(), chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) || n == 0) break;
        total += n;
    }
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    SetNamedPipeHandleState(w.native(), &mode, nullptr, nullptr);
    return total;
}

bool wait_readable(platform::Fd fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        DWORD avail = 0;
        // A failed peek, from a closed writer or an error, counts as readable, so the caller's
        // next read reports the end.
        if (!PeekNamedPipe(fd.native(), nullptr, 0, nullptr, &avail, nullptr)) return true;  // ended or failed
        if (avail > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polls every 5 ms until data appears or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool read_available(platform::Fd fd, std::string& out) {
    while (true) {
        DWORD avail = 0;
        // Reads exactly what the peek reports as available. Returns true once nothing is left, and
        // false when the pipe ended or a read failed.
        if (!PeekNamedPipe(fd.native(), nullptr, 0, nullptr, &avail, nullptr)) return false;
        if (avail == 0) return true;
        std::string chunk(avail, '\0');
        DWORD n = 0;
        if (!ReadFile(fd.native(), chunk.data(), avail, &n, nullptr)) return false;
        out.append(chunk.data(), n);
    }
}

int processes_with(const std::string&, const std::string&, const std::string& folder) {
    std::error_code ec;
    // The trailing backslash keeps "C:\app" from matching programs under "C:\apps".
    const std::wstring root = comparable(fs::absolute(fs::path(wide(folder)), ec).wstring()) + L"\\";
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // -1 tells the caller the process list could not be read at all.
    if (snap == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        // Processes that cannot be opened are skipped and not counted.
        if (!p) continue;
        wchar_t buf[32768];
        // size goes in as the buffer length in wide characters and comes back as the name's
        // length.
        DWORD size = 32768;
        if (QueryFullProcessImageNameW(p, 0, buf, &size)) {
            DWORD code = 0;
            const bool running = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
            // Only processes whose exit code is still STILL_ACTIVE are counted.
            if (running && comparable(std::wstring(buf, size)).rfind(root, 0) == 0) ++n;
        }
        CloseHandle(p);
    }
    CloseHandle(snap);
    return n;
}

#else

// Mode 0600 gives access to the owner only.
bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

char path_list_separator() { return ':'; }

bool same_path(const std::string& a, const std::string& b) { return a == b; }

std::string path_entry(const std::string& folder) { return folder; }

std::vector<std::pair<std::string, std::string>> home_env(const std::string& home) { return {{"HOME", home}}; }

Pipe::Pipe(std::size_t size) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any child the test spawns. On failure r and w stay invalid.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    // F_SETPIPE_SZ is Linux-specific; its result is ignored, so the pipe keeps the default size if
    // the request is refused.
    if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

void Pipe::close_read() {
    if (r.valid()) ::close(r.native());
    r = platform::Fd();
}

void Pipe::close_write() {
    if (w.valid()) ::close(w.native());
    w = platform::Fd();
}

// Writes 256-byte chunks with O_NONBLOCK set until write returns 0 or fails (when the pipe is
// full), then puts the original flags back.
std::size_t Pipe::fill() {
    const int fd = w.native();
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    const std::string chunk(256, '#');
    while (true) {
        const auto n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags);
    return total;
}

bool wait_readable(platform::Fd fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The remaining time is recomputed on each pass, so a poll interrupted by a signal retries
        // with what is left, not the full timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.native(), POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc > 0) return true;
        // An error other than EINTR is reported as readable, so the caller's read surfaces it.
        if (rc < 0 && errno != EINTR) return true;
        if (left.count() <= 0) return false;
    }
}

bool read_available(platform::Fd fd, std::string& out) {
    while (true) {
        pollfd p{fd.native(), POLLIN, 0};
        // A zero-timeout poll; nothing ready returns true. A hung-up pipe polls ready, and its
        // read of 0 bytes then returns false.
        if (::poll(&p, 1, 0) <= 0) return true;
        char chunk[4096];
        const auto n = ::read(fd.native(), chunk, sizeof chunk);
        if (n <= 0) return false;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

// The folder is ignored here. Each numeric /proc entry is a process; its environ file is
// NUL-separated "name=value" entries. Only an exact match of the whole entry counts, and each
// process counts at most once. Unreadable environ files read as empty and match nothing.
int processes_with(const std::string& name, const std::string& value, const std::string&) {
    const std::string needle = name + "=" + value;
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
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

#endif

}  // namespace devprobe::testos
