// Child processes on Windows: CreateProcessW with a command line quoted so that the child's C runtime
// gives back exactly the argument vector (never a shell), only the child's own pipe ends inherited, each
// child in a job object of its own that ends the whole tree at a deadline or when its owner goes, and
// stdout and stderr read concurrently.
#include "platform/process.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "../process_common.hpp"
#include "jobs.hpp"
#include "unique_handle.hpp"
#include "wide.hpp"

namespace platform {
namespace {

using windows::ChildProcess;
using windows::error_text;
using windows::narrow;
using windows::wide;

// After the child has exited, how long its pipes are still drained when something else (a grandchild)
// keeps them open; then its job is ended.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);
// After the job was ended, how long run_process waits for the child and its readers.
constexpr auto kKillWait = std::chrono::seconds(2);

// As on Linux: a writer runs ahead of its reader by this much before it waits.
constexpr DWORD kPipeSize = 65536;

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

using OwnedHandle = detail::UniqueKernelHandle;

// ---- registry of live children ------------------------------------------------------------------------

struct Registry {
    std::mutex m;
    std::map<DWORD, std::shared_ptr<ChildProcess>> children;
    std::vector<std::shared_ptr<ChildProcess>> orphans;  // Children whose owner has gone, still running
    bool reaper_running = false;
};

// Deliberately never destroyed: a reaper thread may still use it while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void register_child(const std::shared_ptr<ChildProcess>& c) {
    Registry& R = registry();
    std::lock_guard lk(R.m);
    R.children[c->pid] = c;
}

void unregister_child(DWORD pid) {
    std::shared_ptr<ChildProcess> keep;  // closed outside the lock
    Registry& R = registry();
    std::lock_guard lk(R.m);
    auto it = R.children.find(pid);
    if (it != R.children.end()) {
        keep = std::move(it->second);
        R.children.erase(it);
    }
}

std::shared_ptr<ChildProcess> find_child(DWORD pid) {
    Registry& R = registry();
    std::lock_guard lk(R.m);
    auto it = R.children.find(pid);
    return it == R.children.end() ? nullptr : it->second;
}

// Keeps the job of a Child whose owner has gone until its process ends (closing the job earlier would
// kill it), then lets it go.
void reaper_loop() {
    Registry& R = registry();
    std::unique_lock lk(R.m);
    for (;;) {
        std::vector<std::shared_ptr<ChildProcess>> done;
        auto it = std::remove_if(R.orphans.begin(), R.orphans.end(), [&](const std::shared_ptr<ChildProcess>& c) {
            if (WaitForSingleObject(c->process.get(), 0) == WAIT_TIMEOUT) return false;
            done.push_back(c);
            return true;
        });
        R.orphans.erase(it, R.orphans.end());
        for (const auto& c : done) R.children.erase(c->pid);
        if (R.orphans.empty()) {
            R.reaper_running = false;
            lk.unlock();
            done.clear();
            return;
        }
        lk.unlock();
        done.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lk.lock();
    }
}

void reap_later(const std::shared_ptr<ChildProcess>& c) {
    Registry& R = registry();
    std::lock_guard lk(R.m);
    try {
        R.orphans.push_back(c);
        if (!R.reaper_running) {
            std::thread(reaper_loop).detach();
            R.reaper_running = true;
        }
    } catch (...) {
        // Out of memory or threads: the entry stays registered until this process ends.
    }
}

// ---- program lookup and environment ------------------------------------------------------------------

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
           CSTR_EQUAL;
}

// The variable's value; `fallback` when it is unset or empty.
std::string env_or(const char* name, const char* fallback) {
    auto v = get_env(name);
    return v && !v->empty() ? *v : std::string(fallback);
}

bool is_file(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    while (true) {
        auto p = s.find(sep);
        std::string item(s.substr(0, p));
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
        if (!item.empty()) out.push_back(item);
        if (p == std::string_view::npos) break;
        s.remove_prefix(p + 1);
    }
    return out;
}

