/*
 * Builds the JSON request lines the client writes and sorts each line of daemon output into a
 * DaemonLine kind. The cheap checks run before any parsing: empty, the literal "EXIT", and a first
 * character other than { or [. After parsing, an event key decides the line is an event, and
 * otherwise the line must read as a reply record.
 */
#include "services/daemon_lines.hpp"

#include "json/json_record.hpp"
#include "json/json_text.hpp"

namespace brindova {

namespace {

using namespace record_tables;

// A reply of the daemon as the client reads it.
struct DaemonResponse {
    std::string id;
    bool success = false;
    ojson data;  // null when absent; duplicate-key marks kept for the reader of the answer
    std::string error;
};

// id and success are required, so an object missing either one is Ignored rather than taken as a
// reply. data and error may be absent.
const Fields<DaemonResponse>& daemon_response_fields() {
    using R = DaemonResponse;
    static const auto* f = new Fields<R>{
        {"id", &R::id, jr::text},
        {"success", &R::success, jr::boolean},
        {"data", &R::data, jr::any_value, Optional},
        {"error", &R::error, jr::text, Optional},
    };
    return *f;
}

}  // namespace

std::string build_request_line(const std::string& id, const std::string& cmd, const std::optional<std::string>& udid,
                               const std::optional<std::string>& token, bool refresh) {
    ojson o = ojson::object();
    o["id"] = id;
    o["cmd"] = cmd;
    if (udid) o["udid"] = *udid;
    if (token) o["token"] = *token;
    // params appears only when refresh is true, as {"refresh":true}; when refresh is false the key
    // is left out.
    if (refresh) o["params"] = ojson{{"refresh", true}};
    return dump_compact(o);
}

DaemonLine classify_daemon_line(const std::string& line) {
    DaemonLine out;
    if (line.empty()) return out;
    if (line == "EXIT") {
        out.kind = DaemonLine::Kind::Exit;
        return out;
    }
    // Plain text such as log output is Ignored without being parsed.
    if (line[0] != '{' && line[0] != '[') return out;
    auto parsed = parse_json_text(line);
    if (!parsed) {
        const AppError& e = parsed.error();
        out.kind = DaemonLine::Kind::Unreadable;
        out.error = e.text();
        if (e.line() > 0) out.error += " at line " + std::to_string(e.line()) + " column " + std::to_string(e.column());
        return out;
    }
    const ojson& v = parsed->value;
    // A JSON array parses but is Ignored.
    if (!v.is_object()) return out;
    // Any object with an event key is treated as an event. If it does not read as an event, it is
    // Ignored and never tried as a reply.
    if (v.contains("event")) {
        auto ev = read_device_event(v);
        if (!ev) return out;
        out.kind = DaemonLine::Kind::Event;
        out.event = std::move(*ev);
        return out;
    }
    auto reply = jr::read_record(v, "struct DaemonResponse", daemon_response_fields());
    if (!reply) return out;
    out.kind = DaemonLine::Kind::Reply;
    out.id = std::move(reply->id);
    out.success = reply->success;
    out.data = std::move(reply->data);
    out.error = std::move(reply->error);
    return out;
}

}  // namespace brindova
