#include "daemon/periodic.hpp"

namespace devprobe::daemon {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> fn)
    : interval_(interval), fn_(std::move(fn)) {
    thread_ = std::thread([this] { loop(); });
}

PeriodicTask::~PeriodicTask() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PeriodicTask::loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (cv_.wait_for(lk, interval_, [this] { return stop_; })) return;
        lk.unlock();
        try {
            fn_();
        } catch (...) {
            // A failed pass changes nothing; the next one runs as planned.
        }
        lk.lock();
    }
}

}  // namespace devprobe::daemon
