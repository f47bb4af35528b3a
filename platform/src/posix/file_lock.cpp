/*
 * Takes an exclusive advisory flock on a file, polling every 10 ms until the deadline. The file is
 * opened read-write and created with mode 0600 where that is allowed, and read-only otherwise. The
 * lock lasts as long as the descriptor; release closes it, and take calls release first. writable_
 * records whether the read-write open worked.
 */
#include "platform/file_lock.hpp"

#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "unique_fd.hpp"

namespace platform {

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    detail::UniqueFd(std::exchange(native_, -1)).reset();  // closing the descriptor drops the advisory lock
    writable_ = false;
}

std::expected<void, LockError> FileLock::take(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    auto fail = [](int e) { return std::unexpected(LockError{false, FileError::from_code(e)}); };
    // Any lock already held is dropped first, so one FileLock never holds two descriptors.
    release();
    native_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (native_ >= 0) {
        writable_ = true;
    } else {
        const int e = errno;
        // Only refusals of write access lead on to the read-only open; any other failure ends
        // take.
        if (e != EROFS && e != EPERM && e != EACCES) return fail(e);
        // An advisory lock works on a descriptor opened for reading as well.
        native_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (native_ < 0) {
            if (errno == ENOENT) return {};
            return fail(errno);
        }
    }
    // LOCK_NB makes flock return at once, so the loop itself enforces the deadline instead of
    // blocking.
    while (::flock(native_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int e = errno;
            release();
            return fail(e);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            release();
            // A timeout sets the first flag, carries ETIMEDOUT, and leaves no descriptor open.
            return std::unexpected(LockError{true, FileError::from_code(ETIMEDOUT)});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace platform
