// Fake devprobe for the desktop program's tests (see README.md in this folder).
//
// Chosen through DEVPROBE_PATH. Logs every start (arguments, DEVPROBE_TOKEN, standard input) and, in daemon
// mode, every input line with its time to FAKE_DEVPROBE_LOG (JSON lines), and answers from the script named
// by FAKE_DEVPROBE_SCRIPT (a JSON file).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_os.hpp"

namespace {

using fakeos::repr;

using Json = nlohmann::ordered_json;  // keeps the script's key order, as the answers must
using std::string;

// Path of the JSON-lines log, set once in main before any thread starts; while it is empty,
// log_entry writes nothing and daemon_index always returns 0.
std::optional<string> g_log;
// Serialises log appends from the daemon's reader, handler and action threads within this process.
std::mutex g_log_lock;

// Milliseconds since the epoch; the cast truncates any fraction of a millisecond.
long long now_ms() { return static_cast<long long>(fakeos::unix_time() * 1000); }

// Compact form with "," and ":" and no spaces; non-ASCII text stays UTF-8, and the replace handler
// turns invalid bytes into U+FFFD instead of throwing.
string scalar_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// JSON the way Python's json.dumps writes it by default: ", " and ": " between items, UTF-8 kept.
string python_dumps(const Json& j) {
    // Objects and arrays recurse so that nested values also get the spaced separators; for example
    // {"a":[1,2]} becomes {"a": [1, 2]}, while keys and scalars go through scalar_text.
    if (j.is_object()) {
        if (j.empty()) return "{}";
        string out = "{";
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += scalar_text(Json(it.key())) + ": " + python_dumps(it.value());
        }
        return out + "}";
    }
    if (j.is_array()) {
        if (j.empty()) return "[]";
        string out = "[";
        for (std::size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + python_dumps(j[i]);
        return out + "]";
    }
    return scalar_text(j);
}

// Used for every daemon reply, so replies carry no spaces, unlike log lines.
string compact(const Json& j) { return scalar_text(j); }

// Writes t, pid and kind first, then the fields in order; a field named t, pid or kind overwrites
// that value in its first position, because ordered_json keeps insertion order.
void log_entry(const string& kind, Json fields = Json::object()) {
    if (!g_log) return;
    Json entry = Json::object();
    entry["t"] = now_ms();
    entry["pid"] = fakeos::process_id();
    entry["kind"] = kind;
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
    // The line is built before the lock is taken, so only the append itself is serialised.
    string data = python_dumps(entry) + "\n";
    std::lock_guard<std::mutex> lock(g_log_lock);
    try {
        fakeos::append_once(*g_log, data, 0600);
    } catch (const fakeos::Failure&) {
        // the test's folder is gone
    }
}

// Bytes that are not UTF-8 become U+FFFD.
string utf8_replace(const string& s) {
    // Round trip: dumping with the replace handler yields a valid quoted JSON string, and parsing
    // it back gives the cleaned text unquoted.
    Json j = s;
    string quoted = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<string>();
}

// An unset DEVPROBE_TOKEN logs as null, so the log tells "unset" apart from an empty token, which
// logs as "".
Json token_value() {
    auto token = fakeos::get_env("DEVPROBE_TOKEN");
    return token ? Json(*token) : Json(nullptr);
}

// A rule may be one spec or a list of specs (the n-th use takes the n-th; the last repeats).
Json nth(const Json& rule, std::size_t index) {
    // For example, [A, B] gives A on the first use, B on the second, and B on every later use; an
    // empty list gives null, which handle treats as having no rule.
    if (rule.is_array()) {
        if (rule.empty()) return Json(nullptr);
        return rule[std::min(index, rule.size() - 1)];
    }
    return rule;
}

// Counts daemon starts across processes (a counter file beside the log).
std::size_t daemon_index() {
    // The counter file holds the number of daemons already started; the callback reads the old
    // text and returns the new one, so the first start sees an empty file, returns index 0 and
    // leaves "1".
    if (!g_log) return 0;
    std::size_t n = 0;
    fakeos::locked_update(*g_log + ".daemons", [&](const string& raw) -> std::optional<string> {
        n = raw.empty() ? 0 : std::stoul(raw);
        return std::to_string(n + 1);
    });
    return n;
}

// Local wall-clock time to the second with a numeric offset, e.g. an offset of -18000 s gives
// "-05:00" and 19800 s gives "+05:30"; a zero offset gives "Z".
string local_rfc3339() {
    auto t = static_cast<long long>(fakeos::unix_time());
    int y, mo, d, h, mi, s;
    fakeos::local_time(t, &y, &mo, &d, &h, &mi, &s);
    long off = fakeos::utc_offset_seconds(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
    string out = buf;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // Hours are a / 3600 and minutes are the remainder / 60; any leftover seconds of the offset
    // are dropped.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
    return out + buf;
}

// Pairs of hex digits become one byte each, and spaces between pairs are skipped, so "0a 41" gives
// two bytes; an odd trailing digit, a space inside a pair or any other character throws.
string from_hex(const string& hex) {
    string out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::size_t i = 0;
    while (i < hex.size()) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= hex.size() || digit(hex[i]) < 0 || digit(hex[i + 1]) < 0)
            throw std::runtime_error("bad hex text: " + hex);
        out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
        i += 2;
    }
    return out;
}

