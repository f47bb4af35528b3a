/*
 * Wraps the operating-system calls a fake device program needs behind one interface, with a
 * Windows branch built on wide-character Win32 calls and a POSIX branch built on file descriptors.
 * Text crosses the interface as UTF-8 std::string, and on Windows it is converted to and from
 * UTF-16 at each call. File errors are thrown as Failure values whose messages follow Python's
 * "[Errno N] text: 'path'" or "[WinError N] text: 'path'" form. Standard input is read either all
 * at once or line by line through a shared buffer, and bytes already buffered by the line reader
 * are not returned by read_stdin_all. LockedFile holds an exclusive whole-file lock from
 * construction to destruction, and read_start and replace work on that locked handle.
 */
#include "fake_os.hpp"

#include <cstdio>

#include <chrono>
#include <cmath>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>  // after windows.h
#else
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fakeos {

namespace {

// The path is wrapped without escaping, so a quote inside it appears as is.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

double unix_time() {
    using namespace std::chrono;
    // A double keeps sub-second precision in the fraction.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
    // Zero, negative, NaN and infinite durations return at once without sleeping.
    if (seconds > 0 && std::isfinite(seconds)) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

#ifdef _WIN32

namespace {

// The first call measures the UTF-16 length and the second fills the buffer; empty input skips
// both calls because there is nothing to convert.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// A negative len means a NUL-terminated string measured with wcslen; an explicit length keeps any
// terminator out of the result.
std::string narrow(const wchar_t* w, int len = -1) {
    if (len < 0) len = static_cast<int>(wcslen(w));
    if (len == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    return s;
}

// FormatMessageW allocates the text buffer, which must be freed with LocalFree; if no message
// exists the text falls back to "error", and trailing line breaks and spaces are trimmed so the
// path follows on the same line.
Failure failure(DWORD code, const std::string& path) {
    wchar_t* buf = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = buf ? narrow(buf) : std::string("error");
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return Failure{"[WinError " + std::to_string(code) + "] " + text + ": " + quoted(path)};
}

}  // namespace

// The command line is re-split from its wide form and converted to UTF-8; if that split fails, the
// argv given to main is used as is.
std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    if (!w) {
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
    LocalFree(w);
    return out;
}

// Descriptors 0, 1 and 2 are put in binary mode so the C runtime neither turns "\n" into "\r\n"
// nor treats Ctrl-Z as end of input.
void binary_stdio() {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}

// A return of 0 means the variable is absent, since even an empty value needs room for its
// terminator; the second call returns the length without the terminator, so the resize drops it.
std::optional<std::string> get_env(const char* name) {
    std::wstring wname = wide(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value.c_str(), static_cast<int>(value.size()));
}

// A missing path gives INVALID_FILE_ATTRIBUTES and so false.
bool is_directory(const std::string& path) {
    DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns nullopt for a missing file, a missing path, an invalid name or a directory; every other
// open error throws. The share flags let the file be read while others write, rename or delete it.
std::optional<std::string> read_file(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME || e == ERROR_DIRECTORY)
            return std::nullopt;
        // Opening a directory this way fails with access denied, so that error is checked against
        // is_directory to tell a directory from a real permission problem.
        if (e == ERROR_ACCESS_DENIED && is_directory(path)) return std::nullopt;
        throw failure(e, path);
    }
    std::string data;
    char buf[65536];
    // Reads in 64 KiB chunks until a zero-byte read marks end of file; a read error closes the
    // handle before throwing.
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            DWORD e = GetLastError();
            CloseHandle(h);
            throw failure(e, path);
        }
        if (got == 0) break;
        data.append(buf, got);
    }
    CloseHandle(h);
    return data;
}

void append_once(const std::string& path, const std::string& data, unsigned) {
    // Append-only access puts every write at the current end of file, and OPEN_ALWAYS creates the
    // file if it is missing.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw failure(GetLastError(), path);
    DWORD put = 0;
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
    // The error code is captured before CloseHandle, which may overwrite it.
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok) throw failure(e, path);
}

