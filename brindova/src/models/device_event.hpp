#pragma once
// A phone's attach or detach event as the daemon reports it and the page receives it.
#include <string>

#include "error.hpp"
#include "json/json_record.hpp"

namespace brindova {

struct DeviceEvent {
    std::string eventType;
    std::string timestamp;
    ojson data;  // forwarded with its key order
};
ojson to_ojson(const DeviceEvent& e);
std::string write_device_event(const DeviceEvent& e);
// Reads an event object (key `event` or `eventType`, `timestamp`, `data`; all required).
ReadResult<DeviceEvent> read_device_event(const ojson& v);

}  // namespace brindova
