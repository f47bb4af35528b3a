#pragma once
// The daemon's protocol: one JSON request a line in, one JSON response a line out, and the watch
// events. Reading and writing the lines themselves is line_io's job.
#include <expected>
#include <string>
#include <string_view>

#include "types/json_writer.hpp"
#include "types/types.hpp"

namespace devprobe::daemon {

struct Request {
    std::string ID;
    std::string Cmd;
    std::string UDID;
    std::string Token;
    json::Value Params;  // null when absent
};

// Parses one input line. Keys match without regard to letter case; absent or null values leave a field
// empty; other keys are ignored; a value of the wrong type, a value that is not an object (null aside)
// or text after the value make the line unparsable (the error describes the fault).
std::expected<Request, std::string> parse_request(std::string_view line);

// True only when params is an object whose member "refresh" is the boolean true.
bool refresh_requested(const json::Value& params);

struct Response {
    std::string ID;
    bool Success = false;
    json::Value Data;   // null on failure
    std::string Error;  // left out when empty
};
json::Value to_value(const Response& r);
// The response as one compact line with its "\n" (the same text as marshal(to_value(r)) + "\n").
std::expected<std::string, std::string> encode_line(const Response& r);

enum class EventType { Attached, Detached };
struct DeviceEvent {
    EventType type;
    std::string timestamp;  // RFC 3339, whole seconds, local offset
    json::Value data;
};
json::Value to_value(const DeviceEvent& e);
// Attach data: udid always; deviceName, productType, modelName, serialNumber when not empty.
json::Value attached_data(const DeviceInfo& d);
json::Value detached_data(const std::string& udid);

}  // namespace devprobe::daemon
