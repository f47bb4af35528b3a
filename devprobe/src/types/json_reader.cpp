/*
 * Parses JSON text into a Value through the library's SAX interface, with a wrapper that counts
 * every value and nesting level and stops the parse at the first one past kMaxValues or kMaxDepth,
 * so an oversized text is never fully built. read first refuses a UTF-8 byte-order mark and any
 * NUL byte, then drives the wrapper and returns the first problem it recorded as a ReadError.
 * fold_key gives the folded form of a key for matching, and kind_name names a value's JSON kind
 * for messages.
 */
#include "types/json_reader.hpp"

#include <optional>

namespace devprobe::json {

namespace {

// Builds the document like the library's own reader, counting levels and values as they come and
// stopping at the first one past a limit.
class BoundedReader {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    // With exceptions off, the DOM builder reports a failure by returning false, which ends the
    // parse; each callback below runs its limit check first and forwards to it only when the check
    // passes.
    explicit BoundedReader(Value& root) : dom_(root, /*allow_exceptions=*/false) {}

    bool null() { return value() && dom_.null(); }
    bool boolean(bool v) { return value() && dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return value() && dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return value() && dom_.number_float(v, s); }
    bool string(string_t& v) { return value() && dom_.string(v); }
    bool binary(binary_t& v) { return value() && dom_.binary(v); }
    // A container counts once as a value and once as a level, so "[[1]]" counts three values and
    // reaches depth 2.
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    // Keys are not counted; only the value that follows a key counts toward kMaxValues.
    bool key(string_t& k) { return dom_.key(k); }
    bool end_object() {
        // No check is needed here: every close matches an open that already passed open().
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception&) {
        // The first recorded error wins, so a syntax report never replaces an error that is
        // already set.
        if (!error_)
            error_ = ReadError{ReadError::Kind::Syntax, position, "invalid JSON at byte " + std::to_string(position)};
        return false;
    }

    // Public so that read can inspect it after sax_parse returns.
    std::optional<ReadError> error_;

private:
    bool value() {
        // The 100001st value is the first one refused.
        if (++values_ > kMaxValues) {
            error_ =
                ReadError{ReadError::Kind::TooManyValues, 0, "more than " + std::to_string(kMaxValues) + " values"};
            return false;
        }
        return true;
    }
    bool open() {
        if (!value()) return false;
        // Checked after the value count, so a container past both limits reports TooManyValues;
        // the 129th nested opening reports TooDeep.
        if (++depth_ > kMaxDepth) {
            error_ =
                ReadError{ReadError::Kind::TooDeep, 0, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Value> dom_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

}  // namespace

std::expected<Value, ReadError> read(std::string_view text) {
    // Reported at byte 1, where the mark starts.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return std::unexpected(ReadError{ReadError::Kind::ByteOrderMark, 1, "byte-order mark before the value"});
    // The library's reader takes a NUL byte for the end of the text. A NUL is never valid JSON (not even
    // inside a text, where control characters must be escaped), so a text holding one is unreadable.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(
            ReadError{ReadError::Kind::Syntax, nul + 1, "invalid JSON at byte " + std::to_string(nul + 1)});
    Value root;
    BoundedReader reader(root);
    // strict makes anything but white space after the value a syntax error, and with
    // ignore_comments false a comment is a syntax error too.
    const bool ok = Value::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
    // The recorded error is checked first so that a limit or a located syntax error is reported
    // with its own kind and byte.
    if (reader.error_) return std::unexpected(*reader.error_);
    // A failed parse that recorded nothing still ends in a Syntax error, at byte 0.
    if (!ok) return std::unexpected(ReadError{ReadError::Kind::Syntax, 0, "invalid JSON"});
    return root;
}

std::string fold_key(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Near the end of the key, compare sees fewer bytes than the pattern, so no match is found
        // there; i += 2, plus the loop's ++i, steps over all three bytes.
        if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // LONG S
            out.push_back('s');
            i += 1;
        } else {
            // Other bytes, including every other non-ASCII byte, are copied unchanged, so "SKUID"
            // folds to "skuid".
            char c = key[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out.push_back(c);
        }
    }
    return out;
}

const char* kind_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float:
            return "number";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        // Every other type, including binary and discarded, is reported as "null".
        default:
            return "null";
    }
}

}  // namespace devprobe::json
