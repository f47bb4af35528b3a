#include "daemon/periodic.hpp"

namespace devprobe::daemon {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> fn)
    : interval_(interval), fn_(std::move(fn)) {
    thread_ = std::thread([this] { loop(); });
}

PeriodicTask::~PeriodicTask() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void PeriodicTask::stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

void PeriodicTask::loop() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto next = start + interval_;
    std::unique_lock lk(mu_);
    while (true) {
        if (cv_.wait_until(lk, next, [this] { return stop_; })) return;
        lk.unlock();
        try {
            fn_();
        } catch (...) {
            // A failed pass changes nothing; the next one runs as planned.
        }
        lk.lock();
        const auto now = Clock::now();
        next += interval_;
        if (next <= now) {
            // Passes missed during a long one do not pile up: one is due at once, then the rhythm
            // goes on from the grid of whole intervals.
            const auto k = interval_.count() > 0 ? (now - start) / interval_ : 0;
            next = start + k * interval_;
        }
    }
}

}  // namespace devprobe::daemon