// Delays are in milliseconds; a value that is not a number (a string, null) is ignored, with no
// sleep.
void sleep_ms(const Json& ms) {
    if (ms.is_number()) fakeos::sleep_seconds(ms.get<double>() / 1000.0);
}

// ------------------------------------------------------------------------------------------ one-shot

[[noreturn]] void oneshot(const std::vector<string>& argv, const Json& script) {
    // Standard input is read before anything is logged or matched, so the start entry carries it
    // in full.
    string stdin_data = fakeos::read_stdin_all();
    Json args = argv;
    log_entry("start",
              Json{{"mode", "oneshot"}, {"argv", args}, {"token", token_value()}, {"stdin", utf8_replace(stdin_data)}});
    // Rules are tried in script order and the first hit wins; within one rule an exact "match" on
    // the whole argument list is checked before "prefix".
    const Json* rule = nullptr;
    if (script.contains("oneshot"))
        for (const auto& r : script["oneshot"]) {
            if (r.contains("match") && r["match"] == args) {
                rule = &r;
                break;
            }
            // The size check keeps std::equal within args; an empty prefix array matches every
            // call.
            if (r.contains("prefix") && r["prefix"].is_array() && r["prefix"].size() <= args.size() &&
                std::equal(r["prefix"].begin(), r["prefix"].end(), args.begin())) {
                rule = &r;
                break;
            }
        }
    if (!rule) {
        // An unmatched call whose first argument is "config" exits 0 with no output; any other
        // unmatched call lists its arguments on stderr and exits 1.
        if (!argv.empty() && argv[0] == "config") fakeos::exit_now(0);
        string list = "[";
        for (std::size_t i = 0; i < argv.size(); ++i) list += (i ? ", " : "") + repr(argv[i]);
        fakeos::write_all(2, "fake devprobe: no scripted answer for " + list + "]\n");
        fakeos::exit_now(1);
    }
    const Json& r = *rule;
    if (r.contains("delay_ms")) sleep_ms(r["delay_ms"]);
    // count is a number of bytes, not of copies: text "ab" with count 5 writes "ababa". Pieces are
    // at most 65536 bytes and each restarts the text, and an empty text writes nothing.
    if (r.contains("stderr_repeat")) {
        const Json& rep = r["stderr_repeat"];
        string chunk = rep.at("text").get<string>();
        long long total = rep.at("count").get<long long>();
        long long written = 0;
        while (written < total && !chunk.empty()) {
            long long n = std::min<long long>(65536, total - written);
            string piece;
            while (static_cast<long long>(piece.size()) < n) piece += chunk;
            piece.resize(static_cast<std::size_t>(n));
            fakeos::write_all(2, piece);
            written += n;
        }
    }
    // All stderr output comes before stdout; the stdout parts are joined in the order stdout,
    // stdout_json, stdout_hex and written in one call.
    if (r.contains("stderr")) fakeos::write_all(2, r["stderr"].get<string>());
    if (r.contains("stderr_hex")) fakeos::write_all(2, from_hex(r["stderr_hex"].get<string>()));
    string out;
    if (r.contains("stdout")) out += r["stdout"].get<string>();
    // Pretty-printed with a two-space indent plus a final newline, unlike the compact daemon
    // replies.
    if (r.contains("stdout_json")) out += r["stdout_json"].dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (r.contains("stdout_hex")) out += from_hex(r["stdout_hex"].get<string>());
    fakeos::write_all(1, out);
    // Exit status defaults to 0 when the rule has no "exit".
    fakeos::exit_now(r.contains("exit") ? r["exit"].get<int>() : 0);
}

