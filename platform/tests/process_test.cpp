#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/children.hpp"
#include "test_util.hpp"

#if defined(_WIN32)
#include "../src/windows/wide.hpp"
#endif

using platform::Child;
using platform::ExitStatus;
using platform::ProcessResult;
using platform::ProcessSpec;
using platform::run_process;
using Status = platform::ProcessResult::Status;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace process_test {

// The test's own child program (child_tool.cpp): its arguments are the steps it takes.
const std::string kTool = PLATFORM_CHILD_TOOL;

// A run that is expected to end by itself gets a time limit only a hang crosses.
ProcessSpec tool(std::vector<std::string> steps, std::chrono::milliseconds timeout = 120s) {
    ProcessSpec s;
    s.program = kTool;
    s.args = std::move(steps);
    s.timeout = timeout;
    return s;
}

std::unique_ptr<Child> spawn_tool(std::vector<std::string> steps, const Child::Options& o = {}) {
    std::string err;
    auto c = Child::spawn(tool(std::move(steps)), o, err);
    EXPECT_NE(c, nullptr) << err;
    return c;
}

std::chrono::milliseconds elapsed_since(platform::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - t);
}

// The system's texts and facts the tables expect.
#if defined(_WIN32)
const std::string kNoSuchFile = platform::windows::error_text(ERROR_FILE_NOT_FOUND);
const std::string kNoSuchPath = platform::windows::error_text(ERROR_PATH_NOT_FOUND);
const std::string kBadStream = platform::windows::error_text(ERROR_INVALID_HANDLE);
const char kPathSeparator = ';';
const std::string kExe = ".exe";
// A child whose job was ended exits with 1: Windows has no signals.
const ExitStatus kKilled = ExitStatus::exited_with(1);
#else
const std::string kNoSuchFile = "No such file or directory";
const std::string kNoSuchPath = kNoSuchFile;
const std::string kBadStream = "Bad file descriptor";
const char kPathSeparator = ':';
const std::string kExe = "";
const ExitStatus kKilled = ExitStatus::signaled_by(SIGKILL);
#endif

std::string lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

// One line of the child's stdout or stderr, read a byte at a time through the Child.
enum class Stream { Out, Err };
std::string read_line(Child& c, Stream which = Stream::Out) {
    std::string line;
    for (;;) {
        char ch;
        auto n = which == Stream::Out ? c.read_some(&ch, 1) : c.read_some_stderr(&ch, 1);
        if (!n || *n == 0 || ch == '\n') return line;
        line += ch;
    }
}

}  // namespace process_test

using namespace process_test;

TEST(PlatformProcess, ExitStatusesAndSignals) {
    struct Case {
        std::vector<std::string> steps;
        Status status;
        int code;
        int sig;
    };
    const Case cases[] = {
        {{"exit", "0"}, Status::Exited, 0, 0},
        {{"exit", "1"}, Status::Exited, 1, 0},
        {{"exit", "42"}, Status::Exited, 42, 0},
        {{"exit", "127"}, Status::Exited, 127, 0},  // a child's own 127 is an exit, not a start failure
#if defined(_WIN32)
        {{"raise", std::to_string(SIGTERM)}, Status::Exited, 3, 0},  // the C runtime's default action
#else
        {{"raise", std::to_string(SIGTERM)}, Status::Signaled, -1, SIGTERM},
        {{"raise", std::to_string(SIGKILL)}, Status::Signaled, -1, SIGKILL},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps[0] + " " + c.steps[1]);
        ProcessResult r = run_process(tool(c.steps));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.started());
        if (c.status == Status::Exited) {
            EXPECT_EQ(r.exit_code, c.code);
        }
        EXPECT_EQ(r.signal, c.sig);
        EXPECT_EQ(r.ok(), c.status == Status::Exited && c.code == 0);
        EXPECT_EQ(r.program_path, kTool);
    }
}

TEST(PlatformProcess, CapturesStdoutAndStderrSeparately) {
    ProcessResult r = run_process(tool({"out", "out\n", "err", "err\n", "out", "more"}));
    ASSERT_TRUE(r.ok()) << r.start_error;
    EXPECT_EQ(r.out, "out\nmore");
    EXPECT_EQ(r.err, "err\n");
}

