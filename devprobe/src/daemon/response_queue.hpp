#pragma once
// The answers waiting to be written: a bounded FIFO queue (producers wait while it is full) in front of
// one line writer at a time. When nothing is queued and no line is being written, the producer is told
// to write its answer itself (in order, under the output lock), which saves waking the writer task.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "daemon/protocol.hpp"

namespace devprobe::daemon {

class ResponseQueue {
public:
    explicit ResponseQueue(std::size_t capacity) : cap_(capacity) {}
    enum class Push { Queued, WriteYourself, Closed };
    // Queues `r`, or answers WriteYourself (then the caller writes `r` and calls done_writing()).
    // With `may_write` false the answer is always queued for the writer task.
    Push push(Response& r, bool may_write = true);
    // The writer task: the next answer to write (marks writing), or nullopt once closed and empty.
    std::optional<Response> pop();
    void done_writing();
    void close();

private:
    std::mutex mu_;
    std::condition_variable ready_, not_full_;
    std::deque<Response> q_;
    std::size_t cap_;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace devprobe::daemon
