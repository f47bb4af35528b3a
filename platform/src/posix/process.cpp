// Child processes on POSIX: posix_spawn of an argument vector (never a shell), close-on-exec pipes,
// a process group per child, deadlines that kill the whole group, and a background reaper so that no
// child is ever left as a zombie.
#include "platform/process.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../process_common.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace platform {
namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// After the child has exited, how long its pipes are still drained when something else (a grandchild)
// keeps them open.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);
// After SIGKILL, how long run_process waits for the child before leaving it to the background reaper
// (a child stuck in uninterruptible I/O cannot die until the I/O returns).
constexpr auto kKillReapWait = std::chrono::seconds(2);

std::string errno_text(int e) {
    char buf[256];
    // GNU strerror_r: returns a pointer to the text (possibly a static string, not buf).
    const char* s = ::strerror_r(e, buf, sizeof buf);
    return s ? std::string(s) : std::string("error ") + std::to_string(e);
}

using OwnedFd = detail::UniqueFd;

// Moves a descriptor above the standard ones so that dup2 onto 0/1/2 in the child can never clobber a
// descriptor that still has to be duplicated (happens when the parent runs with a closed stdin/stdout).
int move_above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    errno = e;
    return n;
}

bool make_pipe(OwnedFd& r, OwnedFd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    int a = move_above_std(fds[0]);
    int ea = errno;
    int b = move_above_std(fds[1]);
    int eb = errno;
    if (a < 0 || b < 0) {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
        errno = a < 0 ? ea : eb;
        return false;
    }
    r = OwnedFd(a);
    w = OwnedFd(b);
    return true;
}

bool open_devnull(OwnedFd& fd, int flags) {
    int f = ::open("/dev/null", flags | O_CLOEXEC);
    if (f < 0) return false;
    f = move_above_std(f);
    if (f < 0) return false;
    fd = OwnedFd(f);
    return true;
}

