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

namespace children_test {

ProcessSpec tool_spec(std::vector<std::string> steps) {
    ProcessSpec s;
    s.program = PLATFORM_CHILD_TOOL;
    s.args = std::move(steps);
    return s;
}

std::unique_ptr<Child> start_tool(std::vector<std::string> steps, const Child::Options& o) {
    std::string err;
    auto c = Child::spawn(tool_spec(std::move(steps)), o, err);
    EXPECT_NE(c, nullptr) << err;
    return c;
}

// How a child ended that was ended from outside: by SIGKILL, or on Windows (no signals) with exit code 1.
#if defined(_WIN32)
const ExitStatus kKilledChild = ExitStatus::exited_with(1);
#else
const ExitStatus kKilledChild = ExitStatus::signaled_by(SIGKILL);
#endif

}  // namespace children_test

// Stopping kills every child and reaps it before it returns: no child, no zombie is left.
TEST(PlatformChildren, StopKillsAndReapsEveryChild) {
    const Child::Options quiet{.pipe_stdin = false, .pipe_stdout = false};
    auto a = children_test::start_tool({"sleep", "600000"}, quiet);
    auto b = children_test::start_tool({"sleep", "600000"}, quiet);
    ASSERT_TRUE(a && b);
    const int pa = a->pid(), pb = b->pid();
    platform::stop_child_processes(std::chrono::steady_clock::now() + 120s);
#if defined(_WIN32)
    EXPECT_TRUE(platform_test::not_running(pa));
    EXPECT_TRUE(platform_test::not_running(pb));
    // The Child finds it ended by the kill.
    EXPECT_EQ(a->wait_for(120s), children_test::kKilledChild);
#else
    EXPECT_TRUE(platform_test::fully_reaped(pa));
    EXPECT_TRUE(platform_test::fully_reaped(pb));
    // The Child finds its status taken (reaped elsewhere) and does not block or signal anyone.
    EXPECT_EQ(a->wait_for(120s), ExitStatus::exited_with(255));
#endif
}

// One pass kills each child with its whole group; the owners see the kill and reap it themselves.
TEST(PlatformChildren, KillEndsEachChildWithItsGroup) {
    auto c = children_test::start_tool({"grandchild", "sleep", "600000"}, {.pipe_stdin = false});
    ASSERT_NE(c, nullptr);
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
        ProcessSpec s = children_test::tool_spec({"out", "started\n", "sleep", "600000"});
        s.timeout = 300s;
        return platform::run_process(s);
    });
    ASSERT_TRUE(platform_test::eventually([&] {
        platform::kill_child_processes();
        return run.wait_for(0s) == std::future_status::ready;
    }));
    const auto r = run.get();
#if defined(_WIN32)
    EXPECT_EQ(r.status, platform::ProcessResult::Status::Exited);
    EXPECT_EQ(r.exit_code, 1);
#else
    EXPECT_EQ(r.status, platform::ProcessResult::Status::Signaled);
    EXPECT_EQ(r.signal, SIGKILL);
#endif

    auto st = c->wait_for(120s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, children_test::kKilledChild);
    EXPECT_TRUE(platform_test::eventually([&] { return platform_test::not_running(grandchild); }));
}
