/*
 * SharedMutex uses its pointer-sized lock_ member as a Windows slim reader/writer lock; each
 * method passes it to the matching exclusive or shared SRW call.
 */
#include "platform/shared_mutex.hpp"

#include <windows.h>

namespace platform {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

namespace {
// Taking a reference means the lock lives in lock_ itself, never in a copy.
PSRWLOCK srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
}  // namespace

void SharedMutex::lock() noexcept { AcquireSRWLockExclusive(srw(lock_)); }
bool SharedMutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(lock_)) != 0; }
void SharedMutex::unlock() noexcept { ReleaseSRWLockExclusive(srw(lock_)); }
void SharedMutex::lock_shared() noexcept { AcquireSRWLockShared(srw(lock_)); }
bool SharedMutex::try_lock_shared() noexcept { return TryAcquireSRWLockShared(srw(lock_)) != 0; }
void SharedMutex::unlock_shared() noexcept { ReleaseSRWLockShared(srw(lock_)); }

}  // namespace platform
