#pragma once
namespace platform {
// Ignores SIGPIPE for the whole process (writes to a closed pipe fail with EPIPE instead).
void ignore_sigpipe();
}  // namespace platform
