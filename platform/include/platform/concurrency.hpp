#pragma once
// Small channel, wait-group, timer and single-flight helpers. Channel:
// PlatformConcurrency.ChannelDeliversEverythingThenCloses, PlatformConcurrency.BoundedSendAndTimedReceive.
// Timers and SingleFlight: the tests named at each.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace platform {

// Multi-producer multi-consumer queue. capacity 0 = unbounded. close() wakes every waiter; receives
// drain what is queued, then fail.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}

    // Blocks while full. false when closed.
    bool send(T v) {
        std::unique_lock lk(m_);
        not_full_.wait(lk, [&] { return closed_ || cap_ == 0 || q_.size() < cap_; });
        if (closed_) return false;
        q_.push_back(std::move(v));
        not_empty_.notify_one();
        return true;
    }
    // Waits at most `d` for room. false when full after `d` or closed.
    template <class Rep, class Per>
    bool send_for(T v, std::chrono::duration<Rep, Per> d) {
        std::unique_lock lk(m_);
        if (!not_full_.wait_for(lk, d, [&] { return closed_ || cap_ == 0 || q_.size() < cap_; })) return false;
        if (closed_) return false;
        q_.push_back(std::move(v));
        not_empty_.notify_one();
        return true;
    }
    bool try_send(T v) { return send_for(std::move(v), std::chrono::seconds(0)); }

    // Blocks until an item or closed-and-empty.
    std::optional<T> recv() {
        std::unique_lock lk(m_);
        not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
        return pop_locked();
    }
    template <class Rep, class Per>
    std::optional<T> recv_for(std::chrono::duration<Rep, Per> d) {
        std::unique_lock lk(m_);
        not_empty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::unique_lock lk(m_);
        return pop_locked();
    }
    void close() {
        std::lock_guard lk(m_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    bool closed() const {
        std::lock_guard lk(m_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(m_);
        return q_.size();
    }

private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return v;
    }
    mutable std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> q_;
    std::size_t cap_;
    bool closed_ = false;
};

// Counts outstanding work; wait() blocks until the count returns to zero.
class WaitGroup {
public:
    void add(int n = 1) {
        std::lock_guard lk(m_);
        n_ += n;
    }
    void done() {
        std::lock_guard lk(m_);
        if (--n_ <= 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return n_ <= 0; });
    }
    template <class Rep, class Per>
    bool wait_for(std::chrono::duration<Rep, Per> d) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, d, [&] { return n_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

// Calls each scheduled function once at its time; a function taken back with `cancel` before its time
// never runs. Threads run while something is scheduled or being called, and end once nothing is: one keeps
// the time, and when it calls a function while others are scheduled another keeps the time meanwhile (one
// idle thread is kept for that, so a steady flow of calls starts no thread each). So a function that
// waits holds up no other: each is called at its time, however long the ones before it take (threads:
// one per function being called, plus one). The threads own the state, so they may outlive the Timers.
// Pinned by PlatformConcurrency.TimersCallEachOnceInTimeOrderUnlessCancelled and
// PlatformConcurrency.TimersASlowFunctionHoldsUpNoOther.
class Timers {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    // Schedules `fn` at `at`; fails, and `fn` never runs, when no thread could be started for it.
    std::expected<Id, std::string> schedule(Clock::time_point at, std::function<void()> fn) {
        std::unique_lock lk(st_->mu);
        const Id id = ++st_->next;
        st_->due.emplace(std::pair{at, id}, std::move(fn));
        st_->when.emplace(id, at);
        st_->cv.notify_all();
        if (st_->threads > st_->calling) return id;  // a thread keeps the time
        // Started under the lock, so that no schedule meanwhile counts on a thread that never came.
        auto started = start_locked(st_);
        if (started) return id;
        (void)take_locked(*st_, id);
        return std::unexpected("cannot start the timer thread: " + started.error());
    }
    // True when `id` was taken back before it ran.
    bool cancel(Id id) {
        std::lock_guard lk(st_->mu);
        if (!take_locked(*st_, id)) return false;
        st_->cv.notify_all();
        return true;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due;
        std::map<Id, Clock::time_point> when;
        Id next = 0;
        std::size_t threads = 0;  // started and not ended
        std::size_t calling = 0;  // of those, the ones calling a function
    };
    static bool take_locked(State& st, Id id) {
        auto w = st.when.find(id);
        if (w == st.when.end()) return false;
        st.due.erase(std::pair{w->second, id});
        st.when.erase(w);
        return true;
    }
    // Starts one more thread (the caller holds the lock).
    static std::expected<void, std::string> start_locked(const std::shared_ptr<State>& st) {
        std::expected<void, std::string> started;
        try {
            started = start_detached([st] { loop(st); });
        } catch (const std::exception& e) {
            started = std::unexpected(std::string(e.what()));
        }
        if (started) ++st->threads;
        return started;
    }
    static void loop(const std::shared_ptr<State>& st) {
        std::unique_lock lk(st->mu);
        // Ends once nothing is scheduled, or when two other threads are idle.
        while (!st->due.empty() && st->threads - st->calling <= 2) {
            auto first = st->due.begin();
            const auto now = Clock::now();
            if (now < first->first.first) {
                // In steps of at most an hour: a far time point may not fit the system's wait.
                st->cv.wait_until(lk, std::min(first->first.first, now + std::chrono::hours(1)));
                continue;
            }
            std::function<void()> fn = std::move(first->second);
            st->when.erase(first->first.second);
            st->due.erase(first);
            ++st->calling;
            // Another thread keeps the time while this one calls (none started: the next waits for this call).
            if (st->threads == st->calling && !st->due.empty()) (void)start_locked(st);
            lk.unlock();
            try {
                fn();
            } catch (...) {
            }
            fn = nullptr;
            lk.lock();
            --st->calling;
        }
        --st->threads;
    }
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Why a caller of a SingleFlight got no value.
struct FlightMiss {
    enum class Kind {
        Deadline,  // the caller's deadline came first; the run may go on
        Failed,    // the run ended without a value: it threw, or its work could not be started
    };
    Kind kind = Kind::Failed;
    std::string what;  // Failed: why
};

// What a SingleFlight does with a run whose last waiting caller gave up at its deadline.
enum class Abandoned {
    Keep,    // it goes on, and callers that come later join it
    Cancel,  // it is cancelled (its cancel signal set) and no longer joined: the next caller starts a new run
};

// One run per key at a time, its result handed to every caller that waits for it.
//
// `join(key, deadline, start)`: when no run of `key` is under way, this caller starts one: `start` is
// called with the run's handle and decides where the work runs, on a worker it starts with a copy of the
// handle, or on this thread (`join_here(key, deadline, work)` is that form). Callers that come while the
// run is under way wait for it. Each caller waits until the run's value comes or its own deadline passes
// (none: no limit), and gets a copy of the value. `join_then` waits by callback instead of blocking, and
// its caller leaves at its deadline through the ticket it is given.
//
// Every run publishes exactly once: the first `publish`/`fail` counts, and a run whose handles are all
// gone without either (its work threw, its worker never started, it forgot) fails, so no caller is left
// asleep. A published run leaves its key: the next caller starts a new run. Two runs of one key never
// overlap where the work waits `after_previous()` first.
//
// One mutex guards the runs' fields, held only to read or change them (a caller's wait releases it):
// never across `start`, the work or a callback. A run's callbacks are called one after another on the
// thread that publishes it, after every waiting caller has been handed the value: a callback that waits
// holds up the callbacks after it, so callbacks must not block.
// The state is shared with the runs' handles, so a worker may outlive the SingleFlight it was started by.
//
// Pinned by PlatformConcurrency.SingleFlightOneRunPerKeySharedByItsCallers (one run per key, its value to
// every caller, a new run after the end), PlatformConcurrency.SingleFlightCallersLeaveAtTheirDeadline
// (Keep and Cancel), PlatformConcurrency.SingleFlightFailureReachesEveryCaller,
// PlatformConcurrency.SingleFlightRunsOfAKeyNeverOverlap and
// PlatformConcurrency.SingleFlightCallbackCallersLeaveWithTheirTicket.
template <class Key, class Value>
class SingleFlight {
public:
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;
    using Outcome = std::expected<Value, FlightMiss>;

private:
    using Then = std::function<void(const Outcome&)>;
    struct Flight {
        std::optional<Outcome> outcome;
        std::size_t waiting = 0;  // callers waiting for it now, its starter included
        std::size_t joined = 0;   // of those, the ones that did not start it
        bool unbounded = false;   // a caller without a deadline joined it
        Clock::time_point latest = Clock::time_point::min();
        std::shared_ptr<RunCancel> cancel = std::make_shared<RunCancel>();
        // The run of the key given up on before this one began, kept until it and every run before it
        // have ended.
        std::shared_ptr<Flight> previous;
        std::vector<std::shared_ptr<Then>> then;
        std::condition_variable cv;
    };
    struct State {
        explicit State(Abandoned a) : abandoned(a) {}
        const Abandoned abandoned;
        std::mutex mu;
        std::condition_variable ended;  // a run ended or was cancelled
        std::map<Key, std::shared_ptr<Flight>> flights;
    };

    // Whether `f` and every run of its key given up on before it have ended; forgets the ones that have.
    static bool ended_locked(Flight& f) {
        if (!f.outcome) return false;
        return previous_ended_locked(f);
    }
    static bool previous_ended_locked(Flight& f) {
        if (f.previous && !ended_locked(*f.previous)) return false;
        f.previous.reset();
        return true;
    }
    // The last waiter of `f` left: a run that may be cancelled is.
    static bool abandon_locked(State& st, Flight& f) {
        if (f.waiting != 0 || !f.then.empty() || st.abandoned != Abandoned::Cancel || f.outcome) return false;
        f.cancel->cancel();
        return true;
    }

    // Publishes `o` once; false when the run had published already.
    static bool finish(State& st, const Key& key, const std::shared_ptr<Flight>& f, Outcome o) {
        std::vector<std::shared_ptr<Then>> then;
        {
            std::lock_guard lk(st.mu);
            if (f->outcome) return false;
            f->outcome = std::move(o);
            then.swap(f->then);
            // The key's run leaves once it and the runs before it have ended; until then the next caller's
            // run starts after them. This end may be the one a later run's chain waited for.
            (void)previous_ended_locked(*f);
            if (auto it = st.flights.find(key); it != st.flights.end() && ended_locked(*it->second))
                st.flights.erase(it);
        }
        f->cv.notify_all();
        st.ended.notify_all();
        // The outcome is no longer written: the callbacks read it without the lock.
        for (auto& t : then) {
            try {
                (*t)(*f->outcome);
            } catch (...) {
            }
        }
        return true;
    }
    static Outcome failure(std::string why) {
        return std::unexpected(FlightMiss{FlightMiss::Kind::Failed, std::move(why)});
    }

    // Shared by the copies of one run's handle; the last one gone fails a run that never published.
    struct Holder {
        Holder(std::shared_ptr<State> s, Key k, std::shared_ptr<Flight> fl)
            : st(std::move(s)), key(std::move(k)), f(std::move(fl)) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() {
            try {
                finish(*st, key, f, failure("the run ended without a result"));
            } catch (...) {
                finish(*st, key, f, std::unexpected(FlightMiss{}));
            }
        }
        std::shared_ptr<State> st;
        Key key;
        std::shared_ptr<Flight> f;
    };

public:
    // The handle of one run, handed to `start`; copies share it.
    class Run {
    public:
        // Hands `v` to every caller waiting for the run (ignored after the run published).
        void publish(Value v) const { finish(*h_->st, h_->key, h_->f, Outcome(std::move(v))); }
        // Ends the run without a value: its callers get FlightMiss::Failed with `why`.
        void fail(std::string why) const noexcept {
            try {
                finish(*h_->st, h_->key, h_->f, failure(std::move(why)));
            } catch (...) {
                finish(*h_->st, h_->key, h_->f, std::unexpected(FlightMiss{}));
            }
        }
        // Publishes what `work()` returns, or a failure with what it throws.
        template <class Work>
        void deliver(Work&& work) const noexcept {
            try {
                publish(std::forward<Work>(work)());
            } catch (const std::exception& e) {
                fail(e.what());
            } catch (...) {
                fail("the run failed");
            }
        }
        // The latest deadline of the callers that joined the run (none: one of them has no limit). A
        // caller that joins later extends it.
        Deadline deadline() const {
            std::lock_guard lk(h_->st->mu);
            if (h_->f->unbounded) return std::nullopt;
            return h_->f->latest;
        }
        // Set when the run was given up on (Abandoned::Cancel only); a tool run can take it to end early.
        std::shared_ptr<const RunCancel> cancel_signal() const { return h_->f->cancel; }
        // Waits until the runs of the same key that were given up on before this one began have ended, so
        // that two runs of a key never overlap. False when this run was given up on meanwhile: it then
        // keeps its link to them, and a run that comes after it waits for them too.
        bool after_previous() const {
            State& st = *h_->st;
            Flight& f = *h_->f;
            std::unique_lock lk(st.mu);
            st.ended.wait(lk, [&] { return f.cancel->cancelled() || previous_ended_locked(f); });
            return !f.cancel->cancelled();
        }

    private:
        friend class SingleFlight;
        explicit Run(std::shared_ptr<Holder> h) : h_(std::move(h)) {}
        std::shared_ptr<Holder> h_;
    };
    using Start = std::function<void(const Run&)>;

    explicit SingleFlight(Abandoned abandoned = Abandoned::Keep) : st_(std::make_shared<State>(abandoned)) {}
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    // The value of the run of `key` under way, or of one this call starts through `start`, or why none
    // came: this caller's deadline passed first, or the run failed.
    Outcome join(const Key& key, Deadline deadline, const Start& start) {
        const std::shared_ptr<State> st = st_;
        const auto [f, starter] = enter(*st, key, deadline);
        if (starter) begin(st, key, f, start);
        std::unique_lock lk(st->mu);
        auto has_outcome = [&f] { return f->outcome.has_value(); };
        bool got = true;
        if (deadline)
            got = f->cv.wait_until(lk, *deadline, has_outcome);
        else
            f->cv.wait(lk, has_outcome);
        --f->waiting;
        if (!starter) --f->joined;
        if (got) return *f->outcome;
        const bool cancel = abandon_locked(*st, *f);
        lk.unlock();
        if (cancel) st->ended.notify_all();
        return std::unexpected(FlightMiss{FlightMiss::Kind::Deadline, {}});
    }

    // The same for a caller on its own thread: the work runs right here when this caller starts the run.
    template <class Work>
    Outcome join_here(const Key& key, Deadline deadline, Work&& work) {
        return join(key, deadline, [&work](const Run& run) { run.deliver(std::forward<Work>(work)); });
    }

    // What a caller of `join_then` holds: `leave()` at its deadline.
    class Ticket {
    public:
        Ticket() = default;
        // Takes the callback back unless it has been called or is being called: true when it never will
        // be. The last caller of a run to leave gives it up, as a caller of `join` does at its deadline.
        bool leave() const {
            if (!st_) return false;
            bool cancel = false;
            {
                std::lock_guard lk(st_->mu);
                if (f_->outcome) return false;
                auto it = std::find(f_->then.begin(), f_->then.end(), then_);
                if (it == f_->then.end()) return false;
                f_->then.erase(it);
                cancel = abandon_locked(*st_, *f_);
            }
            if (cancel) st_->ended.notify_all();
            return true;
        }

    private:
        friend class SingleFlight;
        Ticket(std::shared_ptr<State> st, std::shared_ptr<Flight> f, std::shared_ptr<Then> then)
            : st_(std::move(st)), f_(std::move(f)), then_(std::move(then)) {}
        std::shared_ptr<State> st_;
        std::shared_ptr<Flight> f_;
        std::shared_ptr<Then> then_;
    };

    // The same without waiting: `then` is called once with the outcome, on the thread that publishes it
    // (this one when `start` runs the work here), unless the caller took it back with the ticket's
    // `leave()` first. `deadline` is when the caller will leave (none: it never does); it counts towards
    // the run's `deadline()`. Nothing is held while `then` runs; what it throws is dropped.
    Ticket join_then(const Key& key, Deadline deadline, const Start& start, Then then) {
        const std::shared_ptr<State> st = st_;
        std::shared_ptr<Flight> f;
        bool starter = false;
        auto callback = std::make_shared<Then>(std::move(then));
        {
            std::lock_guard lk(st->mu);
            std::tie(f, starter) = enter_locked(*st, key, deadline);
            --f->waiting;  // counted by its callback instead
            if (!starter) --f->joined;
            f->then.push_back(callback);
        }
        if (starter) begin(st, key, f, start);
        return Ticket(st, f, std::move(callback));
    }
    // A callback that never leaves.
    void join_then(const Key& key, const Start& start, Then then) {
        (void)join_then(key, std::nullopt, start, std::move(then));
    }

    struct Stats {
        std::size_t runs = 0;     // keys with a run under way (a cancelled one still ending included)
        std::size_t waiting = 0;  // callers waiting for a run that another caller started
    };
    Stats stats() const {
        std::lock_guard lk(st_->mu);
        Stats s;
        for (const auto& [key, f] : st_->flights) {
            if (!ended_locked(*f)) ++s.runs;
            s.waiting += f->joined;
        }
        return s;
    }

private:
    static std::pair<std::shared_ptr<Flight>, bool> enter_locked(State& st, const Key& key, Deadline deadline) {
        std::shared_ptr<Flight> f;
        bool starter = false;
        auto it = st.flights.find(key);
        if (it != st.flights.end() && !it->second->cancel->cancelled() && !it->second->outcome) {
            f = it->second;
        } else {
            f = std::make_shared<Flight>();
            if (it != st.flights.end()) {
                f->previous = it->second;  // given up on, or ended before a run given up on, still ending
                it->second = f;
            } else {
                st.flights.emplace(key, f);
            }
            starter = true;
        }
        ++f->waiting;
        if (!starter) ++f->joined;
        if (deadline)
            f->latest = std::max(f->latest, *deadline);
        else
            f->unbounded = true;
        return {f, starter};
    }
    static std::pair<std::shared_ptr<Flight>, bool> enter(State& st, const Key& key, Deadline deadline) {
        std::lock_guard lk(st.mu);
        return enter_locked(st, key, deadline);
    }
    // Hands the new run to `start`; this caller's handle is gone before it waits, so a worker that ends
    // without publishing fails the run at once.
    static void begin(const std::shared_ptr<State>& st, const Key& key, const std::shared_ptr<Flight>& f,
                      const Start& start) {
        std::optional<Run> run;
        try {
            run.emplace(Run(std::make_shared<Holder>(st, key, f)));
            start(*run);
        } catch (const std::exception& e) {
            if (run)
                run->fail(e.what());
            else
                finish_nothrow(*st, key, f, e.what());
        } catch (...) {
            if (run)
                run->fail("the run failed to start");
            else
                finish_nothrow(*st, key, f, "the run failed to start");
        }
    }
    static void finish_nothrow(State& st, const Key& key, const std::shared_ptr<Flight>& f, const char* why) noexcept {
        try {
            finish(st, key, f, failure(why));
        } catch (...) {
            finish(st, key, f, std::unexpected(FlightMiss{}));
        }
    }

    std::shared_ptr<State> st_;
};

}  // namespace platform
