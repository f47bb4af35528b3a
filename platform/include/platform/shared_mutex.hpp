#pragma once
// A lock held by many readers or by one writer, for std::shared_lock and std::unique_lock.
//
// On POSIX it is std::shared_mutex. On Windows it is the system's slim reader-writer lock: the C++ runtime's
// std::shared_mutex there rests on winpthreads' rwlock, which now and then lets a second writer in while the first
// still holds the lock. A writer is always alone, on both systems (PlatformSharedMutex.AWriterIsAlwaysAlone).
#include <shared_mutex>

namespace platform {

#if defined(_WIN32)
class SharedMutex {
public:
    SharedMutex() noexcept = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;
    void lock_shared() noexcept;
    bool try_lock_shared() noexcept;
    void unlock_shared() noexcept;

private:
    void* lock_ = nullptr;  // an SRWLOCK: one pointer, zero when free
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace platform
