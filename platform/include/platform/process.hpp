#pragma once
// Child processes: argument vectors only (never a shell), close-on-exec pipes, stdout and stderr read
// concurrently, every child in its own process group, deadlines that kill the whole group and reap it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using Clock = std::chrono::steady_clock;

struct ProcessSpec {
    // Absolute or relative path, or a bare name that is looked up on PATH (absolute entries only).
    // A bare name that is not found is never run from the working folder.
    std::string program;
    std::vector<std::string> args;             // argv[1..]
    std::optional<std::string> stdin_data;     // written then closed; nullopt: stdin is /dev/null
    std::vector<std::pair<std::string, std::string>> env_set;  // added to / replacing the inherited environment
    std::vector<std::string> env_unset;        // removed from the inherited environment
    std::string working_dir;                   // empty: inherit
    // Deadline: whichever of `timeout` (measured from the start) and `deadline` comes first.
    // A zero timeout and no deadline means no limit (only for callers that carry their own).
    std::chrono::milliseconds timeout{0};
    std::optional<Clock::time_point> deadline;
    std::size_t max_output = 64u << 20;        // per stream; beyond it the rest is read and dropped
};

struct ProcessResult {
    enum class Status { Exited, Signaled, TimedOut, StartFailed };
    Status status = Status::StartFailed;
    int exit_code = -1;        // Exited
    int signal = 0;            // Signaled
    std::string out;
    std::string err;
    std::string start_error;   // StartFailed: the system's reason (strerror text), e.g. "No such file or directory"
    std::string program_path;  // the resolved path that was (or would have been) run

    bool ok() const { return status == Status::Exited && exit_code == 0; }
    bool started() const { return status != Status::StartFailed; }
};

// Runs a child to completion (or to its deadline) and returns what it printed.
ProcessResult run_process(const ProcessSpec& spec);

// Resolves `program` the way run_process does: a name containing '/' is used as is; a bare name is
// searched in the absolute entries of PATH (executable regular files only).
std::optional<std::string> resolve_program(const std::string& program);

// A long-lived child with a pipe to its stdin and from its stdout; stderr is inherited unless
// `capture_stderr` (then readable through stderr_fd()). Owns its pipes; the destructor closes stdin and
// stdout and hands the reaping to a background reaper (never blocks, never signals the child).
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
    int stdin_fd() const { return in_fd_; }     // -1 once closed
    int stdout_fd() const { return out_fd_; }   // -1 once closed
    int stderr_fd() const { return err_fd_; }
    void close_stdin();
    void close_stdout();
    // Writes all of `data` to the child's stdin; false on EPIPE or any error.
    bool write_stdin(const std::string& data);
    // Non-blocking check / blocking wait for exit. wait_for returns nullopt on time-out.
    std::optional<int> try_wait();              // raw wait status
    std::optional<int> wait_for(std::chrono::milliseconds d);
    void kill_group(int sig);                   // signals the child's process group

private:
    Child() = default;
    int pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Starts a program without waiting for it (e.g. an installer). The child is reaped in the background.
// Returns the system's reason on failure.
std::optional<std::string> spawn_detached(const ProcessSpec& spec);

}  // namespace platform