void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// write() that never raises SIGPIPE in this process, whatever its disposition: SIGPIPE is blocked for
// the calling thread during the write and a SIGPIPE the write generated is consumed.
ssize_t write_no_sigpipe(int fd, const void* p, size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old) == 0;
    bool was_pending = false;
    if (masked) {
        sigset_t pend;
        if (::sigpending(&pend) == 0) was_pending = sigismember(&pend, SIGPIPE) == 1;
    }
    ssize_t w = ::write(fd, p, n);
    int e = errno;
    if (masked) {
        if (w < 0 && e == EPIPE && !was_pending) {
            struct timespec zero {};
            while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    errno = e;
    return w;
}

IoError io_error(int e) { return IoError{e, errno_text(e), e == EPIPE}; }

void close_fd(Fd& fd) {
    if (fd.valid()) ::close(fd.native());
    fd = Fd();
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -1;
    int f = static_cast<int>(fd);  // pidfds are close-on-exec
    return f;
#else
    (void)pid;
    return -1;
#endif
}

// ---- background reaper -------------------------------------------------------------------------------

// Process-wide; deliberately never destroyed so a sleeping reaper thread never touches a destroyed mutex
// during process exit. The thread runs only while pids are pending.
struct Reaper {
    std::mutex m;
    std::vector<pid_t> pids;
    bool running = false;
};

Reaper& reaper() {
    static Reaper* r = new Reaper;
    return *r;
}

void reaper_loop() {
    Reaper& R = reaper();
    std::unique_lock lk(R.m);
    for (;;) {
        auto it = std::remove_if(R.pids.begin(), R.pids.end(), [](pid_t p) {
            int st;
            pid_t w = ::waitpid(p, &st, WNOHANG);
            return w == p || (w < 0 && errno != EINTR);
        });
        R.pids.erase(it, R.pids.end());
        if (R.pids.empty()) {
            R.running = false;
            return;
        }
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lk.lock();
    }
}

void reap_later(pid_t pid) {
    if (pid <= 0) return;
    Reaper& R = reaper();
    std::lock_guard lk(R.m);
    try {
        R.pids.push_back(pid);
        if (!R.running) {
            std::thread(reaper_loop).detach();
            R.running = true;
        }
    } catch (...) {
        // Out of memory or threads: the child stays a zombie until this process ends.
    }
}

// ---- program lookup and environment ------------------------------------------------------------------

std::optional<std::string> resolve_in(const std::string& program, std::string_view path) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string cand(dir);
            if (cand.back() != '/') cand += '/';
            cand += program;
            struct stat st;
            if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// The PATH the program is looked up in: the one the caller sets for the child, else ours.
std::string lookup_path(const ProcessSpec& spec) {
    for (auto it = spec.env_set.rbegin(); it != spec.env_set.rend(); ++it)
        if (it->first == "PATH") return it->second;
    const char* p = ::getenv("PATH");
    return p ? std::string(p) : std::string(kDefaultPath);
}

std::vector<std::string> build_env(const ProcessSpec& spec) {
    std::vector<std::string> inherited;
    for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
    return detail::merge_env(inherited, spec, [](std::string_view a, std::string_view b) { return a == b; });
}

// Starts `path` with the descriptors given for the child's 0/1/2 (-1: inherit). Returns 0 or an errno
// value (exec failures such as ENOENT/EACCES/ENOEXEC and chdir failures come back here too).
int spawn_child(const std::string& path, const ProcessSpec& spec, int child_in, int child_out, int child_err,
                bool new_group, pid_t& pid) {
    std::vector<std::string> env = build_env(spec);
    std::vector<char*> argv, envp;
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    int rc = ::posix_spawn_file_actions_init(&fa);
    if (rc != 0) return rc;
    rc = ::posix_spawnattr_init(&attr);
    if (rc != 0) {
        ::posix_spawn_file_actions_destroy(&fa);
        return rc;
    }
    auto add = [&](int r) {
        if (rc == 0 && r != 0) rc = r;
    };
    if (child_in >= 0) add(::posix_spawn_file_actions_adddup2(&fa, child_in, 0));
    if (child_out >= 0) add(::posix_spawn_file_actions_adddup2(&fa, child_out, 1));
    if (child_err >= 0) add(::posix_spawn_file_actions_adddup2(&fa, child_err, 2));
    if (!spec.working_dir.empty()) add(::posix_spawn_file_actions_addchdir_np(&fa, spec.working_dir.c_str()));
    // Nothing of ours beyond 0/1/2 leaks into the child, even descriptors opened without O_CLOEXEC.
    add(::posix_spawn_file_actions_addclosefrom_np(&fa, 3));

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
    add(::posix_spawnattr_setflags(&attr, flags));
    if (new_group) add(::posix_spawnattr_setpgroup(&attr, 0));
    sigset_t none, defaults;
    sigemptyset(&none);
    add(::posix_spawnattr_setsigmask(&attr, &none));
    // Dispositions a child would otherwise inherit from us (ignored signals survive exec).
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGTSTP,
                  SIGTTIN, SIGTTOU})
        sigaddset(&defaults, s);
#if defined(__GLIBC__)
    // glibc's spawn helper sets its two internal real-time signals (32, 33) to "ignored" in the child
    // before exec unless they are listed here, and sigaddset refuses them; the ignore would then survive
    // exec. They cannot reach the helper (they are only sent to our own threads), so reset them.
    for (int s : {32, 33})
        if (s <= SIGRTMAX + 0 && static_cast<std::size_t>(s - 1) / (8 * sizeof(unsigned long)) <
                                     sizeof(defaults.__val) / sizeof(defaults.__val[0]))
            defaults.__val[(s - 1) / (8 * sizeof(unsigned long))] |= 1UL << ((s - 1) % (8 * sizeof(unsigned long)));
#endif
    add(::posix_spawnattr_setsigdefault(&attr, &defaults));

    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&fa);
    return rc;
}

