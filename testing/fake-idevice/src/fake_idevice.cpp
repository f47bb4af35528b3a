// Fake idevice_id / ideviceinfo / idevicediagnostics (libimobiledevice 1.3.0 as shipped by Debian 12).
//
// One program serves all three: the program is chosen by the name it was started under (without a
// folder or ".exe"), or by the first argument when started under another name. Answers come from the
// scenario folder named by FAKE_IDEVICE_DIR; see ../README.md for the layout and the outputs.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_os.hpp"

namespace {

using Bytes = std::string;
using fakeos::repr;
using std::optional;
using std::string;
using std::string_view;

// Printed in every program's -v/--version line.
const char* const kVersion = "1.3.0";

// lockdownd error codes with the texts the 1.3.0 library prints for them.
const std::map<int, string> kLockdownText = {
    {-3, "PropertyList error"},
    {-4, "Pairing failed"},
    {-5, "SSL error"},
    {-7, "Receive timeout"},
    {-8, "Mux error"},
    {-12, "Missing value"},
    {-13, "Get value prohibited"},
    {-17, "Password protected"},
    {-18, "User denied pairing"},
    {-19, "Pairing dialog response pending"},
    {-21, "Invalid HostID"},
    {-27, "Invalid service"},
    {-34, "Service prohibited"},
    {-37, "Find My iPhone/iPod/iPad protected"},
    {-256, "Unknown Error"},
};
// Short fail-file names for lockdown codes, each of which has a text in kLockdownText.
const std::map<string, int> kNamedLockdown = {
    {"passcode", -17}, {"denied", -18}, {"pending", -19}, {"invalid-hostid", -21}, {"mux-error", -8},
};
// Modes that only idevicediagnostics acts on; diag_applies accepts them.
const std::vector<string> kDiagModes = {"service-refused", "relay-connect", "relay-failure", "no-diagnostics"};
// Every mode name parse_mode accepts besides the named and "lockdown=" lockdown codes and the
// crash forms.
const std::vector<string> kPlainModes = {"no-usbmuxd",    "not-found",     "refused",       "service-refused",
                                         "relay-connect", "relay-failure", "no-diagnostics"};

// Domains the real ideviceinfo knows; any other -q value draws a warning on stderr. A domain counts as
// known when one of these names occurs in it.
const std::vector<string> kKnownDomains = {
    "com.apple.disk_usage",
    "com.apple.disk_usage.factory",
    "com.apple.mobile.battery",
    "com.apple.iqagent",
    "com.apple.purplebuddy",
    "com.apple.PurpleBuddy",
    "com.apple.mobile.chaperone",
    "com.apple.mobile.third_party_termination",
    "com.apple.mobile.lockdownd",
    "com.apple.mobile.lockdown_cache",
    "com.apple.xcode.developerdomain",
    "com.apple.international",
    "com.apple.mobile.data_sync",
    "com.apple.mobile.tethered_sync",
    "com.apple.mobile.mobile_application_usage",
    "com.apple.mobile.backup",
    "com.apple.mobile.nikita",
    "com.apple.mobile.restriction",
    "com.apple.mobile.user_preferences",
    "com.apple.mobile.sync_data_class",
    "com.apple.mobile.software_behavior",
    "com.apple.mobile.iTunes.SQLMusicLibraryPostProcessCommands",
    "com.apple.mobile.iTunes.accessories",
    "com.apple.mobile.internal",
    "com.apple.mobile.wireless_lockdown",
    "com.apple.fairplay",
    "com.apple.iTunes",
    "com.apple.mobile.iTunes.store",
    "com.apple.mobile.iTunes",
};

// Printed, with the exit status from overrides, when ioregentry has no answer file.
const char* const kEmptyIoregEntry =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>IORegistry</key>\n"
    "\t<dict/>\n"
    "</dict>\n"
    "</plist>\n"
    "\n";

// Argument shape the fake does not model.
struct Usage {};
// Malformed control file in the scenario folder.
struct ScenarioError {
    // Printed after "fake PROG: "; the run then exits 1.
    string message;
};
// Ends a run with an exit status after the output was written: what main returns, as the real programs
// return it (their `return -1` is 255 on Debian and 0xFFFFFFFF on Windows).
struct Done {
    int status;
};

bool contains(const std::vector<string>& list, const string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// ------------------------------------------------------------------------------------------------ text

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

// is_space covers the ASCII characters that Python's str.strip removes, 0x1c to 0x1f included.
string strip(string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return string(s.substr(b, e - b));
}

// Runs of blanks separate words, and leading or trailing blanks add no empty parts: "  a  b "
// gives {"a", "b"}.
std::vector<string> split_blanks(const string& s) {
    std::vector<string> parts;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_space(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) parts.push_back(s.substr(i, j - i));
        i = j;
    }
    return parts;
}

bool starts_with(string_view s, string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(string_view s, string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Length of the well-formed UTF-8 sequence at s[i] (1-4), or 0 when the byte starts none.
std::size_t utf8_length(string_view s, std::size_t i, unsigned* cp = nullptr) {
    // Lead bytes 0xc0, 0xc1 and 0xf5 and above start nothing; after the continuation bytes are
    // checked, overlong 3- and 4-byte forms, values above 0x10ffff and surrogates also give 0, as
    // does a sequence cut off by the end of s.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned v;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        n = 2, v = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, v = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, v = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return 0;
        v = (v << 6) | (d & 0x3f);
    }
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff)) return 0;
    if (cp) *cp = v;
    return n;
}

