/*
 * Counts the processors this process may run on, from its affinity mask, falling back to the
 * online count, then 1.
 */
#include "platform/processors.hpp"

#include <sched.h>
#include <unistd.h>

namespace platform {

int usable_processor_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace platform
