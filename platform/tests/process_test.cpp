#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.hpp"

using platform::Child;
using platform::ProcessResult;
using platform::ProcessSpec;
using platform::run_process;
using Status = platform::ProcessResult::Status;
using namespace std::chrono_literals;
using platform_test::TempDir;

namespace {

ProcessSpec sh(const std::string& script, std::chrono::milliseconds timeout = 20s) {
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    s.timeout = timeout;
    return s;
}

std::chrono::milliseconds elapsed_since(platform::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - t);
}

}  // namespace

TEST(PlatformProcess, ExitStatusesAndSignals) {
    struct Case {
        std::string script;
        Status status;
        int code;
        int sig;
    };
    const Case cases[] = {
        {"exit 0", Status::Exited, 0, 0},
        {"exit 1", Status::Exited, 1, 0},
        {"exit 42", Status::Exited, 42, 0},
        {"exit 127", Status::Exited, 127, 0},  // a child's own 127 is an exit, not a start failure
        {"kill -TERM $$", Status::Signaled, -1, SIGTERM},
        {"kill -KILL $$", Status::Signaled, -1, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessResult r = run_process(sh(c.script));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.started());
        if (c.status == Status::Exited) {
            EXPECT_EQ(r.exit_code, c.code);
        }
        EXPECT_EQ(r.signal, c.sig);
        EXPECT_EQ(r.ok(), c.status == Status::Exited && c.code == 0);
        EXPECT_EQ(r.program_path, "/bin/sh");
    }
}

TEST(PlatformProcess, CapturesStdoutAndStderrSeparately) {
    ProcessResult r = run_process(sh("printf 'out\\n'; printf 'err\\n' >&2; printf 'more'"));
    ASSERT_TRUE(r.ok()) << r.start_error;
    EXPECT_EQ(r.out, "out\nmore");
    EXPECT_EQ(r.err, "err\n");
}

TEST(PlatformProcess, StartFailuresAreDistinguishedFromExits) {
    TempDir tmp;
    platform_test::write_text(tmp / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
    platform_test::write_text(tmp / "no-interpreter", "#!/nonexistent/interp\n", 0755);
    platform_test::write_text(tmp / "garbage",
                              "\x7f"
                              "ELF garbage",
                              0755);
    struct Case {
        std::string program;
        std::string working_dir;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent/program", "", "No such file or directory"},
        {tmp / "not-executable", "", "Permission denied"},
        {tmp.path(), "", "Permission denied"},  // a folder
        {tmp / "no-interpreter", "", "No such file or directory"},
        {tmp / "garbage", "", "Exec format error"},
        {"/bin/true", tmp / "missing-folder", "No such file or directory"},
        {"", "", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " in " + c.working_dir);
        ProcessSpec s;
        s.program = c.program;
        s.working_dir = c.working_dir;
        s.timeout = 10s;
        ProcessResult r = run_process(s);
        EXPECT_EQ(r.status, Status::StartFailed);
        EXPECT_FALSE(r.started());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.start_error, c.reason);
    }
}

TEST(PlatformProcess, BareNamesUseAbsolutePathEntriesOnly) {
    TempDir tmp;
    const std::string marker = tmp / "ran";
    // A program of that name in the working folder and in relative PATH entries must never run.
    ::mkdir((tmp / "rel").c_str(), 0755);
    const std::string script = "#!/bin/sh\ntouch '" + marker + "'\n";
    platform_test::write_text(tmp / "brindova-probe-tool", script, 0755);
    platform_test::write_text(tmp / "rel/brindova-probe-tool", script, 0755);

    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    ProcessSpec s;
    s.program = "brindova-probe-tool";
    s.working_dir = tmp.path();
    s.env_set = {{"PATH", ":.:rel:/nonexistent-dir"}};
    s.timeout = 10s;
    ProcessResult r = run_process(s);

    const char* saved = ::getenv("PATH");
    const std::string old_path = saved ? saved : "/usr/bin:/bin";
    ::setenv("PATH", ".:rel::/usr/bin:/bin", 1);
    auto resolved = platform::resolve_program("brindova-probe-tool");
    auto found_sh = platform::resolve_program("sh");
    std::string err;
    s.env_set.clear();
    auto child = Child::spawn(s, {}, err);
    auto detached = platform::spawn_detached(s);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(::chdir(old_cwd), 0);

    EXPECT_EQ(r.status, Status::StartFailed);
    EXPECT_EQ(r.start_error, "No such file or directory");
    EXPECT_FALSE(resolved.has_value());
    ASSERT_TRUE(found_sh.has_value());
    EXPECT_EQ(found_sh->front(), '/');
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(err, "No such file or directory");
    ASSERT_TRUE(detached.has_value());
    EXPECT_EQ(*detached, "No such file or directory");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PlatformProcess, BareNameFoundOnPathRuns) {
    TempDir tmp;
    ::mkdir((tmp / "bin").c_str(), 0755);
    ::mkdir((tmp / "bin/sub-folder").c_str(), 0755);  // folders and non-executables are skipped
    platform_test::write_text(tmp / "bin/fake-sc", "#!/bin/sh\necho \"fake $*\"\n", 0644);
    ::mkdir((tmp / "bin2").c_str(), 0755);
    platform_test::write_text(tmp / "bin2/fake-sc", "#!/bin/sh\necho \"fake2 $*\"\nexit 3\n", 0755);
    ProcessSpec s;
    s.program = "fake-sc";
    s.args = {"query", "a b"};
    s.env_set = {{"PATH", tmp / "bin" + ":" + tmp / "bin2" + ":/usr/bin:/bin"}};
    s.timeout = 10s;
    ProcessResult r = run_process(s);
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "fake2 query a b\n");
    EXPECT_EQ(r.program_path, tmp / "bin2/fake-sc");
}