// Bytes that are not UTF-8 become U+FFFD, one for each byte.
string utf8_replace(string_view s) {
    // Each bad byte gives one U+FFFD and the scan moves one byte on, so a lone 0xc3 before "A"
    // gives U+FFFD then "A".
    string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A JSON string; bytes that are not UTF-8 become \ufffd so that strict JSON readers accept it.
string json_string(string_view s) {
    // Quote, backslash, control characters and DEL are escaped; a valid multibyte sequence is
    // copied unchanged.
    string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (n == 1 && c == '"') {
            out += "\\\"";
        } else if (n == 1 && c == '\\') {
            out += "\\\\";
        } else if (n == 1 && (c < 0x20 || c == 0x7f)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out + "\"";
}

// An integer the way Python's int() reads a stripped text: optional sign, decimal digits.
optional<long long> parse_int(const string& text) {
    // At most 18 digits, so v cannot overflow long long. Blanks are not allowed, so callers strip
    // first: "+5" gives 5, "-0" gives 0, and "", "+" or "12a" give nullopt.
    string_view t = text;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long v = 0;
    for (char c : t) v = v * 10 + (c - '0');
    return negative ? -v : v;
}

// --------------------------------------------------------------------------------------------- output

void out(const Bytes& data) { fakeos::write_all(1, data); }
void err(const Bytes& data) { fakeos::write_all(2, data); }

// stdout is written before stderr and empty buffers are skipped; throwing Done unwinds to
// run_main, which returns the status as the exit code.
[[noreturn]] void finish(int status, const Bytes& stdout_data = {}, const Bytes& stderr_data = {}) {
    if (!stdout_data.empty()) out(stdout_data);
    if (!stderr_data.empty()) err(stderr_data);
    throw Done{status};
}

// ------------------------------------------------------------------------------------------- scenario

string join(const string& dir, const string& name) { return dir + "/" + name; }

optional<Bytes> read_bytes(const string& path) { return fakeos::read_file(path); }

// Text of a control file with surrounding blanks removed; nullopt when absent or empty.
optional<string> read_control(const string& path) {
    // Bad bytes are replaced before stripping, so a file that holds only blanks counts as absent.
    auto data = read_bytes(path);
    if (!data) return std::nullopt;
    string text = strip(utf8_replace(*data));
    if (text.empty()) return std::nullopt;
    return text;
}

// Whether an argument may become part of an answer file's name.
bool safe_name(const string& component) {
    // Only slash and NUL are refused here; phone_dir turns away "." and ".." itself.
    return !component.empty() && component.find('/') == string::npos && component.find('\0') == string::npos;
}

// One JSON line per run with the time in microseconds, the pid and the argument list; json_string
// keeps arbitrary argument bytes valid JSON.
void log_call(const string& scenario, const std::vector<string>& argv) {
    char head[96];
    std::snprintf(head, sizeof head, "{\"time\": %.6f, \"pid\": %lld, \"argv\": [", fakeos::unix_time(),
                  fakeos::process_id());
    string line = head;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ", ";
        line += json_string(argv[i]);
    }
    line += "]}\n";
    fakeos::append_once(join(scenario, "calls.log"), line);  // lines of parallel runs never mix
}

// An empty string passes, but list_devices drops empty lines before calling this.
bool udid_chars(const string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Lines of the scenario's devices file in file order, duplicates kept; a missing or empty file
// means no devices.
std::vector<string> list_devices(const string& scenario) {
    auto data = read_bytes(join(scenario, "devices"));
    std::vector<string> udids;
    if (!data || data->empty()) return udids;
    std::size_t start = 0;
    // Using <= also reads a last line without a newline; after a final newline this yields one
    // empty segment, which is skipped.
    while (start <= data->size()) {
        std::size_t end = data->find('\n', start);
        if (end == string::npos) end = data->size();
        string_view raw(data->data() + start, end - start);
        start = end + 1;
        // A line with any non-ASCII byte is dropped whole, before stripping.
        if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) continue;
        string line = strip(raw);
        // Blank lines, lines starting with '#' and lines with other characters (e.g. "a b") are
        // skipped.
        if (line.empty() || line[0] == '#' || !udid_chars(line)) continue;
        udids.push_back(line);
    }
    return udids;
}

bool listed(const std::vector<string>& devices, const string& udid) { return contains(devices, udid); }

// Whether the scenario's usbmuxd runs now: always (no `usbmuxd` file, or `running`), never (`stopped`),
// or as Debian's udev rule runs it (`udev`): only while a phone is plugged in.
bool usbmuxd_running(const string& scenario) {
    string path = join(scenario, "usbmuxd");
    auto mode = read_control(path);
    if (!mode || *mode == "running") return true;
    if (*mode == "stopped") return false;
    // With "udev", usbmuxd counts as running exactly when the devices file lists at least one
    // phone.
    if (*mode == "udev") return !list_devices(scenario).empty();
    throw ScenarioError{"bad usbmuxd file " + path + ": " + repr(*mode) + " (expected one of running, stopped, udev)"};
}

// Seconds, fractions allowed, with an optional leading '+'; a missing or blank file means 0.
// Negative values, NaN (which fails value >= 0), infinity and trailing text throw.
double delay_of(const string& path) {
    auto text = read_control(path);
    if (!text) return 0.0;
    string_view t = *text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !(value >= 0) || std::isinf(value))
        throw ScenarioError{"bad delay file " + path + ": " + repr(*text)};
    return value;
}