// OPEN_ALWAYS creates the file if needed, and LockFileEx without the fail-immediately flag blocks
// until the exclusive lock over the full 64-bit range is granted.
LockedFile::LockedFile(const std::string& p) : path(p) {
    HANDLE h = CreateFileW(wide(p).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw failure(GetLastError(), p);
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        throw failure(e, p);
    }
    handle = reinterpret_cast<std::intptr_t>(h);
}

// Unlocks the same range the constructor locked before closing.
LockedFile::~LockedFile() {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED ov{};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(h);
}

// Reads up to 64 bytes from the current position, which right after construction is the start of
// the file; an empty file yields an empty string.
std::string LockedFile::read_start() {
    char buf[64];
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), buf, sizeof buf, &got, nullptr))
        throw failure(GetLastError(), path);
    return std::string(buf, got);
}

// Seeks back to the start and truncates before writing, so shorter data leaves no stale tail: a
// file holding "12345" becomes "9" after replace("9").
void LockedFile::replace(const std::string& data) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    LARGE_INTEGER zero{};
    DWORD put = 0;
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h) ||
        !WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr))
        throw failure(GetLastError(), path);
}

// Descriptor 2 writes to stderr and any other value to stdout; a missing handle or a failed write
// silently drops the rest, while partial writes are continued.
void write_all(int fd, const std::string& data) {
    HANDLE h = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD put = 0;
        if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &put, nullptr)) return;
        done += put;
    }
}

long long process_id() { return static_cast<long long>(GetCurrentProcessId()); }

// There is no tm_gmtoff here, so the local fields are read back as if UTC and t is subtracted: at
// UTC+2, _mkgmtime64 yields t + 7200, giving 7200.
long utc_offset_seconds(long long unix_seconds) {
    __time64_t t = unix_seconds;
    struct tm local {};
    _localtime64_s(&local, &t);
    return static_cast<long>(_mkgmtime64(&local) - t);
}

// tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become year 2024, month
// 1.
void local_time(long long unix_seconds, int* year, int* mon, int* day, int* hour, int* min, int* sec) {
    __time64_t t = unix_seconds;
    struct tm local {};
    _localtime64_s(&local, &t);
    *year = local.tm_year + 1900, *mon = local.tm_mon + 1, *day = local.tm_mday;
    *hour = local.tm_hour, *min = local.tm_min, *sec = local.tm_sec;
}

// A failed read and a zero-byte read both end the input, so a closed pipe is treated as end of
// input.
std::string read_stdin_all() {
    std::string data;
    char buf[65536];
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) break;
        data.append(buf, got);
    }
    return data;
}

namespace {
// Holds bytes read past the last returned line, kept across calls.
std::string stdin_buffer;
// Once set, no further reads are made and only the buffer is drained.
bool stdin_ended = false;
}  // namespace

// Returns the next line with its "\n", then any unterminated tail, then nullopt: input "a\nb"
// yields "a\n", "b", nullopt.
std::optional<std::string> read_stdin_line() {
    for (;;) {
        std::size_t nl = stdin_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = stdin_buffer.substr(0, nl + 1);
            stdin_buffer.erase(0, nl + 1);
            return line;
        }
        if (stdin_ended) {
            if (stdin_buffer.empty()) return std::nullopt;
            std::string line;
            line.swap(stdin_buffer);
            return line;
        }
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) || got == 0)
            stdin_ended = true;
        else
            stdin_buffer.append(buf, got);
    }
}

void on_termination_signals(void (*)(int)) {}  // a Windows process is ended without a signal

void exit_now(int code) { ExitProcess(static_cast<UINT>(code)); }

// TerminateProcess ends the process with the given status as its exit code; ExitProcess runs only
// if it returns.
void crash(std::uint32_t windows_status) {
    TerminateProcess(GetCurrentProcess(), windows_status);
    ExitProcess(windows_status);
}

#else

namespace {

Failure failure(int code, const std::string& path) {
    return Failure{"[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + quoted(path)};
}

}  // namespace

// Arguments are kept as the raw bytes the process received.
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void binary_stdio() { std::signal(SIGPIPE, SIG_IGN); }  // as Python does: a closed reader is EPIPE

// A variable set to an empty value gives an empty string, not nullopt.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// stat follows symbolic links, so a link to a directory counts as one.
bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opening a directory read-only can succeed on POSIX, so EISDIR is also caught when the first read
// fails.
std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR || e == EISDIR) return std::nullopt;
        throw failure(e, path);
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            ::close(fd);
            if (e == EISDIR) return std::nullopt;
            throw failure(e, path);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

