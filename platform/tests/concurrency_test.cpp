#include "platform/concurrency.hpp"
#include "platform/shared_mutex.hpp"

#include "deadline.hpp"  // the library's own waiting by a deadline (src/)
#include "testing/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(PlatformConcurrency, ChannelDeliversEverythingThenCloses) {
    platform::Channel<int> ch(4);
    platform::WaitGroup wg;
    std::atomic<long> sum{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        wg.add();
        consumers.emplace_back([&] {
            while (auto v = ch.recv()) sum += *v;
            wg.done();
        });
    }
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(ch.send(i));
    ch.close();
    EXPECT_TRUE(wg.wait_for(10s));
    for (auto& t : consumers) t.join();
    EXPECT_EQ(sum.load(), 500500);
    EXPECT_FALSE(ch.send(1));
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(PlatformConcurrency, BoundedSendAndTimedReceive) {
    platform::Channel<int> ch(1);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_FALSE(ch.try_send(2));
    EXPECT_FALSE(ch.send_for(3, 20ms));
    EXPECT_EQ(ch.try_recv(), 1);
    EXPECT_EQ(ch.recv_for(20ms), std::nullopt);
    platform::WaitGroup wg;
    wg.add(1);
    EXPECT_FALSE(wg.wait_for(10ms));
    wg.done();
    EXPECT_TRUE(wg.wait_for(10ms));
}

// Threads that reach a new lock together, some reading first and then writing, as the first reads of a
// phone's identity do: a writer is always alone. (On Windows the C++ runtime's lock set itself up on first
// use, and threads arriving together could each set up one of their own.)
TEST(PlatformSharedMutex, AWriterIsAlwaysAlone) {
    constexpr int kLocks = 2000, kThreads = 4;
    struct Slot {
        platform::SharedMutex mu;
        std::atomic<int> inside{0};
        long written = 0;  // not atomic: the lock alone keeps it whole
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < kLocks; ++i) slots.push_back(std::make_unique<Slot>());
    std::atomic<int> arrived{0}, wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int k = 0; k < kLocks; ++k) {
                arrived.fetch_add(1);  // every thread takes lock k at about the same time
                while (arrived.load() < kThreads * (k + 1)) std::this_thread::yield();
                Slot& s = *slots[k];
                if (t % 2 == 1) std::shared_lock reading(s.mu);  // a look first, then the write
                std::unique_lock writing(s.mu);
                if (s.inside.fetch_add(1) != 0) ++wrong;
                ++s.written;
                std::this_thread::yield();
                s.inside.fetch_sub(1);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& s : slots) ASSERT_EQ(s->written, kThreads);

    platform::SharedMutex mu;
    // The try forms, from a thread that holds nothing, while this one reads and then writes.
    auto from_another_thread = [&](auto f) {
        bool got = false;
        std::thread([&] { got = f(); }).join();
        return got;
    };
    {
        std::shared_lock reading(mu);
        EXPECT_TRUE(from_another_thread([&] {
            const bool ok = mu.try_lock_shared();  // another reader joins
            if (ok) mu.unlock_shared();
            return ok;
        }));
        EXPECT_FALSE(from_another_thread([&] { return mu.try_lock(); }));  // a writer does not
    }
    std::unique_lock writing(mu);
    EXPECT_FALSE(from_another_thread([&] { return mu.try_lock_shared(); }));
    EXPECT_FALSE(from_another_thread([&] { return mu.try_lock(); }));
}

// A wait's milliseconds never wake it before the deadline, and stay within what every system's wait takes.
TEST(PlatformDeadline, MillisecondsUntilRoundUpAndStayBounded) {
    using std::chrono::nanoseconds;
    const auto now = std::chrono::steady_clock::now();
    const struct {
        nanoseconds ahead;
        int ms;
    } rows[] = {
        {-5ms, 0}, {0ms, 0}, {1ns, 1}, {1ms, 1}, {1500us, 2}, {999s, 999000}, {1000s, 1000000}, {24h, 1000000},
    };
    for (const auto& row : rows)
        EXPECT_EQ(platform::detail::ms_until(now + row.ahead, now), row.ms) << row.ahead.count() << " ns ahead";
}

