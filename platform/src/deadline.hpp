#pragma once
// Waiting by a deadline, the same on every system (no system calls here). Tests: PlatformDeadline.*.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform::detail {

using DeadlineClock = std::chrono::steady_clock;

// The milliseconds left until `t`, rounded up (a wait of that length never wakes before `t`), 0 once it has
// passed, and at most 1000 s: a longer wait wakes early and its caller waits again, so the count always fits
// the system's wait functions.
inline int ms_until(DeadlineClock::time_point t, DeadlineClock::time_point now = DeadlineClock::now()) {
    if (t <= now) return 0;
    const auto d = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return d > 1000000 ? 1000000 : static_cast<int>(d);
}

// Runs `work` on a worker thread of its own and answers its result, or nothing when `deadline` comes first.
// A worker that is given up on runs on by itself and drops its late result (T's destructor frees what it
// holds). Throws what std::thread throws when no worker can start; `work` has not run then.
template <class T, class Work>
std::optional<T> run_by_deadline(Work work, DeadlineClock::time_point deadline) {
    struct Handoff {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> result;
        bool abandoned = false;
    };
    auto h = std::make_shared<Handoff>();
    std::thread([h, work = std::move(work)]() mutable {
        T r = work();
        std::lock_guard g(h->mu);
        if (h->abandoned) return;  // `r` is dropped here
        h->result.emplace(std::move(r));
        h->cv.notify_all();
    }).detach();
    std::unique_lock lk(h->mu);
    if (!h->cv.wait_until(lk, deadline, [&] { return h->result.has_value(); })) {
        h->abandoned = true;
        return std::nullopt;
    }
    return std::move(h->result);
}

}  // namespace platform::detail
