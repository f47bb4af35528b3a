#include "daemon/task_runner.hpp"

#include "platform/memory.hpp"
#include "platform/thread.hpp"

namespace devprobe::daemon {
namespace {

// A worker's stack: a task waits on locks and tools and builds one answer, which needs far less than
// the default 8 MB; a burst of waiting tasks then costs little.
constexpr std::size_t kWorkerStack = 512u << 10;

// Starts `fn` on a detached thread with a small stack; false when no thread could be started.
bool start_worker(std::function<void()> fn) {
    platform::ThreadOptions options;
    options.stack_size = kWorkerStack;
    auto started = platform::start_detached(
        [fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
        },
        options);
    return started.has_value();
}

}  // namespace

TaskRunner::TaskRunner(std::chrono::milliseconds idle_limit) : st_(std::make_shared<State>()) {
    st_->idle_limit = idle_limit;
}

void TaskRunner::run(std::function<void()> task) {
    {
        std::lock_guard lk(st_->mu);
        if (st_->idle > st_->queue.size()) {
            st_->queue.push_back(std::move(task));
            st_->cv.notify_one();
            return;
        }
        ++st_->workers;
    }
    bool started = false;
    try {
        started = start_worker([st = st_, task] { work(st, task); });
    } catch (...) {
    }
    if (!started) {
        {
            std::lock_guard lk(st_->mu);
            --st_->workers;
        }
        task();  // no thread to be had: run it here rather than drop it
    }
}

void TaskRunner::work(std::shared_ptr<State> st, std::function<void()> first) {
    first();
    first = nullptr;
    std::unique_lock lk(st->mu);
    while (true) {
        ++st->idle;
        const bool got = st->cv.wait_for(lk, st->idle_limit, [&] { return !st->queue.empty(); });
        --st->idle;
        if (!got) {
            // The last worker of a burst to go gives the memory of the burst back to the system.
            const bool last = --st->workers == 0;
            lk.unlock();
            if (last) platform::memory::release_free();
            return;
        }
        auto task = std::move(st->queue.front());
        st->queue.pop_front();
        lk.unlock();
        task();
        task = nullptr;
        lk.lock();
    }
}

}  // namespace devprobe::daemon