// The name lookup's runner: an answer in time is handed over; a worker given up on frees its late result
// itself once it finishes.
TEST(PlatformDeadline, AnswersInTimeOrDropsTheLateResult) {
    using platform::detail::run_by_deadline;
    EXPECT_EQ(run_by_deadline<int>([] { return 7; }, std::chrono::steady_clock::now() + 60s), 7);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto result = std::make_shared<int>(8);
    const std::weak_ptr<int> seen = result;
    auto late = run_by_deadline<std::shared_ptr<int>>(
        [released, result = std::move(result)]() mutable {
            released.wait();
            return std::move(result);
        },
        std::chrono::steady_clock::now() + 20ms);
    EXPECT_FALSE(late);
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!seen.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(seen.expired());
}

namespace {
using Flights = platform::SingleFlight<std::string, int>;
using platform::FlightMiss;

template <class Pred>
bool test_eventually(Pred pred) {
    return test_support::eventually(pred, 10s, 1ms);
}

// Holds the runs' work until released, counting the runs that reached it and the most held at once.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<int> entered{0}, inside{0}, most_inside{0};
    void pass() {
        const int now = ++inside;
        for (int most = most_inside.load(); now > most && !most_inside.compare_exchange_weak(most, now);) {
        }
        ++entered;
        open.wait();
        --inside;
    }
    void release() { opened.set_value(); }
    bool wait_entered(int n) {
        return test_eventually([&] { return entered.load() >= n; });
    }
};

// A start that runs `work` on a worker of its own; the workers are joined by the test.
struct Workers {
    std::mutex mu;
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    Flights::Start start(std::function<int(const Flights::Run&)> work) {
        return [this, work](const Flights::Run& run) {
            ++started;
            std::lock_guard l(mu);
            threads.emplace_back([run, work] { run.deliver([&] { return work(run); }); });
        };
    }
    ~Workers() {
        std::lock_guard l(mu);
        for (auto& t : threads) t.join();
    }
};

Flights::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// How long a run takes to get under way on this machine, as loaded as it is now: the slowest of three runs
// that answer at once, each on a worker of its own.
std::chrono::milliseconds run_start_time() {
    Flights flights;
    Workers workers;
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)flights.join("k", std::nullopt, workers.start([](const Flights::Run&) { return 0; }));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    return std::chrono::ceil<std::chrono::milliseconds>(slowest);
}

// What a test's runs did, in order.
struct Events {
    std::mutex mu;
    std::vector<std::string> seen;
    void note(std::string e) {
        std::lock_guard l(mu);
        seen.push_back(std::move(e));
    }
    bool has(const std::string& e) {
        std::lock_guard l(mu);
        return std::find(seen.begin(), seen.end(), e) != seen.end();
    }
    std::vector<std::string> all() {
        std::lock_guard l(mu);
        return seen;
    }
};
}  // namespace

// One run per key whatever the number of callers, each key its own run at the same time, every caller
// handed the value; a caller after the end starts a new run.
TEST(PlatformConcurrency, SingleFlightOneRunPerKeySharedByItsCallers) {
    Flights flights;
    Gate gate;
    Workers workers;
    std::atomic<int> runs{0};
    auto start = workers.start([&](const Flights::Run&) {
        const int n = ++runs;
        gate.pass();
        return 100 + n;
    });
    std::vector<std::thread> callers;
    std::vector<Flights::Outcome> got(12, std::unexpected(FlightMiss{}));
    for (int i = 0; i < 12; ++i)
        callers.emplace_back([&, i] { got[i] = flights.join(i % 2 ? "a" : "b", std::nullopt, start); });
    ASSERT_TRUE(gate.wait_entered(2));  // both keys' runs under way together
    EXPECT_TRUE(test_eventually([&] { return flights.stats().waiting == 10; }));
    EXPECT_EQ(flights.stats().runs, 2u);
    gate.release();
    for (auto& t : callers) t.join();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(gate.most_inside.load(), 2);
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(got[i]) << i;
        EXPECT_EQ(*got[i], got[i % 2].value_or(-1)) << "callers of one key got different values";
    }
    EXPECT_NE(*got[0], *got[1]);
    EXPECT_EQ(flights.stats().runs, 0u);

    // The key's run has ended: the next caller starts a new one, here on its own thread.
    auto again = flights.join("a", std::nullopt, [&](const Flights::Run& run) { run.deliver([&] { return ++runs; }); });
    EXPECT_EQ(again.value_or(-1), 3);
}

