/*
 * Reads and writes the daemon's attach and detach events through one shared field table, so
 * reading and writing use the same keys and order.
 */
#include "models/device_event.hpp"

namespace brindova {

namespace {

namespace jr = json_record;

const jr::Fields<DeviceEvent, ojson>& device_event_fields() {
    // The event type is accepted under eventType or event. data is read as an unmarked value and
    // kept whole, with its keys in their order.
    static const auto* f = new jr::Fields<DeviceEvent, ojson>{
        jr::Field<DeviceEvent, ojson>{"eventType", &DeviceEvent::eventType, jr::text}.also_named("event"),
        {"timestamp", &DeviceEvent::timestamp, jr::text},
        {"data", &DeviceEvent::data, jr::unmarked_value},
    };
    return *f;
}

}  // namespace

ReadResult<DeviceEvent> read_device_event(const ojson& v) {
    return jr::message_only(jr::read_record(v, "struct DeviceEvent", device_event_fields()));
}

ojson to_ojson(const DeviceEvent& e) { return jr::write_record(e, device_event_fields()); }

std::string write_device_event(const DeviceEvent& e) { return dump_compact(to_ojson(e)); }

}  // namespace brindova