void kill_pid_and_group(pid_t pid, bool group) {
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Reads what is available on `fd` into `sink` (up to `cap` bytes kept). False at end of file or error.
bool drain(int fd, std::string& sink, std::size_t cap) {
    char buf[65536];
    for (int i = 0; i < 16; ++i) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            detail::append_capped(sink, buf, static_cast<std::size_t>(n), cap);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> locate_program(const std::string& name) { return resolve_program(name); }

std::string system_program_text(std::string_view bytes) { return utf8::sanitize(bytes); }

std::string system_program_text(std::string_view bytes, unsigned) { return utf8::sanitize(bytes); }

std::optional<std::string> resolve_program(const std::string& program) {
    const char* p = ::getenv("PATH");
    return resolve_in(program, p ? std::string_view(p) : std::string_view(kDefaultPath));
}

namespace {

// The parent's side of a child that run_process started: its pid and the parent's ends of its pipes.
struct RunChild {
    pid_t pid = -1;
    OwnedFd in_w, out_r, err_r, pidfd;
};

// How a run ended: killed at the deadline, or exited with `wstatus` (unknown when somebody else reaped it).
struct RunEnd {
    bool timed_out = false;
    bool status_known = true;
    int wstatus = 0;
};

// Starts `path` with its stdin (the spec's data through a pipe, else the null device) and a pipe for each
// output, in a process group of its own. Answers 0, or the errno of what failed.
int spawn_run_child(const std::string& path, const ProcessSpec& spec, RunChild& c) {
    OwnedFd in_r, out_w, err_w;
    if (spec.stdin_data) {
        if (!make_pipe(in_r, c.in_w)) return errno;
    } else if (!open_devnull(in_r, O_RDONLY)) {
        return errno;
    }
    if (!make_pipe(c.out_r, out_w)) return errno;
    if (!make_pipe(c.err_r, err_w)) return errno;
    const int rc = spawn_child(path, spec, in_r.get(), out_w.get(), err_w.get(), true, c.pid);
    if (rc != 0) return rc;
    set_nonblocking(c.out_r.get());
    set_nonblocking(c.err_r.get());
    if (c.in_w.valid()) set_nonblocking(c.in_w.get());
    c.pidfd = OwnedFd(open_pidfd(c.pid));
    if (spec.stdin_data && spec.stdin_data->empty()) c.in_w.reset();
    return 0;
}

// Kills the child and its group at the deadline and reaps it; a child stuck in the kernel is left to the
// background reaper after a short wait (normally the kill is immediate).
void kill_at_deadline(pid_t pid, int& wstatus) {
    kill_pid_and_group(pid, true);
    const auto until = Clock::now() + kKillReapWait;
    for (;;) {
        pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (Clock::now() >= until) {
            reap_later(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Writes what the child's stdin pipe takes now of `data` from `off` on; closes the pipe when all is written,
// or when the child does not want the rest.
void feed_stdin(OwnedFd& in_w, short revents, const std::string& data, std::size_t& off) {
    if (revents & (POLLERR | POLLNVAL)) {
        in_w.reset();
        return;
    }
    while (off < data.size()) {
        std::size_t chunk = std::min<std::size_t>(data.size() - off, 65536);
        ssize_t w = write_no_sigpipe(in_w.get(), data.data() + off, chunk);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        off = data.size();  // EPIPE or another error: the child does not want the rest
    }
    if (off >= data.size()) in_w.reset();
}

// Feeds the child its stdin and collects its output (into r.out and r.err) until it has exited and its
// pipes are at end of file, or the grace after its exit has passed (a grandchild may hold them), or until
// the deadline, when the child and its group are killed.
RunEnd pump(RunChild& c, const ProcessSpec& spec, std::optional<Clock::time_point> dl, ProcessResult& r) {
    const std::string* in_data = spec.stdin_data ? &*spec.stdin_data : nullptr;
    std::size_t in_off = 0;
    RunEnd end;
    bool reaped = false;
    std::optional<Clock::time_point> drain_until;

    for (;;) {
        if (!reaped) {
            pid_t w = ::waitpid(c.pid, &end.wstatus, WNOHANG);
            if (w == c.pid) {
                reaped = true;
            } else if (w < 0 && errno == ECHILD) {  // reaped elsewhere (SIGCHLD ignored)
                reaped = true;
                end.status_known = false;
            }
            if (reaped) {
                c.in_w.reset();
                c.pidfd.reset();
                drain_until = Clock::now() + kDrainGrace;
            }
        }
        if (reaped && !c.out_r.valid() && !c.err_r.valid()) break;
        auto now = Clock::now();
        if ((dl && now >= *dl) || detail::cancelled(spec)) {
            if (!reaped) {
                kill_at_deadline(c.pid, end.wstatus);
                end.timed_out = true;
            }
            break;
        }
        if (reaped && now >= *drain_until) break;

        struct pollfd pfd[4];
        int n = 0, i_out = -1, i_err = -1, i_in = -1;
        if (c.out_r.valid()) {
            pfd[n] = {c.out_r.get(), POLLIN, 0};
            i_out = n++;
        }
        if (c.err_r.valid()) {
            pfd[n] = {c.err_r.get(), POLLIN, 0};
            i_err = n++;
        }
        if (c.in_w.valid()) {
            pfd[n] = {c.in_w.get(), POLLOUT, 0};
            i_in = n++;
        }
        // Readiness of the pidfd only wakes the loop; waitpid above does the work.
        if (!reaped && c.pidfd.valid()) pfd[n++] = {c.pidfd.get(), POLLIN, 0};

        int timeout_ms = detail::wait_ms(spec, dl, now);
        if (reaped) {
            int g = detail::ms_until(*drain_until, now);
            timeout_ms = timeout_ms < 0 ? g : std::min(timeout_ms, g);
        } else if (!c.pidfd.valid()) {
            timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
        }
        int pr = ::poll(pfd, static_cast<nfds_t>(n), timeout_ms);
        if (pr < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (i_out >= 0 && pfd[i_out].revents != 0 && !drain(c.out_r.get(), r.out, spec.max_output)) c.out_r.reset();
        if (i_err >= 0 && pfd[i_err].revents != 0 && !drain(c.err_r.get(), r.err, spec.max_output)) c.err_r.reset();
        if (i_in >= 0 && pfd[i_in].revents != 0) feed_stdin(c.in_w, pfd[i_in].revents, *in_data, in_off);
    }
    return end;
}

// The result's status from how the run ended.
void classify(const RunEnd& end, ProcessResult& r) {
    using Status = ProcessResult::Status;
    if (end.timed_out) {
        r.status = Status::TimedOut;
    } else if (end.status_known && WIFEXITED(end.wstatus)) {
        r.status = Status::Exited;
        r.exit_code = WEXITSTATUS(end.wstatus);
    } else if (end.status_known && WIFSIGNALED(end.wstatus)) {
        r.status = Status::Signaled;
        r.signal = WTERMSIG(end.wstatus);
    } else {
        r.status = Status::Exited;
        r.exit_code = -1;
    }
}

}  // namespace

ProcessResult run_process(const ProcessSpec& spec) {
    ProcessResult r;
    const std::optional<Clock::time_point> dl = detail::run_deadline(spec, Clock::now());
    const auto resolved = resolve_in(spec.program, lookup_path(spec));
    if (detail::settled_before_start(r, spec.program, resolved, errno_text(ENOENT), dl, detail::cancelled(spec)))
        return r;
    RunChild child;
    if (const int e = spawn_run_child(*resolved, spec, child); e != 0) {
        detail::start_failed(r, errno_text(e));
        return r;
    }
    classify(pump(child, spec, dl, r), r);
    return r;
}

// ---- Child -------------------------------------------------------------------------------------------

// Note: a Child is driven by its owner; stdin_data and the deadline fields of the ProcessSpec are not used here
// (the owner writes with write_all and bounds its waits with wait_for).
std::unique_ptr<Child> Child::spawn(const ProcessSpec& spec, const Options& opts, std::string& error) {
    error.clear();
    auto resolved = resolve_in(spec.program, lookup_path(spec));
    if (!resolved) {
        error = errno_text(ENOENT);
        return nullptr;
    }
    OwnedFd in_r, in_w, out_r, out_w, err_r, err_w;
    auto fail = [&](int e) -> std::unique_ptr<Child> {
        error = errno_text(e);
        return nullptr;
    };
    if (opts.pipe_stdin) {
        if (!make_pipe(in_r, in_w)) return fail(errno);
    } else if (!open_devnull(in_r, O_RDONLY)) {
        return fail(errno);
    }
    if (opts.pipe_stdout) {
        if (!make_pipe(out_r, out_w)) return fail(errno);
    } else if (!open_devnull(out_w, O_WRONLY)) {  // never our stdout: it may carry a protocol
        return fail(errno);
    }
    if (opts.capture_stderr && !make_pipe(err_r, err_w)) return fail(errno);

    std::unique_ptr<Child> c;
    try {
        c.reset(new Child());
    } catch (...) {
        return fail(ENOMEM);
    }
    pid_t pid = -1;
    int rc = spawn_child(*resolved, spec, in_r.get(), out_w.get(), err_w.valid() ? err_w.get() : -1,
                         opts.new_process_group, pid);
    if (rc != 0) return fail(rc);
    c->pid_ = pid;
    if (opts.pipe_stdin) c->in_ = in_w.release();
    if (opts.pipe_stdout) c->out_ = out_r.release();
    if (opts.capture_stderr) c->err_ = err_r.release();
    return c;
}

Child::~Child() {
    close_stdin();
    close_stdout();
    close_fd(err_);
    if (pid_ > 0 && !try_wait()) reap_later(pid_);
}

void Child::close_stdin() { close_fd(in_); }

void Child::close_stdout() { close_fd(out_); }

std::expected<void, IoError> Child::write_all(std::string_view data) {
    if (!in_.valid()) return std::unexpected(io_error(EBADF));
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t w = write_no_sigpipe(in_.native(), data.data() + off, data.size() - off);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // the owner made the pipe non-blocking
            struct pollfd p = {in_.native(), POLLOUT, 0};
            if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return std::unexpected(io_error(errno));
            continue;
        }
        // A pipe that takes nothing more has lost its reader.
        return std::unexpected(io_error(w == 0 ? EPIPE : errno));
    }
    return {};
}

std::expected<std::size_t, IoError> Child::read_some(char* buf, std::size_t size) {
    if (!out_.valid()) return std::unexpected(io_error(EBADF));
    return platform::read_some(out_, buf, size);
}

std::expected<std::size_t, IoError> Child::read_some_stderr(char* buf, std::size_t size) {
    if (!err_.valid()) return std::unexpected(io_error(EBADF));
    return platform::read_some(err_, buf, size);
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lk(detail::child_state_mutex());
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid_, &st, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid_) {
        reaped_ = true;
        status_ = WIFSIGNALED(st) ? ExitStatus::signaled_by(WTERMSIG(st)) : ExitStatus::exited_with(WEXITSTATUS(st));
        return status_;
    }
    if (w < 0 && errno == ECHILD) {  // reaped elsewhere (SIGCHLD ignored); its status is lost
        reaped_ = true;
        status_ = ExitStatus::exited_with(255);
        return status_;
    }
    return std::nullopt;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds d) {
    if (auto s = try_wait()) return s;
    const auto until = Clock::now() + d;
    OwnedFd pidfd(open_pidfd(pid_));
    for (;;) {
        if (auto s = try_wait()) return s;
        auto now = Clock::now();
        if (now >= until) return std::nullopt;
        int ms = detail::ms_until(until, now);
        if (pidfd.valid()) {
            struct pollfd p = {pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
        }
    }
}

void Child::kill_group() { signal_group(SIGKILL); }

void Child::terminate_group() { signal_group(SIGTERM); }

void Child::signal_group(int sig) {
    std::lock_guard lk(detail::child_state_mutex());
    if (pid_ <= 0 || reaped_) return;  // once reaped the pid may belong to someone else
    if (::getpgid(pid_) == pid_)
        ::kill(-pid_, sig);
    else
        ::kill(pid_, sig);
}

std::string ExitStatus::signal_name() const {
    if (kind != Kind::Signaled) return {};
    const char* abbrev = ::sigabbrev_np(code);
    return abbrev ? std::string("SIG") + abbrev : std::string();
}

bool ExitStatus::crashed() const { return kind == Kind::Signaled; }

std::string ExitStatus::description() const {
    if (kind == Kind::Signaled) return "signal: " + std::to_string(code);
    return "exit status " + std::to_string(code);
}

std::optional<std::string> spawn_detached(const ProcessSpec& spec) {
    auto resolved = resolve_in(spec.program, lookup_path(spec));
    if (!resolved) return errno_text(ENOENT);
    OwnedFd in, out;
    if (!open_devnull(in, O_RDONLY)) return errno_text(errno);
    if (!open_devnull(out, O_WRONLY)) return errno_text(errno);
    pid_t pid = -1;
    int rc = spawn_child(*resolved, spec, in.get(), out.get(), -1, true, pid);
    if (rc != 0) return errno_text(rc);
    reap_later(pid);
    return std::nullopt;
}

}  // namespace platform
