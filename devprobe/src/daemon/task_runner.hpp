#pragma once
// Runs every task at once on a thread of its own: an idle worker takes it, or a new worker starts, so a
// task never waits for another. Workers left idle for `idle_limit` end (the last one to end hands the
// freed memory back to the system); their stacks are small. Workers own their shared state, so they may
// outlive the runner. The daemon starts a task only once its answer has room (daemon.hpp), so the workers
// grow with the requests in flight, not with the rate of requests. No test of its own: the daemon's tests
// run through it (DaemonEnd.BoundedWhenTheClientStopsReading, DaemonEnd.ASlowReaderGetsEveryAnswerOnce).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace devprobe::daemon {

class TaskRunner {
public:
    explicit TaskRunner(std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
    void run(std::function<void()> task);

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        std::size_t idle = 0;
        std::size_t workers = 0;  // started and not yet ended
        std::chrono::milliseconds idle_limit;
    };
    static void work(std::shared_ptr<State> st, std::function<void()> first);
    std::shared_ptr<State> st_;
};

}  // namespace devprobe::daemon
