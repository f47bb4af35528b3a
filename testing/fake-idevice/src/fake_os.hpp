#pragma once
// The few system calls the fake programs need, for Debian and 64-bit Windows. Paths and texts are UTF-8.
// Kept inside the fakes (no library to link) so that a fake starts in about a millisecond.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fakeos {

// A system failure: the code and the text Python would show for it ("[Errno 2] No such file ...: 'p'").
struct Failure {
    std::string message;
};

// The program's arguments as UTF-8 (argv[0] included).
std::vector<std::string> arguments(int argc, char** argv);
// Makes standard output and error binary (no "\r\n" on Windows).
void binary_stdio();
std::optional<std::string> get_env(const char* name);
bool is_directory(const std::string& path);
// The whole file; nullopt when nothing is there, a folder on the way is missing, or it is a folder.
// Other failures throw Failure.
std::optional<std::string> read_file(const std::string& path);
// Appends `data` in one write to a file opened for appending (created 0644 when missing): lines of
// programs appending at the same time never mix. Throws Failure.
void append_once(const std::string& path, const std::string& data, unsigned mode = 0644);
// Runs `update` on the content of `path` (created 0644 when missing, read up to 64 bytes) while holding
// an exclusive lock on it; when it returns a value, the file is replaced by that value. Throws Failure.
template <class F>
void locked_update(const std::string& path, F update);
void write_all(int fd, const std::string& data);  // fd 1 or 2; a reader gone away is not an error
long long process_id();
double unix_time();
// Offset of local time from UTC now, in seconds (east positive).
long utc_offset_seconds(long long unix_seconds);
// Broken-down local time of `unix_seconds`.
void local_time(long long unix_seconds, int* year, int* mon, int* day, int* hour, int* min, int* sec);
// Standard input up to its end (or an error).
std::string read_stdin_all();
// One line of standard input with its line end; nullopt at the end of input.
std::optional<std::string> read_stdin_line();
// Calls `on_signal(number)` on a thread of its own when SIGTERM, SIGINT or SIGHUP arrives (POSIX; no-op
// on Windows). Call before starting other threads.
void on_termination_signals(void (*on_signal)(int));
[[noreturn]] void exit_now(int code);
// Ends the program as a crash does: on Windows with `windows_status` as its exit status (an NTSTATUS such
// as 0xC0000005), on POSIX by SIGSEGV (no core file). Nothing is flushed.
[[noreturn]] void crash(std::uint32_t windows_status);
void sleep_seconds(double seconds);

// Implementation detail of locked_update.
struct LockedFile {
    explicit LockedFile(const std::string& path);  // opens, locks; throws Failure
    ~LockedFile();                                 // unlocks, closes
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    std::string read_start();
    void replace(const std::string& data);
    std::intptr_t handle;
    std::string path;
};

template <class F>
void locked_update(const std::string& path, F update) {
    LockedFile f(path);
    std::optional<std::string> next = update(f.read_start());
    if (next) f.replace(*next);
}

// A text as Python's repr() writes it (the fakes' messages quote texts as their originals did).
std::string repr(const std::string& s);

}  // namespace fakeos