TEST(PlatformProcess, StartFailuresAreDistinguishedFromExits) {
    TempDir tmp;
    platform_test::write_text(tmp / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
    platform_test::write_text(tmp / "no-interpreter", "#!/nonexistent/interp\n", 0755);
    platform_test::write_text(tmp / ("garbage" + kExe),
                              "\x7f"
                              "ELF garbage",
                              0755);
    platform_test::write_text(tmp / "script.bat", "@echo off\r\n", 0755);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string working_dir;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent/program", {}, "", kNoSuchPath},
        {"", {}, "", kNoSuchFile},
#if defined(_WIN32)
        {kTool, {}, tmp / "missing-folder", platform::windows::error_text(ERROR_DIRECTORY)},
        {tmp / "garbage.exe", {}, "", platform::windows::error_text(ERROR_BAD_EXE_FORMAT)},
        // The command interpreter would read these arguments again, with rules of its own.
        {tmp / "script.bat", {"a&calc"}, "", "A batch file is not run with these arguments"},
        {tmp / "script.bat", {"%PATH%"}, "", "A batch file is not run with these arguments"},
        {tmp / "script.bat", {"\"quoted\""}, "", "A batch file is not run with these arguments"},
#else
        {kTool, {}, tmp / "missing-folder", "No such file or directory"},
        {tmp / "not-executable", {}, "", "Permission denied"},
        {tmp.path(), {}, "", "Permission denied"},  // a folder
        {tmp / "no-interpreter", {}, "", "No such file or directory"},
        {tmp / "garbage", {}, "", "Exec format error"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " in " + c.working_dir);
        ProcessSpec s;
        s.program = c.program;
        s.args = c.args;
        s.working_dir = c.working_dir;
        s.timeout = 120s;
        ProcessResult r = run_process(s);
        EXPECT_EQ(r.status, Status::StartFailed);
        EXPECT_FALSE(r.started());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.start_error, c.reason);
        EXPECT_EQ(r.start_error.find("%1"), std::string::npos);  // the system's text with its name filled
        std::string err;
        EXPECT_EQ(Child::spawn(s, {}, err), nullptr);
        EXPECT_EQ(err, c.reason);
        EXPECT_EQ(platform::spawn_detached(s), std::optional<std::string>(c.reason));
    }
#if defined(_WIN32)
    // The system's texts leave a place for a name: filled with the caller's, else with "the file".
    EXPECT_NE(platform::windows::error_text(ERROR_BAD_EXE_FORMAT).find("the file"), std::string::npos);
    const std::string named = platform::windows::error_text(ERROR_BAD_EXE_FORMAT, "C:\\用户\\x.exe");
    EXPECT_NE(named.find("C:\\用户\\x.exe"), std::string::npos) << named;
    EXPECT_EQ(named.find('%'), std::string::npos) << named;
#endif
}

TEST(PlatformProcess, BareNameFoundOnPathRuns) {
    TempDir tmp;
    namespace fs = std::filesystem;
    for (const char* d : {"bin", "bin2", "rel"}) fs::create_directory(tmp / d);
    // Skipped: a folder of the name, and (where files have modes) a file that may not be run.
    fs::create_directory(tmp / "bin/fake-tool.com");
    platform_test::write_text(tmp / ("bin/fake-tool" + kExe), "not a program", 0644);
    fs::copy_file(kTool, tmp / ("bin2/fake-tool" + kExe));
    // Never run: copies in the working folder and in relative entries of PATH.
    fs::copy_file(kTool, tmp / ("fake-tool" + kExe));
    fs::copy_file(kTool, tmp / ("rel/fake-tool" + kExe));
    const std::string sep(1, kPathSeparator);
#if defined(_WIN32)
    // A name without extension is tried with each of PATHEXT (the bin's file has none of them).
    fs::remove(tmp / "bin/fake-tool.exe");
    platform_test::write_text(tmp / "bin/fake-tool", "not a program");
#endif

    struct Case {
        std::string program;
        std::string path;
        std::string found;  // empty: not found
    };
    const Case cases[] = {
        {"fake-tool", tmp / "bin" + sep + tmp / "bin2", tmp / "bin2/fake-tool" + kExe},
        {"fake-tool", sep + "." + sep + "rel" + sep + "/nonexistent-dir", ""},
        {"fake-tool" + kExe, "rel" + sep + tmp / "bin2", tmp / "bin2/fake-tool" + kExe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " on " + c.path);
        ProcessSpec s = tool({"args", "query", "a b"});
        s.program = c.program;
        s.working_dir = tmp.path();
        s.env_set = {{"PATH", c.path}};
        ProcessResult r = run_process(s);
        if (c.found.empty()) {
            EXPECT_EQ(r.status, Status::StartFailed);
            EXPECT_EQ(r.start_error, kNoSuchFile);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.start_error;
        EXPECT_EQ(r.out, "query\na b\n");
        EXPECT_TRUE(fs::equivalent(r.program_path, c.found)) << r.program_path;
    }
#if defined(_WIN32)
    // Our own PATH, with PATHEXT: the command interpreter of the system.
    auto cmd = platform::resolve_program("cmd");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(fs::path(*cmd).is_absolute());
    EXPECT_EQ(fs::path(*cmd).extension().string().size(), 4u);
#else
    auto sh = platform::resolve_program("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_EQ(sh->front(), '/');
#endif
}

// Every argument reaches the child exactly as given (on Windows through the command line's quoting).
TEST(PlatformProcess, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "\ttab",
        "quote\"inside",
        "\"",
        "\"\"",
        "back\\slash",
        "trailing\\",
        "trailing two\\\\",
        "before quote\\\"",
        "\\\\\"\\",
        "  leading and trailing  ",
        "$(touch pwned); `id` | ; & > redir %PATH% ^ !x!",
        "a=b",
        "小明的iPhone",
        "ü é \"中\" 😀",
    };
    std::vector<std::string> steps = {"args"};
    steps.insert(steps.end(), args.begin(), args.end());
    TempDir tmp;
    ProcessSpec s = tool(steps);
    s.working_dir = tmp.path();
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error << r.err;
    EXPECT_EQ(r.out, lines(args));
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "redir"));
}

