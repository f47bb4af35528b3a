#pragma once
// An exclusive lock held across processes on a lock file (flock here, LockFileEx on Windows). The system
// drops it when its holder ends, so a killed process never leaves it taken. Not for threads of one
// process: pair it with a mutex there.
#include <chrono>
#include <expected>
#include <string>

#include "platform/files.hpp"

namespace platform {

struct LockError {
    bool timed_out = false;  // another holder kept the lock past the deadline
    FileError error;         // otherwise the system's reason
};

class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // releases the lock

    // Takes the lock on `path`, waiting for another holder until `deadline`. The file is opened for
    // writing and created (0600) when missing. Where it cannot be opened for writing (a read-only file
    // system, an immutable folder, no permission) the lock is taken on the file opened for reading; where it
    // does not exist and cannot be created, no lock is taken: nothing can then be written to that folder,
    // so there is nothing to serialise. A symbolic link at `path` is refused.
    std::expected<void, LockError> take(const std::string& path, std::chrono::steady_clock::time_point deadline);
    // The lock file was opened for writing (so the folder can be written).
    bool writable() const noexcept { return writable_; }
    void release() noexcept;

private:
#if defined(_WIN32)
    void* native_ = reinterpret_cast<void*>(static_cast<long long>(-1));
#else
    int native_ = -1;
#endif
    bool writable_ = false;
};

}  // namespace platform
