#pragma once
// Records from parsed JSON values, and records back to compact JSON: the one record reader of the desktop
// program (device records, daemon lines, the intake service's answers, command arguments).
//
// A record is described once, by a field table: each field names its key, whether it must be present,
// the typed reader of its value and the record member it fills. read_record applies the table with one
// set of rules: an object (or, where the record allows it, an array of its field values in field order),
// members taken in the value's own key order (ascending for nlohmann::json, input order for ojson), keys
// that no field names ignored, a field's key given twice refused, and the first missing required field
// in table order named. Failure reasons follow one wording: "invalid type: {met}, expected {exp}",
// "invalid value: integer `N`, expected i32", "missing field `k`", "duplicate field `k`", "invalid length
// N, expected …". A failure also says where it happened (the path from the record down to the failing
// value), so that a reader of a whole text can name the line and column (json_text::stop_offset).
//
// Keys given twice in the text: parse_json_text keeps the last value and marks the object with an extra
// member listing them (kDuplicateKeysMember, a name that is not valid UTF-8, so no input key can equal
// it). read_record refuses a duplicate of one of its own fields and ignores the mark like any unknown key,
// so a duplicate inside a skipped value does not matter; values passed on unchanged are cleaned with
// strip_duplicate_marks.
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json/json_text.hpp"

namespace brindova {

using ojson = nlohmann::ordered_json;

// A reader's result: the value, or the reason it could not be read.
template <class T>
using ReadResult = std::expected<T, std::string>;

using json_text::invalid_type;

// ---------------------------------------------------------------- strict text reading

struct ParsedJson {
    ojson value;                               // keys in input order
    std::optional<std::string> duplicate_key;  // the first key given twice in one object, anywhere
};

extern const std::string kDuplicateKeysMember;

// Reads exactly one JSON value (white space around it allowed), keys in input order, keys given twice
// marked. A syntax error, invalid UTF-8 or trailing text is a Json error with the line and column where
// reading stopped.
Result<ParsedJson> parse_json_text(std::string_view text);

// `v` without the duplicate-key marks, at every depth.
ojson strip_duplicate_marks(ojson v);

// Compact JSON text of `v`, invalid UTF-8 replaced; never throws.
std::string dump_compact(const ojson& v);
// JSON text of `v` indented by two spaces (one member or element a line, ": " after keys, no final line
// break), invalid UTF-8 replaced; never throws.
std::string dump_indented(const ojson& v);

namespace json_record {

// ---------------------------------------------------------------- failures

struct ReadError {
    std::string message;
    std::vector<json_text::PathStep> path;  // from the record being read down to the failing value
    json_text::Stop stop = json_text::Stop::ValueEnd;

