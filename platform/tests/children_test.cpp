#include "platform/children.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "platform/process.hpp"
#include "test_util.hpp"

using platform::Child;
using platform::ExitStatus;
using platform::ProcessSpec;
using namespace std::chrono_literals;

namespace {

ProcessSpec shell_spec(const std::string& script) {
    ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    return s;
}

std::unique_ptr<Child> start_shell(const std::string& script) {
    std::string err;
    auto c = Child::spawn(shell_spec(script), {.pipe_stdin = false, .pipe_stdout = false}, err);
    EXPECT_NE(c, nullptr) << err;
    return c;
}

}  // namespace

// Stopping kills every child and reaps it before it returns: no child, no zombie is left.
TEST(PlatformChildren, StopKillsAndReapsEveryChild) {
    auto a = start_shell("exec sleep 30");
    auto b = start_shell("trap '' TERM; exec sleep 30");  // ignores a polite request
    ASSERT_TRUE(a && b);
    const int pa = a->pid(), pb = b->pid();
    platform::stop_child_processes(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(platform_test::fully_reaped(pa));
    EXPECT_TRUE(platform_test::fully_reaped(pb));
    // The Child finds its status taken (reaped elsewhere) and does not block or signal anyone.
    EXPECT_EQ(a->wait_for(1s), ExitStatus::exited_with(255));
}

// One pass kills each child with its whole group; the owners see the kill and reap it themselves.
TEST(PlatformChildren, KillEndsEachChildWithItsGroup) {
    std::string err;
    auto c = Child::spawn(shell_spec("sleep 30 & echo $!; wait"), {.pipe_stdin = false}, err);
    ASSERT_NE(c, nullptr) << err;
    std::string line;
    char ch;
    while (auto n = c->read_some(&ch, 1)) {
        if (*n == 0 || ch == '\n') break;
        line += ch;
    }
    const int grandchild = std::atoi(line.c_str());
    ASSERT_GT(grandchild, 1);

    // A run under way in another thread ends with its child.
    auto run = std::async(std::launch::async, [] {
        ProcessSpec s = shell_spec("echo started; exec sleep 30");
        s.timeout = 60s;
        return platform::run_process(s);
    });
    ASSERT_TRUE(platform_test::eventually([&] {
        platform::kill_child_processes();
        return run.wait_for(0s) == std::future_status::ready;
    }));
    const auto r = run.get();
    EXPECT_EQ(r.status, platform::ProcessResult::Status::Signaled);
    EXPECT_EQ(r.signal, SIGKILL);

    auto st = c->wait_for(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, ExitStatus::signaled_by(SIGKILL));
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(grandchild); }));
}
