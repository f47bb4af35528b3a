// Reading and writing a HANDLE of this process (a standard stream, a pipe end).
#include "platform/fd.hpp"

#include <windows.h>

#include <algorithm>

#include "wide.hpp"

namespace platform {
namespace {

IoError system_error(DWORD code) {
    return IoError{static_cast<int>(code), windows::error_text(code),
                   code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA};
}

Fd standard(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h == nullptr ? Fd() : Fd(h);  // no stream at all reads as none
}

constexpr std::size_t kMaxChunk = 1u << 30;

}  // namespace

Fd Fd::standard_input() noexcept { return standard(STD_INPUT_HANDLE); }
Fd Fd::standard_output() noexcept { return standard(STD_OUTPUT_HANDLE); }
Fd Fd::standard_error() noexcept { return standard(STD_ERROR_HANDLE); }

std::expected<std::size_t, IoError> read_some(Fd fd, char* buf, std::size_t size) {
    if (!fd.valid()) return std::unexpected(system_error(ERROR_INVALID_HANDLE));
    const HANDLE h = static_cast<HANDLE>(fd.native());
    DWORD n = 0;
    // On a pipe a read of no bytes is a writer's empty write, not the end: that is ERROR_BROKEN_PIPE.
    bool pipe = false, asked = false;
    while (ReadFile(h, buf, static_cast<DWORD>(std::min(size, kMaxChunk)), &n, nullptr)) {
        if (n > 0 || size == 0) return static_cast<std::size_t>(n);
        if (!asked) {
            pipe = GetFileType(h) == FILE_TYPE_PIPE;
            asked = true;
        }
        if (!pipe) return 0;
    }
    const DWORD e = GetLastError();
    // A pipe whose writers are all gone has ended.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(system_error(e));
}

std::expected<void, IoError> write_all(Fd fd, std::string_view data) {
    if (!fd.valid()) return std::unexpected(system_error(ERROR_INVALID_HANDLE));
    std::size_t off = 0;
    while (off < data.size()) {
        DWORD w = 0;
        const auto chunk = static_cast<DWORD>(std::min(data.size() - off, kMaxChunk));
        if (!WriteFile(static_cast<HANDLE>(fd.native()), data.data() + off, chunk, &w, nullptr))
            return std::unexpected(system_error(GetLastError()));
        if (w == 0) return std::unexpected(IoError{0, "short write", false});
        off += w;
    }
    return {};
}

}  // namespace platform
