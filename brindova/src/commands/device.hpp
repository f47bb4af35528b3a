#pragma once
// The six device commands (detect_devices, detect_devices_with_refresh, get_device_battery,
// reset_daemon_client, start_daemon_watch, get_device_event) and the process's one event pump, which
// forwards the current daemon client's events as "device-event", one every 50 ms, on its own thread.
#include <memory>

#include "commands/registry.hpp"

namespace brindova {

CommandOutcome cmd_detect_devices(const CommandArgs& args);
CommandOutcome cmd_detect_devices_with_refresh(const CommandArgs& args);
CommandOutcome cmd_get_device_battery(const CommandArgs& args);
CommandOutcome cmd_reset_daemon_client(const CommandArgs& args);
CommandOutcome cmd_start_daemon_watch(const CommandArgs& args, const AppHandle& app);
CommandOutcome cmd_get_device_event(const CommandArgs& args);

// Starts the event pump once per process (later calls only hand it the newest emitter).
void ensure_event_pump(std::shared_ptr<EventEmitter> emitter);

}  // namespace brindova
