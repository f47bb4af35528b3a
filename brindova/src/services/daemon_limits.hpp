#pragma once
// How long the daemon client waits for each kind of reply, process-wide.
#include <chrono>

namespace brindova {

// Waits of the client. The shipped values are fixed; tests (and the test-only harness) shorten them. A
// wait that runs out is reported with the wait itself, so each text of
// services/timeout_texts.hpp follows its limit.
struct DaemonLimits {
    std::chrono::milliseconds ping{3000};
    std::chrono::milliseconds list{15000};     // list_timeout_text
    std::chrono::milliseconds battery{30000};  // battery_timeout_text
    std::chrono::milliseconds startup_pause{1000};
};
DaemonLimits daemon_limits();
void set_daemon_limits(const DaemonLimits& limits);

}  // namespace brindova
