#pragma once
// A task that runs a function every interval (the first time one interval after its start) on a thread
// of its own, until it is stopped or its owner is destroyed: the destructor stops and joins it.
// The passes keep the grid of whole intervals from the start: a pass that overruns makes the next one
// due at once, and the passes it outlasted are skipped, never caught up one after another.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace devprobe::daemon {

class PeriodicTask {
public:
    PeriodicTask(std::chrono::milliseconds interval, std::function<void()> fn);
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // No pass starts after this returns; a pass already running is not waited for (the destructor
    // joins it).
    void stop();

private:
    void loop();

    std::chrono::milliseconds interval_;
    std::function<void()> fn_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace devprobe::daemon