std::optional<std::string> resolve_in(const std::string& program, std::string_view path) {
    if (program.empty()) return std::nullopt;
    // A name with a folder part, or a drive-relative one ("C:tool"), is used as it is.
    if (!is_bare_name(program) || program.find(':') != std::string::npos) return program;
    const auto dot = program.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    std::vector<std::string> exts;
    if (has_ext)
        exts.push_back("");
    else
        exts = split(env_or("PATHEXT", ".COM;.EXE;.BAT;.CMD"), ';');
    for (const auto& dir : split(path, ';')) {
        if (!is_absolute(dir)) continue;
        const std::string base = join(dir, program);
        for (const auto& ext : exts)
            if (is_file(base + ext)) return base + ext;
    }
    return std::nullopt;
}

// The PATH the program is looked up in: the one the caller sets for the child, else ours.
std::string lookup_path(const ProcessSpec& spec) {
    for (auto it = spec.env_set.rbegin(); it != spec.env_set.rend(); ++it)
        if (same_name(it->first, "PATH")) return it->second;
    return env_or("PATH", "");
}

// The environment block of the child: ours, with the removals and additions (names compare without
// case), sorted without case as Windows wants, in UTF-16, ending in two NULs.
std::wstring build_env(const ProcessSpec& spec) {
    std::vector<std::string> inherited;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) inherited.push_back(narrow(p));
        FreeEnvironmentStringsW(block);
    }
    std::vector<std::wstring> entries;
    for (const auto& e : detail::merge_env(inherited, spec, same_name, 1)) entries.push_back(wide(e));
    auto name_of = [](const std::wstring& e) { return std::wstring_view(e).substr(0, e.find(L'=', 1)); };
    std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
        const auto na = name_of(a), nb = name_of(b);
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            cmd.append(backslashes * 2, L'\\');  // doubled before the closing quote
            break;
        }
        if (arg[i] == L'"') {
            cmd.append(backslashes * 2 + 1, L'\\');
            cmd += L'"';
        } else {
            cmd.append(backslashes, L'\\');
            cmd += arg[i];
        }
    }
    cmd += L'"';
}

// A batch file runs through the command interpreter, which reads its arguments again with rules of its own:
// only arguments without its special characters are passed to one.
bool is_batch(const std::string& path) {
    auto ends_with = [&](std::string_view ext) {
        return path.size() >= ext.size() && same_name(path.substr(path.size() - ext.size()), ext);
    };
    return ends_with(".bat") || ends_with(".cmd");
}

// A batch file's command line is read again by the command interpreter, which would look a bare name up
// once more (the working folder first): a batch file is named by the path that was found.
std::wstring command_line(const ProcessSpec& spec, const std::string& resolved) {
    std::wstring cmd;
    // The program name is read up to the next quote, without escapes (no path holds a quote).
    cmd += L'"';
    cmd += wide(is_batch(resolved) ? resolved : spec.program);
    cmd += L'"';
    for (const auto& a : spec.args) {
        cmd += L' ';
        append_quoted(cmd, wide(a));
    }
    return cmd;
}

bool safe_for_batch(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a.empty() || a.find_first_of("\"%!^&|<>()\r\n\t ,;=") != std::string::npos) return false;
    return true;
}

constexpr const char* kUnsafeBatch = "A batch file is not run with these arguments";

OwnedHandle open_nul(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return OwnedHandle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &sa, OPEN_EXISTING, 0, nullptr));
}

// A pipe whose `child_end` (the read end when `child_reads`) alone is inheritable.
bool make_pipe(OwnedHandle& parent_end, OwnedHandle& child_end, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, kPipeSize)) return false;
    OwnedHandle rr(r), ww(w);
    OwnedHandle& parent = child_reads ? ww : rr;
    if (!SetHandleInformation(parent.get(), HANDLE_FLAG_INHERIT, 0)) return false;
    parent_end = std::move(parent);
    child_end = std::move(child_reads ? rr : ww);
    return true;
}

// An inheritable copy of one of our standard handles; empty when we have none.
OwnedHandle inheritable_copy(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
    return OwnedHandle(dup);
}

