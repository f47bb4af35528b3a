// What Thread does the same on every system: ownership, moves and the rule that a joinable Thread is never
// dropped. Starting, joining and detaching are each system's (thread.cpp).
#include <exception>

#include "platform/thread.hpp"

namespace platform {

Thread::Thread() noexcept = default;
Thread::Thread(HandlePtr h) noexcept : h_(std::move(h)) {}
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (h_) std::terminate();
    h_ = std::move(other.h_);
    return *this;
}

Thread::~Thread() {
    if (h_) std::terminate();
}

std::expected<Thread, std::string> Thread::start(std::function<void()> fn, const ThreadOptions& options) {
    auto h = create(std::move(fn), options);
    if (!h) return std::unexpected(h.error());
    return Thread(std::move(*h));
}

bool Thread::joinable() const noexcept { return h_ != nullptr; }

}  // namespace platform
