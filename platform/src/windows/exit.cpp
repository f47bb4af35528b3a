#include "platform/exit.hpp"

#include <windows.h>

namespace platform {

// TerminateProcess, not ExitProcess: the latter runs the C runtime's exit handlers and the DLLs'
// detach code while other threads are stopped mid-work.
void exit_now(int code) noexcept {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));  // not reached
}

}  // namespace platform