// A caller whose deadline comes first gets no value; the run goes on and a later caller takes its value
// (Abandoned::Keep), or, with Abandoned::Cancel, the last caller to leave cancels it and the next caller
// starts a new run, which begins only once the cancelled one has ended.
TEST(PlatformConcurrency, SingleFlightCallersLeaveAtTheirDeadline) {
    for (auto policy : {platform::Abandoned::Keep, platform::Abandoned::Cancel}) {
        const bool cancels = policy == platform::Abandoned::Cancel;
        SCOPED_TRACE(cancels ? "cancel" : "keep");
        Flights flights(policy);
        Gate gate;
        Workers workers;
        std::atomic<int> runs{0};
        Events events;
        auto note = [&](std::string e) { events.note(std::move(e)); };
        std::optional<Flights::Deadline> seen_deadline;
        std::shared_ptr<const platform::RunCancel> first_cancel;
        auto start = workers.start([&](const Flights::Run& run) {
            const int n = ++runs;
            if (!run.after_previous()) return -1;
            note("begin " + std::to_string(n));
            if (n == 1) {
                first_cancel = run.cancel_signal();
                gate.pass();
                seen_deadline = run.deadline();
            }
            note("end " + std::to_string(n));
            return n;
        });
        // The other caller leaves long after its run got under way (a run given up on before that never starts
        // its work).
        const auto late = in(std::max<std::chrono::milliseconds>(200ms, 50 * run_start_time()));
        std::thread other([&] {
            auto r = flights.join("k", late, start);
            EXPECT_FALSE(r);
            EXPECT_EQ(r.error().kind, FlightMiss::Kind::Deadline);
        });
        ASSERT_TRUE(gate.wait_entered(1));
        // (Never later than the other caller's: a loaded machine may have taken that long to get here.)
        auto first = flights.join("k", std::min(in(20ms), late), start);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind, FlightMiss::Kind::Deadline);
        other.join();
        EXPECT_EQ(first_cancel->cancelled(), cancels);

        // The next caller: the same run, or a new one that waits for the old one's end.
        std::optional<Flights::Outcome> next;
        std::thread after([&] { next = flights.join("k", std::nullopt, start); });
        if (cancels) {
            EXPECT_TRUE(test_eventually([&] { return runs.load() == 2; }));
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(events.all(), std::vector<std::string>{"begin 1"}) << "a new run began before the old one ended";
        } else {
            EXPECT_TRUE(test_eventually([&] { return flights.stats().waiting == 1; }));
        }
        gate.release();
        after.join();
        ASSERT_TRUE(next && *next);
        EXPECT_EQ(**next, cancels ? 2 : 1);
        EXPECT_EQ(workers.started.load(), cancels ? 2 : 1);
        // The latest deadline of the callers that joined the first run: none once a caller without one
        // joined it.
        ASSERT_TRUE(seen_deadline);
        EXPECT_EQ(*seen_deadline, cancels ? late : std::nullopt);
    }
}

