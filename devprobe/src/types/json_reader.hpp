#pragma once
// Reading JSON: the one entry point for every JSON text devprobe reads (the settings file, daemon
// requests, the SKU service's answers), and helpers for reading objects into records: keys are matched
// without regard to letter case, and a value of the wrong kind is described by its JSON kind.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "types/json_writer.hpp"

namespace devprobe::json {

// Nesting and size limits of a text read by `read`.
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kMaxValues = 100000;

struct ReadError {
    enum class Kind { Syntax, ByteOrderMark, TooDeep, TooManyValues };
    Kind kind = Kind::Syntax;
    std::size_t byte = 0;  // where the text stopped being readable (1-based, as the parser counts)
    std::string message;   // e.g. "nesting deeper than 128 levels"
};

// Reads one whole JSON text: every byte of `text` counts (a NUL is a character, not an end), nothing but
// white space may follow the value, a leading byte-order mark is refused, arrays and objects nest at
// most kMaxDepth levels and the text holds at most kMaxValues values. Nothing deeper or larger is built.
std::expected<Value, ReadError> read(std::string_view text);

// The key in the folded form used for matching: ASCII letters lowered, plus the two non-ASCII letters
// that fold onto ASCII ones (KELVIN SIGN -> k, LATIN SMALL LETTER LONG S -> s).
std::string fold_key(std::string_view key);

// "bool", "number", "string", "array", "object" or "null".
const char* kind_name(const Value& v);

}  // namespace devprobe::json
