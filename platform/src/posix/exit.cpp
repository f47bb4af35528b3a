/*
 * Ends the process at once with code, through _exit, so atexit handlers and stdio buffer flushing
 * are skipped.
 */
#include "platform/exit.hpp"

#include <unistd.h>

namespace platform {

void exit_now(int code) noexcept { ::_exit(code); }

}  // namespace platform