// The tool's own search: on Windows the system program `where` answers (its first line, only when it ends
// with 0 and prints something); here the in-process PATH search does.
TEST(PlatformProcess, LocateProgramAsksTheSystemsSearch) {
    TempDir tmp;
    const std::string old_path = platform::get_env("PATH").value_or("");
    if (std::string(platform::target_os()) == "windows") {
        // A recorded answer of Windows' `where` through a stand-in first on PATH.
        std::filesystem::copy_file(kTool, tmp / "where.exe");
        struct Row {
            std::string printed;
            int exit_code;
            std::optional<std::string> located;
        };
        const Row rows[] = {
            {"C:\\Tools\\devprobe.exe\r\nC:\\Other\\devprobe.exe\r\n", 0, "C:\\Tools\\devprobe.exe"},
            {"  C:\\Program Files\\Brindova\\devprobe.exe  \r\n", 0, "C:\\Program Files\\Brindova\\devprobe.exe"},
            {"INFO: Could not find files for the given pattern(s).\r\n", 1, std::nullopt},
            {"", 0, std::nullopt},
        };
        for (const auto& row : rows) {
            platform_test::write_text(tmp / "answer.txt", row.printed);
            platform_test::set_env("CHILD_TOOL_WHERE_FILE", tmp / "answer.txt");
            platform_test::set_env("CHILD_TOOL_WHERE_EXIT", std::to_string(row.exit_code));
            platform_test::set_env("PATH", tmp.path() + ";" + old_path);
            EXPECT_EQ(platform::locate_program("devprobe.exe"), row.located) << row.printed;
        }
        platform_test::set_env("PATH", old_path);
        // The system's own `where` (wine's prints nothing for a name it cannot find and ends with 1).
        EXPECT_EQ(platform::locate_program("brindova-no-such-program.exe"), std::nullopt);
    } else {
        platform_test::write_text(tmp / "brindova-located-tool", "#!/bin/sh\n", 0755);
        platform_test::set_env("PATH", tmp.path() + ":" + old_path);
        const auto found = platform::locate_program("brindova-located-tool");
        const auto missing = platform::locate_program("brindova-no-such-program");
        platform_test::set_env("PATH", old_path);
        EXPECT_EQ(found, tmp / "brindova-located-tool");
        EXPECT_EQ(missing, std::nullopt);
    }
}

TEST(PlatformProcess, LargeStdoutAndStderrDoNotDeadlock) {
    // Writes 1 MiB to stderr first, then 1 MiB to stdout: a reader that waited for stdout to end before
    // reading stderr would hang with both pipes full.
    ProcessResult r = run_process(tool({"fill-err", "1048576", "e", "fill-out", "1048576", "o"}, 30s));
    ASSERT_TRUE(r.ok()) << r.start_error << " status " << static_cast<int>(r.status);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 1048576u);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(PlatformProcess, OutputBeyondTheCapIsReadAndDropped) {
    ProcessSpec s = tool({"fill-out", "1048576", "x", "fill-err", "300000", "y", "err", "done\n"});
    s.max_output = 1000;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok());  // the child was never blocked nor broken by the cap
    EXPECT_EQ(r.out, std::string(1000, 'x'));
    EXPECT_EQ(r.err, std::string(1000, 'y'));
}

TEST(PlatformProcess, StdinDataIsWrittenAndClosed) {
    std::string data;
    for (int i = 0; i < 200000; ++i) data += "line " + std::to_string(i) + "\n";  // > 2 MiB
    ProcessSpec s = tool({"cat"}, 30s);
    s.stdin_data = data;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error;
    EXPECT_TRUE(r.out == data) << r.out.size();

    s.stdin_data = std::string();
    r = run_process(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "");
}

TEST(PlatformProcess, StdinIsDevNullByDefault) {
    ProcessResult r = run_process(tool({"cat", "out", "end\n"}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "end\n");
}

TEST(PlatformProcess, ChildThatDoesNotReadItsInputStillEnds) {
    // Does not read, keeps stdin open, exits: the rest of the input is dropped, nothing waits for it.
    ProcessSpec s = tool({"out", "started\n", "sleep", "200", "exit", "5"});
    s.stdin_data = std::string(8u << 20, 'x');
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(s);
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(elapsed_since(t0), 60s);  // not waiting for the input to be read (until the run's limit)
}

TEST(PlatformProcess, TimeoutKillsTheWholeGroup) {
    // The grandchild sleeps ten minutes: it must die with the child at the deadline. The child must have
    // started it and printed its pid by then: two program starts, which a loaded machine (or wine) can make
    // slow, so the deadline is sized by a start measured here.
    auto s0 = platform::Clock::now();
    ASSERT_TRUE(run_process(tool({"out", "up\n"})).ok());
    const auto timeout = std::max<std::chrono::milliseconds>(1500ms, 6 * elapsed_since(s0));
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(tool({"grandchild", "sleep", "600000"}, timeout));
    auto took = elapsed_since(t0);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_TRUE(r.started());
    EXPECT_FALSE(r.ok());
    EXPECT_GE(took, timeout - 50ms);
    EXPECT_LT(took, timeout + 60s);  // not waiting for the child or the grandchild (ten minutes)
    int grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 1) << r.out << r.err;
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(grandchild); }));
}

