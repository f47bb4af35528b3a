#pragma once
namespace platform {
// The first call of every program, before it starts a thread, loads a library or writes anything. It
// makes the process fail quietly and load only the system's libraries, and prepares the standard streams
// (prepare_standard_streams). On Windows: no error dialog of the system (a missing or crashing DLL, a
// drive without a medium) for this process or the processes it starts, which inherit the mode; libraries
// loaded at run time come from System32 only, never from the program's or the working folder. Nothing
// more than prepare_standard_streams on Linux.
void start_program();

// Ignores SIGPIPE for the whole process (writes to a closed pipe fail with EPIPE instead). Nothing to do
// on Windows, which has no such signal.
void ignore_sigpipe();

// The start-up call of a program that writes to its standard streams, before it writes anything: a write
// to a closed pipe fails instead of ending the process (ignore_sigpipe), the standard streams pass bytes
// unchanged (no CR added before LF on Windows) and a console shows UTF-8 output as such. On Windows the
// console's output code page (when an output stream is the console) and input code page (when the input
// is) are UTF-8 while the program runs and are set back to what they were when the process ends: through exit_now, a return from main or exit(), a console's Ctrl+C, Ctrl+Break or close,
// or a crash (only a process ended from outside leaves it changed).
void prepare_standard_streams();
}  // namespace platform