// Named modes are checked first; "lockdown=N" is accepted only when N is in kLockdownText, so
// "lockdown=-5" gives -5 and "lockdown=-6" gives nullopt.
optional<int> lockdown_code(const string& mode) {
    auto named = kNamedLockdown.find(mode);
    if (named != kNamedLockdown.end()) return named->second;
    if (starts_with(mode, "lockdown=")) {
        auto code = parse_int(mode.substr(9));
        if (code && kLockdownText.count(static_cast<int>(*code))) return static_cast<int>(*code);
    }
    return std::nullopt;
}

// The Windows exit status of a crash mode: `crash` (an access violation) or `crash=STATUS` (decimal or
// 0x… hex, up to 0xFFFFFFFF); nullopt for any other mode.
optional<std::uint32_t> crash_status(const string& mode) {
    // "crash=255" gives 255 and "crash=0x10" gives 16; "crash=", "crash=0x" and "crash=-1" (a sign
    // is not an unsigned digit) give nullopt.
    if (mode == "crash") return 0xC0000005u;
    if (!starts_with(mode, "crash=")) return std::nullopt;
    string_view t = string_view(mode).substr(6);
    int base = 10;
    if (starts_with(t, "0x") || starts_with(t, "0X")) {
        t.remove_prefix(2);
        base = 16;
    }
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

bool is_crash(const string& mode) { return crash_status(mode).has_value(); }

// A fail file's mode, with an optional count of runs it may fire in.
struct Mode {
    string mode;
    optional<long long> count;
};

// read_control never returns empty text, so parts has at least one word. "refused 2" gives mode
// refused with count 2; a count of 0 is valid and never fires.
Mode parse_mode(const string& path, const string& text) {
    auto parts = split_blanks(text);
    Mode m{parts.at(0), std::nullopt};
    if (parts.size() == 2) {
        auto count = parse_int(parts[1]);
        if (!count || *count < 0) throw ScenarioError{"bad count in fail file " + path + ": " + repr(text)};
        m.count = count;
    } else if (parts.size() > 2) {
        throw ScenarioError{"bad fail file " + path + ": " + repr(text) + " (expected MODE or MODE N)"};
    }
    if (kNamedLockdown.count(m.mode) || contains(kPlainModes, m.mode) || lockdown_code(m.mode) || crash_status(m.mode))
        return m;
    throw ScenarioError{"unknown failure mode in " + path + ": " + repr(text)};
}

using Applies = bool (*)(const string&);

// The failure mode of a fail file when it applies to this run (counting it), else nullopt.
optional<string> take_failure(const string& path, Applies applies) {
    auto text = read_control(path);
    if (!text) return std::nullopt;
    Mode m = parse_mode(path, *text);
    if (!applies(m.mode)) return std::nullopt;
    if (!m.count) return m.mode;
    bool fires = false;
    fakeos::locked_update(path + ".count", [&](const string& start) -> optional<string> {
        string served_text = strip(utf8_replace(start));
        long long served = 0;
        // Counter text that is not an integer counts as 0.
        if (!served_text.empty()) served = parse_int(served_text).value_or(0);
        if (served >= *m.count) return std::nullopt;
        fires = true;
        return std::to_string(served + 1) + "\n";
    });
    if (fires) return m.mode;
    return std::nullopt;
}

struct Run {
    string prog;
    string scenario;

    // Returns nullopt for empty names, names with slash or NUL, and "." or "..", so the path
    // always sits one level under the phones folder.
    optional<string> phone_dir(const string& udid) const {
        if (!safe_name(udid) || udid == "." || udid == "..") return std::nullopt;
        return join(join(scenario, "phones"), udid);
    }

    // The scenario-wide delay and every given delay are added and slept once: 0.5 plus 0.25 gives
    // one 0.75 s sleep.
    void sleep(const std::vector<optional<string>>& paths) const {
        double total = delay_of(join(scenario, "delay"));
        for (const auto& p : paths)
            if (p) total += delay_of(*p);
        if (total > 0) fakeos::sleep_seconds(total);
    }

    // The first fail file that applies wins, in the order given; files after it are not read, so
    // their counters do not move, while earlier files that do not apply are still parsed and throw
    // if malformed.
    optional<string> failure(const std::vector<optional<string>>& paths, Applies applies) const {
        for (const auto& p : paths) {
            if (!p) continue;
            if (auto mode = take_failure(*p, applies)) return mode;
        }
        return std::nullopt;
    }

    // A crash mode in one of the fail files ends the run here, before the program reaches the muxer.
    void crash_if_asked(const std::vector<optional<string>>& paths) const {
        // Goes through failure with is_crash, so a counted crash mode uses up one of its runs.
        if (auto mode = failure(paths, is_crash)) fakeos::crash(*crash_status(*mode));
    }

    // Exit status and stderr bytes set for an answer, defaults 0 and nothing.
    std::pair<int, Bytes> overrides(const optional<string>& answer_path) const {
        int status = 0;
        Bytes stderr_data;
        if (answer_path) {
            if (auto text = read_control(*answer_path + ".exit")) {
                auto v = parse_int(*text);
                if (!v) throw ScenarioError{"bad exit file " + *answer_path + ".exit: " + repr(*text)};
                if (*v < -255 || *v > 255)
                    throw ScenarioError{"exit status out of range in " + *answer_path + ".exit: " + repr(*text)};
                status = static_cast<int>(*v);
            }
            stderr_data = read_bytes(*answer_path + ".stderr").value_or("");
        }
        return {status, stderr_data};
    }
};

// ---------------------------------------------------------------------------------------- ideviceinfo

// What `ideviceinfo -k KEY` prints, taken from the full listing of the same domain.
// A scalar prints its value and a newline; a dict its entries and an array its items, each one level
// less indented. nullopt when the key is not a top-level entry of the listing.
optional<Bytes> extract_key(const optional<Bytes>& listing, const string& key) {
    // For example, "DeviceName: Foo" gives "Foo\n"; "Names[2]: " followed by " a" and " b" gives
    // "a\nb\n"; an array entry with no child lines gives empty bytes.
    if (!listing || listing->empty()) return std::nullopt;
    std::vector<string_view> lines;
    string_view all = *listing;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = all.find('\n', start);
        if (end == string_view::npos) {
            lines.push_back(all.substr(start));
            break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // A trailing newline leaves an empty last element, which is dropped.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    const string prefix = key + ": ";
    const string array_prefix = key + "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        string_view line = lines[i];
        // Indented lines are children of other entries, never top-level keys.
        if (starts_with(line, " ")) continue;
        bool is_array = false;
        string_view value;
        if (starts_with(line, prefix)) {
            value = line.substr(prefix.size());
        } else if (starts_with(line, array_prefix) && ends_with(line, "]: ") && line.size() > array_prefix.size() + 3) {
            string_view digits = line.substr(array_prefix.size(), line.size() - array_prefix.size() - 3);
            if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            is_array = true;
        } else {
            continue;
        }
        Bytes children;
        // The child lines are the indented lines right after the match, each with its first space
        // removed.
        for (std::size_t j = i + 1; j < lines.size() && starts_with(lines[j], " "); ++j) {
            children.append(lines[j].substr(1));
            children += '\n';
        }
        if (!children.empty()) return children;
        if (is_array) return Bytes();
        return string(value) + "\n";
    }
    return std::nullopt;
}

// ----------------------------------------------------------------------------------------- idevice_id

void idevice_id(const Run& run, const std::vector<string>& args) {
    // No arguments lists "UDID (USB)" lines, -l/--list lists bare UDIDs, and one argument without
    // a dash looks up that UDID; any other shape is a usage error.
    string list_mode;  // "-l" or "all"
    optional<string> target;
    if (args.empty()) {
        list_mode = "all";
    } else if (args.size() == 1 && (args[0] == "-l" || args[0] == "--list")) {
        list_mode = "-l";
    } else if (args.size() == 1 && (args[0] == "-v" || args[0] == "--version")) {
        finish(0, string("idevice_id ") + kVersion + "\n");
    } else if (args.size() == 1 && !starts_with(args[0], "-")) {
        target = args[0];
    } else {
        throw Usage{};
    }

    string base = join(run.scenario, "idevice_id");
    // The delay comes before the crash and fail checks, so failing runs are delayed too.
    run.sleep({base + ".delay"});
    run.crash_if_asked({join(run.scenario, "fail"), base + ".fail"});
    // Only a no-usbmuxd mode applies here, so other modes in these files neither fire nor use up
    // their counts.
    bool failed = !usbmuxd_running(run.scenario) || run.failure({join(run.scenario, "fail"), base + ".fail"},
                                                                [](const string& m) { return m == "no-usbmuxd"; })
                                                        .has_value();
    // When listing failed, the device list counts as empty, so the UDID is reported as not
    // attached.
    if (target) {
        std::vector<string> devices;
        if (!failed) devices = list_devices(run.scenario);
        if (!listed(devices, *target)) finish(-2, {}, "ERROR: No device with UDID " + *target + " attached.\n");
        auto pdir = run.phone_dir(*target);
        if (pdir) {
            // Only not-found and lockdown modes apply to a phone here; not-found prints the same
            // text as an unlisted UDID, and lockdown modes end the run with exit 1 as unsupported.
            auto fail = run.failure({join(*pdir, "fail")},
                                    [](const string& m) { return lockdown_code(m).has_value() || m == "not-found"; });
            if (fail == "not-found") finish(-2, {}, "ERROR: No device with UDID " + *target + " attached.\n");
            if (fail)
                finish(1, {}, "fake idevice_id: failure mode " + *fail + " is not modelled for 'idevice_id UDID'\n");
        }
        // Prints DeviceName from info.txt, or just a newline when the file or key is missing or
        // the value is empty.
        auto name = extract_key(pdir ? read_bytes(join(*pdir, "info.txt")) : std::nullopt, "DeviceName");
        finish(0, name && !name->empty() ? *name : Bytes("\n"));
    }

    if (failed) finish(-1, {}, "ERROR: Unable to retrieve device list!\n");
    // The .exit and .stderr overrides apply only to listings; the .stdout override is used only
    // with -l, and without it the output comes from the devices file: devices A and B give
    // "A\nB\n" for -l and "A (USB)\nB (USB)\n" without arguments.
    auto [status, stderr_data] = run.overrides(base);
    optional<Bytes> raw;
    if (list_mode == "-l") raw = read_bytes(base + ".stdout");
    if (!raw) {
        const char* suffix = list_mode == "-l" ? "\n" : " (USB)\n";
        raw = Bytes();
        for (const auto& u : list_devices(run.scenario)) *raw += u + suffix;
    }
    finish(status, *raw, stderr_data);
}

// ---------------------------------------------------------------------------------------- ideviceinfo

bool info_applies(const string& m) {
    return m == "no-usbmuxd" || m == "not-found" || m == "refused" || lockdown_code(m).has_value();
}

void ideviceinfo(const Run& run, const std::vector<string>& args) {
    // Options come in flag-value pairs and a repeated flag keeps its last value; -v counts only as
    // the sole argument, and an unknown flag or a missing or empty value is a usage error.
    std::map<char, string> opts;
    for (std::size_t i = 0; i < args.size();) {
        const string& a = args[i];
        if ((a == "-v" || a == "--version") && args.size() == 1) finish(0, string("ideviceinfo ") + kVersion + "\n");
        char flag = 0;
        if (a == "-u" || a == "--udid") flag = 'u';
        if (a == "-q" || a == "--domain") flag = 'q';
        if (a == "-k" || a == "--key") flag = 'k';
        if (!flag || i + 1 >= args.size() || args[i + 1].empty()) throw Usage{};
        opts[flag] = args[i + 1];
        i += 2;
    }
    auto opt = [&](char f) -> optional<string> {
        auto it = opts.find(f);
        if (it == opts.end()) return std::nullopt;
        return it->second;
    };
    optional<string> udid = opt('u'), domain = opt('q'), key = opt('k');
    auto devices = list_devices(run.scenario);
    // Without -u, the first listed device is used.
    if (!udid && !devices.empty()) udid = devices[0];
    optional<string> pdir = udid ? run.phone_dir(*udid) : std::nullopt;

    optional<string> answer;
    if (pdir) {
        // Answer file names: info.txt, q_DOMAIN.txt, q_DOMAIN_k_KEY.txt or k_KEY.txt; a part that
        // safe_name refuses leaves no answer file, so only the scenario and phone files count.
        string name = "info.txt";
        bool ok = true;
        if (domain) {
            ok = safe_name(*domain);
            name = "q_" + *domain + ".txt";
            if (key) {
                ok = ok && safe_name(*key);
                name = "q_" + *domain + "_k_" + *key + ".txt";
            }
        } else if (key) {
            ok = safe_name(*key);
            name = "k_" + *key + ".txt";
        }
        if (ok) answer = join(*pdir, name);
    }

    run.sleep({pdir ? optional<string>(join(*pdir, "delay")) : std::nullopt,
               answer ? optional<string>(*answer + ".delay") : std::nullopt});

    // Both texts go to standard output with exit -1; the message names the UDID only when -u was
    // given.
    auto not_found = [&]() {
        if (opts.count('u')) finish(-1, "ERROR: Device " + *udid + " not found!\n");
        finish(-1, "ERROR: No device found!\n");
    };

    run.crash_if_asked({join(run.scenario, "fail"), pdir ? optional<string>(join(*pdir, "fail")) : std::nullopt,
                        answer ? optional<string>(*answer + ".fail") : std::nullopt});
    // The crash check comes before the device check, so a crash mode fires even for an unlisted
    // device or stopped usbmuxd.
    if (!udid || !listed(devices, *udid) || !usbmuxd_running(run.scenario)) not_found();
    auto fail = run.failure({join(run.scenario, "fail"), pdir ? optional<string>(join(*pdir, "fail")) : std::nullopt,
                             answer ? optional<string>(*answer + ".fail") : std::nullopt},
                            info_applies);
    if (fail == "no-usbmuxd" || fail == "not-found") not_found();
    // A lockdown mode prints its text and code on stderr, e.g. "passcode" gives "Password
    // protected (-17)", and exits -1.
    if (auto code = fail ? lockdown_code(*fail) : std::nullopt)
        finish(
            -1, {},
            "ERROR: Could not connect to lockdownd: " + kLockdownText.at(*code) + " (" + std::to_string(*code) + ")\n");

    // A domain counts as known when it contains one of the names, so
    // "com.apple.mobile.battery.extra" draws no warning; connection failures above end the run
    // before any warning.
    if (domain && std::none_of(kKnownDomains.begin(), kKnownDomains.end(),
                               [&](const string& known) { return domain->find(known) != string::npos; }))
        err("WARNING: Sending query with unknown domain \"" + *domain + "\".\n");
    // A refused run ends with exit 0 and no stdout, after any domain warning.
    if (fail == "refused") finish(0);

    auto [status, stderr_data] = run.overrides(answer);
    optional<Bytes> data = answer ? read_bytes(*answer) : std::nullopt;
    // With no answer file but a key, the key is cut from the domain's listing (q_DOMAIN.txt) or
    // from info.txt; if that fails too, stdout is empty and the status comes from the overrides.
    if (!data && key && pdir && answer) {
        auto listing = read_bytes(join(*pdir, domain ? "q_" + *domain + ".txt" : string("info.txt")));
        data = extract_key(listing, *key);
    }
    finish(status, data.value_or(""), stderr_data);
}

// --------------------------------------------------------------------------------- idevicediagnostics

bool diag_applies(const string& m) {
    return m == "no-usbmuxd" || m == "not-found" || contains(kDiagModes, m) || lockdown_code(m).has_value();
}

// -u takes a value, -v counts only as the sole argument, any other dash argument is a usage error,
// and the remaining words form the command.
void idevicediagnostics(const Run& run, const std::vector<string>& args) {
    optional<string> udid;
    bool has_udid = false;
    std::vector<string> words;
    for (std::size_t i = 0; i < args.size();) {
        const string& a = args[i];
        if (a == "-u" || a == "--udid") {
            if (i + 1 >= args.size() || args[i + 1].empty()) throw Usage{};
            udid = args[i + 1];
            has_udid = true;
            i += 2;
        } else if ((a == "-v" || a == "--version") && args.size() == 1) {
            finish(0, string("idevicediagnostics ") + kVersion + "\n");
        } else if (starts_with(a, "-")) {
            throw Usage{};
        } else {
            words.push_back(a);
            i += 1;
        }
    }
    if (words.empty()) throw Usage{};
    const string command = words[0];
    string name, what;
    bool ok = false;
    // "ioregentry NAME" reads ioreg_NAME.xml; "diagnostics [KIND]" reads diag_KIND.xml, with KIND
    // defaulting to All.
    if (command == "ioregentry" && words.size() == 2) {
        name = "ioreg_" + words[1] + ".xml";
        what = "IORegistry";
        ok = safe_name(words[1]);
    } else if (command == "diagnostics" && words.size() <= 2) {
        string kind = words.size() == 2 ? words[1] : "All";
        name = "diag_" + kind + ".xml";
        what = "diagnostics";
        ok = safe_name(kind);
    } else {
        throw Usage{};
    }

    auto devices = list_devices(run.scenario);
    if (!udid && !devices.empty()) udid = devices[0];
    optional<string> pdir = udid ? run.phone_dir(*udid) : std::nullopt;
    // An answer file needs both a phone folder and a name that safe_name accepts.
    optional<string> answer = pdir && ok ? optional<string>(join(*pdir, name)) : std::nullopt;

    run.sleep({pdir ? optional<string>(join(*pdir, "delay")) : std::nullopt,
               answer ? optional<string>(*answer + ".delay") : std::nullopt});

    // Exit status 1 with the text on standard output; the UDID appears only when -u was given.
    auto not_found = [&]() {
        if (has_udid) finish(1, "No device found with udid " + *udid + ".\n");
        finish(1, "No device found.\n");
    };

    run.crash_if_asked({join(run.scenario, "fail"), pdir ? optional<string>(join(*pdir, "fail")) : std::nullopt,
                        answer ? optional<string>(*answer + ".fail") : std::nullopt});
    if (!udid || !listed(devices, *udid) || !usbmuxd_running(run.scenario)) not_found();
    auto fail = run.failure({join(run.scenario, "fail"), pdir ? optional<string>(join(*pdir, "fail")) : std::nullopt,
                             answer ? optional<string>(*answer + ".fail") : std::nullopt},
                            diag_applies);
    if (fail == "no-usbmuxd" || fail == "not-found") not_found();
    // Unlike ideviceinfo, only the numeric code is printed, on stdout, with exit 1.
    if (auto code = fail ? lockdown_code(*fail) : std::nullopt)
        finish(1, "ERROR: Could not connect to lockdownd, error code " + std::to_string(*code) + "\n");
    if (fail == "service-refused") finish(1, "ERROR: Could not start diagnostics service!\n");
    if (fail == "relay-connect") finish(1, "ERROR: Could not connect to diagnostics_relay!\n");
    if (fail == "relay-failure") finish(1, "ERROR: Unable to retrieve " + what + " from device.\n");
    // no-diagnostics exits 1 with no output at all.
    if (fail == "no-diagnostics") finish(1);

    auto [status, stderr_data] = run.overrides(answer);
    optional<Bytes> data = answer ? read_bytes(*answer) : std::nullopt;
    // Without an answer file, ioregentry prints the empty registry with the overridden status,
    // while diagnostics prints an error on stdout and forces exit 1 unless a nonzero .exit status
    // was set.
    if (!data) {
        if (command == "ioregentry") {
            data = kEmptyIoregEntry;
        } else {
            data = "ERROR: Unable to retrieve diagnostics from device.\n";
            if (status == 0) status = 1;
        }
    }
    finish(status, *data, stderr_data);
}

// ----------------------------------------------------------------------------------------------- main

string program_name(const string& argv0) {
    // Cuts at the last slash or backslash, then one ".exe" or ".EXE" suffix:
    // "C:\tools\ideviceinfo.exe" gives "ideviceinfo"; other cases such as ".Exe" stay.
    std::size_t slash = argv0.find_last_of("/\\");
    string name = slash == string::npos ? argv0 : argv0.substr(slash + 1);
    for (const char* ext : {".exe", ".EXE"})
        if (ends_with(name, ext)) name.resize(name.size() - 4);
    return name;
}

int run_main(const std::vector<string>& argv) {
    const std::vector<string> programs = {"idevice_id", "ideviceinfo", "idevicediagnostics"};
    string prog = program_name(argv.empty() ? string() : argv[0]);
    std::vector<string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    if (!contains(programs, prog)) {
        // Started under another name, the first argument may name the program, e.g. "fake_idevice
        // ideviceinfo -k X".
        if (!args.empty() && contains(programs, args[0])) {
            prog = args[0];
            args.erase(args.begin());
        } else {
            err("fake_idevice: run me as idevice_id, ideviceinfo or idevicediagnostics\n");
            return 1;
        }
    }
    string scenario = fakeos::get_env("FAKE_IDEVICE_DIR").value_or("");
    // Without a scenario folder nothing is logged and the run exits 1.
    if (scenario.empty() || !fakeos::is_directory(scenario)) {
        err("fake " + prog + ": FAKE_IDEVICE_DIR does not name a scenario folder (" + repr(scenario) + ")\n");
        return 1;
    }
    try {
        std::vector<string> logged = args;
        logged.insert(logged.begin(), prog);
        // The call is logged before the arguments are checked, so unsupported calls appear in
        // calls.log too, with the program name first.
        log_call(scenario, logged);
        Run run{prog, scenario};
        if (prog == "idevice_id")
            idevice_id(run, args);
        else if (prog == "ideviceinfo")
            ideviceinfo(run, args);
        else
            idevicediagnostics(run, args);
        return 0;
    } catch (const Done& d) {
        // Carries the status from finish, including negative ones such as -1 and -2.
        return d.status;
    } catch (const Usage&) {
        // Usage errors echo the arguments joined by spaces, or "(none)", on stderr and exit 1.
        string joined;
        for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
        err("fake " + prog + ": unsupported arguments: " + (args.empty() ? string("(none)") : joined) + "\n");
        return 1;
    } catch (const ScenarioError& e) {
        err("fake " + prog + ": " + e.message + "\n");
        return 1;
    } catch (const fakeos::Failure& e) {
        err("fake " + prog + ": " + e.message + "\n");
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Standard streams are switched to binary before any output, so answer bytes pass through
    // unchanged.
    fakeos::binary_stdio();
    return run_main(fakeos::arguments(argc, argv));
}
