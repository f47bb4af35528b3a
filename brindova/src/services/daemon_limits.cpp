/*
 * Holds one process-wide DaemonLimits behind a mutex, which is read by copy and replaced whole.
 * The mutex and the value are allocated once and never destroyed.
 */
#include "services/daemon_limits.hpp"

#include <mutex>

namespace brindova {

namespace {

std::mutex& limits_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
DaemonLimits& limits_slot() {
    static auto* l = new DaemonLimits;
    return *l;
}

}  // namespace

DaemonLimits daemon_limits() {
    std::lock_guard lk(limits_mutex());
    return limits_slot();
}

void set_daemon_limits(const DaemonLimits& limits) {
    std::lock_guard lk(limits_mutex());
    limits_slot() = limits;
}

}  // namespace brindova
