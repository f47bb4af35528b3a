#pragma once
// The answers waiting to be written: a bounded FIFO queue (producers wait while it is full) in front of
// one line writer at a time. When nothing is queued and no line is being written, the producer is told
// to write its answer itself (in order, under the output lock), which saves waking the writer task.
// At the daemon's end the waits are bounded: producers stop waiting for room at the end's deadline and
// whatever is left unwritten by then is dropped and counted.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "daemon/protocol.hpp"

namespace devprobe::daemon {

class ResponseQueue {
public:
    using Clock = std::chrono::steady_clock;

    // `input_room`: how many answers of the input loop (pushed with `may_write` false) may wait beyond
    // the capacity before the input loop itself waits for room.
    explicit ResponseQueue(std::size_t capacity, std::size_t input_room = 0)
        : cap_(capacity), input_room_(input_room) {}
    // Dropped: the queue stayed full until the give-up time; Closed: the queue is closed. Either way `r`
    // is not written, and it counts as dropped.
    enum class Push { Queued, WriteYourself, Closed, Dropped };
    // Queues `r`, or answers WriteYourself (then the caller writes `r` and calls done_writing()).
    // With `may_write` false the answer is always queued for the writer task.
    Push push(Response& r, bool may_write = true);
    // The writer task: the next answer to write (marks writing), or nullopt once closed and empty (or
    // abandoned).
    std::optional<Response> pop();
    void done_writing();
    // No answer is queued after this; the writer task still gets what is queued.
    void close();
    // From now on a producer waits for room at most until `t`, then drops its answer.
    void give_up_at(Clock::time_point t);
    // Closes the queue and drops what is still queued; the writer task gets nothing more. Returns how
    // many answers were dropped in all: refused, given up, queued, and those whose producers still wait
    // for room (they give up now).
    std::size_t abandon();

private:
    std::mutex mu_;
    std::condition_variable ready_, not_full_;
    std::deque<Response> q_;
    std::size_t cap_;
    std::size_t input_room_;
    bool writing_ = false;
    bool closed_ = false;
    std::optional<Clock::time_point> give_up_;
    std::size_t waiting_ = 0;  // producers waiting for room
    std::size_t dropped_ = 0;
};

}  // namespace devprobe::daemon
