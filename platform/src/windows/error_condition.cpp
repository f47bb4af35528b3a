// What GetLastError values mean, in the words every system shares.
#include "platform/error_condition.hpp"

#include <windows.h>

namespace platform {
namespace {

constexpr DWORD kDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED, which the headers lack
constexpr DWORD kDiskQuotaExceeded = 1295;     // ERROR_DISK_QUOTA_EXCEEDED, likewise

}  // namespace

// Maps a GetLastError code to the shared conditions. Any code not listed, including every negative
// int once cast to DWORD, gives Other.
ErrorCondition condition_of(int system_code) noexcept {
    switch (static_cast<DWORD>(system_code)) {
        case 0:
            return ErrorCondition::None;
        // Network paths, share names and drives that do not exist count as not found, like missing
        // files and folders.
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE:
            return ErrorCondition::NotFound;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return ErrorCondition::Exists;
        case ERROR_DIRECTORY:  // a file where a folder is needed ("The directory name is invalid")
            return ErrorCondition::NotADirectory;
        case kDirectoryNotSupported:  // a folder where a file is needed
            return ErrorCondition::IsADirectory;
        // A write-protected medium and a missing privilege both count as denied access.
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD:
            return ErrorCondition::Access;
        // A file, region or pipe held by another user of it, such as a file opened without sharing
        // or a named pipe with no free instance, counts as Busy.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY:
        case ERROR_PIPE_BUSY:
        case ERROR_USER_MAPPED_FILE:
            return ErrorCondition::Busy;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:  // the pipe is being closed
            return ErrorCondition::BrokenPipe;
        // Both full-disk codes and an exceeded quota all count as no space.
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case kDiskQuotaExceeded:
            return ErrorCondition::NoSpace;
        default:
            return ErrorCondition::Other;
    }
}

// Picks one code per condition, so condition_of(system_code_for(c)) gives back c for every
// condition except Other, which comes back as None.
int system_code_for(ErrorCondition condition) noexcept {
    DWORD code = 0;
    switch (condition) {
        case ErrorCondition::NotFound:
            code = ERROR_FILE_NOT_FOUND;
            break;
        case ErrorCondition::Exists:
            code = ERROR_FILE_EXISTS;
            break;
        case ErrorCondition::NotADirectory:
            code = ERROR_DIRECTORY;
            break;
        case ErrorCondition::IsADirectory:
            code = kDirectoryNotSupported;
            break;
        case ErrorCondition::Access:
            code = ERROR_ACCESS_DENIED;
            break;
        case ErrorCondition::Busy:
            code = ERROR_SHARING_VIOLATION;
            break;
        case ErrorCondition::BrokenPipe:
            code = ERROR_BROKEN_PIPE;
            break;
        case ErrorCondition::NoSpace:
            code = ERROR_DISK_FULL;
            break;
        // None and Other both give 0, the code for success.
        case ErrorCondition::None:
        case ErrorCondition::Other:
            break;
    }
    return static_cast<int>(code);
}

}  // namespace platform
