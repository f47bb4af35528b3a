#include "platform/processors.hpp"

#include <windows.h>

#include <bit>

namespace platform {

int usable_processor_count() noexcept {
    // The calling thread's affinity within its processor group, else the process's, else every active
    // processor of the system.
    GROUP_AFFINITY group{};
    if (::GetThreadGroupAffinity(::GetCurrentThread(), &group) && group.Mask != 0)
        return std::popcount(static_cast<unsigned long long>(group.Mask));
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return std::popcount(static_cast<unsigned long long>(process_mask));
    const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return all > 0 ? static_cast<int>(all) : 1;
}

}  // namespace platform
