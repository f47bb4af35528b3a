#pragma once
// The live children of this process on Windows: each started child (a run or a Child) sits in a job
// object of its own, created with "kill on job close", so that ending the job ends the child and
// everything it started, and so that nothing outlives this process. The registry is what
// children.hpp walks.
#include <memory>
#include <vector>

#include "unique_handle.hpp"

namespace platform::windows {

// One started child: its process and its job. Closing the handles (at the last owner) closes the job,
// which ends whatever of the tree still runs.
struct ChildProcess {
    detail::UniqueKernelHandle job;  // declared first so that it is closed last
    detail::UniqueKernelHandle process;
    unsigned long pid = 0;
};

// The exit code a child gets when its job is ended (Windows has no signals; "killed" reads as exit 1).
constexpr unsigned kKilledExitCode = 1;

// The children registered now (a snapshot).
std::vector<std::shared_ptr<ChildProcess>> live_children();

}  // namespace platform::windows
