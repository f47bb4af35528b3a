#pragma once
// What a failed system call means, in words that are the same on every system. Errors of the platform
// layer (FileError, IoError) carry the system's own code and text and answer with one of these, so callers
// decide on a failure without naming a system's constants (errno values here, GetLastError values on
// Windows, where the same number means something else).

namespace platform {

enum class ErrorCondition {
    None,           // no system error (a failure the platform layer found itself, such as a short write)
    NotFound,       // nothing at the path, or a folder on the way is missing
    Exists,         // something already stands where a new entry was to be made
    NotADirectory,  // something other than a folder stands where a folder is needed
    IsADirectory,   // a folder stands where a file is needed
    Access,         // no permission, or the entry is read-only
    Busy,           // another program has the file open or locked in a way that forbids this
    BrokenPipe,     // the other end of a pipe is gone
    NoSpace,        // the disk or the user's quota is full
    Other,          // anything else: the system's text says what
};

// The condition of a system code (errno here, GetLastError on Windows); None for 0.
ErrorCondition condition_of(int system_code) noexcept;
// The system's usual code for `condition`, for a failure the program finds itself; 0 for None and Other.
int system_code_for(ErrorCondition condition) noexcept;

}  // namespace platform
