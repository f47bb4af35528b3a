#pragma once
// Ending every child process this process has started (its tool runs), e.g. on the way out: each child
// is killed together with everything it started (its process group on POSIX systems; its job object on
// Windows) and reaped, so none outlives us or stays behind as a zombie.
#include <chrono>

namespace platform {

// One pass: kills every child process of this process, with its group, without waiting. A child
// started while the pass runs may be missed; callers that may still be starting children repeat it.
void kill_child_processes();

// Kills every child process of this process, with its group, and reaps each one, waiting for each
// until `until` at most (a child stuck in the kernel cannot die before its I/O returns).
void stop_child_processes(std::chrono::steady_clock::time_point until);

}  // namespace platform
