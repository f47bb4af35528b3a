#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"

using namespace brindova;
using namespace std::chrono_literals;

namespace {

struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<bool, std::string>> got;
    Answer sink() {
        return [this](bool ok, std::string v) {
            std::lock_guard lk(m);
            got.emplace_back(ok, std::move(v));
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds d = 5000ms) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, d, [&] { return got.size() >= n; });
    }
};

// Two-argument command (the table's order: mobile, then code) and a window-thread command.
std::vector<CommandDef> table(std::atomic<int>& body_runs, std::shared_future<void> gate) {
    std::vector<CommandDef> t;
    t.push_back({"verify_login", false, [&body_runs](const CommandArgs& a, const AppHandle&) -> CommandOutcome {
                     auto mobile = a.text("mobile");
                     if (!mobile) return std::unexpected(mobile.error());
                     auto code = a.text("code");
                     if (!code) return std::unexpected(code.error());
                     ++body_runs;
                     return "\"" + *mobile + *code + "\"";
                 }});
    t.push_back({"window_cmd", true,
                 [](const CommandArgs&, const AppHandle&) -> CommandOutcome { return std::string("\"x64\""); }});
    t.push_back({"slow", false, [gate](const CommandArgs&, const AppHandle&) -> CommandOutcome {
                     gate.wait();
                     return std::string("null");
                 }});
    t.push_back({"fails", false, [](const CommandArgs&, const AppHandle&) -> CommandOutcome {
                     return std::unexpected(std::string("命令执行失败: boom"));
                 }});
    t.push_back({"throws", false,
                 [](const CommandArgs&, const AppHandle&) -> CommandOutcome { throw std::runtime_error("bad"); }});
    return t;
}

}  // namespace

TEST(CommandsDispatcher, ArgumentsAreTakenInTableOrder) {
    std::atomic<int> runs{0};
    std::promise<void> p;
    CommandDispatcher d(AppHandle{}, table(runs, p.get_future().share()));
    p.set_value();
    Answers a;
    const std::pair<const char*, std::pair<bool, std::string>> cases[] = {
        {"{}",
         {false, "invalid args `mobile` for command `verify_login`: command verify_login missing required key mobile"}},
        {"{\"code\":\"1234\"}",
         {false, "invalid args `mobile` for command `verify_login`: command verify_login missing required key mobile"}},
        {"{\"mobile\":\"138\",\"code\":1234}",
         {false, "invalid args `code` for command `verify_login`: invalid type: integer `1234`, expected a string"}},
        {"{\"mobile\":true,\"code\":1234}",
         {false, "invalid args `mobile` for command `verify_login`: invalid type: boolean `true`, expected a string"}},
        {"{\"mobile\":\"138\",\"code\":\"1234\",\"extra\":[1]}", {true, "\"1381234\""}},
        {"not json",
         {false, "invalid args `mobile` for command `verify_login`: command verify_login missing required key mobile"}},
    };
    for (const auto& [args, want] : cases) {
        std::size_t before = a.got.size();
        ASSERT_TRUE(d.dispatch("verify_login", args, a.sink()));
        ASSERT_TRUE(a.wait_for(before + 1));
        std::lock_guard lk(a.m);
        EXPECT_EQ(a.got.back(), want) << args;
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(d.dispatch("Verify_Login", "{}", a.sink()));
    EXPECT_FALSE(d.dispatch("unknown", "{}", a.sink()));
}

// Opens the gate on every way out of a test and waits for the answers of the tasks it started, so that no
// task thread outlives the objects it answers into when an assertion ends the test early.
class OpenGateOnExit {
public:
    OpenGateOnExit(std::promise<void>& gate, Answers& answers) : gate_(gate), answers_(answers) {}
    OpenGateOnExit(const OpenGateOnExit&) = delete;
    OpenGateOnExit& operator=(const OpenGateOnExit&) = delete;
    ~OpenGateOnExit() {
        open();
        answers_.wait_for(started, 60s);
    }
    void open() {
        if (opened_) return;
        opened_ = true;
        gate_.set_value();
    }
    std::size_t started = 0;  // tasks that will answer

private:
    std::promise<void>& gate_;
    Answers& answers_;
    bool opened_ = false;
};

TEST(CommandsDispatcher, WindowCommandsInlineTasksOnTheirOwnThreads) {
    std::atomic<int> runs{0};
    std::promise<void> gate;
    CommandDispatcher d(AppHandle{}, table(runs, gate.get_future().share()));
    Answers a;
    OpenGateOnExit guard(gate, a);
    auto dispatch = [&](const char* name, const char* args) {
        bool ok = d.dispatch(name, args, a.sink());
        if (ok) ++guard.started;
        return ok;
    };
    ASSERT_TRUE(dispatch("window_cmd", "null"));
    {
        std::lock_guard lk(a.m);
        ASSERT_EQ(a.got.size(), 1u);  // answered before dispatch returned
        EXPECT_EQ(a.got[0], std::make_pair(true, std::string("\"x64\"")));
    }
    // Many slow bodies block; other tasks still run and answer.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(dispatch("slow", "{}"));
    ASSERT_TRUE(dispatch("fails", "{}"));
    ASSERT_TRUE(dispatch("throws", "{}"));
    // 66 threads start first: a generous limit for a busy machine (under wine a start costs far more).
    ASSERT_TRUE(a.wait_for(3, 30s));
    {
        std::lock_guard lk(a.m);
        std::set<std::pair<bool, std::string>> rest(a.got.begin() + 1, a.got.end());
        EXPECT_TRUE(rest.count({false, "命令执行失败: boom"}));
        EXPECT_TRUE(rest.count({false, "命令执行异常: bad"}));
    }
    guard.open();
    ASSERT_TRUE(a.wait_for(67, 30s));
}

// An answer channel that throws (the page is gone) is called once and the throw stays inside the task.
TEST(CommandsDispatcher, ThrowingAnswerIsCalledOnceAndContained) {
    std::atomic<int> runs{0};
    std::promise<void> p;
    CommandDispatcher d(AppHandle{}, table(runs, p.get_future().share()));
    p.set_value();
    std::atomic<int> calls{0};
    Answer throwing = [&calls](bool, std::string) {
        ++calls;
        throw std::runtime_error("answer channel closed");
    };
    ASSERT_TRUE(d.dispatch("window_cmd", "{}", throwing));
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(d.dispatch("fails", "{}", throwing));
    ASSERT_TRUE(d.dispatch("verify_login", R"({"mobile":"1","code":"2"})", throwing));
    auto end = std::chrono::steady_clock::now() + 5s;
    while (calls.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 3);
}
