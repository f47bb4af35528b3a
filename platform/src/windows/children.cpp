// Children of this process on Windows: every child started through process.hpp sits in a job object of
// its own (see jobs.hpp), so ending the job ends the child with everything it started.
#include "platform/children.hpp"

#include <windows.h>

#include "../deadline.hpp"
#include "jobs.hpp"

namespace platform {

void kill_child_processes() {
    for (const auto& c : windows::live_children())
        if (c->job.valid()) TerminateJobObject(c->job.get(), windows::kKilledExitCode);
}

void stop_child_processes(std::chrono::steady_clock::time_point until) {
    const auto children = windows::live_children();
    for (const auto& c : children)
        if (c->job.valid()) TerminateJobObject(c->job.get(), windows::kKilledExitCode);
    for (const auto& c : children) {
        for (;;) {
            const DWORD w = WaitForSingleObject(c->process.get(), static_cast<DWORD>(detail::ms_until(until)));
            if (w != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= until) break;
        }
    }
}

}  // namespace platform
