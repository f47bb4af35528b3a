/*
 * Turns request lines into Request records, and responses and device events into JSON.
 * parse_request rejects blank lines, replaces invalid UTF-8 instead of refusing the line, matches
 * keys after folding them, fills only the string fields, and reports the first wrong-typed field
 * only after the whole object is scanned. encode_line builds the response text by hand around the
 * marshalled data, in the same key order as to_value.
 */
#include "daemon/protocol.hpp"

#include <optional>

#include "platform/utf8.hpp"
#include "types/json_reader.hpp"

namespace devprobe::daemon {
namespace {

// An empty view counts as blank too, since the loop never runs.
bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view line) {
    if (blank(line)) return std::unexpected(std::string("unexpected end of JSON input"));
    // A line with invalid UTF-8 is sanitized and still parsed, not refused.
    const std::string text = platform::utf8::is_valid(line) ? std::string(line) : platform::utf8::sanitize(line);
    auto read = json::read(text);
    if (!read) return std::unexpected(read.error().message);
    const json::Value& doc = *read;
    Request req;
    // A bare null line yields an empty Request whose Params stays null.
    if (doc.is_null()) return req;
    if (!doc.is_object())
        return std::unexpected(std::string("cannot unmarshal ") + json::kind_name(doc) + " into a request object");
    std::optional<std::string> type_error;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string key = json::fold_key(it.key());
        const json::Value& v = it.value();
        std::string* field = nullptr;
        if (key == "id")
            field = &req.ID;
        else if (key == "cmd")
            field = &req.Cmd;
        else if (key == "udid")
            field = &req.UDID;
        else if (key == "token")
            field = &req.Token;
        else if (key == "params") {
            // Params is copied whatever its JSON type; no type check applies to it.
            req.Params = v;
            continue;
        } else {
            continue;
        }
        // A null value leaves the field as it was, so it stays empty unless set earlier.
        if (v.is_null()) continue;
        if (!v.is_string()) {
            // Only the first wrong-typed field met is kept; later ones are skipped without
            // changing the message.
            if (!type_error)
                type_error = std::string("cannot unmarshal ") + json::kind_name(v) + " into request field " + key +
                             " of type string";
            continue;
        }
        *field = v.get<std::string>();
    }
    if (type_error) return std::unexpected(*type_error);
    return req;
}

bool refresh_requested(const json::Value& params) {
    if (!params.is_object()) return false;
    auto it = params.find("refresh");
    // Only the boolean true counts: "refresh": "true" or "refresh": 1 both give false.
    return it != params.end() && it->is_boolean() && it->get<bool>();
}

json::Value to_value(const Response& r) {
    json::Value v = json::Value::object();
    v["id"] = r.ID;
    v["success"] = r.Success;
    v["data"] = r.Data;
    if (!r.Error.empty()) v["error"] = r.Error;
    return v;
}

std::expected<std::string, std::string> encode_line(const Response& r) {
    auto data = json::marshal(r.Data);
    if (!data) return std::unexpected(data.error());
    std::string line;
    // The 64 extra bytes cover the fixed key text around the three variable parts.
    line.reserve(data->size() + r.ID.size() + r.Error.size() + 64);
    line += "{\"id\":";
    line += json::quote(r.ID);
    line += r.Success ? ",\"success\":true,\"data\":" : ",\"success\":false,\"data\":";
    line += *data;
    if (!r.Error.empty()) {
        line += ",\"error\":";
        line += json::quote(r.Error);
    }
    line += "}\n";
    return line;
}

json::Value to_value(const DeviceEvent& e) {
    json::Value v = json::Value::object();
    // Any type other than Attached is written as "device_detached".
    v["event"] = e.type == EventType::Attached ? "device_attached" : "device_detached";
    v["timestamp"] = e.timestamp;
    v["data"] = e.data;
    return v;
}

json::Value attached_data(const DeviceInfo& d) {
    json::Value v = json::Value::object();
    v["udid"] = d.UDID;
    if (!d.DeviceName.empty()) v["deviceName"] = d.DeviceName;
    if (!d.ProductType.empty()) v["productType"] = d.ProductType;
    if (!d.ModelName.empty()) v["modelName"] = d.ModelName;
    if (!d.SerialNumber.empty()) v["serialNumber"] = d.SerialNumber;
    return v;
}

json::Value detached_data(const std::string& udid) {
    json::Value v = json::Value::object();
    v["udid"] = udid;
    return v;
}

}  // namespace devprobe::daemon