struct Started {
    std::shared_ptr<ChildProcess> child;  // process and job (job empty when detached)
};

// Starts `path` with the given handles as the child's standard streams (all three valid), inside a job of
// its own (unless `detached`). The job is named at creation, so the child is never outside it: a process
// that ends while another thread starts a child leaves no child behind. Returns 0 or the system's error code.
DWORD spawn_child(const std::string& path, const ProcessSpec& spec, HANDLE in, HANDLE out, HANDLE err, bool detached,
                  std::shared_ptr<ChildProcess>& started) {
    if (is_batch(path) && !safe_for_batch(spec.args)) return ERROR_BAD_ARGUMENTS;
    std::wstring cmd = command_line(spec, path);
    std::wstring env = build_env(spec);
    const std::wstring app = wide(path);
    const std::wstring dir = wide(spec.working_dir);

    OwnedHandle job;
    HANDLE job_handle = nullptr;
    if (!detached) {
        job = OwnedHandle(CreateJobObjectW(nullptr, nullptr));
        if (!job.valid()) return GetLastError();
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // A child that crashes ends at once with its exception's status: no error dialog waits for a click
        // until the deadline.
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
        if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            return GetLastError();
        job_handle = job.get();
    }

    HANDLE list[3];
    DWORD n = 0;
    for (HANDLE h : {in, out, err})
        if (h && std::find(list, list + n, h) == list + n) list[n++] = h;
    const DWORD attributes = (n > 0 ? 1 : 0) + (job_handle ? 1 : 0);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, attributes, 0, &size);
    std::vector<unsigned char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, attributes, 0, &size)) return GetLastError();
    struct Cleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~Cleanup() { DeleteProcThreadAttributeList(a); }
    } cleanup{attrs};
    if (n > 0 && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, n * sizeof(HANDLE),
                                            nullptr, nullptr))
        return GetLastError();
    if (job_handle && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_handle,
                                                 sizeof job_handle, nullptr, nullptr))
        return GetLastError();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attrs;
    if (n > 0) {
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in;
        si.StartupInfo.hStdOutput = out;
        si.StartupInfo.hStdError = err;
    }

    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, n > 0 ? TRUE : FALSE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return GetLastError();
    CloseHandle(pi.hThread);
    auto c = std::make_shared<ChildProcess>();
    c->process.reset(pi.hProcess);
    c->job = std::move(job);
    c->pid = pi.dwProcessId;
    started = std::move(c);
    return 0;
}

void end_job(const ChildProcess& c) {
    if (c.job.valid()) TerminateJobObject(c.job.get(), windows::kKilledExitCode);
}

IoError io_error(DWORD e) {
    return IoError{static_cast<int>(e), error_text(e), e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA};
}

void close_fd(Fd& fd) {
    if (fd.valid()) CloseHandle(as_handle(fd.native()));
    fd = Fd();
}

// One stream of a run, drained by its own thread. Shared with the thread so that a thread stuck on a pipe a
// stranger holds may be left behind safely.
struct Stream {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string data;
    HANDLE h = nullptr;  // owned by the thread
};

void read_stream(std::shared_ptr<Stream> s, std::size_t cap) {
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        // Only a failure ends the stream (ERROR_BROKEN_PIPE once every writer is gone): a read of no bytes
        // is a writer's empty write.
        if (!ReadFile(s->h, buf, sizeof buf, &n, nullptr)) break;
        if (n == 0) continue;
        std::lock_guard lk(s->m);
        detail::append_capped(s->data, buf, n, cap);
    }
    CloseHandle(s->h);
    std::lock_guard lk(s->m);
    s->done = true;
    s->cv.notify_all();
}

void write_stream(std::shared_ptr<Stream> s) {
    std::size_t off = 0;
    while (off < s->data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(s->data.size() - off, 1u << 20));
        DWORD w = 0;
        if (!WriteFile(s->h, s->data.data() + off, chunk, &w, nullptr)) break;  // the child does not want the rest
        off += w;
    }
    CloseHandle(s->h);
    std::lock_guard lk(s->m);
    s->done = true;
    s->cv.notify_all();
}

