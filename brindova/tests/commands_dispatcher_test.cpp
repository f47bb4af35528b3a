#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"

using namespace brindova;
using namespace std::chrono_literals;

namespace {

// The answers of the calls a test makes, in arrival order. The sink keeps them alive: a task thread that
// answers after its test gave up writes into them, not into a test's freed stack.
class Answers {
public:
    Answer sink() const {
        return [s = state_](bool ok, std::string v) {
            std::lock_guard lk(s->m);
            s->got.emplace_back(ok, std::move(v));
            s->cv.notify_all();
        };
    }
    // Waits until `n` answers have come. The limit only guards against a hang: nothing here is about speed.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lk(state_->m);
        return state_->cv.wait_for(lk, limit, [&] { return state_->got.size() >= n; });
    }
    std::vector<std::pair<bool, std::string>> got() const {
        std::lock_guard lk(state_->m);
        return state_->got;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<bool, std::string>> got;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How long to wait for a task's answer here: a hundred times the slowest of three round trips of a task
// that answers at once (a thread's start and its answer, measured in this run, on this machine as loaded
// as it is now), and never less than two minutes. Under wine on two busy cores a thread's start can take seconds.
std::chrono::milliseconds answer_limit(CommandDispatcher& d) {
    std::chrono::steady_clock::duration floor{};
    for (int i = 0; i < 3; ++i) {
        Answers a;
        const auto t0 = std::chrono::steady_clock::now();
        if (!d.dispatch("fails", "{}", a.sink()) || !a.wait_for(1, 120s)) return 120s;
        floor = std::max(floor, std::chrono::steady_clock::now() - t0);
    }
    return std::max<std::chrono::milliseconds>(120s,
                                               std::chrono::duration_cast<std::chrono::milliseconds>(100 * floor));
}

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
    const auto limit = answer_limit(d);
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
        const std::size_t before = a.got().size();
        ASSERT_TRUE(d.dispatch("verify_login", args, a.sink()));
        ASSERT_TRUE(a.wait_for(before + 1, limit)) << args;
        EXPECT_EQ(a.got().back(), want) << args;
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
        answers_.wait_for(started, 120s);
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
        const auto got = a.got();
        ASSERT_EQ(got.size(), 1u);  // answered before dispatch returned
        EXPECT_EQ(got[0], std::make_pair(true, std::string("\"x64\"")));
    }
    // Many slow bodies block; other tasks still run and answer.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(dispatch("slow", "{}"));
    ASSERT_TRUE(dispatch("fails", "{}"));
    ASSERT_TRUE(dispatch("throws", "{}"));
    // 66 threads start first: a generous limit for a busy machine (under wine a start costs far more).
    ASSERT_TRUE(a.wait_for(3, 120s));
    {
        const auto got = a.got();
        std::set<std::pair<bool, std::string>> rest(got.begin() + 1, got.end());
        EXPECT_TRUE(rest.count({false, "命令执行失败: boom"}));
        EXPECT_TRUE(rest.count({false, "命令执行异常: bad"}));
    }
    guard.open();
    ASSERT_TRUE(a.wait_for(67, 120s));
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
    const auto limit = answer_limit(d);
    ASSERT_TRUE(d.dispatch("fails", "{}", throwing));
    ASSERT_TRUE(d.dispatch("verify_login", R"({"mobile":"1","code":"2"})", throwing));
    auto end = std::chrono::steady_clock::now() + limit;
    while (calls.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 3);
}
