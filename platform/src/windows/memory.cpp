#include "platform/memory.hpp"

#include <malloc.h>

namespace platform::memory {

void release_free() { ::_heapmin(); }

// The C runtime's allocator keeps one heap for the process: there are no arenas to cap.
void limit_arenas(int) {}

}  // namespace platform::memory