bool wait_done(Stream& s, Clock::time_point until) {
    std::unique_lock lk(s.m);
    return s.cv.wait_until(lk, until, [&] { return s.done; });
}

std::string missing_program_text() { return error_text(ERROR_FILE_NOT_FOUND); }

std::string start_error_text(DWORD e) { return e == ERROR_BAD_ARGUMENTS ? kUnsafeBatch : error_text(e); }

}  // namespace

namespace windows {

std::vector<std::shared_ptr<ChildProcess>> live_children() {
    Registry& R = registry();
    std::lock_guard lk(R.m);
    std::vector<std::shared_ptr<ChildProcess>> out;
    for (const auto& [pid, c] : R.children) out.push_back(c);
    return out;
}

}  // namespace windows

std::optional<std::string> locate_program(const std::string& name) {
    ProcessSpec spec;
    spec.program = "where";
    spec.args = {name};
    spec.timeout = std::chrono::seconds(10);
    spec.max_output = 64u << 10;
    const ProcessResult r = run_process(spec);
    if (!r.ok()) return std::nullopt;
    // One match a line; the first is the one the system would start.
    const std::string text = system_program_text(r.out);
    const std::string_view all = utf8::trim_ascii(text);
    if (all.empty()) return std::nullopt;
    std::string_view first = all.substr(0, all.find('\n'));
    return std::string(utf8::trim_ascii(first));
}

std::optional<std::string> resolve_program(const std::string& program) {
    return resolve_in(program, env_or("PATH", ""));
}