TEST(PlatformProcess, ArgumentsAreNeverInterpretedByAShell) {
    TempDir tmp;
    const std::string evil = "$(touch " + (tmp / "pwned") + "); `id` | ; & > " + (tmp / "redir");
    ProcessSpec s;
    s.program = "/usr/bin/printf";
    s.args = {"%s|%s", evil, ""};
    s.timeout = 10s;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error;
    EXPECT_EQ(r.out, evil + "|");
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "redir"));
}

TEST(PlatformProcess, LargeStdoutAndStderrDoNotDeadlock) {
    // Writes 1 MiB to stderr first, then 1 MiB to stdout: a reader that waited for stdout to end before
    // reading stderr would hang with both pipes full.
    ProcessResult r =
        run_process(sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o", 30s));
    ASSERT_TRUE(r.ok()) << r.start_error << " status " << static_cast<int>(r.status);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 1048576u);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(PlatformProcess, OutputBeyondTheCapIsReadAndDropped) {
    ProcessSpec s = sh("head -c 1048576 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2");
    s.max_output = 1000;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok());  // the child was never blocked nor broken by the cap
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_EQ(r.err.size(), 1000u);
}

TEST(PlatformProcess, StdinDataIsWrittenAndClosed) {
    std::string data;
    for (int i = 0; i < 200000; ++i) data += "line " + std::to_string(i) + "\n";  // > 2 MiB
    ProcessSpec s;
    s.program = "cat";
    s.stdin_data = data;
    s.timeout = 30s;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error;
    EXPECT_EQ(r.out, data);

    s.stdin_data = std::string();
    r = run_process(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "");
}

TEST(PlatformProcess, StdinIsDevNullByDefault) {
    ProcessResult r = run_process(sh("cat; echo end"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "end\n");
}

TEST(PlatformProcess, ChildThatIgnoresStdinDoesNotBlockUs) {
    // SIGPIPE is not ignored in this test binary: a write to the closed pipe must still not kill us.
    ProcessSpec s = sh("exec 0<&-; echo started; sleep 0.2; exit 5");
    s.stdin_data = std::string(8u << 20, 'x');
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(s);
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(elapsed_since(t0), 10s);

    s = sh("sleep 0.3; exit 0");  // does not read, keeps stdin open, exits
    s.stdin_data = std::string(8u << 20, 'x');
    r = run_process(s);
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(PlatformProcess, TimeoutKillsTheWholeGroup) {
    // The grandchild also sleeps and holds the output pipes: it must die with the child.
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(sh("sleep 30 & echo $!; sleep 30", 300ms));
    auto took = elapsed_since(t0);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_TRUE(r.started());
    EXPECT_FALSE(r.ok());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    int grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 1) << r.out;
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(grandchild); }));
}

