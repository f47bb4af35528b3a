/*
 * Turns the printed output of `ideviceinfo` and `idevicediagnostics` into key-value maps, and
 * serves the RealDevice queries that need them. Each query copies the handle's UDID, fails at once
 * when it is empty, runs one program through run_tool and hands its standard output to a scanner.
 * Domain output goes through parse_domain_output and then a per-domain typing step. The two XML
 * scanners walk the output line by line with for_each_line, holding the last key read until a
 * value line claims it. The number readers differ: parseSize and accumulate_digits wrap on
 * overflow, scan_integer answers 0, and parseFloat64 sums digits itself.
 */
#include "mobiledevice/queries.hpp"

#include <charconv>
#include <limits>

#include "platform/utf8.hpp"

namespace devprobe::mobiledevice {

namespace {

std::string_view trim(std::string_view s) { return platform::utf8::trim_unicode(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Calls f(line) for each piece of `out` split at '\n'.
template <class F>
void for_each_line(std::string_view out, F&& f) {
    // f answers whether to go on, and a false stops the walk before the next piece. The last
    // piece, after the final '\n', is passed unless an earlier call stopped the walk; it is empty
    // when the output ends with a newline, and its answer is ignored.
    std::size_t start = 0;
    while (true) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string_view::npos) {
            f(out.substr(start));
            return;
        }
        if (!f(out.substr(start, nl - start))) return;
        start = nl + 1;
    }
}

// Digits up to the first non-digit, accumulated with wrap-around; leading '-' negates.
std::int64_t accumulate_digits(std::string_view s) {
    // The arithmetic is unsigned, so overflow wraps modulo 2^64 rather than being undefined, and
    // the final cast gives two's complement. Example: "-5" gives v = 5, then 0 - 5 = 2^64 - 5,
    // cast to -5. "12ab" gives 12; "-" or "x" gives 0.
    bool neg = false;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        neg = true;
        ++i;
    }
    std::uint64_t v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) v = v * 10u + static_cast<std::uint64_t>(s[i] - '0');
    if (neg) v = std::uint64_t{0} - v;
    return static_cast<std::int64_t>(v);
}

// Formatted scanning of a signed decimal integer: leading blanks, optional sign, digits; no digits or
// a value outside the 64-bit signed range gives 0.
std::int64_t scan_integer(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    std::size_t d0 = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // Blanks and a sign with no digits after them, such as " -x", give 0.
    if (i == d0) return 0;
    // Magnitude limit: 2^63 - 1, or 2^63 for a negative number.
    const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (std::size_t k = d0; k < i; ++k) {
        std::uint64_t d = static_cast<std::uint64_t>(s[k] - '0');
        // The test v > (limit - d) / 10 is exactly v * 10 + d > limit, checked without
        // overflowing. Example "9223372036854775808": at the last digit v = 922337203685477580 and
        // d = 8, and (2^63 - 1 - 8) / 10 = 922337203685477579, so the answer is 0. With a leading
        // '-' the limit is 2^63, the bound becomes 922337203685477580, and the value is accepted.
        if (v > (limit - d) / 10u) return 0;
        v = v * 10u + d;
    }
    // For v = 2^63 the subtraction gives 2^63 again, whose cast is the smallest int64,
    // -9223372036854775808.
    if (neg) return static_cast<std::int64_t>(std::uint64_t{0} - v);
    return static_cast<std::int64_t>(v);
}

// Formatted scanning of a real: leading blanks, optional sign, digits, optional point and digits,
// optional exponent. No number gives 0.
double scan_real(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    std::size_t begin = i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    std::size_t num = i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // A lone point or sign with no digit on either side is no number: "." and "-." give 0.
    if (digits == 0) return 0;
    // The exponent is taken only when digits follow it: in "2e" or "2e+" the scan stops before the
    // 'e' and 2 is read.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t e0 = j;
        while (j < s.size() && is_digit(s[j])) ++j;
        if (j > e0) i = j;
    }
    (void)begin;
    double v = 0;
    // from_chars reads the unsigned text from `num` (after the sign) to the scan end, and the sign
    // is applied afterwards. Example: " -1.5e3" reads 1.5e3 = 1500 and answers -1500. A value that
    // from_chars reports as out of range gives 0.
    auto r = std::from_chars(s.data() + num, s.data() + i, v, std::chars_format::general);
    if (r.ec != std::errc()) return 0;
    return neg ? -v : v;
}