// -------------------------------------------------------------------------------------------- daemon

class Daemon {
public:
    // A spec that is not an object, such as null from an empty list, becomes {}, so every later
    // contains and value lookup sees an object.
    explicit Daemon(Json spec) : spec_(spec.is_object() ? std::move(spec) : Json::object()) {}

    [[noreturn]] void run(const std::vector<string>& argv) {
        log_entry("start", Json{{"mode", "daemon"}, {"argv", Json(argv)}, {"token", token_value()}});
        // A termination signal is logged and ends the process with 128 plus its number, e.g. 15
        // gives 143.
        fakeos::on_termination_signals([](int sig) {
            log_entry("signal", Json{{"signal", sig}});
            fakeos::exit_now(128 + sig);
        });
        // Start-up actions run on their own detached thread while input is read, so their output
        // can fall between replies; out_lock_ only keeps each single write whole.
        if (spec_.contains("on_start") && !spec_["on_start"].empty()) {
            Json actions = spec_["on_start"];
            std::thread([this, actions] { run_actions(actions); }).detach();
        }
        std::vector<std::shared_future<void>> tasks;
        for (;;) {
            // Each request gets a detached handler thread, so a delayed reply does not hold back
            // later requests, and replies may come out of request order.
            auto line = fakeos::read_stdin_line();
            if (!line) {
                log_entry("eof");
                break;
            }
            string text = utf8_replace(*line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            log_entry("input", Json{{"line", text}});
            // Parsing without exceptions yields a discarded value on bad JSON, which fails the
            // object check below.
            Json req = Json::parse(text, nullptr, false);
            // Such lines get a fixed failure reply with an empty id; they are not counted and
            // start no handler.
            if (!req.is_object()) {
                write_line(compact(Json{{"id", ""}, {"success", false}, {"data", nullptr}, {"error", "解析请求失败"}}));
                continue;
            }
            // One promise per request lets the end of input wait for handlers that are still
            // running.
            auto done = std::make_shared<std::promise<void>>();
            tasks.push_back(done->get_future().share());
            std::thread([this, req, done] {
                handle(req);
                done->set_value();
            }).detach();
            // The quit request is still handled by the thread started above; only reading stops.
            if (req.contains("cmd") && req["cmd"] == "quit") break;
        }
        // Each handler gets up to 5 seconds in turn, so the total wait can be longer; a handler
        // still running is cut off when the process exits.
        for (auto& t : tasks) t.wait_for(std::chrono::seconds(5));
        fakeos::sleep_seconds(0.1);
        log_entry("exit", Json{{"code", 0}, {"reason", "end of input"}});
        fakeos::exit_now(0);
    }

private:
    // Holding out_lock_ keeps writes from different threads from interleaving on stdout.
    void write_raw(const string& data) {
        std::lock_guard<std::mutex> lock(out_lock_);
        fakeos::write_all(1, data);
    }

    void write_line(const string& text) { write_raw(text + "\n"); }

    // Each action takes the first key found in the order sleep_ms, write, write_hex, event, exit;
    // other keys in the same action are ignored, and an action with none of them does nothing.
    // write adds a newline, and write_hex writes exactly the given bytes.
    void run_actions(const Json& actions) {
        if (!actions.is_array()) return;
        for (const auto& a : actions) {
            if (a.contains("sleep_ms")) {
                sleep_ms(a["sleep_ms"]);
            } else if (a.contains("write")) {
                write_line(a["write"].get<string>());
            } else if (a.contains("write_hex")) {
                write_raw(from_hex(a["write_hex"].get<string>()));
            } else if (a.contains("event")) {
                Json ev = Json::object();
                ev["event"] = a["event"];
                // A scripted timestamp is used as given; otherwise the current local time is used,
                // and data defaults to an empty object.
                ev["timestamp"] = a.contains("timestamp") ? a["timestamp"] : Json(local_rfc3339());
                ev["data"] = a.contains("data") ? a["data"] : Json::object();
                write_line(compact(ev));
            } else if (a.contains("exit")) {
                // Ends the whole process from whichever thread runs the action, so later actions
                // and pending replies never happen.
                log_entry("exit", Json{{"code", a["exit"]}});
                fakeos::exit_now(a["exit"].get<int>());
            }
        }
    }

    Json default_battery() const {
        return Json{{"currentCapacity", 2815},         {"designCapacity", 3227},   {"fullChargeCapacity", 2815},
                    {"healthPercentage", 87},          {"cycleCount", 412},        {"isCharging", false},
                    {"chargingState", "Not Charging"}, {"externalConnected", true}};
    }

    // Data for a reply with no scripted data: ping, list and battery get built answers and any
    // other command gets {}; nullopt, only for battery with no matching phone, makes handle send a
    // failure.
    std::optional<Json> default_data(const Json& req) const {
        Json cmd = req.value("cmd", Json(nullptr));
        Json phones = spec_.value("phones", Json::array());
        if (cmd == "ping")
            return Json{
                {"status", "ok"}, {"version", "1.0.0"}, {"timestamp", static_cast<long long>(fakeos::unix_time())}};
        if (cmd == "list")
            return Json{
                {"cached", false}, {"count", phones.size()}, {"devices", phones}, {"timestamp", local_rfc3339()}};
        if (cmd == "battery") {
            Json udid = req.value("udid", Json(nullptr));
            for (const auto& p : phones) {
                Json pudid = p.is_object() ? p.value("udid", Json(nullptr)) : Json(nullptr);
                // With no udid or an empty one, the first phone answers; otherwise the first phone
                // whose udid is equal. With no phones, the loop falls through to nullopt.
                if (udid.is_null() || udid == "" || udid == pudid) {
                    Json bat = default_battery();
                    // A per-phone battery from the spec replaces the whole default object; it is
                    // not merged with it.
                    if (spec_.contains("batteries") && pudid.is_string() &&
                        spec_["batteries"].contains(pudid.get<string>()))
                        bat = spec_["batteries"][pudid.get<string>()];
                    return Json{{"batteryInfo", bat}, {"deviceInfo", p}, {"timestamp", local_rfc3339()}};
                }
            }
            return std::nullopt;
        }
        return Json::object();
    }

    // Text as Python's str() would give it, used for {id} substitution and the exit reason:
    // strings are bare, null is "None", booleans are "True"/"False", and anything else is compact
    // JSON, so id 7 gives "7".
    static string python_str(const Json& v) {
        if (v.is_string()) return v.get<string>();
        if (v.is_null()) return "None";
        if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
        return compact(v);
    }

    void handle(const Json& req) {
        Json cmd = req.value("cmd", Json(nullptr));
        std::size_t idx;
        {
            std::lock_guard<std::mutex> lock(count_lock_);
            // Uses are counted per command, keyed by its compact JSON so that a missing cmd (null)
            // has its own count; taking the index under the lock gives concurrent requests
            // distinct indices.
            idx = counts_[compact(cmd)]++;
        }
        Json rule = Json(nullptr);
        // Only string commands can have scripted replies; anything else falls back to the defaults
        // in reply mode.
        if (cmd.is_string() && spec_.contains("replies") && spec_["replies"].is_object() &&
            spec_["replies"].contains(cmd.get<string>()))
            rule = nth(spec_["replies"][cmd.get<string>()], idx);
        if (!rule.is_object()) rule = Json::object();
        string mode = rule.value("mode", string("reply"));
        // Exit mode ends the process before any "before" actions or reply, with code 0 unless one
        // is given.
        if (mode == "exit") {
            Json code = rule.value("code", Json(0));
            log_entry("exit", Json{{"code", code}, {"reason", "after " + python_str(cmd)}});
            fakeos::exit_now(code.get<int>());
        }
        // Order per request: before actions, delay, the reply for the mode, after actions, then
        // the answered count.
        run_actions(rule.value("before", Json::array()));
        if (rule.contains("delay_ms")) sleep_ms(rule["delay_ms"]);
        // A request without an id is answered with id "".
        Json rid = req.value("id", Json(""));
        if (mode == "reply") {
            Json resp;
            // Scripted data wins over the defaults even when it is null.
            if (rule.contains("data")) {
                resp = Json{{"id", rid}, {"success", true}, {"data", rule["data"]}};
            } else if (auto data = default_data(req)) {
                resp = Json{{"id", rid}, {"success", true}, {"data", *data}};
            } else {
                resp = Json{{"id", rid}, {"success", false}, {"data", nullptr}, {"error", "设备未找到"}};
            }
            write_line(compact(resp));
        } else if (mode == "raw") {
            string line = rule.value("line", string());
            string id = python_str(rid);
            // Each "{id}" becomes the id text, and the search resumes after the inserted text, so
            // an id that itself contains "{id}" is not expanded again.
            for (std::size_t at = line.find("{id}"); at != string::npos; at = line.find("{id}", at + id.size()))
                line.replace(at, 4, id);
            write_line(line);
        } else if (mode == "error") {
            Json resp = Json{{"id", rid}, {"success", false}, {"data", nullptr}};
            if (rule.contains("error")) resp["error"] = rule["error"];
            write_line(compact(resp));
        }
        run_actions(rule.value("after", Json::array()));
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(count_lock_);
            n = ++answered_;
        }
        // The threshold is compared as a number, so 2 ends the process once two requests have been
        // answered; the short sleep comes before the exit is logged.
        if (spec_.contains("exit_after_requests") && spec_["exit_after_requests"].is_number() &&
            static_cast<double>(n) >= spec_["exit_after_requests"].get<double>()) {
            fakeos::sleep_seconds(0.05);
            log_entry("exit", Json{{"code", 0}, {"reason", "exit_after_requests"}});
            fakeos::exit_now(0);
        }
    }

