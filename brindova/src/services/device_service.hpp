#pragma once
// Detection, battery and watch services: the process-wide daemon client slot and availability flag.
// Rules: the two locks are never held together; the slot's lock is held across a list or battery request
// and an event take, never across starting a daemon, pinging it or a one-shot run.
#include <memory>
#include <mutex>
#include <optional>

#include "error.hpp"
#include "models/device.hpp"
#include "models/device_event.hpp"
#include "services/daemon_client.hpp"

namespace brindova {

// Exclusive use of the stored client while the guard lives.
struct ClientGuard {
    std::unique_lock<std::mutex> lock;
    std::unique_ptr<DaemonClient>* slot;
    DaemonClient* get() const { return slot->get(); }
};

Result<ClientGuard> get_daemon_client();
void reset_daemon_client();
Result<DetectOutput> detect_devices();
Result<DetectOutput> detect_devices_with_refresh();
Result<Device> get_device_battery(const std::string& udid);
Result<void> start_daemon_watch();
Result<std::optional<DeviceEvent>> get_device_event();

// For tests: whether the flag is set.
bool daemon_available_for_testing();

}  // namespace brindova