TEST(PlatformProcess, DeadlineWinsWhenEarlierThanTimeout) {
    ProcessSpec s = tool({"sleep", "600000"}, 300s);
    s.deadline = platform::Clock::now() + 200ms;
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(s);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_LT(elapsed_since(t0), 60s);  // not at the timeout (5 min)

    // A timeout earlier than the deadline wins too.
    s.timeout = 200ms;
    s.deadline = platform::Clock::now() + 300s;
    t0 = platform::Clock::now();
    r = run_process(s);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_LT(elapsed_since(t0), 60s);  // not at the deadline (5 min) or the child's end (10 min)

    // A deadline already past does not start the program at all.
    TempDir tmp;
    s = tool({"mark", tmp / "ran"});
    s.deadline = platform::Clock::now() - 1s;
    r = run_process(s);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
}

// A run cancelled from another thread ends at once, its whole group with it, as at a deadline; a run
// cancelled before it starts never starts its program.
TEST(PlatformProcess, CancelEndsTheRunAndItsGroup) {
    TempDir tmp;
    auto cancel = std::make_shared<platform::RunCancel>();
    ProcessSpec s = tool({"mark", tmp / "up", "grandchild", "sleep", "600000"}, 300s);
    s.cancel = cancel;
    platform::Clock::time_point cancelled_at{};
    std::thread canceller([&] {
        platform_test::eventually([&] { return std::filesystem::exists(tmp / "up"); });
        cancelled_at = platform::Clock::now();
        cancel->cancel();
    });
    ProcessResult r = run_process(s);
    const auto ended = platform::Clock::now();
    canceller.join();
    ASSERT_TRUE(std::filesystem::exists(tmp / "up"));
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_LT(ended - cancelled_at, 60s);  // far below the run's own five minutes
    const int grandchild = std::atoi(r.out.c_str());
    if (grandchild > 1) {
        EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(grandchild); }));
    }

    s = tool({"mark", tmp / "again"});
    s.cancel = cancel;  // cancelled already
    r = run_process(s);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_FALSE(std::filesystem::exists(tmp / "again"));
}

TEST(PlatformProcess, EnvironmentEditsApplyToTheChildOnly) {
    platform_test::set_env("PLATFORM_TEST_KEEP", "kept");
    platform_test::set_env("PLATFORM_TEST_DROP", "dropped");
    platform_test::set_env("PLATFORM_TEST_REPLACE", "old");
    platform_test::set_env("PLATFORM_TEST_CASE", "upper");
    ProcessSpec s;
    s.env_unset = {"PLATFORM_TEST_DROP", "PLATFORM_TEST_NEVER_SET", "platform_test_case"};
    s.env_set = {{"PLATFORM_TEST_REPLACE", "first"},
                 {"PLATFORM_TEST_NEW", "a b=c"},
                 {"PLATFORM_TEST_REPLACE", "new"},
                 {"BAD=NAME", "x"},
                 {"platform_test_keep", "lower"}};
    struct Case {
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"PLATFORM_TEST_DROP", "(unset)"},
        {"PLATFORM_TEST_NEVER_SET", "(unset)"},
        {"PLATFORM_TEST_NEW", "a b=c"},
        {"PLATFORM_TEST_REPLACE", "new"},
        {"BAD", "(unset)"},
#if defined(_WIN32)
        // Names are one whatever their case.
        {"PLATFORM_TEST_CASE", "(unset)"},
        {"PLATFORM_TEST_KEEP", "lower"},
#else
        {"PLATFORM_TEST_CASE", "upper"},
        {"PLATFORM_TEST_KEEP", "kept"},
        {"platform_test_keep", "lower"},
#endif
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        s.args.insert(s.args.end(), {"env", c.name});
        want.push_back(c.value);
    }
    s.program = kTool;
    s.timeout = 120s;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error << r.err;
    EXPECT_EQ(r.out, lines(want));
    EXPECT_EQ(std::getenv("PLATFORM_TEST_DROP"), std::string("dropped"));
    EXPECT_EQ(std::getenv("PLATFORM_TEST_REPLACE"), std::string("old"));
}

TEST(PlatformProcess, WorkingDirectoryAndArgv0) {
    TempDir tmp;
    ProcessSpec s = tool({"cwd", "argv0"});
    s.working_dir = tmp.path();
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error;
    std::istringstream in(r.out);
    std::string cwd, argv0;
    std::getline(in, cwd);
    std::getline(in, argv0);
    EXPECT_TRUE(std::filesystem::equivalent(cwd, tmp.path())) << cwd;
    EXPECT_EQ(argv0, kTool);
}

// ---- Child -------------------------------------------------------------------------------------------

