/*
 * Four fuzz targets over the desktop program's text readers, listed by name in targets() and
 * looked up by find(). Each target views the bytes as text, runs readers of JSON, API records,
 * environment files or daemon lines over it, writes back whatever they accept, and calls check()
 * on the properties that must hold. A broken property aborts the process, and the mutating
 * driver's SIGABRT handler then saves the input. The targets keep no state between calls; only the
 * name table lives on.
 */
#include "targets.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "json/json_text.hpp"
#include "models/api.hpp"
#include "models/device.hpp"
#include "services/api_client.hpp"
#include "models/device_event.hpp"
#include "services/daemon_lines.hpp"
#include "services/storage.hpp"
#include "shell/env_file.hpp"

namespace fuzz {

// Writes the broken property to stderr before aborting, so the report names which check failed.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz: invariant broken: %s\n", what);
    std::abort();
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A view over the caller's bytes without a copy; NUL and any other byte values stay in it, and it
// is valid only while `data` is.
std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The one JSON text reader: never crashes; what it reads has no NUL, no byte-order mark, and writes back
// to a text that reads again to the same value.
void json_text_target(const std::uint8_t* data, std::size_t size) {
    auto text = text_of(data, size);
    auto doc = brindova::json_text::read<json>(text);
    auto odoc = brindova::json_text::read<ordered_json>(text);
    // The plain and the ordered JSON value types must accept and reject the same texts.
    check(doc.has_value() == odoc.has_value(), "both value kinds read alike");
    if (!doc) {
        // A rejected text must come with a message and a line number of at least 1.
        check(!doc.error().message.empty(), "a failure has a message");
        check(doc.error().line >= 1, "a failure has a position");
        return;
    }
    check(text.find('\0') == std::string_view::npos, "no NUL in a read text");
    check(!text.starts_with("\xEF\xBB\xBF"), "no byte-order mark in a read text");
    // The ordered value is written compactly, read again, and must compare equal to what was first
    // read.
    std::string again = brindova::dump_compact(*odoc);
    auto back = brindova::json_text::read<ordered_json>(again);
    check(back.has_value(), "a written value reads again");
    check(*back == *odoc, "a written value reads back the same");
}

// Every record reader over what the JSON reader makes of the text (the first byte picks the reader), the
// one-shot report and login-file readers over the text itself, and the quoting of bodies in error texts.
void records_target(const std::uint8_t* data, std::size_t size) {
    // An empty input has no first byte to pick a reader with.
    if (size == 0) return;
    // The byte goes through pick % 18, so byte 19, for example, selects case 1.
    const unsigned pick = data[0];
    auto text = text_of(data + 1, size - 1);
    std::string quoted = brindova::api::quote_body(text, "TOK+/=");
    // Whatever the body holds, the quoting must not let the token text through.
    check(quoted.find("TOK+/=") == std::string::npos, "the request's token is never quoted");
    // The device-response, report and login-file readers take the raw text, so they run even on
    // text that is not JSON.
    auto dev = brindova::read_device_response(text);
    if (dev) (void)brindova::write_detect_output(brindova::DetectOutput{dev->devices});
    (void)brindova::read_auth_storage(std::string(text));
    auto doc = brindova::json_text::read<json>(text);
    // Every reader below needs a JSON value; texts the reader rejects stop here.
    if (!doc) return;
    // Writes a result back only when the reader accepted the value; generic, so it works for each
    // reader's result type.
    auto written = [](const auto& r) {
        if (r) (void)brindova::write_json(*r);
    };
    // Cases 9, 10, 12 and 13 only read; case 16 writes the lenient result without checking it.
    switch (pick % 18) {
        case 0:
            written(brindova::read_verify_data(*doc));
            break;
        case 1:
            written(brindova::read_read_phone_data(*doc));
            break;
        case 2:
            written(brindova::read_inbound_response_data(*doc));
            break;
        case 3:
            written(brindova::read_send_sms_response(*doc));
            break;
        case 4:
            written(brindova::read_verify_response(*doc));
            break;
        case 5:
            written(brindova::read_remove_response(*doc));
            break;
        case 6:
            written(brindova::read_query_condition_response(*doc));
            break;
        case 7:
            written(brindova::read_read_phone_response(*doc));
            break;
        case 8:
            written(brindova::read_inbound_response(*doc));
            break;
        case 9:
            (void)brindova::read_read_phone_request(*doc);
            break;
        case 10:
            (void)brindova::read_query_inbound_record_request(*doc);
            break;
        case 11: {
            auto items = brindova::read_inbound_item_list(*doc);
            if (items) (void)brindova::write_inbound_item_list(*items);
            break;
        }
        case 12:
            (void)brindova::read_login_request(*doc);
            break;
        case 13:
            (void)brindova::read_stock_request(*doc);
            break;
        case 14:
            written(brindova::read_inbound_record(*doc));
            break;
        case 15:
            written(brindova::read_query_inbound_record_response(*doc));
            break;
        case 16:
            (void)brindova::write_json(brindova::lenient_query_inbound_record_response(*doc));
            break;
        default: {
            // The text is read again as an ordered value, which is what read_device is given here.
            auto o = brindova::json_text::read<ordered_json>(text);
            if (!o) break;
            auto d = brindova::read_device(*o);
            if (d) (void)brindova::write_device(*d);
        }
    }
}

// The environment-file loader over a map: lines before a bad one stay, nothing crashes.
void env_file_target(const std::uint8_t* data, std::size_t size) {
    // The loader's environment starts empty; its lookups and sets both go to this map.
    std::map<std::string, std::string> vars;
    brindova::EnvAccess env{[&](const std::string& n) -> std::optional<std::string> {
                                auto it = vars.find(n);
                                if (it == vars.end()) return std::nullopt;
                                return it->second;
                            },
                            [&](const std::string& n, const std::string& v) {
                                // Every name and value the loader sets is checked for NUL bytes
                                // before it is stored; the setter always reports success.
                                check(n.find('\0') == std::string::npos && v.find('\0') == std::string::npos,
                                      "no NUL reaches the environment");
                                vars[n] = v;
                                return true;
                            }};
    (void)brindova::load_env_text(text_of(data, size), env);
}

// The daemon-line classifier: every line is ignored, the exit signal, unreadable, an event or a reply;
// events and replies write back.
void daemon_line_target(const std::uint8_t* data, std::size_t size) {
    auto d = brindova::classify_daemon_line(std::string(text_of(data, size)));
    // The kind decides which writer runs: events and replies are written back.
    if (d.kind == brindova::DaemonLine::Kind::Event) (void)brindova::write_device_event(d.event);
    if (d.kind == brindova::DaemonLine::Kind::Reply) (void)brindova::dump_compact(d.data);
    // Unreadable lines must carry a reason text.
    if (d.kind == brindova::DaemonLine::Kind::Unreadable) check(!d.error.empty(), "unreadable lines say why");
}

}  // namespace

const std::vector<NamedTarget>& targets() {
    // Built once, on the first call, and kept for the life of the process.
    static const std::vector<NamedTarget> t = {
        {"json_text", json_text_target},
        {"records", records_target},
        {"env_file", env_file_target},
        {"daemon_line", daemon_line_target},
    };
    return t;
}

Target find(const std::string& name) {
    // A linear search by name; unknown names give nullptr, which both drivers answer with exit
    // status 2.
    for (const auto& t : targets())
        if (name == t.name) return t.run;
    return nullptr;
}

}  // namespace fuzz
