#pragma once
// Ending the process at once, for the places where threads may still be running: static destructors and
// exit handlers would run under them. Nothing is flushed: the caller flushes the streams it wrote.
namespace platform {

// Ends this process now with `code` as its exit code. Runs no static destructors and no atexit
// handlers, flushes no buffered output, and returns to nobody.
[[noreturn]] void exit_now(int code) noexcept;

}  // namespace platform
