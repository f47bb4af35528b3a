#include "daemon/response_queue.hpp"

namespace devprobe::daemon {

ResponseQueue::Push ResponseQueue::push(Response& r, bool may_write) {
    std::unique_lock lk(mu_);
    const std::size_t limit = may_write ? cap_ : cap_ + input_room_;
    if (!closed_ && q_.size() >= limit) {
        ++waiting_;
        while (!closed_ && q_.size() >= limit) {
            if (!give_up_) {
                not_full_.wait(lk);
            } else if (not_full_.wait_until(lk, *give_up_) == std::cv_status::timeout && !closed_ &&
                       q_.size() >= limit) {
                --waiting_;
                ++dropped_;
                return Push::Dropped;
            }
        }
        --waiting_;
    }
    if (closed_) {
        ++dropped_;
        return Push::Closed;
    }
    Push how = Push::Queued;
    if (may_write && q_.empty() && !writing_) {
        writing_ = true;
        how = Push::WriteYourself;
    } else {
        q_.push_back(std::move(r));
    }
    // A wake-up for room is passed on while room is left: a producer that was woken for a slot and writes
    // its own answer instead, or finds more room than it takes, must not leave the next one waiting.
    const bool pass_on = waiting_ > 0 && q_.size() < cap_;
    // While a line is being written, its writer's done_writing() hands over; waking the writer task
    // now would only make it find the output busy and sleep again.
    const bool wake_writer = how == Push::Queued && !writing_;
    lk.unlock();
    if (pass_on) not_full_.notify_one();
    if (wake_writer) ready_.notify_one();
    return how;
}

std::optional<Response> ResponseQueue::pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [this] { return (!q_.empty() && !writing_) || (closed_ && q_.empty()); });
    if (q_.empty()) return std::nullopt;
    writing_ = true;
    Response r = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return r;
}

void ResponseQueue::done_writing() {
    std::unique_lock lk(mu_);
    writing_ = false;
    // The writer task has work only when answers are queued or the queue is closed; a request that
    // wrote its own answer to an empty queue wakes nobody.
    const bool wake = !q_.empty() || closed_;
    lk.unlock();
    if (wake) ready_.notify_one();
}

void ResponseQueue::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_.notify_all();
    not_full_.notify_all();
}

void ResponseQueue::give_up_at(Clock::time_point t) {
    std::lock_guard lk(mu_);
    give_up_ = t;
    not_full_.notify_all();  // waiting producers take the deadline on
}

std::size_t ResponseQueue::abandon() {
    std::deque<Response> left;
    std::size_t dropped = 0;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        left.swap(q_);
        // The producers still waiting count now; each adds itself again when it wakes, after this count.
        dropped_ += left.size();
        dropped = dropped_ + waiting_;
        ready_.notify_all();
        not_full_.notify_all();
    }
    return dropped;  // `left` is freed outside the lock
}

}  // namespace devprobe::daemon
