#pragma once
// JSON writer for everything devprobe prints: record keys in the order they were inserted (build the
// values as nlohmann::ordered_json), map keys sorted by the caller (insert from a std::map), whole
// numbers without a fraction, the shortest round-trip form for other reals, and text escaping that also
// writes < > & as \u003c \u003e \u0026 and U+2028/U+2029 as escapes. Invalid UTF-8 in a text is written
// as \ufffd, one per bad byte. Never throws; the only failure is a number that is not finite.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace devprobe::json {

using Value = nlohmann::ordered_json;

// Compact form: no spaces, no line breaks.
std::expected<std::string, std::string> marshal(const Value& v);

// Indented form: every element on its own line, `indent` once per level, `prefix` at the start of every
// line after the first. No line break after the last line.
std::expected<std::string, std::string> marshal_indent(const Value& v, std::string_view prefix = "",
                                                       std::string_view indent = "  ");

// A text as a quoted JSON string with the escaping above.
std::string quote(std::string_view s);

// A real number the way the writer prints it (93, 25.5, 1e+21, 1e-7); nullopt-like failure for NaN/Inf
// is reported by marshal, so this one must only be given finite values.
std::string format_real(double d);

}  // namespace devprobe::json
