/*
 * Wraps the three standard descriptors and does raw reads and writes on a descriptor. Calls cut
 * short by a signal (EINTR) are retried. Any other failure becomes an IoError carrying the system
 * message and a flag marking a broken pipe.
 */
#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

// The third field is true only for EPIPE.
IoError system_error(int code) { return IoError{code, std::system_category().message(code), code == EPIPE}; }

}  // namespace

Fd Fd::standard_input() noexcept { return Fd(STDIN_FILENO); }
Fd Fd::standard_output() noexcept { return Fd(STDOUT_FILENO); }
Fd Fd::standard_error() noexcept { return Fd(STDERR_FILENO); }

// Returns what a single read gives, which may be fewer than size bytes; 0 means end of input.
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
            // A write that accepts nothing would loop forever, so it is reported as a failure.
            return std::unexpected(IoError{0, "short write", false});
        } else if (errno != EINTR) {
            return std::unexpected(system_error(errno));
        }
    }
    return {};
}

}  // namespace platform