// However a run ends without a value, every caller gets the failure, none is left waiting.
TEST(PlatformConcurrency, SingleFlightFailureReachesEveryCaller) {
    using GatePtr = std::shared_ptr<Gate>;
    struct Row {
        const char* what;
        std::function<void(const Flights::Run&, GatePtr)> start;
        std::string why;
        bool shared;  // the run lasts long enough for the other callers to join it
    };
    const Row rows[] = {
        {"the work throws",
         [](const Flights::Run& run, GatePtr gate) {
             std::thread([run, gate] {
                 run.deliver([&]() -> int {
                     gate->pass();
                     throw std::runtime_error("no answer");
                 });
             }).detach();
         },
         "no answer", true},
        {"the worker drops its handle",
         [](const Flights::Run& run, GatePtr gate) { std::thread([run, gate] { gate->pass(); }).detach(); },
         "the run ended without a result", true},
        {"the run fails",
         [](const Flights::Run& run, GatePtr gate) {
             std::thread([run, gate] {
                 gate->pass();
                 run.fail("unreadable");
                 run.publish(3);  // too late: the first end counts
             }).detach();
         },
         "unreadable", true},
        {"the start throws",
         [](const Flights::Run&, GatePtr gate) {
             std::thread([gate] { gate->pass(); }).detach();
             throw std::runtime_error("no thread");
         },
         "no thread", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Flights flights;
        auto gate = std::make_shared<Gate>();
        std::atomic<int> callbacks{0};
        Flights::Start start = [&](const Flights::Run& run) { row.start(run, gate); };
        std::vector<std::optional<Flights::Outcome>> got(6);
        std::vector<std::thread> callers;
        callers.emplace_back([&] { got[0] = flights.join("k", std::nullopt, start); });
        ASSERT_TRUE(gate->wait_entered(1));
        for (int i = 1; i < 6; ++i) callers.emplace_back([&, i] { got[i] = flights.join("k", in(60s), start); });
        flights.join_then("k", start, [&](const Flights::Outcome& o) {
            if (!o && o.error().what == row.why) ++callbacks;
        });
        if (row.shared) {
            EXPECT_TRUE(test_eventually([&] { return flights.stats().waiting == 5; }));
        }
        gate->release();
        for (auto& t : callers) t.join();
        for (const auto& g : got) {
            ASSERT_TRUE(g);
            ASSERT_FALSE(*g);
            EXPECT_EQ(g->error().kind, FlightMiss::Kind::Failed);
            EXPECT_EQ(g->error().what, row.why);
        }
        // The callback comes on the thread that published, once.
        EXPECT_TRUE(test_eventually([&] { return callbacks.load() == 1; }));
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(callbacks.load(), 1);
        EXPECT_EQ(flights.stats().runs, 0u);
    }
}

// Runs of one key never overlap, however many are given up on while they wait for the one before: a run
// given up on while it waits keeps its link, so the run after it waits for the first one too.
TEST(PlatformConcurrency, SingleFlightRunsOfAKeyNeverOverlap) {
    Flights flights(platform::Abandoned::Cancel);
    Gate gate;
    Workers workers;
    std::atomic<int> runs{0};
    Events events;
    auto note = [&](std::string e) { events.note(std::move(e)); };
    auto start = workers.start([&](const Flights::Run& run) {
        const int n = ++runs;
        // The first run has none before it: it reaches the gate however soon its caller gives up.
        if (n > 1 && !run.after_previous()) {
            note("given up " + std::to_string(n));
            return -1;
        }
        note("begin " + std::to_string(n));
        gate.pass();
        note("end " + std::to_string(n));
        return n;
    });
    // The first run is held at the gate after its caller gave up on it; the second is given up on while
    // it waits for the first, and has ended by the time the third comes.
    EXPECT_FALSE(flights.join("k", in(1ms), start));
    ASSERT_TRUE(gate.wait_entered(1));
    EXPECT_FALSE(flights.join("k", in(1ms), start));
    ASSERT_TRUE(test_eventually([&] { return events.has("given up 2"); }));
    EXPECT_EQ(flights.stats().runs, 1u) << "the first run still ends";
    std::optional<Flights::Outcome> third;
    std::thread caller([&] { third = flights.join("k", std::nullopt, start); });
    ASSERT_TRUE(test_eventually([&] { return runs.load() == 3; }));
    // A third run that did not wait would be at the gate beside the first one by now.
    EXPECT_FALSE(test_support::eventually([&] { return gate.entered.load() > 1; }, 200ms, 1ms))
        << "the third run began while the first was still running";
    gate.release();
    caller.join();
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(**third, 3);
    EXPECT_EQ(gate.most_inside.load(), 1);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"begin 1", "given up 2", "end 1", "begin 3", "end 3"}));
    EXPECT_EQ(flights.stats().runs, 0u);
}