TEST(PlatformChild, TalksOverStdinAndStdout) {
    auto c = spawn_tool({"cat"});
    ASSERT_NE(c, nullptr);
    EXPECT_GT(c->pid(), 0);
    ASSERT_TRUE(c->write_all("hello\n"));
    EXPECT_EQ(read_line(*c), "hello");
    ASSERT_TRUE(c->write_all(std::string(100000, 'z') + "\n"));  // larger than a pipe: partial writes
    std::string big;
    char chunk[4096];
    while (big.size() < 100001) {
        auto n = c->read_some(chunk, std::min(sizeof chunk, 100001 - big.size()));
        ASSERT_TRUE(n && *n > 0);
        big.append(chunk, *n);
    }
    EXPECT_EQ(big, std::string(100000, 'z') + "\n");
    EXPECT_FALSE(c->try_wait().has_value());
    c->close_stdin();
    EXPECT_FALSE(c->stdin_stream().valid());
    auto late = c->write_all("late\n");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, kBadStream);
    char buf[16];
    auto end = c->read_some(buf, sizeof buf);  // the child ends at the end of its input
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, 0u);
    auto st = c->wait_for(120s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, ExitStatus::exited_with(0));
    EXPECT_EQ(c->try_wait(), st);  // stays known after reaping
    c->close_stdout();
    auto closed = c->read_some(buf, sizeof buf);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, kBadStream);
}

// How a child ended, as the caller sees it: the exit code, or the signal with its name.
TEST(PlatformChild, ExitStatusGivesTheCodeOrTheSignalWithItsName) {
    struct Case {
        std::vector<std::string> steps;
        ExitStatus want;
        const char* name;
    };
    const Case cases[] = {
        {{"exit", "0"}, ExitStatus::exited_with(0), ""},
        {{"exit", "3"}, ExitStatus::exited_with(3), ""},
        {{"exit", "255"}, ExitStatus::exited_with(255), ""},
#if defined(_WIN32)
        {{"raise", std::to_string(SIGTERM)}, ExitStatus::exited_with(3), ""},
        {{"raise", std::to_string(SIGABRT)}, ExitStatus::exited_with(3), ""},
#else
        {{"raise", std::to_string(SIGTERM)}, ExitStatus::signaled_by(SIGTERM), "SIGTERM"},
        {{"raise", std::to_string(SIGKILL)}, ExitStatus::signaled_by(SIGKILL), "SIGKILL"},
        {{"raise", std::to_string(SIGSEGV)}, ExitStatus::signaled_by(SIGSEGV), "SIGSEGV"},
        {{"raise", std::to_string(SIGUSR1)}, ExitStatus::signaled_by(SIGUSR1), "SIGUSR1"},
#endif
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.steps[0] + " " + k.steps[1]);
        auto c = spawn_tool(k.steps, {.pipe_stdin = false, .pipe_stdout = false});
        ASSERT_NE(c, nullptr);
        auto st = c->wait_for(120s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(*st, k.want);
        EXPECT_EQ(st->signaled(), !k.want.exited());
        EXPECT_EQ(st->signal_name(), k.name);
    }
#if !defined(_WIN32)
    // A real-time signal has no name of its own.
    EXPECT_EQ(ExitStatus::signaled_by(SIGRTMIN + 3).signal_name(), "");
#endif
}

TEST(PlatformChild, WriteToExitedChildFailsWithoutSignal) {
    auto c = spawn_tool({"exit", "0"});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->wait_for(120s).has_value());
    auto w = c->write_all(std::string(1 << 20, 'x'));  // EPIPE, and SIGPIPE does not kill us
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().broken_pipe);
#if defined(_WIN32)
    EXPECT_TRUE(w.error().code == ERROR_NO_DATA || w.error().code == ERROR_BROKEN_PIPE) << w.error().code;
    EXPECT_EQ(w.error().message, platform::windows::error_text(static_cast<unsigned long>(w.error().code)));
#else
    EXPECT_EQ(w.error().message, "Broken pipe");
#endif
    // Its stdout has no writer left: the end of the stream.
    char buf[8];
    auto n = c->read_some(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 0u);
}

TEST(PlatformChild, WaitForTimesOutAndKillGroupEndsTheTree) {
    auto c = spawn_tool({"grandchild", "sleep", "600000"});
    ASSERT_NE(c, nullptr);
    int grandchild = std::atoi(read_line(*c).c_str());
    ASSERT_GT(grandchild, 1);
    auto t0 = platform::Clock::now();
    EXPECT_FALSE(c->wait_for(100ms).has_value());
    EXPECT_GE(elapsed_since(t0), 90ms);
    c->kill_group();
    auto st = c->wait_for(120s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, kKilled);
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(grandchild); }));
    c->kill_group();  // after reaping: a no-op, never a stray signal
}

TEST(PlatformChild, TerminateGroupEndsTheChild) {
    auto c = spawn_tool({"sleep", "600000"}, {.pipe_stdin = false, .pipe_stdout = false});
    ASSERT_NE(c, nullptr);
    c->terminate_group();
    auto st = c->wait_for(120s);
    ASSERT_TRUE(st.has_value());
#if defined(_WIN32)
    EXPECT_EQ(*st, kKilled);  // no polite request on Windows
#else
    EXPECT_EQ(*st, ExitStatus::signaled_by(SIGTERM));
#endif
}

