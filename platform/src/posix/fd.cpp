#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

IoError system_error(int code) { return IoError{code, std::system_category().message(code), code == EPIPE}; }

}  // namespace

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
    return 0;
}

Fd Fd::standard_input() noexcept { return Fd(STDIN_FILENO); }
Fd Fd::standard_output() noexcept { return Fd(STDOUT_FILENO); }
Fd Fd::standard_error() noexcept { return Fd(STDERR_FILENO); }

std::expected<std::size_t, IoError> read_some(Fd fd, char* buf, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(fd.native(), buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(system_error(errno));
    }
}

std::expected<void, IoError> write_all(Fd fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t w = ::write(fd.native(), data.data() + off, data.size() - off);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
        } else if (w == 0) {
            return std::unexpected(IoError{0, "short write", false});
        } else if (errno != EINTR) {
            return std::unexpected(system_error(errno));
        }
    }
    return {};
}

}  // namespace platform
