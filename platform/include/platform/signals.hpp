#pragma once
namespace platform {
// Ignores SIGPIPE for the whole process (writes to a closed pipe fail with EPIPE instead). Nothing to do
// on Windows, which has no such signal.
void ignore_sigpipe();

// The start-up call of a program that writes to its standard streams, before it writes anything: a write
// to a closed pipe fails instead of ending the process (ignore_sigpipe), the standard streams pass bytes
// unchanged (no CR added before LF on Windows) and a console shows UTF-8 output as such.
void prepare_standard_streams();
}  // namespace platform
