#include "platform/signals.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "console.hpp"

namespace platform {

namespace {

// The console's output and input code pages before this process set them to UTF-8; 0 while unchanged.
std::atomic<UINT> g_saved_output_code_page{0};
std::atomic<UINT> g_saved_input_code_page{0};
// The crash handler that was in place before ours (the C runtime's), called after ours.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

bool is_console(DWORD which) {
    DWORD mode = 0;
    const HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// Ctrl+C, Ctrl+Break, the console's close: the code pages go back, then the next handler (in the end
// the system's, which ends the process) runs.
BOOL WINAPI on_console_event(DWORD) {
    windows::restore_console_code_page();
    return FALSE;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
    windows::restore_console_code_page();
    return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// The SIGABRT handler that was in place before ours (the C runtime's default as a rule).
using SignalHandler = void (*)(int);
std::atomic<SignalHandler> g_previous_abort_handler{SIG_DFL};

// abort() (also the end of std::terminate) raises SIGABRT and then ends the process with _exit(3), past the
// exit handlers and the crash filter. The code pages go back, then the signal takes the course it would
// have taken without us: the earlier handler, or the runtime's default, which ends the process with 3 (a
// SIGABRT raised by itself ends the process too, as before).
void on_abort_signal(int) {
    windows::restore_console_code_page();
    const SignalHandler previous = g_previous_abort_handler.load();
    std::signal(SIGABRT, previous == SIG_ERR ? SIG_DFL : previous);
    std::raise(SIGABRT);
}

void restore_at_exit() { windows::restore_console_code_page(); }

// Sets one of the console's code pages to UTF-8 and keeps the one it had in `saved`, once: the hooks that
// give it back are in place before it changes.
void switch_to_utf8(UINT(WINAPI* get)(), BOOL(WINAPI* set)(UINT), std::atomic<UINT>& saved) {
    const UINT before = get();
    if (before == 0 || before == CP_UTF8 || saved.load() != 0) return;
    static const bool hooks = [] {
        std::atexit(restore_at_exit);
        ::SetConsoleCtrlHandler(on_console_event, TRUE);
        g_previous_filter = ::SetUnhandledExceptionFilter(on_crash);
        g_previous_abort_handler.store(std::signal(SIGABRT, on_abort_signal));
        return true;
    }();
    (void)hooks;
    saved.store(before);
    if (!set(CP_UTF8)) saved.store(0);
}

}  // namespace

void windows::restore_console_code_page() noexcept {
    if (const UINT saved = g_saved_output_code_page.exchange(0); saved != 0) ::SetConsoleOutputCP(saved);
    if (const UINT saved = g_saved_input_code_page.exchange(0); saved != 0) ::SetConsoleCP(saved);
}

// Windows has no SIGPIPE: a write to a closed pipe fails with its error already.
void ignore_sigpipe() {}

void prepare_standard_streams() {
    // Binary: a line written as "...\n" stays one byte of line end (the daemon's JSON lines).
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // A console that shows this program's output shows its UTF-8 texts as they are, and one it reads
    // from gives typed text as UTF-8 to a narrow read too (the C runtime's; read_some reads a console
    // through its wide API whatever the code page). The code pages belong to the console, which outlives
    // the program and is shared with whatever runs in it later: every way this process ends sets them
    // back. A program whose streams are all pipes or files leaves them alone.
    if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE))
        switch_to_utf8(::GetConsoleOutputCP, ::SetConsoleOutputCP, g_saved_output_code_page);
    if (is_console(STD_INPUT_HANDLE)) switch_to_utf8(::GetConsoleCP, ::SetConsoleCP, g_saved_input_code_page);
}

void start_program() {
    // No dialog box of the system for a critical error, a crash or a file that cannot be opened: the
    // failure goes to the caller (a tool run ends with its code instead of waiting out its deadline
    // behind a dialog). Processes started from here inherit the mode.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Libraries loaded at run time, and those the system's libraries load in turn, come from System32
    // only: a DLL of the same name beside the program or in the working folder is never picked up. (The
    // program's import table names only libraries the system always loads from System32.)
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    prepare_standard_streams();
}

}  // namespace platform
