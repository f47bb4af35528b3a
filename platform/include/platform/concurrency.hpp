#pragma once
// Small channel and wait-group helpers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace platform {

// Multi-producer multi-consumer queue. capacity 0 = unbounded. close() wakes every waiter; receives
// drain what is queued, then fail.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}

    // Blocks while full. false when closed.
    bool send(T v) {
        std::unique_lock lk(m_);
        not_full_.wait(lk, [&] { return closed_ || cap_ == 0 || q_.size() < cap_; });
        if (closed_) return false;
        q_.push_back(std::move(v));
        not_empty_.notify_one();
        return true;
    }
    // Waits at most `d` for room. false when full after `d` or closed.
    template <class Rep, class Per>
    bool send_for(T v, std::chrono::duration<Rep, Per> d) {
        std::unique_lock lk(m_);
        if (!not_full_.wait_for(lk, d, [&] { return closed_ || cap_ == 0 || q_.size() < cap_; })) return false;
        if (closed_) return false;
        q_.push_back(std::move(v));
        not_empty_.notify_one();
        return true;
    }
    bool try_send(T v) { return send_for(std::move(v), std::chrono::seconds(0)); }

    // Blocks until an item or closed-and-empty.
    std::optional<T> recv() {
        std::unique_lock lk(m_);
        not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
        return pop_locked();
    }
    template <class Rep, class Per>
    std::optional<T> recv_for(std::chrono::duration<Rep, Per> d) {
        std::unique_lock lk(m_);
        not_empty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::unique_lock lk(m_);
        return pop_locked();
    }
    void close() {
        std::lock_guard lk(m_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    bool closed() const {
        std::lock_guard lk(m_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(m_);
        return q_.size();
    }

private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return v;
    }
    mutable std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> q_;
    std::size_t cap_;
    bool closed_ = false;
};

// Counts outstanding work; wait() blocks until the count returns to zero.
class WaitGroup {
public:
    void add(int n = 1) {
        std::lock_guard lk(m_);
        n_ += n;
    }
    void done() {
        std::lock_guard lk(m_);
        if (--n_ <= 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return n_ <= 0; });
    }
    template <class Rep, class Per>
    bool wait_for(std::chrono::duration<Rep, Per> d) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, d, [&] { return n_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace platform
