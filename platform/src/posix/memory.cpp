/*
 * Thin wrappers over glibc malloc tuning: returning freed heap memory and capping the number of
 * arenas.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace platform::memory {

void release_free() { ::malloc_trim(0); }

void limit_arenas(int count) { ::mallopt(M_ARENA_MAX, count); }

}  // namespace platform::memory
