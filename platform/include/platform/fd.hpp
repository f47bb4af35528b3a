#pragma once
// Reading and writing an open stream of this process (a standard stream, a pipe end) without owning
// it: a file descriptor on POSIX systems, a HANDLE on Windows. Every call blocks until it has done its
// part; an interrupted call is retried; failures come back as values, never as exceptions or signals'
// default actions (the programs ignore SIGPIPE, so a write to a closed pipe is an error here).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error_condition.hpp"

namespace platform {

class Fd {
public:
#if defined(_WIN32)
    using Native = void*;  // HANDLE
#else
    using Native = int;
#endif

    Fd() noexcept = default;  // no stream
    // Implicit, so code that already holds a native descriptor (a test's pipe end) passes it as is.
    Fd(Native native) noexcept : native_(native) {}

    Native native() const noexcept { return native_; }
    bool valid() const noexcept { return native_ != invalid(); }
    friend bool operator==(Fd, Fd) noexcept = default;

    // This process's standard streams.
    static Fd standard_input() noexcept;
    static Fd standard_output() noexcept;
    static Fd standard_error() noexcept;

private:
#if defined(_WIN32)
    static Native invalid() noexcept {
        return reinterpret_cast<Native>(static_cast<long long>(-1));
    }  // INVALID_HANDLE_VALUE
#else
    static Native invalid() noexcept { return -1; }
#endif
    Native native_ = invalid();
};

struct IoError {
    int code = 0;              // errno or GetLastError(); 0 when the system reported no error
    std::string message;       // the system's text for `code`, e.g. "Broken pipe"
    bool broken_pipe = false;  // the reading end of a pipe is gone

    // What the failure means, the same on every system.
    ErrorCondition condition() const noexcept { return condition_of(code); }
};

// Reads what is available, at most `size` bytes, waiting for at least one; 0 at the end of the input.
// On Windows the end is a pipe whose writers are all gone, a named pipe its server disconnected, a file's
// end, or a read of no bytes where no writer of the system's own remains (a socket's end; under wine a
// host pipe's end). A writer's empty writes, however many, are no end: each takes one read of no bytes,
// the next read follows at once and waits for the next write, so a write after thousands of empty ones
// is read without delay. A message longer than `size` comes in parts over the next reads. A Windows
// console's input is read through the console's wide API and comes as UTF-8, whatever the console's input
// code page (text that does not fit `size` comes with the next reads); its end is a read of nothing or a
// Ctrl+Z at the start of a read, as with the system's narrow read. Tests: PlatformFd.ReadSome,
// ReadSomeOnSystemPipesAndFiles, ReadSomeEndsASocketsInput, ReadSomeEndsWhereTheServerDisconnects,
// ReadSomeTakesEmptyWritesWithoutDelay; PlatformSignals.ConsoleInputIsReadAsUtf8WhateverItsCodePage.
std::expected<std::size_t, IoError> read_some(Fd fd, char* buf, std::size_t size);

// Writes all of `data` in order, however many system writes that takes. On failure some of it may
// have been written.
std::expected<void, IoError> write_all(Fd fd, std::string_view data);

}  // namespace platform
