// What errno values mean, in the words every system shares.
#include "platform/error_condition.hpp"

#include <cerrno>

namespace platform {

// Several errno values map to one condition: EACCES, EPERM and EROFS all become Access. Any code
// not listed, such as EINTR, becomes Other.
ErrorCondition condition_of(int system_code) noexcept {
    switch (system_code) {
        case 0:
            return ErrorCondition::None;
        case ENOENT:
            return ErrorCondition::NotFound;
        case EEXIST:
            return ErrorCondition::Exists;
        case ENOTDIR:
            return ErrorCondition::NotADirectory;
        case EISDIR:
            return ErrorCondition::IsADirectory;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorCondition::Access;
        case EBUSY:
        case ETXTBSY:
        case EWOULDBLOCK:
            return ErrorCondition::Busy;
        case EPIPE:
            return ErrorCondition::BrokenPipe;
        case ENOSPC:
        case EDQUOT:
            return ErrorCondition::NoSpace;
        default:
            return ErrorCondition::Other;
    }
}

// The reverse map picks one code for each condition, so a round trip can change the code: EPERM
// becomes Access, which becomes EACCES.
int system_code_for(ErrorCondition condition) noexcept {
    switch (condition) {
        case ErrorCondition::NotFound:
            return ENOENT;
        case ErrorCondition::Exists:
            return EEXIST;
        case ErrorCondition::NotADirectory:
            return ENOTDIR;
        case ErrorCondition::IsADirectory:
            return EISDIR;
        case ErrorCondition::Access:
            return EACCES;
        case ErrorCondition::Busy:
            return EBUSY;
        case ErrorCondition::BrokenPipe:
            return EPIPE;
        case ErrorCondition::NoSpace:
            return ENOSPC;
        case ErrorCondition::None:
        case ErrorCondition::Other:
            break;
    }
    // None and Other have no code of their own and give 0.
    return 0;
}

}  // namespace platform