// Text between `open` at the start of `line` and the first `close` after it; empty when missing.
std::string_view element_at_start(std::string_view line, std::string_view open, std::string_view close) {
    // Empty content, as in "<string></string>", also answers empty, so callers cannot tell it from
    // a missing element.
    if (!line.starts_with(open)) return {};
    std::size_t end = line.find(close, open.size());
    if (end == std::string_view::npos) return {};
    return line.substr(open.size(), end - open.size());
}

}  // namespace

// The text is trimmed first, then read by accumulate_digits: " 42 GB" gives 42, "-3" gives -3.
std::int64_t parseSize(std::string_view text) { return accumulate_digits(trim(text)); }

double parseFloat64(std::string_view text) {
    // Only a leading '-' counts: a '+' or a leading blank stops the walk at once and gives 0.
    double sign = 1;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        sign = -1;
        ++i;
    }
    double sum = 0;
    double scale = 1;
    bool fraction = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (is_digit(c)) {
            if (!fraction) {
                // Example "12.05": the whole part is 12, then 0/10 and 5/100 are added, giving
                // 12.05 up to the rounding of each division.
                sum = sum * 10 + (c - '0');
            } else {
                scale *= 10;
                sum += (c - '0') / scale;
            }
        } else if (c == '.' && !fraction) {
            fraction = true;
        } else {
            break;
        }
    }
    // A zero sum returns +0, so "-0" and "-0.0" never give -0.
    if (sum == 0) return 0;
    return sign * sum;
}

std::expected<bool, Error> parseBool(const DynValue& v) {
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    if (const std::string* s = std::get_if<std::string>(&v)) {
        // Lower-casing comes before trimming: " Yes " becomes "yes", which is true.
        std::string t(trim(platform::utf8::lower_ascii(*s)));
        if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
        if (t == "0" || t == "no" || t == "off" || t == "false") return false;
        return std::unexpected(Error(make_phone_error(ErrorTypeCommand, "无法解析布尔值: " + t)));
    }
    // Integers and doubles are not taken as booleans: any variant other than bool or string fails
    // here.
    return std::unexpected(Error(make_phone_error(ErrorTypeCommand, "不支持的布尔值类型")));
}

