#include "daemon/response_queue.hpp"

#include <utility>

namespace devprobe::daemon {

ResponseQueue::ResponseQueue(Options o) : o_(std::move(o)) {
    if (o_.lines == 0) o_.lines = 1;
}

bool ResponseQueue::fits(std::size_t size) const {
    // A line longer than the byte bound waits alone.
    if (q_.empty() && reserved_ == 0) return true;
    return q_.size() + reserved_ < o_.lines && bytes_ + reserved_bytes_ + size <= o_.bytes;
}

void ResponseQueue::wait_change_locked(std::unique_lock<std::mutex>& lk) {
    if (busy())
        room_.wait_until(lk, since_ + o_.drain_limit);
    else
        room_.wait_for(lk, o_.drain_limit);
}

ResponseQueue::Push ResponseQueue::push(std::string line) {
    std::unique_lock lk(mu_);
    auto t = Clock::now();
    while (true) {
        if (closed_) {
            if (!abandoned_) ++dropped_;
            return Push::Dropped;
        }
        if (stalled_locked(t)) {
            ++dropped_;
            return Push::Dropped;
        }
        if (fits(line.size())) break;
        // No room means lines wait, so the stall has a moment: wait no longer than until then. Every
        // change of room wakes every producer, so none sleeps on while there is room for its line.
        ++waiting_;
        wait_change_locked(lk);
        --waiting_;
        t = Clock::now();
    }
    if (!busy()) since_ = t;
    bytes_ += line.size();
    q_.push_back(std::move(line));
    lk.unlock();
    ready_.notify_one();
    return Push::Queued;
}

bool ResponseQueue::wait_room() {
    std::unique_lock lk(mu_);
    while (true) {
        if (closed_ || stalled_locked(Clock::now())) return false;
        if (fits(1)) return true;
        wait_change_locked(lk);
    }
}

ResponseQueue::Reservation ResponseQueue::reserve(std::size_t bytes) {
    std::unique_lock lk(mu_);
    while (true) {
        if (closed_ || stalled_locked(Clock::now())) return {};
        if (fits(bytes)) break;
        wait_change_locked(lk);
    }
    ++reserved_;
    reserved_bytes_ += bytes;
    return Reservation(this, bytes);
}

ResponseQueue::Push ResponseQueue::settle(std::size_t bytes, std::string* line) {
    Push result = Push::Dropped;
    {
        std::lock_guard lk(mu_);
        --reserved_;
        reserved_bytes_ -= bytes;
        const auto t = Clock::now();
        if (!line || closed_ || stalled_locked(t)) {
            if (!abandoned_) ++dropped_;  // an abandoned queue counted it already
        } else {
            if (!busy()) since_ = t;
            bytes_ += line->size();
            q_.push_back(std::move(*line));
            result = Push::Queued;
        }
    }
    if (result == Push::Queued) ready_.notify_one();
    room_.notify_all();  // the room given back, or what the answer did not use
    return result;
}

ResponseQueue::Reservation& ResponseQueue::Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        if (q_) (void)q_->settle(bytes_, nullptr);
        q_ = std::exchange(o.q_, nullptr);
        bytes_ = o.bytes_;
    }
    return *this;
}

ResponseQueue::Reservation::~Reservation() {
    if (q_) (void)q_->settle(bytes_, nullptr);
}

ResponseQueue::Push ResponseQueue::Reservation::push(std::string line) {
    ResponseQueue* q = std::exchange(q_, nullptr);
    return q ? q->settle(bytes_, &line) : Push::Dropped;
}

void ResponseQueue::drop() {
    std::lock_guard lk(mu_);
    if (!abandoned_) ++dropped_;
}

bool ResponseQueue::stalled() {
    std::lock_guard lk(mu_);
    return stalled_locked(Clock::now());
}

ResponseQueue::Take ResponseQueue::pop(std::string& line) {
    std::unique_lock lk(mu_);
    const auto has_work = [this] { return !q_.empty() || closed_; };
    if (!has_work()) {
        if (passed_ >= o_.release_after) {
            // A burst went through: once the writer has idled a while, its memory may go back.
            if (!ready_.wait_for(lk, o_.release_idle, has_work)) {
                passed_ = 0;
                return Take::Idle;
            }
        } else {
            ready_.wait(lk, has_work);
        }
    }
    if (q_.empty()) return Take::End;
    line = std::move(q_.front());
    q_.pop_front();
    bytes_ -= line.size();
    passed_ += line.size();
    writing_ = true;
    lk.unlock();
    room_.notify_all();
    return Take::Line;
}

void ResponseQueue::done_writing(bool dropped) {
    {
        std::lock_guard lk(mu_);
        writing_ = false;
        since_ = Clock::now();
        if (dropped && !abandoned_) ++dropped_;
    }
    room_.notify_all();
}

void ResponseQueue::progress() noexcept {
    // Nobody is woken: a producer or the end waiting for room wakes at the stall's old moment, finds it
    // moved, and waits on.
    std::lock_guard lk(mu_);
    since_ = Clock::now();
}

bool ResponseQueue::wait_drained() {
    std::unique_lock lk(mu_);
    while ((busy() || reserved_ > 0) && !abandoned_) {
        if (stalled_locked(Clock::now())) return false;
        wait_change_locked(lk);
    }
    return !busy() && reserved_ == 0;
}

void ResponseQueue::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
}

std::size_t ResponseQueue::abandon() {
    std::deque<std::string> left;
    std::size_t dropped = 0;
    {
        std::lock_guard lk(mu_);
        closed_ = abandoned_ = true;
        left.swap(q_);
        bytes_ = 0;
        // Producers still waiting give up when they wake, uncounted: they are counted here.
        // So are the answers of the reservations still taken: queuing them counts nothing from here on.
        dropped = dropped_ + left.size() + (writing_ ? 1 : 0) + waiting_ + reserved_;
    }
    ready_.notify_all();
    room_.notify_all();
    return dropped;  // `left` is freed outside the lock
}

}  // namespace devprobe::daemon
