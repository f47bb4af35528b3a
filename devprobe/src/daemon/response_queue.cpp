#include "daemon/response_queue.hpp"

namespace devprobe::daemon {

ResponseQueue::Push ResponseQueue::push(Response& r, bool may_write) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [this] { return closed_ || q_.size() < cap_; });
    if (closed_) return Push::Closed;
    if (may_write && q_.empty() && !writing_) {
        writing_ = true;
        return Push::WriteYourself;
    }
    q_.push_back(std::move(r));
    // While a line is being written, its writer's done_writing() hands over; waking the writer task
    // now would only make it find the output busy and sleep again.
    const bool wake = !writing_;
    lk.unlock();
    if (wake) ready_.notify_one();
    return Push::Queued;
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

}  // namespace devprobe::daemon