TEST(PlatformChild, CapturesStderrWhenAsked) {
    auto c = spawn_tool({"err", "to-err\n", "out", "to-out\n"}, {.pipe_stdin = false, .capture_stderr = true});
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->stdin_stream().valid());
    ASSERT_TRUE(c->stderr_stream().valid());
    EXPECT_EQ(read_line(*c, Stream::Err), "to-err");
    EXPECT_EQ(read_line(*c), "to-out");
    ASSERT_TRUE(c->wait_for(120s).has_value());
}

TEST(PlatformChild, DestructorNeverBlocksAndChildSeesEof) {
    TempDir tmp;
    const std::string marker = tmp / "eof";
    // The child lingers after EOF so that the reaping really happens in the background.
    auto c = spawn_tool({"cat", "mark", marker, "sleep", "15000"}, {.pipe_stdout = false});
    ASSERT_NE(c, nullptr);
    int pid = c->pid();
    ASSERT_TRUE(c->write_all("some input\n"));
    auto t0 = platform::Clock::now();
    c.reset();
    EXPECT_LT(elapsed_since(t0), 12s);  // in practice microseconds; waiting for the child takes 15 s
    ASSERT_TRUE(platform_test::eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(pid); }));
#if !defined(_WIN32)
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::fully_reaped(pid); }));
#endif
}

TEST(PlatformChild, DestructorDoesNotSignalAndReaperCollectsLater) {
    auto c = spawn_tool({"sleep", "600000"}, {.pipe_stdin = false, .pipe_stdout = false});
    ASSERT_NE(c, nullptr);
    int pid = c->pid();
    auto t0 = platform::Clock::now();
    c.reset();
    EXPECT_LT(elapsed_since(t0), 60s);  // in practice microseconds; waiting for the child takes 10 min
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(platform_test::running(pid));  // the destructor did not end it
    platform::kill_child_processes();          // still ours: ending every child ends it
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(pid); }));
#if !defined(_WIN32)
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::fully_reaped(pid); }));
#endif
}

TEST(PlatformChild, SpawnDetachedRunsTheProgram) {
    TempDir tmp;
    const std::string marker = tmp / "ran";
    EXPECT_EQ(platform::spawn_detached(tool({"mark", marker})), std::nullopt);
    EXPECT_TRUE(platform_test::eventually([&] { return std::filesystem::exists(marker); }));

    ProcessSpec missing;
    missing.program = "/nonexistent/installer";
    EXPECT_EQ(platform::spawn_detached(missing), std::optional<std::string>(kNoSuchPath));
}

#if !defined(_WIN32)
// ---- POSIX facts: the shell, process groups, signal dispositions, inherited descriptors, zombies -------

namespace process_test {

ProcessSpec sh(const std::string& script, std::chrono::milliseconds timeout = 120s) {
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    s.timeout = timeout;
    return s;
}

}  // namespace process_test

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
    s.timeout = 120s;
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

