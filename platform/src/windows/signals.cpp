#include "platform/signals.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace platform {

// Windows has no SIGPIPE: a write to a closed pipe fails with its error already.
void ignore_sigpipe() {}

void prepare_standard_streams() {
    // Binary: a line written as "...\n" stays one byte of line end (the daemon's JSON lines).
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // A console shows the programs' UTF-8 texts as they are (fails harmlessly without a console).
    ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace platform
