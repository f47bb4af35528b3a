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
        std::mutex mu;
        std::vector<std::string> events;
        auto note = [&](std::string e) {
            std::lock_guard l(mu);
            events.push_back(std::move(e));
        };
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
            std::lock_guard l(mu);
            EXPECT_EQ(events, std::vector<std::string>{"begin 1"}) << "a new run began before the old one ended";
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
