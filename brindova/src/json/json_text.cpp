/*
 * Checks JSON text before parsing and turns byte offsets into reader positions, without building
 * values. precheck scans the bytes once, before the read template in the header hands the text to
 * the nlohmann parser. from_parse_error converts a parser exception into a message and a position.
 * string_end, value_end and stop_offset walk the text lexically to find where the value at a path
 * of keys and indexes ends. position_of turns any such offset into a line and column.
 */
#include "json/json_text.hpp"

#include <algorithm>
#include <vector>

namespace brindova::json_text {

std::pair<int, int> position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    int line = 1, col = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return {line, col};
}

std::optional<Failure> precheck(std::string_view text, const Limits& limits) {
    auto fail_at = [&](std::size_t offset, std::string message) {
        auto [line, col] = position_of(text, offset);
        return Failure{std::move(message), line, col};
    };
    if (text.starts_with("\xEF\xBB\xBF")) return fail_at(1, "expected value");

    // One pass over the bytes: strings are skipped (a key is not a value), every other value start is
    // counted, and the open containers are tracked to tell keys from values.
    std::vector<bool> in_object;
    in_object.reserve(static_cast<std::size_t>(std::max(limits.max_depth, 0)) + 1);
    std::size_t values = 0;
    char prev = 0;  // last structural byte: 0 (start), '[', '{', ',', ':', or 'v' after a value
    bool in_string = false, escaped = false;
    auto count_value = [&](std::size_t i) -> std::optional<Failure> {
        if (++values > limits.max_values)
            return fail_at(i + 1, "too many values (more than " + std::to_string(limits.max_values) + ")");
        return std::nullopt;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') {
            return fail_at(i + 1, in_string ? "control character (\\u0000-\\u001F) found while parsing a string"
                                            : "unexpected NUL character");
        }
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            case '"': {
                // A string is a key only directly after '{' or ',' in an object; after ':' or
                // inside an array it is a value and counts.
                const bool key = !in_object.empty() && in_object.back() && (prev == '{' || prev == ',');
                if (!key)
                    if (auto f = count_value(i)) return f;
                in_string = true;
                prev = 'v';
                break;
            }
            case '[':
            case '{':
                if (auto f = count_value(i)) return f;
                // The new container would be level size()+1, so with max_depth 128 the 129th
                // nested opener fails. It is counted first, so the value limit can trip before the
                // depth limit.
                if (static_cast<int>(in_object.size()) >= limits.max_depth)
                    return fail_at(i + 1, "recursion limit exceeded");
                in_object.push_back(c == '{');
                prev = c;
                break;
            case ']':
            case '}':
                if (!in_object.empty()) in_object.pop_back();
                prev = 'v';
                break;
            case ',':
            case ':':
                prev = c;
                break;
            default:
                // A bare token counts once, on its first byte. "[12,true]" counts '[', '1' and
                // 't', for three values.
                if (prev != 'v')
                    if (auto f = count_value(i)) return f;
                prev = 'v';
        }
    }
    return std::nullopt;
}

std::size_t string_end(std::string_view s, std::size_t i) {
    bool esc = false;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        if (esc)
            esc = false;
        else if (s[j] == '\\')
            esc = true;
        else if (s[j] == '"')
            return j + 1;
    }
    return s.size();
}

std::size_t value_end(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return string_end(s, i);
    if (s[i] == '{' || s[i] == '[') {
        // One counter serves both bracket kinds, and strings are jumped whole, so "[{\"]\":1}]"
        // ends after its final ']'.
        std::size_t depth = 0;
        for (std::size_t j = i; j < s.size();) {
            char c = s[j];
            if (c == '"') {
                j = string_end(s, j);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return j + 1;
            ++j;
        }
        return s.size();
    }
    // A bare word runs to the first comma, closing bracket or whitespace; ':' does not stop it.
    std::size_t j = i;
    while (j < s.size() && std::string_view(",}] \t\r\n").find(s[j]) == std::string_view::npos) ++j;
    return j;
}

namespace {
std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
}
}  // namespace

std::size_t stop_offset(std::string_view text, const std::vector<PathStep>& path, Stop stop) {
    std::size_t i = skip_ws(text, 0);
    for (std::size_t k = 0; k < path.size(); ++k) {
        const PathStep& step = path[k];
        const bool last = k + 1 == path.size();
        if (i >= text.size() || text[i] != (step.is_index ? '[' : '{')) return text.size();
        std::size_t found = std::string::npos, seen = 0, count = 0;
        i = skip_ws(text, i + 1);
        while (i < text.size() && text[i] != (step.is_index ? ']' : '}')) {
            if (step.is_index) {
                if (count++ == step.index) {
                    found = i;
                    break;
                }
            } else {
                std::size_t key_end = string_end(text, i);
                // The key token is decoded by the parser without exceptions, so an escaped
                // spelling still matches, and a token that is not a string never matches.
                auto key = nlohmann::json::parse(text.substr(i, key_end - i), nullptr, false);
                bool match = key.is_string() && key.get_ref<const std::string&>() == step.key;
                i = skip_ws(text, key_end);
                if (i < text.size() && text[i] == ':') i = skip_ws(text, i + 1);
                if (match) {
                    // KeyEnd stops at the first spelling of the key; SecondKeyEnd stops at the
                    // second match.
                    if (last && stop == Stop::KeyEnd) return key_end;
                    if (last && stop == Stop::SecondKeyEnd && ++seen == 2) return key_end;
                    found = i;  // a key given twice: the last value is the one read
                }
            }
            i = skip_ws(text, value_end(text, i));
            if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
        }
        if (found == std::string::npos) return text.size();
        i = found;
    }
    // ValueEnd and ObjectEnd are not told apart here: both answer the end of the value the path
    // reaches.
    return value_end(text, i);
}

// nlohmann's text reads "[json.exception.parse_error.N] parse error at line L, column C: detail".
// Both prefixes are cut so that only the detail remains, and the position is recomputed from
// e.byte with this file's counting.
Failure from_parse_error(std::string_view text, const nlohmann::json::parse_error& e) {
    std::string msg = e.what();
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    if (msg.rfind("parse error", 0) == 0) {
        if (auto p = msg.find(": "); p != std::string::npos) msg = msg.substr(p + 2);
    }
    auto [line, col] = position_of(text, e.byte);
    return Failure{std::move(msg), line, col};
}

}  // namespace brindova::json_text