TEST(PlatformProcess, DeadlineWinsWhenEarlierThanTimeout) {
    ProcessSpec s = sh("sleep 30", 20s);
    s.deadline = platform::Clock::now() + 200ms;
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(s);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_LT(elapsed_since(t0), 5s);

    // A timeout earlier than the deadline wins too.
    s.timeout = 200ms;
    s.deadline = platform::Clock::now() + 60s;
    t0 = platform::Clock::now();
    r = run_process(s);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_LT(elapsed_since(t0), 5s);

    // A deadline already past does not start the program at all.
    TempDir tmp;
    s = sh("touch '" + (tmp / "ran") + "'");
    s.deadline = platform::Clock::now() - 1s;
    r = run_process(s);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
}

TEST(PlatformProcess, ExitedChildWhoseBackgroundJobHoldsThePipeStillReturns) {
    // The child exits at once; a background job keeps stdout open much longer than the timeout would
    // allow. The child's exit status is what counts.
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(sh("sleep 10 & echo bye; exit 4", 20s));
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "bye\n");
    EXPECT_LT(elapsed_since(t0), 8s);  // not waiting for the background job (10 s)
}

TEST(PlatformProcess, EnvironmentEditsApplyToTheChildOnly) {
    ::setenv("PLATFORM_TEST_KEEP", "kept", 1);
    ::setenv("PLATFORM_TEST_DROP", "dropped", 1);
    ::setenv("PLATFORM_TEST_REPLACE", "old", 1);
    ProcessSpec s;
    s.program = "/usr/bin/env";
    s.env_unset = {"PLATFORM_TEST_DROP", "PLATFORM_TEST_NEVER_SET"};
    s.env_set = {{"PLATFORM_TEST_REPLACE", "first"},
                 {"PLATFORM_TEST_NEW", "a b=c"},
                 {"PLATFORM_TEST_REPLACE", "new"},
                 {"BAD=NAME", "x"}};
    s.timeout = 10s;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok());
    std::multiset<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("PLATFORM_TEST_", 0) == 0 || l.rfind("BAD", 0) == 0) lines.insert(l);
    EXPECT_EQ(lines, (std::multiset<std::string>{"PLATFORM_TEST_KEEP=kept", "PLATFORM_TEST_NEW=a b=c",
                                                 "PLATFORM_TEST_REPLACE=new"}));
    EXPECT_STREQ(::getenv("PLATFORM_TEST_DROP"), "dropped");
    EXPECT_STREQ(::getenv("PLATFORM_TEST_REPLACE"), "old");
}

TEST(PlatformProcess, WorkingDirectoryAndArgv0) {
    TempDir tmp;
    ProcessSpec s = sh("pwd; echo \"$0\"");
    s.working_dir = tmp.path();
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok());
    std::string canon = std::filesystem::canonical(tmp.path()).string();
    EXPECT_EQ(r.out, canon + "\n/bin/sh\n");
}

TEST(PlatformProcess, ChildRunsInItsOwnGroupWithDefaultSignals) {
    // Even with SIGPIPE ignored here, the child starts with the default disposition (ignored signals
    // would otherwise survive exec) and no inherited descriptors beyond 0/1/2.
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ProcessResult r =
        run_process(sh("ps -o pgid= -p $$ | tr -d ' '; echo $$; "
                       "grep SigIgn /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"));
    ::close(leaked);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(r.ok()) << r.err;
    std::istringstream in(r.out);
    std::string pgid, pid, sigign, fds;
    std::getline(in, pgid);
    std::getline(in, pid);
    std::getline(in, sigign);
    std::getline(in, fds);
    if (!pgid.empty()) {  // ps may be missing; then only the rest is checked
        EXPECT_EQ(pgid, pid);
    }
    EXPECT_EQ(sigign, "SigIgn:\t0000000000000000");
    EXPECT_EQ(fds, "0 1 2 3 ");  // 3 is the directory ls itself opens
}

TEST(PlatformProcess, NoZombiesAfterRuns) {
    std::vector<int> pids;
    for (int i = 0; i < 5; ++i) {
        ProcessResult r = run_process(sh("echo $$"));
        ASSERT_TRUE(r.ok());
        pids.push_back(std::atoi(r.out.c_str()));
    }
    ProcessResult t = run_process(sh("echo $$; exec sleep 30", 200ms));
    ASSERT_EQ(t.status, Status::TimedOut);
    pids.push_back(std::atoi(t.out.c_str()));
    for (int p : pids) {
        ASSERT_GT(p, 1);
        EXPECT_TRUE(platform_test::fully_reaped(p)) << p;
    }
}

namespace {
int open_fd_count() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}
}  // namespace

