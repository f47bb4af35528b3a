/*
 * Turns a Value into text: Writer walks it recursively and appends everything to one output
 * string, and the compact and indented forms differ only in the pretty flag, the prefix and the
 * indent. Each text, key or value, goes through append_quoted, which escapes JSON specials and the
 * characters < > &, replaces invalid UTF-8 and escapes U+2028/U+2029. Reals go through
 * format_real. A non-finite real stops the walk, and its message becomes marshal's error.
 */
#include "types/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/utf8.hpp"

namespace devprobe::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // Only bytes from 0x80 up get here; decode_at reports whether a valid sequence starts at i
        // and how long it is.
        const platform::utf8::Decoded d = platform::utf8::decode_at(s, i);
        const std::size_t n = d.length;
        if (!d.valid) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals: escape them.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // Masking the low bit above lets both A8 and A9 match; this picks which escape to
            // write.
            out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
}

// error is set only by the non-finite real case; on failure out holds a partial text that marshal
// discards.
struct Writer {
    std::string out;
    std::string_view prefix;
    std::string_view indent;
    bool pretty = false;
    std::string error;

    // The prefix comes after every line break, never before the first line; at depth 2 with indent
    // "  " a line starts with prefix and four spaces.
    void newline(int depth) {
        out.push_back('\n');
        out.append(prefix);
        for (int k = 0; k < depth; ++k) out.append(indent);
    }

    bool write(const Value& v, int depth) {
        switch (v.type()) {
            case Value::value_t::null:
            // A discarded value is written as null.
            case Value::value_t::discarded:
                out += "null";
                return true;
            case Value::value_t::boolean:
                out += v.get<bool>() ? "true" : "false";
                return true;
            case Value::value_t::number_integer: {
                // 32 bytes hold any 64-bit integer, whose longest form has 20 characters.
                char buf[32];
                auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
                out.append(buf, r.ptr);
                return true;
            }
            case Value::value_t::number_unsigned: {
                char buf[32];
                auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
                out.append(buf, r.ptr);
                return true;
            }
            case Value::value_t::number_float: {
                const double d = v.get<double>();
                if (!std::isfinite(d)) {
                    error =
                        "json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
                    return false;
                }
                out += format_real(d);
                return true;
            }
            case Value::value_t::string:
                append_quoted(out, v.get_ref<const std::string&>());
                return true;
            case Value::value_t::binary:
                // Binary data is written as an empty text.
                out += "\"\"";
                return true;
            case Value::value_t::array: {
                // Empty containers stay on one line even in the indented form.
                if (v.empty()) {
                    out += "[]";
                    return true;
                }
                out.push_back('[');
                bool first = true;
                for (const auto& e : v) {
                    if (!first) out.push_back(',');
                    first = false;
                    if (pretty) newline(depth + 1);
                    // A failure deep inside returns at once and leaves the container unclosed.
                    if (!write(e, depth + 1)) return false;
                }
                if (pretty) newline(depth);
                out.push_back(']');
                return true;
            }
            case Value::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    return true;
                }
                out.push_back('{');
                bool first = true;
                // ordered_json keeps insertion order, so keys come out in the order they were set.
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out.push_back(',');
                    first = false;
                    if (pretty) newline(depth + 1);
                    append_quoted(out, it.key());
                    out += pretty ? ": " : ":";
                    if (!write(it.value(), depth + 1)) return false;
                }
                if (pretty) newline(depth);
                out.push_back('}');
                return true;
            }
        }
        out += "null";
        return true;
    }
};

}  // namespace

std::string format_real(double d) {
    char buf[64];
    const double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // "1e-07" -> "1e-7"
        const auto n = s.size();
        // For "1e-07" (n = 5) the 'e', '-' and '0' sit at 1, 2 and 3, so the '0' is erased to give
        // "1e-7"; a positive exponent such as "1e+21" is kept as it is.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
        return s;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string quote(std::string_view s) {
    std::string out;
    // Two extra bytes for the quotes; escapes may still grow the string.
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

std::expected<std::string, std::string> marshal(const Value& v) {
    Writer w;
    if (!w.write(v, 0)) return std::unexpected(w.error);
    return std::move(w.out);
}

std::expected<std::string, std::string> marshal_indent(const Value& v, std::string_view prefix,
                                                       std::string_view indent) {
    Writer w;
    w.pretty = true;
    w.prefix = prefix;
    w.indent = indent;
    if (!w.write(v, 0)) return std::unexpected(w.error);
    return std::move(w.out);
}

}  // namespace devprobe::json
