// Reading and writing a HANDLE of this process (a standard stream, a pipe end).
#include "platform/fd.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "../console_text.hpp"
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

// Whether `h` is a pipe of the system's own. Only there is a read of no bytes a writer's empty write (if
// the writer is still there) rather than the end. GetFileType says "pipe" for more than that: for a
// socket, and under wine for a pipe of the host system (the standard input of a program started from a
// host shell), whose end reads as no bytes; neither answers the named-pipe calls.
bool system_pipe(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_PIPE) return false;
    DWORD flags = 0;
    return GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr) != FALSE;
}

// Whether a system pipe's writing end is still open: on one whose writers are gone, PeekNamedPipe fails
// (ERROR_BROKEN_PIPE).
bool writer_present(HANDLE h) {
    DWORD available = 0;
    return PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) != FALSE;
}

// What was typed in the console of this process and read from it but not yet taken by a reader. A process
// has one console at most, and every handle of its input reads the same keys: one state for all.
struct ConsoleInput {
    std::mutex mu;
    console_text::Utf8Pieces pieces;  // guarded by mu
    bool end_owed = false;            // guarded by mu: the input ended while bytes were still waiting
};

// Never destroyed: a reader may still be waiting for the console while the process ends.
ConsoleInput& console_input() {
    static ConsoleInput& input = *new ConsoleInput;
    return input;
}

constexpr std::size_t kConsoleUnits = 4096;

// A console's input is read through its wide API and handed on as UTF-8, whatever the console's input
// code page: a narrow read gives the code page's bytes (GBK on a Chinese PC's 936), and with 65001 on
// Windows 10 builds before the console's UTF-8 input was mended, NUL bytes for every key past ASCII. The
// end is as a narrow read of a console has it: a read of nothing, or Ctrl+Z at the start of a read (with
// processed input, the console's default), the rest of that read dropped. No lock is held while the
// console is read.
std::expected<std::size_t, IoError> read_console(HANDLE h, DWORD mode, char* buf, std::size_t size) {
    if (size == 0) return 0;
    ConsoleInput& input = console_input();
    {
        std::lock_guard lock(input.mu);
        if (input.pieces.waiting()) return input.pieces.take(buf, size);
        if (input.end_owed) {
            input.end_owed = false;
            return 0;
        }
    }
    for (;;) {
        // At most as many units as the reader takes bytes: a line the console holds comes over the next
        // reads, and a short buffer leaves little behind.
        char16_t units[kConsoleUnits];
        DWORD n = 0;
        if (!ReadConsoleW(h, units, static_cast<DWORD>(std::min(size, kConsoleUnits)), &n, nullptr))
            return std::unexpected(system_error(GetLastError()));
        std::lock_guard lock(input.mu);
        if (n == 0 || ((mode & ENABLE_PROCESSED_INPUT) != 0 && units[0] == 0x1A)) {
            input.pieces.finish();
            if (!input.pieces.waiting()) return 0;
            input.end_owed = true;
            return input.pieces.take(buf, size);
        }
        input.pieces.add(std::u16string_view(units, n));
        if (input.pieces.waiting()) return input.pieces.take(buf, size);
        // Only the first half of a pair came: its second comes with the next read.
    }
}

}  // namespace

Fd Fd::standard_input() noexcept { return standard(STD_INPUT_HANDLE); }
Fd Fd::standard_output() noexcept { return standard(STD_OUTPUT_HANDLE); }
Fd Fd::standard_error() noexcept { return standard(STD_ERROR_HANDLE); }

std::expected<std::size_t, IoError> read_some(Fd fd, char* buf, std::size_t size) {
    if (!fd.valid()) return std::unexpected(system_error(ERROR_INVALID_HANDLE));
    const HANDLE h = static_cast<HANDLE>(fd.native());
    if (DWORD mode = 0; GetConsoleMode(h, &mode)) return read_console(h, mode, buf, size);
    for (bool pipe = false;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, static_cast<DWORD>(std::min(size, kMaxChunk)), &n, nullptr)) {
            const DWORD e = GetLastError();
            // A message longer than `buf`: its first part, the rest comes with the next reads.
            if (e == ERROR_MORE_DATA) return static_cast<std::size_t>(n);
            // The end: a pipe whose writers are all gone, a named pipe whose server has disconnected this
            // end, the end of a file.
            if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_HANDLE_EOF) return 0;
            return std::unexpected(system_error(e));
        }
        if (n > 0 || size == 0) return static_cast<std::size_t>(n);
        // Nothing read: the end, unless a writer that is still there wrote nothing. Then read on at once:
        // each read of no bytes took one empty write off the pipe, and the next read waits in the system
        // for the next write or the writer's end, so nothing spins, however many empty writes come. (A
        // pause here would leave them to pile up in the pipe, and every later write behind them.) What
        // kind of handle `h` is, is asked once.
        if (!pipe && !system_pipe(h)) return 0;
        pipe = true;
        if (!writer_present(h)) return 0;
    }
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
