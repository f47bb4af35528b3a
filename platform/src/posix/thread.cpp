/*
 * Starts POSIX threads for Thread and start_detached, optionally named and with a chosen stack
 * size. create packs the function and name into a heap Start that entry takes over on the new
 * thread; if the start fails, the caller's unique_ptr frees it. A Thread keeps its pthread_t in a
 * Handle, and join or detach consumes it once.
 */
#include "platform/thread.hpp"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>

namespace platform {

struct Thread::Handle {
    pthread_t id;
};

namespace {

// Carries the function and name across pthread_create's single void* argument.
struct Start {
    std::function<void()> fn;
    std::string name;
};

// The kernel keeps at most 15 bytes of a thread's name; a cut never splits a UTF-8 character.
std::string short_name(const std::string& name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) return name;
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

void* entry(void* p) noexcept {
    // Owning the Start here frees it when the thread function returns.
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), short_name(start->name).c_str());
    start->fn();  // an escaping exception ends the process (this function is noexcept)
    return nullptr;
}

std::size_t stack_bytes(std::size_t wanted) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    // Raised to PTHREAD_STACK_MIN, then rounded up to whole pages: with 4096-byte pages and a
    // smaller minimum, 100000 becomes 102400.
    wanted = std::max(wanted, least);
    // Rounding up here would overflow size_t, so the size is passed unrounded.
    if (wanted > SIZE_MAX - p) return wanted;  // beyond any memory: the start fails with the system's reason
    return (wanted + p - 1) / p * p;
}

std::expected<pthread_t, std::string> create(std::function<void()> fn, const ThreadOptions& o, bool detached) {
    auto start = std::make_unique<Start>(Start{std::move(fn), o.name});
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) return std::unexpected(std::system_category().message(rc));
    if (detached) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A stack_size of 0 keeps the system's default.
    if (rc == 0 && o.stack_size != 0) rc = ::pthread_attr_setstacksize(&attr, stack_bytes(o.stack_size));
    pthread_t id{};
    // Each step runs only while rc is 0, so the first failing call's code is the one reported.
    if (rc == 0) rc = ::pthread_create(&id, &attr, entry, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::system_category().message(rc));
    // Released only after pthread_create succeeded; every earlier return frees the Start.
    start.release();  // the thread owns it now
    return id;
}

}  // namespace

void Thread::DropHandle::operator()(Handle* h) const noexcept { delete h; }

std::expected<Thread::HandlePtr, std::string> Thread::create(std::function<void()> fn, const ThreadOptions& options) {
    auto id = platform::create(std::move(fn), options, false);
    if (!id) return std::unexpected(id.error());
    return HandlePtr(new Handle{*id});
}

void Thread::join() {
    // Joining an empty Thread, or joining from the thread itself, terminates instead of
    // deadlocking.
    if (!h_ || ::pthread_equal(h_->id, ::pthread_self())) std::terminate();
    ::pthread_join(h_->id, nullptr);
    // Resetting leaves the Thread empty, so a second join or detach terminates.
    h_.reset();
}

void Thread::detach() {
    if (!h_) std::terminate();
    ::pthread_detach(h_->id);
    h_.reset();
}

std::expected<void, std::string> start_detached(std::function<void()> fn, const ThreadOptions& options) {
    // Created already detached, so no handle is kept.
    auto id = create(std::move(fn), options, true);
    if (!id) return std::unexpected(id.error());
    return {};
}

}  // namespace platform
