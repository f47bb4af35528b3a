/*
 * Output is collected in the 8192-byte buffer, and drain hands it to write_out, which writes it
 * through platform::write_all. The first failure sets failed_ and records its message. From then
 * on every write reports failure without touching the descriptor.
 */
#include "cli/fd_write_buf.hpp"

#include <cerrno>
#include <cstring>

namespace devprobe::cli {

bool FdWriteBuf::write_out(const char* data, std::size_t size) {
    if (failed_) return false;
    if (auto w = platform::write_all(fd_, std::string_view(data, size)); !w) {
        failed_ = true;
        // A failure with an empty message still leaves a non-empty reason, EIO's text.
        error_ = w.error().message.empty() ? std::strerror(EIO) : w.error().message;
        return false;
    }
    return true;
}

bool FdWriteBuf::drain() {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    // The buffer is reset before writing, so its bytes are discarded even when the write fails.
    setp(buf_, buf_ + sizeof buf_);
    return write_out(buf_, n);
}

FdWriteBuf::int_type FdWriteBuf::overflow(int_type ch) {
    if (!drain()) return traits_type::eof();
    // A flush request with EOF reports success as not_eof.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

std::streamsize FdWriteBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    const auto size = static_cast<std::size_t>(n);
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), s, size);
        pbump(static_cast<int>(size));
        return n;
    }
    // Larger than the room left: what is buffered first, then the text itself.
    if (!drain() || !write_out(s, size)) return 0;
    return n;
}

// Returning -1 makes the stream's flush set badbit.
int FdWriteBuf::sync() { return drain() ? 0 : -1; }

}  // namespace devprobe::cli
