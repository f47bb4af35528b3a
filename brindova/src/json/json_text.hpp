#pragma once
// The one way the desktop program reads JSON text: the tool's daemon lines and one-shot outputs, the
// intake service's answers, the login file, page calls and events. The whole byte range is read (a NUL
// byte is a character, never an end), a byte-order mark is refused, nesting is limited to 128 levels
// and the number of values is bounded, all checked on the text before any value is built; failures
// carry the line and column where reading stopped.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace brindova::json_text {

inline constexpr int kMaxDepth = 128;
// Enough for any real answer (a record page of thousands of records); bounds what a 10 MiB text costs
// once built.
inline constexpr std::size_t kMaxValues = 400'000;

struct Limits {
    int max_depth = kMaxDepth;
    std::size_t max_values = kMaxValues;
};

struct Failure {
    std::string message;
    int line = 0;
    int column = 0;
    AppError to_error() const { return AppError::json(message, line, column); }
};

// Line and column (1-based; column counts bytes) of byte offset `offset` in `text`: the position of the
// byte before it, as a reader reports where it stopped.
std::pair<int, int> position_of(std::string_view text, std::size_t offset);

// Lexical helpers over JSON-like text (any bytes; nothing is built): one past the end of the string token
// opening at `i` (the text's end when unterminated), and one past the end of the value starting at `i` (a
// string, a whole array or object with brackets inside strings skipped, or a bare word up to the next
// delimiter).
std::size_t string_end(std::string_view text, std::size_t i);
std::size_t value_end(std::string_view text, std::size_t i);

// Where a record reader stopped in a text that reads as JSON: the value at `path` (object keys and list
// indexes from the top), and which end of it — the end of the value, the end of the object (a missing
// key), the end of the key given a second time, or the end of the key (one that fills a field already
// filled under another name). Answers the offset one past that point (the text's length when the path is
// not there); position_of turns it into the line and column.
struct PathStep {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
};
enum class Stop { ValueEnd, ObjectEnd, SecondKeyEnd, KeyEnd };
std::size_t stop_offset(std::string_view text, const std::vector<PathStep>& path, Stop stop);

// Checks the text before anything is built: NUL bytes, a byte-order mark, nesting depth and value count.
std::optional<Failure> precheck(std::string_view text, const Limits& limits = {});

// Converts a failed parse of nlohmann's parser into a Failure with the position where it stopped.
Failure from_parse_error(std::string_view text, const nlohmann::json::parse_error& e);

// Reads `text` as exactly one JSON value (white space around it allowed).
template <class J>
std::expected<J, Failure> read(std::string_view text, const Limits& limits = {},
                               typename J::parser_callback_t callback = nullptr) {
    if (auto f = precheck(text, limits)) return std::unexpected(std::move(*f));
    try {
        return J::parse(text.begin(), text.end(), std::move(callback), /*allow_exceptions=*/true);
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(from_parse_error(text, e));
    } catch (const std::exception& e) {
        auto [line, col] = position_of(text, text.size());
        return std::unexpected(Failure{e.what(), line, col});
    }
}

// How a value is named in a reader's message: "null", "boolean `true`", "integer `5`", "floating point
// `5.0`", "string \"a\\u{1}\"" (the debug quoting of error texts), "sequence", "map".
template <class J>
std::string describe(const J& v) {
    switch (v.type()) {
        case J::value_t::null:
            return "null";
        case J::value_t::boolean:
            return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
        case J::value_t::number_integer:
            return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
        case J::value_t::number_unsigned:
            return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
        case J::value_t::number_float:
            return "floating point `" + J(v.template get<double>()).dump() + "`";
        case J::value_t::string:
            return "string " + debug_quoted(v.template get_ref<const std::string&>());
        case J::value_t::array:
            return "sequence";
        case J::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// "invalid type: <found>, expected <what>".
template <class J>
std::string invalid_type(const J& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace brindova::json_text