    // The daemons entry chosen in main; it is only read after construction, so handler threads
    // read it without a lock.
    Json spec_;
    std::mutex out_lock_;
    std::mutex count_lock_;
    // Uses per command; guarded by count_lock_, which also guards answered_.
    std::map<string, std::size_t> counts_;
    std::size_t answered_ = 0;
};

// An unset or empty FAKE_DEVPROBE_SCRIPT gives an empty script: one-shot calls go unmatched and
// daemons use only the defaults. A missing file or invalid JSON throws, which main reports with
// exit 1.
Json load_script() {
    auto path = fakeos::get_env("FAKE_DEVPROBE_SCRIPT");
    if (!path || path->empty()) return Json::object();
    auto text = fakeos::read_file(*path);
    if (!text) throw std::runtime_error("no script file at " + *path);
    Json script = Json::parse(*text);
    return script.is_object() ? script : Json::object();
}

}  // namespace

int main(int argc, char** argv) {
    fakeos::binary_stdio();
    try {
        auto log = fakeos::get_env("FAKE_DEVPROBE_LOG");
        if (log && !log->empty()) g_log = *log;
        std::vector<string> args = fakeos::arguments(argc, argv);
        // Drops the program name, so rules match only the real arguments.
        if (!args.empty()) args.erase(args.begin());
        Json script = load_script();
        bool daemon = false;
        // "--daemon" anywhere in the arguments selects daemon mode.
        for (const auto& a : args) daemon = daemon || a == "--daemon";
        if (daemon) {
            Json daemons = script.value("daemons", Json::array());
            // The start counter advances even when the script has no daemons list.
            std::size_t idx = daemon_index();
            // A missing or empty daemons list gives {}; a value that is not an array serves as the
            // spec for every start.
            Json spec = (daemons.is_array() && daemons.empty()) ? Json::object() : nth(daemons, idx);
            Daemon(spec).run(args);
        }
        // Reached only in one-shot mode, since Daemon::run never returns.
        oneshot(args, script);
    } catch (const std::exception& e) {
        fakeos::write_all(2, string("fake devprobe: ") + e.what() + "\n");
        return 1;
    } catch (const fakeos::Failure& e) {
        fakeos::write_all(2, "fake devprobe: " + e.message + "\n");
        return 1;
    }
}
