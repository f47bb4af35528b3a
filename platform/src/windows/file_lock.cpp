#include "platform/file_lock.hpp"

#include <thread>
#include <utility>

#include <windows.h>

#include "unique_handle.hpp"
#include "wide.hpp"

namespace platform {
namespace {

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

// The locked range: one byte far past any content, so that the lock (which Windows enforces on reads and
// writes of its range) never gets in the way of the file's own use.
OVERLAPPED lock_range() {
    OVERLAPPED o{};
    o.Offset = 0;
    o.OffsetHigh = 0x40000000;
    return o;
}

}  // namespace

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    const detail::UniqueKernelHandle h(as_handle(std::exchange(native_, INVALID_HANDLE_VALUE)));
    if (h.valid()) {
        OVERLAPPED o = lock_range();
        UnlockFileEx(h.get(), 0, 1, 0, &o);
    }
    writable_ = false;
}

std::expected<void, LockError> FileLock::take(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    auto fail = [](DWORD e) { return std::unexpected(LockError{false, FileError::from_code(static_cast<int>(e))}); };
    release();
    const std::wstring w = windows::wide(path);
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The entry itself is opened, never what a link names: a link is then refused below.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        writable_ = true;
    } else {
        const DWORD e = GetLastError();
        if (e != ERROR_ACCESS_DENIED && e != ERROR_WRITE_PROTECT) return fail(e);
        // A lock works on a file opened for reading as well.
        h = CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD r = GetLastError();
            if (r == ERROR_FILE_NOT_FOUND) return {};
            return fail(r);
        }
    }
    native_ = h;
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h, &bh)) {
        const DWORD e = GetLastError();
        release();
        return fail(e);
    }
    if (bh.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        release();
        return fail(ERROR_CANT_RESOLVE_FILENAME);
    }
    for (;;) {
        OVERLAPPED o = lock_range();
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) return {};
        const DWORD e = GetLastError();
        if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
            release();
            return fail(e);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            release();
            return std::unexpected(LockError{true, FileError::from_code(WAIT_TIMEOUT)});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace platform