// A caller by callback leaves with its ticket: its callback is never called then, and the last caller of
// a run that may be cancelled cancels it; a ticket whose callback came leaves nothing. A caller on its
// own thread runs the work right there.
TEST(PlatformConcurrency, SingleFlightCallbackCallersLeaveWithTheirTicket) {
    Flights flights(platform::Abandoned::Cancel);
    Gate gate;
    Workers workers;
    std::shared_ptr<const platform::RunCancel> cancel;
    std::optional<Flights::Deadline> deadline;
    auto start = workers.start([&](const Flights::Run& run) {
        cancel = run.cancel_signal();
        gate.pass();
        deadline = run.deadline();
        return 1;
    });
    std::atomic<int> called{0};
    const auto early = in(60s), late = in(120s);
    auto first = flights.join_then("k", early, start, [&](const Flights::Outcome&) { ++called; });
    ASSERT_TRUE(gate.wait_entered(1));
    auto second = flights.join_then("k", late, start, [&](const Flights::Outcome&) { ++called; });
    EXPECT_TRUE(first.leave());
    EXPECT_FALSE(first.leave()) << "left twice";
    EXPECT_FALSE(cancel->cancelled()) << "cancelled while a caller still waits";
    EXPECT_TRUE(second.leave());
    EXPECT_TRUE(cancel->cancelled());
    gate.release();
    EXPECT_TRUE(test_eventually([&] { return flights.stats().runs == 0; }));
    EXPECT_EQ(called.load(), 0);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline, late);  // the latest deadline of the callers, also of those that left

    // A run that published: its ticket leaves nothing, the callback came once.
    std::optional<Flights::Outcome> seen;
    const auto caller = std::this_thread::get_id();
    std::thread::id worked_on;
    auto done = flights.join_then(
        "k", in(60s), [&](const Flights::Run& run) { run.deliver([&] { return 7; }); },
        [&](const Flights::Outcome& o) { seen = o; });
    EXPECT_FALSE(done.leave());
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ(**seen, 7);
    auto here = flights.join_here("k", std::nullopt, [&] {
        worked_on = std::this_thread::get_id();
        return 8;
    });
    EXPECT_EQ(here.value_or(-1), 8);
    EXPECT_EQ(worked_on, caller);
}

// Timers call each function once, in the order of their times, and never one taken back.
TEST(PlatformConcurrency, TimersCallEachOnceInTimeOrderUnlessCancelled) {
    platform::Timers timers;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> calls;
    auto note = [&](int n) {
        return [&, n] {
            std::lock_guard l(mu);
            calls.push_back(n);
            cv.notify_all();
        };
    };
    const auto now = std::chrono::steady_clock::now();
    ASSERT_TRUE(timers.schedule(now + 30ms, note(3)));
    auto taken = timers.schedule(now + 1h, note(99));
    ASSERT_TRUE(taken);
    ASSERT_TRUE(timers.schedule(now + 20ms, note(2)));
    ASSERT_TRUE(timers.schedule(now - 1s, note(1)));  // due already
    auto distant = timers.schedule(std::chrono::steady_clock::time_point::max(), note(100));
    ASSERT_TRUE(distant);
    EXPECT_TRUE(timers.cancel(*taken));
    EXPECT_FALSE(timers.cancel(*taken));
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return calls.size() >= 3; }));
        EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    }
    EXPECT_TRUE(timers.cancel(*distant));
    // Once nothing is due the thread has ended; the next schedule starts another.
    ASSERT_TRUE(timers.schedule(std::chrono::steady_clock::now(), note(4)));
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return calls.size() >= 4; }));
    EXPECT_EQ(calls.back(), 4);
}

// A function that waits holds up no other: one due while another is being called is called at its time.
TEST(PlatformConcurrency, TimersASlowFunctionHoldsUpNoOther) {
    platform::Timers timers;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, left = false, second = false;
    ASSERT_TRUE(timers.schedule(std::chrono::steady_clock::now(), [&] {
        std::unique_lock l(mu);
        entered = true;
        cv.notify_all();
        cv.wait_for(l, 30s, [&] { return released; });
        left = true;
        cv.notify_all();
    }));
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered; }));
    }
    ASSERT_TRUE(timers.schedule(std::chrono::steady_clock::now() + 20ms, [&] {
        std::lock_guard l(mu);
        second = true;
        cv.notify_all();
    }));
    std::unique_lock l(mu);
    const bool called = cv.wait_for(l, 10s, [&] { return second; });
    released = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return left; }));
    EXPECT_TRUE(called) << "held up by the function being called";
}