TEST(PlatformProcess, ConcurrentRunsFromManyThreadsLeakNothing) {
    const int before = open_fd_count();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 10; ++i) {
                ProcessSpec s;
                s.program = "cat";
                s.stdin_data = "thread " + std::to_string(t) + " run " + std::to_string(i) + "\n";
                s.timeout = 20s;
                ProcessResult r = run_process(s);
                if (r.ok() && r.out == *s.stdin_data) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 80);
    // Failure and time-out paths close everything too.
    ProcessSpec missing;
    missing.program = "/nonexistent/tool";
    EXPECT_EQ(run_process(missing).status, Status::StartFailed);
    EXPECT_EQ(run_process(sh("sleep 30", 50ms)).status, Status::TimedOut);
    std::string err;
    {
        auto c = Child::spawn(sh("cat"), {.pipe_stdin = true, .pipe_stdout = true, .capture_stderr = true}, err);
        ASSERT_NE(c, nullptr);
    }
    EXPECT_EQ(open_fd_count(), before);
}

// ---- Child -------------------------------------------------------------------------------------------

namespace {

enum class Stream { Out, Err };

// One line of the child's stdout or stderr, read a byte at a time through the Child.
std::string read_line(Child& c, Stream which = Stream::Out, std::chrono::milliseconds limit = 5s) {
    std::string line;
    auto until = platform::Clock::now() + limit;
    const platform::Fd fd = which == Stream::Out ? c.stdout_stream() : c.stderr_stream();
    while (platform::Clock::now() < until) {
        struct pollfd p = {fd.native(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char ch;
        auto n = which == Stream::Out ? c.read_some(&ch, 1) : c.read_some_stderr(&ch, 1);
        if (!n || *n == 0) break;
        if (ch == '\n') return line;
        line += ch;
    }
    return line;
}

}  // namespace

TEST(PlatformChild, TalksOverStdinAndStdout) {
    ProcessSpec s;
    s.program = "cat";
    std::string err;
    auto c = Child::spawn(s, {}, err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_GT(c->pid(), 0);
    ASSERT_TRUE(c->write_all("hello\n"));
    EXPECT_EQ(read_line(*c), "hello");
    ASSERT_TRUE(c->write_all(std::string(100000, 'z') + "\n"));  // larger than a pipe: partial writes
    EXPECT_EQ(read_line(*c).size(), 100000u);
    EXPECT_FALSE(c->try_wait().has_value());
    c->close_stdin();
    EXPECT_FALSE(c->stdin_stream().valid());
    auto late = c->write_all("late\n");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Bad file descriptor");
    char buf[16];
    auto end = c->read_some(buf, sizeof buf);  // cat ends at the end of its input
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, 0u);
    auto st = c->wait_for(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, platform::ExitStatus::exited_with(0));
    EXPECT_EQ(c->try_wait(), st);  // stays known after reaping
    c->close_stdout();
    auto closed = c->read_some(buf, sizeof buf);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "Bad file descriptor");
}

// How a child ended, as the caller sees it: the exit code, or the signal with its name.
TEST(PlatformChild, ExitStatusGivesTheCodeOrTheSignalWithItsName) {
    using platform::ExitStatus;
    struct Case {
        const char* script;
        ExitStatus want;
        const char* name;
    };
    const Case cases[] = {
        {"exit 0", ExitStatus::exited_with(0), ""},
        {"exit 3", ExitStatus::exited_with(3), ""},
        {"exit 255", ExitStatus::exited_with(255), ""},
        {"kill -TERM $$", ExitStatus::signaled_by(SIGTERM), "SIGTERM"},
        {"kill -KILL $$", ExitStatus::signaled_by(SIGKILL), "SIGKILL"},
        {"kill -SEGV $$", ExitStatus::signaled_by(SIGSEGV), "SIGSEGV"},
        {"kill -USR1 $$", ExitStatus::signaled_by(SIGUSR1), "SIGUSR1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.script);
        std::string err;
        auto c = Child::spawn(sh(k.script), {.pipe_stdin = false, .pipe_stdout = false}, err);
        ASSERT_NE(c, nullptr) << err;
        auto st = c->wait_for(10s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(*st, k.want);
        EXPECT_EQ(st->signaled(), !k.want.exited());
        EXPECT_EQ(st->signal_name(), k.name);
    }
    // A real-time signal has no name of its own.
    EXPECT_EQ(ExitStatus::signaled_by(SIGRTMIN + 3).signal_name(), "");
}

TEST(PlatformChild, WriteToExitedChildFailsWithoutSignal) {
    ProcessSpec s = sh("exit 0");
    std::string err;
    auto c = Child::spawn(s, {}, err);
    ASSERT_NE(c, nullptr) << err;
    ASSERT_TRUE(c->wait_for(5s).has_value());
    auto w = c->write_all(std::string(1 << 20, 'x'));  // EPIPE, and SIGPIPE does not kill us
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().broken_pipe);
    EXPECT_EQ(w.error().message, "Broken pipe");
}

TEST(PlatformChild, WaitForTimesOutAndKillGroupEndsTheTree) {
    ProcessSpec s = sh("sleep 30 & echo $!; wait");
    std::string err;
    auto c = Child::spawn(s, {}, err);
    ASSERT_NE(c, nullptr) << err;
    int grandchild = std::atoi(read_line(*c).c_str());
    ASSERT_GT(grandchild, 1);
    auto t0 = platform::Clock::now();
    EXPECT_FALSE(c->wait_for(100ms).has_value());
    EXPECT_GE(elapsed_since(t0), 90ms);
    c->kill_group();
    auto st = c->wait_for(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, platform::ExitStatus::signaled_by(SIGKILL));
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(grandchild); }));
    c->kill_group();  // after reaping: a no-op, never a stray signal
}