namespace {

// The parent's side of a child that run_process started: the child (registered while it runs) and a thread
// for each of its streams.
struct RunChild {
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<Stream> out, err, in;  // `in` only when the spec gives stdin data
    std::vector<std::thread> threads;
};

// Starts `path` with its stdin (the spec's data through a pipe, else the null device) and a pipe for each
// output, each pipe served by a thread of its own. Answers 0, or the system's error code (the child is ended
// then when it had started).
DWORD spawn_run_child(const std::string& path, const ProcessSpec& spec, RunChild& c) {
    OwnedHandle in_parent, in_child, out_parent, out_child, err_parent, err_child;
    if (spec.stdin_data) {
        if (!make_pipe(in_parent, in_child, true)) return GetLastError();
    } else {
        in_child = open_nul(false);
        if (!in_child.valid()) return GetLastError();
    }
    if (!make_pipe(out_parent, out_child, false)) return GetLastError();
    if (!make_pipe(err_parent, err_child, false)) return GetLastError();

    const DWORD rc = spawn_child(path, spec, in_child.get(), out_child.get(), err_child.get(), false, c.child);
    in_child.reset();
    out_child.reset();
    err_child.reset();
    if (rc != 0) return rc;
    register_child(c.child);

    c.out = std::make_shared<Stream>();
    c.err = std::make_shared<Stream>();
    try {
        c.out->h = out_parent.release();
        c.threads.emplace_back(read_stream, c.out, spec.max_output);
        c.err->h = err_parent.release();
        c.threads.emplace_back(read_stream, c.err, spec.max_output);
        if (spec.stdin_data) {
            c.in = std::make_shared<Stream>();
            c.in->data = *spec.stdin_data;
            c.in->h = in_parent.release();
            c.threads.emplace_back(write_stream, c.in);
        }
    } catch (...) {
        // No thread to read with: end the child, the handles close with the streams' threads or here.
        end_job(*c.child);
        if (c.out->h && c.threads.empty()) CloseHandle(c.out->h);
        if (c.err->h && c.threads.size() < 2) CloseHandle(c.err->h);
        if (c.in && c.in->h) CloseHandle(c.in->h);
        for (auto& t : c.threads) t.join();
        unregister_child(c.child->pid);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

// Waits for the child to exit and for the rest of its output (into r.out and r.err) as long as the grace
// and the deadline allow, or ends its job at the deadline; then whatever of the tree is left ends with the
// job. Answers whether the deadline (or the run's cancellation) ended the child.
bool pump(RunChild& c, const ProcessSpec& spec, std::optional<Clock::time_point> dl, ProcessResult& r) {
    const HANDLE process = c.child->process.get();
    bool timed_out = false;
    DWORD w;
    for (;;) {  // one wait covers at most ~16 minutes, or one cancellation check
        const int ms = detail::wait_ms(spec, dl, Clock::now());
        w = WaitForSingleObject(process, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
        if (w != WAIT_TIMEOUT || detail::cancelled(spec) || (dl && Clock::now() >= *dl)) break;
    }
    if (w == WAIT_TIMEOUT) {
        end_job(*c.child);
        timed_out = true;
        WaitForSingleObject(process, static_cast<DWORD>(kKillWait.count() * 1000));
    } else {
        // Exited: the rest of its output, for as long as the deadline and the grace allow.
        auto until = Clock::now() + kDrainGrace;
        if (dl) until = std::min(until, *dl);
        wait_done(*c.out, until);
        wait_done(*c.err, until);
    }
    // Whatever of the tree is left (a grandchild holding the pipes, a child that never read its input) ends
    // with the job, and the pipes with it.
    end_job(*c.child);
    const auto until = Clock::now() + kKillWait;
    bool all_done = true;
    for (auto* s : {c.out.get(), c.err.get(), c.in.get()})
        if (s && !wait_done(*s, until)) all_done = false;
    for (auto& t : c.threads) {
        if (all_done)
            t.join();
        else
            t.detach();  // a stranger holds a pipe: its thread keeps only its own stream alive
    }
    {
        std::lock_guard lk(c.out->m);
        r.out = std::move(c.out->data);
    }
    {
        std::lock_guard lk(c.err->m);
        r.err = std::move(c.err->data);
    }
    return timed_out;
}

// The result's status from how the run ended.
void classify(bool timed_out, const ChildProcess& child, ProcessResult& r) {
    using Status = ProcessResult::Status;
    DWORD code = 0;
    if (timed_out) {
        r.status = Status::TimedOut;
    } else if (GetExitCodeProcess(child.process.get(), &code) && code != STILL_ACTIVE) {
        r.status = Status::Exited;
        r.exit_code = static_cast<int>(code);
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
    if (detail::settled_before_start(r, spec.program, resolved, missing_program_text(), dl, detail::cancelled(spec)))
        return r;
    RunChild run;
    if (const DWORD e = spawn_run_child(*resolved, spec, run); e != 0) {
        detail::start_failed(r, start_error_text(e));
        return r;
    }
    classify(pump(run, spec, dl, r), *run.child, r);
    unregister_child(run.child->pid);
    return r;
}

// ---- Child -------------------------------------------------------------------------------------------

std::unique_ptr<Child> Child::spawn(const ProcessSpec& spec, const Options& opts, std::string& error) {
    error.clear();
    auto resolved = resolve_in(spec.program, lookup_path(spec));
    if (!resolved) {
        error = missing_program_text();
        return nullptr;
    }
    auto fail = [&](DWORD e) -> std::unique_ptr<Child> {
        error = start_error_text(e);
        return nullptr;
    };
    OwnedHandle in_parent, in_child, out_parent, out_child, err_parent, err_child;
    if (opts.pipe_stdin) {
        if (!make_pipe(in_parent, in_child, true)) return fail(GetLastError());
    } else if (!(in_child = open_nul(false)).valid()) {
        return fail(GetLastError());
    }
    if (opts.pipe_stdout) {
        if (!make_pipe(out_parent, out_child, false)) return fail(GetLastError());
    } else if (!(out_child = open_nul(true)).valid()) {  // never our stdout: it may carry a protocol
        return fail(GetLastError());
    }
    if (opts.capture_stderr) {
        if (!make_pipe(err_parent, err_child, false)) return fail(GetLastError());
    } else {
        err_child = inheritable_copy(STD_ERROR_HANDLE);
        if (!err_child.valid() && !(err_child = open_nul(true)).valid()) return fail(GetLastError());
    }

    std::unique_ptr<Child> c;
    try {
        c.reset(new Child());
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::shared_ptr<ChildProcess> started;
    const DWORD rc = spawn_child(*resolved, spec, in_child.get(), out_child.get(), err_child.get(), false, started);
    if (rc != 0) return fail(rc);
    register_child(started);
    c->pid_ = static_cast<int>(started->pid);
    if (opts.pipe_stdin) c->in_ = in_parent.release();
    if (opts.pipe_stdout) c->out_ = out_parent.release();
    if (opts.capture_stderr) c->err_ = err_parent.release();
    return c;
}

Child::~Child() {
    close_stdin();
    close_stdout();
    close_fd(err_);
    if (pid_ <= 0) return;
    auto c = find_child(static_cast<DWORD>(pid_));
    if (!c) return;
    if (WaitForSingleObject(c->process.get(), 0) == WAIT_TIMEOUT)
        reap_later(c);  // still running: its job stays until it ends
    else
        unregister_child(c->pid);
}

void Child::close_stdin() { close_fd(in_); }

void Child::close_stdout() { close_fd(out_); }

std::expected<void, IoError> Child::write_all(std::string_view data) {
    if (!in_.valid()) return std::unexpected(io_error(ERROR_INVALID_HANDLE));
    return platform::write_all(in_, data);
}

std::expected<std::size_t, IoError> Child::read_some(char* buf, std::size_t size) {
    if (!out_.valid()) return std::unexpected(io_error(ERROR_INVALID_HANDLE));
    return platform::read_some(out_, buf, size);
}

std::expected<std::size_t, IoError> Child::read_some_stderr(char* buf, std::size_t size) {
    if (!err_.valid()) return std::unexpected(io_error(ERROR_INVALID_HANDLE));
    return platform::read_some(err_, buf, size);
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lk(detail::child_state_mutex());
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto c = find_child(static_cast<DWORD>(pid_));
    if (!c) {  // let go elsewhere; its status is lost
        reaped_ = true;
        status_ = ExitStatus::exited_with(255);
        return status_;
    }
    if (WaitForSingleObject(c->process.get(), 0) == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 255;
    GetExitCodeProcess(c->process.get(), &code);
    reaped_ = true;
    status_ = ExitStatus::exited_with(static_cast<int>(code));
    return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds d) {
    if (auto s = try_wait()) return s;
    auto c = find_child(static_cast<DWORD>(pid_));
    if (c) {
        const auto count = d.count() < 0 ? 0 : d.count();
        WaitForSingleObject(c->process.get(), count > 1000000000 ? 1000000000 : static_cast<DWORD>(count));
    }
    return try_wait();
}

void Child::kill_group() { signal_group(0); }

// There is no polite request on Windows: the job ends at once.
void Child::terminate_group() { signal_group(0); }

void Child::signal_group(int) {
    std::lock_guard lk(detail::child_state_mutex());
    if (pid_ <= 0 || reaped_) return;  // once let go, the id may belong to another child
    auto c = find_child(static_cast<DWORD>(pid_));
    if (!c || WaitForSingleObject(c->process.get(), 0) != WAIT_TIMEOUT) return;  // it has ended already
    end_job(*c);
}

std::string ExitStatus::signal_name() const { return {}; }  // no signals on Windows

namespace {

// The statuses the system ends a process with: an NTSTATUS of error severity
// (0xC0000000-0xCFFFFFFF: an unhandled exception, a DLL or entry point that could not be loaded), and the
// exceptions outside that range that end a process left unhandled: a misaligned access, a breakpoint (a
// debug break, an assertion of a debug build), a C++ exception nothing caught, a .NET one. Every
// other status is a code the program chose, negative ones included: `return -1` from main ends a process
// with 0xFFFFFFFF.
constexpr std::uint32_t kUnhandledExceptions[] = {
    0x80000002,  // STATUS_DATATYPE_MISALIGNMENT
    0x80000003,  // STATUS_BREAKPOINT
    0xE06D7363,  // a C++ exception (0xE0000000 | "msc")
    0xE0434352,  // a .NET exception (0xE0000000 | "CCR")
    0xE0434F4D,  // a .NET exception of the older runtimes (0xE0000000 | "COM")
};

bool is_crash_status(int code) {
    const auto status = static_cast<std::uint32_t>(code);
    return (status & 0xF0000000u) == 0xC0000000u ||
           std::find(std::begin(kUnhandledExceptions), std::end(kUnhandledExceptions), status) !=
               std::end(kUnhandledExceptions);
}

const char* status_name(std::uint32_t status) {
    static constexpr struct {
        std::uint32_t status;
        const char* name;
    } kNames[] = {
        {0x80000002, "datatype misalignment"},
        {0x80000003, "breakpoint"},
        {0xE06D7363, "C++ exception"},
        {0xE0434352, ".NET exception"},
        {0xE0434F4D, ".NET exception"},
        {0xC0000005, "access violation"},
        {0xC0000006, "in-page error"},
        {0xC0000008, "invalid handle"},
        {0xC0000017, "out of memory"},
        {0xC000001D, "illegal instruction"},
        {0xC0000022, "access denied"},
        {0xC0000025, "noncontinuable exception"},
        {0xC000007B, "bad image format"},
        {0xC000008C, "array bounds exceeded"},
        {0xC000008E, "floating-point division by zero"},
        {0xC0000090, "floating-point invalid operation"},
        {0xC0000094, "integer division by zero"},
        {0xC0000095, "integer overflow"},
        {0xC0000096, "privileged instruction"},
        {0xC00000FD, "stack overflow"},
        {0xC0000135, "DLL not found"},
        {0xC0000138, "ordinal not found"},
        {0xC0000139, "entry point not found"},
        {0xC000013A, "Ctrl-C"},
        {0xC0000142, "DLL initialization failed"},
        {0xC0000374, "heap corruption"},
        {0xC0000409, "stack buffer overrun"},
        {0xC0000417, "invalid C runtime parameter"},
        {0xC0000602, "fail-fast exception"},
    };
    for (const auto& k : kNames)
        if (k.status == status) return k.name;
    return nullptr;
}

}  // namespace

bool ExitStatus::crashed() const { return kind == Kind::Signaled || is_crash_status(code); }

std::string ExitStatus::description() const {
    if (kind == Kind::Signaled) return "signal: " + std::to_string(code);
    if (!is_crash_status(code)) return "exit status " + std::to_string(code);
    const auto status = static_cast<std::uint32_t>(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    const char* name = status_name(status);
    return std::string("exit status ") + hex + (name ? std::string(" (") + name + ")" : std::string());
}

std::string system_program_text(std::string_view bytes) { return system_program_text(bytes, GetOEMCP()); }

std::string system_program_text(std::string_view bytes, unsigned code_page) {
    if (utf8::is_valid(bytes)) return std::string(bytes);
    if (bytes.size() > 0x7fffffff) return utf8::sanitize(bytes);
    const int in = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(code_page, 0, bytes.data(), in, nullptr, 0);
    if (n <= 0) return utf8::sanitize(bytes);  // no such code page
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(code_page, 0, bytes.data(), in, w.data(), n) != n) return utf8::sanitize(bytes);
    return utf8::sanitize(narrow(w));
}

std::optional<std::string> spawn_detached(const ProcessSpec& spec) {
    auto resolved = resolve_in(spec.program, lookup_path(spec));
    if (!resolved) return missing_program_text();
    std::shared_ptr<ChildProcess> started;
    const DWORD rc = spawn_child(*resolved, spec, nullptr, nullptr, nullptr, true, started);
    if (rc != 0) return start_error_text(rc);
    return std::nullopt;  // its handles close here; it is nobody's child to wait for
}

}  // namespace platform