void append_once(const std::string& path, const std::string& data, unsigned mode) {
    // mode applies only when the file is created and is reduced by the umask; a single write puts
    // the whole record at the current end rather than splitting it around other appenders.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) throw failure(errno, path);
    ssize_t n;
    do {
        n = ::write(fd, data.data(), data.size());  // one write on an O_APPEND descriptor
    } while (n < 0 && errno == EINTR);
    // errno is saved before close, which may change it.
    int e = errno;
    ::close(fd);
    if (n < 0) throw failure(e, path);
}

// flock blocks until the exclusive lock is free and is retried when a signal interrupts it; the
// lock is advisory and binds only processes that also use flock.
LockedFile::LockedFile(const std::string& p) : path(p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw failure(errno, p);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = errno;
            ::close(fd);
            throw failure(e, p);
        }
    }
    handle = fd;
}

LockedFile::~LockedFile() { ::close(static_cast<int>(handle)); }  // releases the lock

std::string LockedFile::read_start() {
    char buf[64];
    ssize_t n = ::read(static_cast<int>(handle), buf, sizeof buf);
    if (n < 0) throw failure(errno, path);
    return std::string(buf, static_cast<std::size_t>(n));
}

void LockedFile::replace(const std::string& data) {
    int fd = static_cast<int>(handle);
    if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0 ||
        ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw failure(errno, path);
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // reader went away: nothing more to say
        }
        done += static_cast<std::size_t>(n);
    }
}

long long process_id() { return static_cast<long long>(::getpid()); }

// tm_gmtoff gives the offset in force at that moment, daylight saving included.
long utc_offset_seconds(long long unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm local {};
    ::localtime_r(&t, &local);
    return local.tm_gmtoff;
}

void local_time(long long unix_seconds, int* year, int* mon, int* day, int* hour, int* min, int* sec) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm local {};
    ::localtime_r(&t, &local);
    *year = local.tm_year + 1900, *mon = local.tm_mon + 1, *day = local.tm_mday;
    *hour = local.tm_hour, *min = local.tm_min, *sec = local.tm_sec;
}

// Interrupted reads are retried; any other error or end of file ends the input.
std::string read_stdin_all() {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

namespace {
std::string stdin_buffer;
bool stdin_ended = false;
// Set by on_termination_signals and called once from the watcher thread.
void (*signal_callback)(int) = nullptr;
}  // namespace

std::optional<std::string> read_stdin_line() {
    for (;;) {
        std::size_t nl = stdin_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = stdin_buffer.substr(0, nl + 1);
            stdin_buffer.erase(0, nl + 1);
            return line;
        }
        if (stdin_ended) {
            if (stdin_buffer.empty()) return std::nullopt;
            std::string line;
            line.swap(stdin_buffer);
            return line;
        }
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            stdin_ended = true;
        else
            stdin_buffer.append(buf, static_cast<std::size_t>(n));
    }
}

// The three signals are blocked and taken by sigwait on a dedicated thread, so the callback runs
// as ordinary code rather than in a signal handler. It must be called before other threads start,
// since threads already running keep their old mask and could receive the default action. The
// callback runs once; later signals stay blocked and pending.
void on_termination_signals(void (*on_signal)(int)) {
    signal_callback = on_signal;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        signal_callback(sig);
    }).detach();
}

// _exit skips atexit handlers, static destructors and stdio flushing.
void exit_now(int code) { ::_exit(code); }

// Disables core dumps, restores the default SIGSEGV action in case a handler was installed, and
// raises it so the process dies by signal; _exit(128 + SIGSEGV) runs only if the raise returns.
void crash(std::uint32_t) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(128 + SIGSEGV);
}

#endif

// Python-style quoting: single quotes unless the string has a single quote and no double quote, so
// "it's" quotes as "it's" while a'b"c becomes 'a\'b"c'. Backslash and the chosen quote are
// escaped, tab, newline and carriage return use named escapes, other control bytes and DEL become
// \xNN, and bytes of 0x80 and above pass unchanged.
std::string repr(const std::string& s) {
    char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

}  // namespace fakeos
