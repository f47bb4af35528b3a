#pragma once
// How many processors this process may run on.
namespace platform {

// The number of processors the calling thread may be scheduled on (its affinity, which a container or
// `taskset` narrows), else the number online; at least 1.
int usable_processor_count() noexcept;

}  // namespace platform