TEST(PlatformProcess, ArgumentsAreNeverInterpretedByAShell) {
    TempDir tmp;
    const std::string evil = "$(touch " + (tmp / "pwned") + "); `id` | ; & > " + (tmp / "redir");
    ProcessSpec s;
    s.program = "/usr/bin/printf";
    s.args = {"%s|%s", evil, ""};
    s.timeout = 120s;
    ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error;
    EXPECT_EQ(r.out, evil + "|");
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "redir"));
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
    EXPECT_LT(elapsed_since(t0), 60s);  // not waiting for the input to be read (until the run's limit)

    s = sh("sleep 0.3; exit 0");  // does not read, keeps stdin open, exits
    s.stdin_data = std::string(8u << 20, 'x');
    r = run_process(s);
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(PlatformProcess, ExitedChildWhoseBackgroundJobHoldsThePipeStillReturns) {
    // The child exits at once; a background job keeps stdout open much longer than the timeout would
    // allow. The child's exit status is what counts.
    auto t0 = platform::Clock::now();
    ProcessResult r = run_process(sh("sleep 150 & echo bye; exit 4", 300s));
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "bye\n");
    EXPECT_LT(elapsed_since(t0), 60s);  // not waiting for the background job (150 s)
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
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ProcessResult r = run_process(sh("echo $$"));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
        ASSERT_TRUE(r.ok());
        pids.push_back(std::atoi(r.out.c_str()));
    }
    // Time for the shell to tell its pid, on this machine as loaded as it is now, before it is killed.
    const auto limit = std::max<std::chrono::steady_clock::duration>(200ms, 10 * slowest);
    ProcessResult t =
        run_process(sh("echo $$; exec sleep 30", std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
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
                s.timeout = 120s;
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
#endif

// A child that crashed or could not be loaded (a signal; on Windows a system status of error severity,
// 0xC0000000-0xCFFFFFFF) is told from one that exited with a code of its own, negative codes included
// (`return -1` is 0xFFFFFFFF on Windows), and its end is described with the status in hex and its name.
TEST(PlatformProcess, CrashesAreToldFromExits) {
    struct Case {
        std::vector<std::string> steps;
        bool crashed;
        std::string description;
    };
    const Case cases[] = {
        {{"exit", "3"}, false, "exit status 3"},
#if defined(_WIN32)
        {{"exit", "0xC0000135"}, true, "exit status 0xC0000135 (DLL not found)"},
        {{"exit", "0xC000007B"}, true, "exit status 0xC000007B (bad image format)"},
        {{"exit", "0xC0001234"}, true, "exit status 0xC0001234"},
        {{"exit", "0xCFFFFFFF"}, true, "exit status 0xCFFFFFFF"},
        // The exceptions outside the error range that end a process left unhandled.
        {{"exit", "0x80000002"}, true, "exit status 0x80000002 (datatype misalignment)"},
        {{"exit", "0x80000003"}, true, "exit status 0x80000003 (breakpoint)"},
        {{"exit", "0xE06D7363"}, true, "exit status 0xE06D7363 (C++ exception)"},
        {{"exit", "0xE0434352"}, true, "exit status 0xE0434352 (.NET exception)"},
        {{"exit", "0xE0434F4D"}, true, "exit status 0xE0434F4D (.NET exception)"},
        {{"debug-break"}, true, "exit status 0x80000003 (breakpoint)"},
        {{"raise-exception", "0xE06D7363"}, true, "exit status 0xE06D7363 (C++ exception)"},
        {{"raise-exception", "0xE0434352"}, true, "exit status 0xE0434352 (.NET exception)"},
        // Any other status of warning severity or past the error range is the program's own.
        {{"exit", "0x80000001"}, false, "exit status -2147483647"},
        {{"exit", "0xBFFFFFFF"}, false, "exit status -1073741825"},
        {{"exit", "0xD0000000"}, false, "exit status -805306368"},
        {{"exit", "0xE0000000"}, false, "exit status -536870912"},
        // `return -1` from main: 0xFFFFFFFF, the program's own code.
        {{"exit", "-1"}, false, "exit status -1"},
        {{"exit", "-2"}, false, "exit status -2"},
#else
        {{"raise", std::to_string(SIGSEGV)}, true, "signal: " + std::to_string(SIGSEGV)},
        {{"raise", std::to_string(SIGKILL)}, true, "signal: " + std::to_string(SIGKILL)},
        {{"debug-break"}, true, "signal: " + std::to_string(SIGTRAP)},
        {{"exit", "0x80000003"}, false, "exit status 3"},
        {{"exit", "0xC0000135"}, false, "exit status 53"},  // only the low byte reaches the parent
        {{"exit", "-1"}, false, "exit status 255"},
        {{"exit", "-2"}, false, "exit status 254"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps[0] + (c.steps.size() > 1 ? " " + c.steps[1] : ""));
        const ProcessResult r = run_process(tool(c.steps));
        ASSERT_TRUE(r.exit_status().has_value()) << r.start_error;
        EXPECT_EQ(r.crashed(), c.crashed);
        EXPECT_EQ(r.exit_status()->description(), c.description);
        EXPECT_FALSE(r.ok());
        // The long-lived child's status says the same.
        auto child = spawn_tool(c.steps, {.pipe_stdin = false, .pipe_stdout = false});
        ASSERT_NE(child, nullptr);
        const auto st = child->wait_for(120s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(*st, *r.exit_status());
        EXPECT_EQ(st->crashed(), c.crashed);
    }
    // Runs that never ended by themselves have no status.
    ProcessSpec missing = tool({});
    missing.program = "brindova-no-such-program";
    EXPECT_FALSE(run_process(missing).exit_status().has_value());
    EXPECT_FALSE(run_process(missing).crashed());

    // The names of the statuses a technician meets.
    struct Named {
        unsigned status;
        const char* text;
    };
    const Named named[] = {
        {0xC0000005u, "exit status 0xC0000005 (access violation)"},
        {0xC0000135u, "exit status 0xC0000135 (DLL not found)"},
        {0xC0000139u, "exit status 0xC0000139 (entry point not found)"},
        {0xC000007Bu, "exit status 0xC000007B (bad image format)"},
        {0xC00000FDu, "exit status 0xC00000FD (stack overflow)"},
        {0xC0000409u, "exit status 0xC0000409 (stack buffer overrun)"},
        {0xC0000142u, "exit status 0xC0000142 (DLL initialization failed)"},
        {0xC000013Au, "exit status 0xC000013A (Ctrl-C)"},
        {0xC0000374u, "exit status 0xC0000374 (heap corruption)"},
        {0xC000001Du, "exit status 0xC000001D (illegal instruction)"},
        {0xC0000094u, "exit status 0xC0000094 (integer division by zero)"},
        {0x80000002u, "exit status 0x80000002 (datatype misalignment)"},
        {0x80000003u, "exit status 0x80000003 (breakpoint)"},
        {0xE06D7363u, "exit status 0xE06D7363 (C++ exception)"},
        {0xE0434352u, "exit status 0xE0434352 (.NET exception)"},
        {0xE0434F4Du, "exit status 0xE0434F4D (.NET exception)"},
    };
    for (const auto& n : named) {
        const auto st = ExitStatus::exited_with(static_cast<int>(n.status));
        if (std::string(platform::target_os()) == "windows") {
            EXPECT_TRUE(st.crashed());
            EXPECT_EQ(st.description(), n.text);
        } else {  // such a number is no exit status of this system: shown as it is
            EXPECT_FALSE(st.crashed());
            EXPECT_EQ(st.description(), "exit status " + std::to_string(static_cast<int>(n.status)));
        }
    }
    EXPECT_TRUE(ExitStatus::signaled_by(11).crashed());
    EXPECT_EQ(ExitStatus::signaled_by(11).description(), "signal: 11");
    // Codes of the program's own on every system: just outside the error range, and negative ones.
    for (const unsigned code : {255u, 0x80000000u, 0x80000001u, 0x80000004u, 0xBFFFFFFFu, 0xD0000000u, 0xE0000000u,
                                0xE06D7364u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        const auto st = ExitStatus::exited_with(static_cast<int>(code));
        EXPECT_FALSE(st.crashed()) << std::hex << code;
        EXPECT_EQ(st.description(), "exit status " + std::to_string(static_cast<int>(code)));
    }
}

// On a pipe, a read of no bytes (a writer's empty write) is not the end of the stream.
TEST(PlatformProcess, EmptyWritesDoNotEndTheStream) {
    const std::vector<std::string> steps = {"out", "a", "empty-out", "sleep", "50", "empty-out", "out", "b"};
    const ProcessResult r = run_process(tool(steps));
    ASSERT_TRUE(r.ok()) << r.start_error << r.err << r.exit_code;
    EXPECT_EQ(r.out, "ab");

    auto c = spawn_tool(steps, {.pipe_stdin = false});
    ASSERT_NE(c, nullptr);
    std::string got;
    for (;;) {
        char buf[16];
        auto n = c->read_some(buf, sizeof buf);
        ASSERT_TRUE(n.has_value()) << n.error().message;
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, "ab");
    const auto st = c->wait_for(120s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, ExitStatus::exited_with(0));
}

// What system programs print: UTF-8 as it is; on Windows anything else in the console's (OEM) code page,
// here U+FFFD for what is not UTF-8.
TEST(PlatformProcess, SystemProgramTextIsUtf8OrTheConsoleCodePage) {
    const bool windows = std::string(platform::target_os()) == "windows";
    const std::string denied_gbk =
        "\xcf\xb5\xcd\xb3\xb4\xed\xce\xf3 5\xa1\xa3\r\n\r\n\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca\xa1\xa3\r\n";
    struct Row {
        std::string what;
        std::string bytes;
        unsigned code_page;
        std::string windows;  // here: the bytes as they are, U+FFFD for what is not UTF-8
    };
    const Row rows[] = {
        {"ASCII", "Access is denied.\r\n", 936, "Access is denied.\r\n"},
        {"UTF-8 stays UTF-8", "C:\\用户\\张三\\devprobe.exe", 936, "C:\\用户\\张三\\devprobe.exe"},
        {"GBK (Chinese Windows' console)", denied_gbk, 936, "系统错误 5。\r\n\r\n拒绝访问。\r\n"},
        {"GBK path from where", "C:\\\xd3\xc3\xbb\xa7\\\xd5\xc5\xc8\xfd\\devprobe.exe", 936,
         "C:\\用户\\张三\\devprobe.exe"},
        {"code page 437", "caf\x82", 437, "café"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string got = platform::system_program_text(row.bytes, row.code_page);
        EXPECT_EQ(got, windows ? row.windows : platform::utf8::sanitize(row.bytes));
        EXPECT_TRUE(platform::utf8::is_valid(got));
    }
    // The system's own code page: UTF-8 stays as it is, anything else becomes valid UTF-8.
    EXPECT_EQ(platform::system_program_text("拒绝访问"), "拒绝访问");
    EXPECT_TRUE(platform::utf8::is_valid(platform::system_program_text(denied_gbk)));
}

#if defined(_WIN32)
// A batch file found through PATH and PATHEXT is named by its path on the command line: the command
// interpreter that runs it would look a bare name up again, the working folder first.
TEST(PlatformProcess, BatchFileFoundOnPathRunsByItsPath) {
    TempDir tmp;
    namespace fs = std::filesystem;
    fs::create_directory(tmp / "bin");
    fs::create_directory(tmp / "work");
    platform_test::write_text(tmp / "bin/brindova-batch.bat", "@echo found on PATH\r\n");
    platform_test::write_text(tmp / "work/brindova-batch.bat", "@echo planted in the working folder\r\n");
    ProcessSpec s = tool({});
    s.program = "brindova-batch";
    s.working_dir = tmp / "work";
    s.env_set = {{"PATH", tmp / "bin"}};
    const ProcessResult r = run_process(s);
    ASSERT_TRUE(r.ok()) << r.start_error << r.err;
    EXPECT_EQ(r.out, "found on PATH\r\n");
    EXPECT_TRUE(fs::equivalent(r.program_path, tmp / "bin/brindova-batch.bat"));
}
#endif