std::map<std::string, std::string> parse_domain_output(std::string_view out) {
    std::map<std::string, std::string> m;
    for_each_line(out, [&](std::string_view raw) {
        // Example: "  BatteryCycleCount : 120 " gives key "BatteryCycleCount" and value "120". A
        // line starting with ':' gives the empty key.
        std::string_view line = trim(raw);
        if (line.empty()) return true;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        m[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        return true;
    });
    return m;
}

DynMap battery_domain_values(const std::map<std::string, std::string>& domain) {
    static const char* const kIntegers[] = {"BatteryCurrentCapacity",
                                            "BatteryDesignCapacity",
                                            "BatteryFullChargeCapacity",
                                            "BatteryCycleCount",
                                            "AdapterCurrent",
                                            "AdapterVoltage",
                                            "BootVoltage",
                                            "HardwareCurrent",
                                            "HardwareVoltage",
                                            "InstantAmperage"};
    static const char* const kBools[] = {"HasBattery",        "FullyCharged",       "BatteryIsCharging",
                                         "ExternalConnected", "GasGaugeCapability", "ExternalChargeCapable"};
    auto in = [](const auto& list, const std::string& k) {
        for (const char* x : list)
            if (k == x) return true;
        return false;
    };
    DynMap m;
    for (const auto& [k, text] : domain) {
        // Integer keys go through parseSize, so "1500 mAh" keeps its leading 1500, and text
        // without leading digits becomes 0.
        if (in(kIntegers, k)) {
            m[k] = parseSize(text);
        } else if (k == "BatteryTemperature") {
            // The reading is divided by ten: "3012" gives 301.2.
            m[k] = static_cast<double>(parseSize(text)) / 10.0;
        } else if (in(kBools, k)) {
            // A boolean key whose text parseBool rejects keeps its text instead of failing the
            // whole map.
            auto b = parseBool(DynValue(text));
            if (b)
                m[k] = *b;
            else
                m[k] = text;
        } else {
            m[k] = text;
        }
    }
    return m;
}

DynMap disk_usage_values(const std::map<std::string, std::string>& domain) {
    static const char* const kSizes[] = {"TotalDiskCapacity", "AvailableDiskCapacity", "TotalDataCapacity",
                                         "AvailableDataCapacity", "TotalSystemCapacity"};
    DynMap m;
    for (const auto& [k, text] : domain) {
        bool size = false;
        for (const char* x : kSizes)
            if (k == x) size = true;
        // Listed size keys become integers through parseSize; any other key stays text.
        if (size)
            m[k] = parseSize(text);
        else
            m[k] = text;
    }
    return m;
}

DiagnosticQueryResult parsePlistIORegistry(std::string_view out) {
    DiagnosticQueryResult m;
    std::optional<std::string> pending;
    for_each_line(out, [&](std::string_view raw) {
        std::string_view line = trim(raw);
        if (line.starts_with("<key>")) {
            std::size_t end = line.find("</key>");
            // The test end > 5 requires a non-empty key name. "<key></key>" falls through to the
            // value tests, matches none of them, and leaves the earlier pending key as it was.
            if (end != std::string_view::npos && end > 5) {
                pending = std::string(line.substr(5, end - 5));
                return true;  // a key line is not examined for a value
            }
        }
        if (!pending) return true;
        if (auto t = element_at_start(line, "<integer>", "</integer>"); !t.empty()) {
            m[*pending] = scan_integer(t);
        } else if (auto t = element_at_start(line, "<real>", "</real>"); !t.empty()) {
            m[*pending] = scan_real(t);
        } else if (auto t = element_at_start(line, "<string>", "</string>"); !t.empty()) {
            m[*pending] = std::string(t);
        } else if (line.starts_with("<true/>")) {
            m[*pending] = true;
        } else if (line.starts_with("<false/>")) {
            m[*pending] = false;
        } else {
            // Lines such as "<dict>", "<array>" or an empty element keep the key pending. A
            // container key is therefore dropped when the next key line replaces it, and the inner
            // keys land in the same flat map.
            return true;  // key stays pending
        }
        // A key takes one value only; later value lines are ignored until a new key is read.
        pending.reset();
        return true;
    });
    return m;
}

DynMap parsePlistGasGauge(std::string_view out) {
    DynMap m;
    // `inside` turns on at the GasGauge key line and stays on. `depth` counts the dict lines seen
    // since then, so the first "<dict>" brings it to 1, and a "</dict>" seen at depth 1 closes the
    // GasGauge dictionary.
    bool inside = false;
    int depth = 0;
    std::optional<std::string> pending;
    // Text between `open` (anywhere in the line) and the next `close` after it; nullopt when the close
    // tag is missing or the content is empty.
    auto element = [](std::string_view line, std::string_view open,
                      std::string_view close) -> std::optional<std::optional<std::string_view>> {
        // The lambda answers three ways. An outer nullopt means the tag is absent and the next tag
        // is tried. An empty inner value means the tag is present but unclosed or empty, so the
        // line is skipped and the key stays pending.
        std::size_t a = line.find(open);
        if (a == std::string_view::npos) return std::nullopt;  // tag absent: next test
        std::size_t from = a + open.size();
        std::size_t b = line.find(close, from);
        if (b == std::string_view::npos || b == from) return std::optional<std::string_view>{};  // skip line
        return std::optional<std::string_view>{line.substr(from, b - from)};
    };
    for_each_line(out, [&](std::string_view raw) {
        std::string_view line = trim(raw);
        if (line.find("<key>GasGauge</key>") != std::string_view::npos) {
            inside = true;
            return true;
        }
        if (!inside) return true;
        // The dict tests come before the key test, so a line holding both counts only as a dict
        // line.
        if (line.find("<dict>") != std::string_view::npos) {
            ++depth;
            return true;
        }
        if (line.find("</dict>") != std::string_view::npos) {
            // Returning false stops for_each_line, so nothing after the GasGauge dictionary is
            // read.
            if (depth == 1) return false;  // end of the GasGauge dictionary
            --depth;
            return true;
        }
        if (std::size_t k = line.find("<key>"); k != std::string_view::npos) {
            std::size_t e = line.find("</key>", k + 5);
            if (e != std::string_view::npos) {
                std::string_view name = line.substr(k + 5, e - k - 5);
                // An empty key name clears the pending key, so the values that follow are dropped
                // until the next named key.
                if (name.empty())
                    pending.reset();
                else
                    pending = std::string(name);
                return true;
            }
        }
        if (!pending) return true;
        if (auto t = element(line, "<integer>", "</integer>")) {
            if (!*t) return true;
            // The integer content is not trimmed: "<integer>-12</integer>" gives -12, while a
            // blank before the digits gives 0.
            m[*pending] = accumulate_digits(**t);
        } else if (auto t = element(line, "<real>", "</real>")) {
            if (!*t) return true;
            m[*pending] = parseFloat64(**t);
        } else if (line.find("<string>") == std::string_view::npos) {
            if (line.find("<true/>") != std::string_view::npos)
                m[*pending] = true;
            else if (line.find("<false/>") != std::string_view::npos)
                m[*pending] = false;
            else
                return true;
        } else if (auto t = element(line, "<string>", "</string>")) {
            if (!*t) return true;
            m[*pending] = std::string(**t);
        } else {
            return true;
        }
        pending.reset();
        return true;
    });
    return m;
}

// ---------------------------------------------------------------------------------------------------
// RealDevice queries: nothing cached, one program run per call.

namespace {
Error empty_udid_error() { return Error(make_phone_error(ErrorTypeInvalidDevice, "设备 UDID 为空")); }
}  // namespace

Result<std::string> RealDevice::GetValueFromDomain(const std::string& domain, const std::string& key) {
    // The UDID is copied once, so the emptiness check and the arguments use the same value. An
    // empty UDID fails with ErrorTypeInvalidDevice before any program starts.
    std::string udid = udid_copy();
    if (udid.empty()) return std::unexpected(empty_udid_error());
    std::vector<std::string> args{"-u", udid};
    // With an empty domain, -q is left out and the key is asked without a domain.
    if (!domain.empty()) {
        args.push_back("-q");
        args.push_back(domain);
    }
    args.push_back("-k");
    args.push_back(key);
    auto out = run_tool("ideviceinfo", args);
    if (!out) return std::unexpected(out.error());
    std::string_view t = trim(*out);
    // When the trimmed output holds a ':', the trimmed text after the first one is answered;
    // otherwise the whole trimmed output is answered.
    if (std::size_t c = t.find(':'); c != std::string_view::npos) return std::string(trim(t.substr(c + 1)));
    return std::string(t);
}

Result<std::map<std::string, std::string>> RealDevice::GetDomainInfo(const std::string& domain) {
    std::string udid = udid_copy();
    if (udid.empty()) return std::unexpected(empty_udid_error());
    // A failed run is passed on unwrapped, unlike the typed readers below, which wrap it with
    // their own message.
    auto out = run_tool("ideviceinfo", {"-u", udid, "-q", domain});
    if (!out) return std::unexpected(out.error());
    return parse_domain_output(*out);
}

Result<DynMap> RealDevice::GetDiskUsageInfo() {
    auto d = GetDomainInfo("com.apple.disk_usage");
    // Any failure, an empty UDID included, is wrapped as ErrorTypeCommand with this reading's
    // message.
    if (!d) return std::unexpected(Wrap(d.error(), ErrorTypeCommand, "获取磁盘使用信息失败"));
    return disk_usage_values(*d);
}

Result<DynMap> RealDevice::GetBatteryInfo() {
    auto d = GetDomainInfo("com.apple.mobile.battery");
    if (!d) return std::unexpected(Wrap(d.error(), ErrorTypeCommand, "获取电池信息失败"));
    return battery_domain_values(*d);
}

Result<DiagnosticQueryResult> RealDevice::QueryIORegistry(const std::string& entry) {
    std::string udid = udid_copy();
    if (udid.empty()) return std::unexpected(empty_udid_error());
    // The output is an XML property list, read by parsePlistIORegistry with tags tested at the
    // start of each line.
    auto out = run_tool("idevicediagnostics", {"-u", udid, "ioregentry", entry});
    if (!out) return std::unexpected(Wrap(out.error(), ErrorTypeCommand, "执行 IORegistry 查询失败"));
    return parsePlistIORegistry(*out);
}

Result<DynMap> RealDevice::GetGasGaugeInfo() {
    std::string udid = udid_copy();
    if (udid.empty()) return std::unexpected(empty_udid_error());
    // Only the dictionary under the GasGauge key of this diagnostics output is read.
    auto out = run_tool("idevicediagnostics", {"-u", udid, "diagnostics", "GasGauge"});
    if (!out) return std::unexpected(Wrap(out.error(), ErrorTypeCommand, "获取 GasGauge 诊断信息失败"));
    return parsePlistGasGauge(*out);
}

}  // namespace devprobe::mobiledevice