    ReadError(std::string m, json_text::Stop s = json_text::Stop::ValueEnd) : message(std::move(m)), stop(s) {}
    ReadError&& within(json_text::PathStep step) && {
        path.insert(path.begin(), std::move(step));
        return std::move(*this);
    }
};

template <class T>
using RecordResult = std::expected<T, ReadError>;

inline json_text::PathStep key_step(std::string key) { return {std::move(key), 0, false}; }
inline json_text::PathStep index_step(std::size_t i) { return {{}, i, true}; }

// The failure's message alone (callers that read a value, not a text, have no position to give).
template <class T>
ReadResult<T> message_only(RecordResult<T> r) {
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

// "invalid value: <found>, expected <what>" (a value of the right kind out of range).
template <class J>
std::string invalid_value(const J& v, std::string_view expected) {
    return "invalid value: " + json_text::describe(v) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------- typed readers
// Each works on either JSON type (nlohmann::json or ojson) and is passed to a field by name.

// A JSON string.
inline constexpr struct TextReader {
    template <class J>
    ReadResult<std::string> operator()(const J& v) const {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.template get<std::string>();
    }
} text{};

// true or false.
inline constexpr struct BooleanReader {
    template <class J>
    ReadResult<bool> operator()(const J& v) const {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.template get<bool>();
    }
} boolean{};

// A JSON integer in the range of a signed integer type named `name` ("i32", "i64").
template <class Int>
struct SignedReader {
    const char* name;
    template <class J>
    ReadResult<Int> operator()(const J& v) const {
        if (!v.is_number_integer()) return std::unexpected(invalid_type(v, name));
        if (v.is_number_unsigned()) {
            auto u = v.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                return std::unexpected(invalid_value(v, name));
            return static_cast<Int>(u);
        }
        auto i = v.template get<std::int64_t>();
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
            return std::unexpected(invalid_value(v, name));
        return static_cast<Int>(i);
    }
};
inline constexpr SignedReader<std::int32_t> i32{"i32"};
inline constexpr SignedReader<std::int64_t> i64{"i64"};

// A non-negative JSON integer (a negative one is of the wrong kind).
inline constexpr struct U64Reader {
    template <class J>
    ReadResult<std::uint64_t> operator()(const J& v) const {
        if (!v.is_number_unsigned()) return std::unexpected(invalid_type(v, "u64"));
        return v.template get<std::uint64_t>();
    }
} u64{};

// Any JSON number, as a double.
inline constexpr struct F64Reader {
    template <class J>
    ReadResult<double> operator()(const J& v) const {
        if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
        return v.template get<double>();
    }
} f64{};

// Any value, unchanged.
inline constexpr struct AnyReader {
    template <class J>
    ReadResult<J> operator()(const J& v) const {
        return v;
    }
} any_value{};

// Any value, without duplicate-key marks (a value passed on to the UI).
inline constexpr struct UnmarkedReader {
    ReadResult<ojson> operator()(const ojson& v) const { return strip_duplicate_marks(v); }
} unmarked_value{};

// null gives none; anything else is read by `reader`.
template <class Reader>
auto nullable(Reader reader) {
    return [reader](const auto& v) {
        using T = typename decltype(reader(v))::value_type;
        using E = typename decltype(reader(v))::error_type;
        using Out = std::expected<std::optional<T>, E>;
        if (v.is_null()) return Out(std::optional<T>{});
        auto r = reader(v);
        if (!r) return Out(std::unexpect, std::move(r.error()));
        return Out(std::optional<T>(std::move(*r)));
    };
}

// A JSON array, each element read by `reader`; a failure names the element's index.
template <class Reader>
auto list_of(Reader reader) {
    return [reader](const auto& v) {
        using T = typename decltype(reader(*v.begin()))::value_type;
        using Out = RecordResult<std::vector<T>>;
        if (!v.is_array()) return Out(std::unexpect, invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        std::size_t i = 0;
        for (const auto& e : v) {
            auto r = reader(e);
            if (!r) return Out(std::unexpect, ReadError(std::move(r.error())).within(index_step(i)));
            out.push_back(std::move(*r));
            ++i;
        }
        return Out(std::move(out));
    };
}

// ---------------------------------------------------------------- writing members

// How a member is written: texts, flags and numbers as they are, generic values in their own key order,
// none as null, lists as arrays, nested records by their own to_ordered (found next to the record).
inline ojson to_value(const std::string& v) { return v; }
inline ojson to_value(bool v) { return v; }
inline ojson to_value(std::int32_t v) { return v; }
inline ojson to_value(std::int64_t v) { return v; }
inline ojson to_value(std::uint64_t v) { return v; }
inline ojson to_value(double v) { return v; }
inline ojson to_value(const nlohmann::json& v) { return ojson(v); }
inline ojson to_value(const ojson& v) { return v; }
template <class R>
requires requires(const R& r) { to_ordered(r); }
ojson to_value(const R& r) { return to_ordered(r); }
template <class V>
requires requires(const V& e) { to_value(e); }
ojson to_value(const std::optional<V>& v) { return v ? to_value(*v) : ojson(nullptr); }
template <class V>
requires requires(const V& e) { to_value(e); }
ojson to_value(const std::vector<V>& v) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(to_value(e));
    return out;
}

// ---------------------------------------------------------------- field tables

enum class Presence { Required, Optional };

// One field of record R read from JSON values of type J.
template <class R, class J>
struct Field {
    const char* key;
    bool required;
    std::function<std::optional<ReadError>(R&, const J&)> read;
    // Writes the member (empty when it cannot be written; such tables are only read).
    std::function<ojson(const R&)> write;
    // A second key that fills the same field (a value under both keys counts as given twice).
    const char* other_key = nullptr;

    // The member `m`, its value read by `reader` (a typed reader above, a record reader, or any callable
    // answering ReadResult / RecordResult of the member's type).
    template <class M, class Reader>
    Field(const char* k, M R::*m, Reader reader, Presence p = Presence::Required)
        : key(k), required(p == Presence::Required) {
        read = [m, reader](R& rec, const J& v) -> std::optional<ReadError> {
            auto r = reader(v);
            if (!r) return ReadError(std::move(r.error()));
            rec.*m = std::move(*r);
            return std::nullopt;
        };
        if constexpr (requires(const M& x) { to_value(x); }) write = [m](const R& rec) { return to_value(rec.*m); };
    }
    // A field whose value is read by `set` into the record as it likes.
    Field(const char* k, std::function<std::optional<ReadError>(R&, const J&)> set, Presence p = Presence::Required)
        : key(k), required(p == Presence::Required), read(std::move(set)) {}

    Field&& also_named(const char* k) && {
        other_key = k;
        return std::move(*this);
    }
    bool named(std::string_view k) const { return k == key || (other_key && k == other_key); }
};

template <class R, class J>
using Fields = std::vector<Field<R, J>>;

// Where a record may come as an array of its field values (one element per field, in field order, an
// optional field too: null gives none).
enum class Shape { Object, ObjectOrArray };

// Reads record R from `v` with its field table; `expected` names the record in messages ("struct X").
template <class R, class J>
RecordResult<R> read_record(const J& v, std::string_view expected, const Fields<R, J>& fields,
                            Shape shape = Shape::Object) {
    if (shape == Shape::ObjectOrArray && v.is_array()) {
        R out{};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= v.size())
                return std::unexpected(ReadError("invalid length " + std::to_string(v.size()) + ", expected " +
                                                 std::string(expected) + " with " + std::to_string(fields.size()) +
                                                 (fields.size() == 1 ? " element" : " elements")));
            if (auto err = fields[i].read(out, v[i])) return std::unexpected(std::move(*err).within(index_step(i)));
        }
        if (v.size() > fields.size())
            return std::unexpected(
                ReadError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"));
        return out;
    }
    if (!v.is_object()) return std::unexpected(ReadError(invalid_type(v, expected)));
    // A key given twice stops reading at its second occurrence; a field given under both its names at the
    // later one.
    auto duplicate = [](const Field<R, J>& f, const std::string& key, json_text::Stop stop) {
        return ReadError("duplicate field `" + std::string(f.key) + "`", stop).within(key_step(key));
    };
    if (auto marks = v.find(kDuplicateKeysMember); marks != v.end() && marks->is_array()) {
        for (const auto& k : *marks) {
            if (!k.is_string()) continue;
            const auto& name = k.template get_ref<const std::string&>();
            for (const auto& f : fields)
                if (f.named(name)) return std::unexpected(duplicate(f, name, json_text::Stop::SecondKeyEnd));
        }
    }
    R out{};
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!fields[i].named(key)) continue;
            if (seen[i]) return std::unexpected(duplicate(fields[i], key, json_text::Stop::KeyEnd));
            seen[i] = true;
            if (auto err = fields[i].read(out, it.value()))
                return std::unexpected(std::move(*err).within(key_step(key)));
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            return std::unexpected(
                ReadError("missing field `" + std::string(fields[i].key) + "`", json_text::Stop::ObjectEnd));
    return out;
}

// Reads record R from a whole JSON text (parse_json_text's rules). A failure is a Json error with the line
// and column where reading stopped: after the failing value, at the end of the object that lacks a field,
// or after a key given twice.
template <class R>
Result<R> read_record_text(std::string_view text, std::string_view expected, const Fields<R, ojson>& fields,
                           Shape shape = Shape::Object) {
    auto parsed = parse_json_text(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto r = read_record(parsed->value, expected, fields, shape);
    if (!r) {
        auto [line, col] = json_text::position_of(text, json_text::stop_offset(text, r.error().path, r.error().stop));
        return std::unexpected(AppError::json(std::move(r.error().message), line, col));
    }
    return std::move(*r);
}

// Every field in table order, as compact-JSON members in that order (fields without a writer left out).
template <class R, class J>
ojson write_record(const R& r, const Fields<R, J>& fields) {
    ojson o = ojson::object();
    for (const auto& f : fields)
        if (f.write) o[f.key] = f.write(r);
    return o;
}

}  // namespace json_record

// The short names the field tables of ordered-JSON records are written with, for a source file's unnamed
// namespace (`using namespace record_tables;`): `jr` for the readers, `Optional` for a field that may be
// missing, `Fields<R>` for record R's table.
namespace record_tables {
namespace jr = json_record;
using json_record::Presence::Optional;
template <class R>
using Fields = json_record::Fields<R, ojson>;
}  // namespace record_tables

}  // namespace brindova
