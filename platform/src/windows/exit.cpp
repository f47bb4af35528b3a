#include "platform/exit.hpp"

#include <windows.h>

#include "console.hpp"

namespace platform {

// TerminateProcess, not ExitProcess: the latter runs the C runtime's exit handlers and the DLLs'
// detach code while other threads are stopped mid-work. The console this program set to UTF-8 is set
// back first (the one exit handler that must run).
void exit_now(int code) noexcept {
    windows::restore_console_code_page();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));  // not reached
}

}  // namespace platform
