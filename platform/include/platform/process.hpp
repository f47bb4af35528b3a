#pragma once
// Child processes: argument vectors only (never a shell), close-on-exec pipes, stdout and stderr read
// concurrently, every child in its own process group, deadlines that kill the whole group and reap it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"

namespace platform {

using Clock = std::chrono::steady_clock;

// Ends runs early from another thread. A run whose spec holds it ends soon after cancel() (within
// kCancelCheck), as at its deadline: its process group is killed and reaped and the result is TimedOut.
// A run that would start after cancel() does not start its program (TimedOut too).
class RunCancel {
public:
    static constexpr std::chrono::milliseconds kCancelCheck{20};
    void cancel() noexcept { cancelled_.store(true); }
    bool cancelled() const noexcept { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

struct ProcessSpec {
    // Absolute or relative path, or a bare name that is looked up on PATH (absolute entries only).
    // A bare name that is not found is never run from the working folder.
    std::string program;
    std::vector<std::string> args;                             // argv[1..]
    std::optional<std::string> stdin_data;                     // written then closed; nullopt: stdin is /dev/null
    std::vector<std::pair<std::string, std::string>> env_set;  // added to / replacing the inherited environment
    std::vector<std::string> env_unset;                        // removed from the inherited environment
    std::string working_dir;                                   // empty: inherit
    // Deadline: whichever of `timeout` (measured from the start) and `deadline` comes first.
    // A zero timeout and no deadline means no limit (only for callers that carry their own).
    std::chrono::milliseconds timeout{0};
    std::optional<Clock::time_point> deadline;
    // Optional: ends the run early (run_process only; a Child is ended by its owner).
    std::shared_ptr<const RunCancel> cancel;
    std::size_t max_output = 64u << 20;  // per stream; beyond it the rest is read and dropped
};

// How a child ended: it exited with a code, or a signal ended it (POSIX systems only; on Windows a
// killed process exits with a code).
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int code = 0;  // Exited: the exit code; Signaled: the signal's number

    static ExitStatus exited_with(int exit_code) { return {Kind::Exited, exit_code}; }
    static ExitStatus signaled_by(int signal) { return {Kind::Signaled, signal}; }
    bool exited() const { return kind == Kind::Exited; }
    bool signaled() const { return kind == Kind::Signaled; }
    // Signaled: the signal's name, e.g. "SIGKILL"; empty when the system has no name for the number.
    std::string signal_name() const;
    // The child did not end by its own choice: a signal ended it (POSIX), or on Windows it exited with a
    // status the system ends a process with: an NTSTATUS of error severity (0xC0000000-0xCFFFFFFF: an
    // unhandled exception, a missing DLL or entry point, a bad image, Ctrl-C, ...) or an unhandled
    // exception outside that range (0x80000002 datatype misalignment, 0x80000003 breakpoint, 0xE06D7363
    // C++ exception, 0xE0434352 and 0xE0434F4D .NET exception). Any other status is the program's own exit code:
    // `return -1` is 0xFFFFFFFF on Windows (code -1) and 255 on POSIX (PlatformProcess.CrashesAreToldFromExits).
    bool crashed() const;
    // The end as a short text: "exit status 3"; on Windows a system status in hex with its name where it
    // has one, "exit status 0xC0000005 (access violation)"; "signal: 9" for a signal.
    std::string description() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessResult {
    enum class Status { Exited, Signaled, TimedOut, StartFailed };
    Status status = Status::StartFailed;
    int exit_code = -1;  // Exited
    int signal = 0;      // Signaled
    std::string out;
    std::string err;
    std::string start_error;   // StartFailed: the system's reason (strerror text), e.g. "No such file or directory"
    std::string program_path;  // the resolved path that was (or would have been) run

    bool ok() const { return status == Status::Exited && exit_code == 0; }
    bool started() const { return status != Status::StartFailed; }
    // How the child ended by itself (Exited) or by a signal (Signaled); nullopt when it never started or
    // was ended at its deadline.
    std::optional<ExitStatus> exit_status() const {
        if (status == Status::Exited) return ExitStatus::exited_with(exit_code);
        if (status == Status::Signaled) return ExitStatus::signaled_by(signal);
        return std::nullopt;
    }
    // The child crashed or could not be loaded (ExitStatus::crashed): its exit code is no answer.
    bool crashed() const {
        const auto s = exit_status();
        return s && s->crashed();
    }
};

// Runs a child to completion (or to its deadline) and returns what it printed.
ProcessResult run_process(const ProcessSpec& spec);

// Resolves `program` the way run_process does: a name containing '/' is used as is; a bare name is
// searched in the absolute entries of PATH (executable regular files only).
std::optional<std::string> resolve_program(const std::string& program);

// Where the system's own program search finds `name`, as a user would ask it: on Windows the system
// program `where` (started without a console window, with a deadline; its first line of output, when it
// ends with 0 and prints one), here the in-process search of resolve_program. nullopt when nothing is
// found.
std::optional<std::string> locate_program(const std::string& name);

// What a system program (`where`, `sc`, `reg`, `net`, ...) wrote, as UTF-8 text. On Windows these write in
// the console's code page: bytes that are valid UTF-8 are taken as they are, anything else is read in the
// OEM code page (GetOEMCP), or in `code_page` where one is given. Here (POSIX) they write UTF-8: the bytes
// are taken as they are, a sequence that is not UTF-8 read as U+FFFD, and `code_page` is not used.
std::string system_program_text(std::string_view bytes);
std::string system_program_text(std::string_view bytes, unsigned code_page);

// A long-lived child with a pipe to its stdin and from its stdout; stderr is inherited unless
// `capture_stderr` (then readable through read_some_stderr). Owns its pipes; the destructor closes
// them and hands the reaping to a background reaper (never blocks, never signals the child).
// Reads and writes block; different streams may be used from different threads.
class Child {
public:
    struct Options {
        bool pipe_stdin = true;
        bool pipe_stdout = true;
        bool capture_stderr = false;
        bool new_process_group = true;
    };
    // Starts the child; on failure returns nullptr and sets `error` to the system's reason.
    static std::unique_ptr<Child> spawn(const ProcessSpec& spec, const Options& opts, std::string& error);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }

    // Writes all of `data` to the child's stdin. Fails (never raises a signal) once the child has
    // closed its end ("Broken pipe") or after close_stdin ("Bad file descriptor").
    std::expected<void, IoError> write_all(std::string_view data);
    // Reads what the child printed on stdout / stderr, at most `size` bytes, waiting for at least one;
    // 0 at the end of the stream. After close_stdout (or without the pipe) fails with "Bad file descriptor".
    std::expected<std::size_t, IoError> read_some(char* buf, std::size_t size);
    std::expected<std::size_t, IoError> read_some_stderr(char* buf, std::size_t size);
    void close_stdin();
    void close_stdout();
    // The pipe ends themselves (invalid once closed or not piped), for a caller that waits on several
    // streams at once. Still owned by the Child.
    Fd stdin_stream() const { return in_; }
    Fd stdout_stream() const { return out_; }
    Fd stderr_stream() const { return err_; }

    // Non-blocking check / bounded wait for the child's end; nullopt while it runs. Once known, the
    // status stays known. A child reaped elsewhere (its status lost) reads as exited with 255.
    std::optional<ExitStatus> try_wait();
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds d);
    // End the child and everything in its process group: at once (SIGKILL), or by asking (SIGTERM; where
    // the system has no such request, at once). After the child was reaped: nothing.
    void kill_group();
    void terminate_group();

private:
    Child() = default;
    void signal_group(int sig);
    int pid_ = -1;
    Fd in_, out_, err_;  // owned
    bool reaped_ = false;
    ExitStatus status_;
};

// Starts a program without waiting for it (e.g. an installer). The child is reaped in the background.
// Returns the system's reason on failure.
std::optional<std::string> spawn_detached(const ProcessSpec& spec);

}  // namespace platform