TEST(PlatformChild, CapturesStderrWhenAsked) {
    ProcessSpec s = sh("echo to-err >&2; echo to-out");
    Child::Options o;
    o.capture_stderr = true;
    o.pipe_stdin = false;
    std::string err;
    auto c = Child::spawn(s, o, err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_FALSE(c->stdin_stream().valid());
    ASSERT_TRUE(c->stderr_stream().valid());
    EXPECT_EQ(read_line(*c, Stream::Err), "to-err");
    EXPECT_EQ(read_line(*c), "to-out");
    ASSERT_TRUE(c->wait_for(5s).has_value());
}

TEST(PlatformChild, DestructorNeverBlocksAndChildSeesEof) {
    TempDir tmp;
    const std::string marker = tmp / "eof";
    // The child lingers after EOF so that the reaping really happens in the background.
    ProcessSpec s =
        sh("cat >/dev/null; echo $$ > '" + marker + ".tmp'; mv '" + marker + ".tmp' '" + marker + "'; sleep 5");
    std::string err;
    auto c = Child::spawn(s, {}, err);
    ASSERT_NE(c, nullptr) << err;
    int pid = c->pid();
    ASSERT_TRUE(c->write_all("some input\n"));
    auto t0 = platform::Clock::now();
    c.reset();
    EXPECT_LT(elapsed_since(t0), 4s);  // in practice microseconds; waiting for the child takes 5 s
    ASSERT_TRUE(platform_test::eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(std::atoi(platform_test::read_text(marker).c_str()), pid);
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::fully_reaped(pid); }));
}

TEST(PlatformChild, DestructorDoesNotSignalAndReaperCollectsLater) {
    ProcessSpec s = sh("exec sleep 30");
    std::string err;
    Child::Options o;
    o.pipe_stdin = false;
    o.pipe_stdout = false;
    auto c = Child::spawn(s, o, err);
    ASSERT_NE(c, nullptr) << err;
    int pid = c->pid();
    auto t0 = platform::Clock::now();
    c.reset();
    EXPECT_LT(elapsed_since(t0), 10s);  // in practice microseconds; waiting for the child takes 30 s
    std::this_thread::sleep_for(100ms);
    char st = platform_test::proc_state(pid);
    EXPECT_TRUE(st == 'S' || st == 'R') << st;  // still running: the destructor did not kill it
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::fully_reaped(pid); }));
}

TEST(PlatformChild, SpawnDetachedRunsAndIsReaped) {
    TempDir tmp;
    const std::string marker = tmp / "pid";
    ProcessSpec s = sh("echo $$ > '" + marker + ".tmp'; mv '" + marker + ".tmp' '" + marker + "'");
    EXPECT_EQ(platform::spawn_detached(s), std::nullopt);
    ASSERT_TRUE(platform_test::eventually([&] { return std::filesystem::exists(marker); }));
    int pid = std::atoi(platform_test::read_text(marker).c_str());
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::fully_reaped(pid); }));

    s.program = "/nonexistent/installer";
    EXPECT_EQ(platform::spawn_detached(s), std::optional<std::string>("No such file or directory"));
}
