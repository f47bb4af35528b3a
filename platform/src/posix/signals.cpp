#include "platform/signals.hpp"

#include <csignal>
#include <cstring>

namespace platform {

void ignore_sigpipe() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

// Linux streams are bytes already and the terminal takes the locale's UTF-8.
void prepare_standard_streams() { ignore_sigpipe(); }

// No error dialogs to silence, and shared objects are looked up where the system keeps them.
void start_program() { prepare_standard_streams(); }

}  // namespace platform
