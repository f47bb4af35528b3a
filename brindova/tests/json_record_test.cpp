// The record reader every record of the desktop program goes through: one set of rules for kinds, keys
// given twice, missing keys, lists and the array form, and the place in the text where reading stopped.
#include <gtest/gtest.h>

#include "json/json_record.hpp"

using namespace brindova;
namespace jr = brindova::json_record;

namespace {

// Holds a single i32 so that lists of Item exercise a nested record inside a list and the i32
// range check, as in the `2147483648` case that fails at column 44.
struct Item {
    std::int32_t n = 0;
};
struct Rec {
    std::string name;
    std::optional<std::string> note;
    std::vector<Item> items;
    std::int64_t big = 0;
};

template <class J>
jr::RecordResult<Item> read_item(const J& v) {
    // The function-local static builds the table once for each JSON type J. Passing "struct Item"
    // to read_record is what makes a wrong value in a list read as "expected struct Item".
    static const jr::Fields<Item, J> f = {{"n", &Item::n, jr::i32}};
    return jr::read_record(v, "struct Item", f);
}

template <class J>
const jr::Fields<Rec, J>& rec_fields() {
    // "name" also accepts "title", so giving both counts as a duplicate of `name`. Note and big
    // are Optional and come out as none or 0 when absent. Items has no presence argument and is
    // required. The order here is also the order of the array form: name, note, items, big, which
    // gives four elements.
    static const jr::Fields<Rec, J> f = {
        jr::Field<Rec, J>{"name", &Rec::name, jr::text}.also_named("title"),
        {"note", &Rec::note, jr::nullable(jr::text), jr::Presence::Optional},
        {"items", &Rec::items, jr::list_of(read_item<J>)},
        {"big", &Rec::big, jr::i64, jr::Presence::Optional},
    };
    return f;
}

std::string shown(const jr::RecordResult<Rec>& r) {
    // On failure only the message is returned, without a position, so the array-form cases compare
    // bare messages.
    if (!r) return r.error().message;
    // Joins every field into one string, with "-" for an absent note, so one EXPECT_EQ compares a
    // whole result.
    return "ok " + r->name + " " + r->note.value_or("-") + " " + std::to_string(r->items.size()) + " " +
           std::to_string(r->big);
}

// Reads `text` as a Rec the way the program reads a whole text: the reason, and where reading stopped.
std::string read_text(const std::string& text) {
    auto parsed = parse_json_text(text);
    // A text that does not parse reports the parser's own display, without passing through the
    // record reader.
    if (!parsed) return parsed.error().display();
    auto r = jr::read_record(parsed->value, "struct Rec", rec_fields<ojson>());
    if (!r) {
        // The error's path and stop are turned into a byte offset in the original text and then
        // into line and column. For `{"items":[]}` the missing `name` is placed at 1:12, the
        // closing brace. A duplicate key is placed on the closing quote of the repeated key, for
        // example 1:18 for the second "name".
        auto [line, col] = json_text::position_of(text, json_text::stop_offset(text, r.error().path, r.error().stop));
        return r.error().message + " at " + std::to_string(line) + ":" + std::to_string(col);
    }
    return shown(r);
}

}  // namespace

TEST(JsonRecord, ReadsByTheFieldTable) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"name":"a","items":[{"n":1}]})", "ok a - 1 0"},
        // Unknown keys are ignored, a key given twice inside one of them too; null gives none.
        {R"({"x":{"k":1,"k":2},"items":[],"note":null,"name":"a","big":-9223372036854775808})",
         "ok a - 0 -9223372036854775808"},
        {R"({"title":"b","items":[],"note":"n"})", "ok b n 0 0"},
        {R"({"name":"a","name":"b","items":[]})", "duplicate field `name` at 1:18"},
        {R"({"name":"a","title":"b","items":[]})", "duplicate field `name` at 1:19"},
        {R"({"name":"a","items":[{"n":1},{"n":2147483648}]})",
         "invalid value: integer `2147483648`, expected i32 at 1:44"},
        {R"({"name":"a","items":[{"n":1},{"n":1,"n":2}]})", "duplicate field `n` at 1:39"},
        {R"({"name":"a","items":[],"note":5})", "invalid type: integer `5`, expected a string at 1:31"},
        {R"({"name":"a","items":{}})", "invalid type: map, expected a sequence at 1:22"},
        {R"({"name":"a","items":[[]]})", "invalid type: sequence, expected struct Item at 1:23"},
        {R"({"name":"a","items":[],"big":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64 at 1:49"},
        {R"({"name":"a","items":[],"big":1.5})", "invalid type: floating point `1.5`, expected i64 at 1:32"},
        {"{\"name\":\"a\"\n}", "missing field `items` at 2:1"},
        {R"({"items":[]})", "missing field `name` at 1:12"},
        {R"(["a",null,[],5])", "invalid type: sequence, expected struct Rec at 1:15"},
    };
    // Each text goes through parse, read and position, just as read_text does for the program, so
    // every expectation includes the place where reading stopped.
    for (const auto& [text, want] : cases) EXPECT_EQ(read_text(text), want) << text;
}

// The array form is accepted only with Shape::ObjectOrArray, and the first table's last case shows
// it is refused otherwise. Elements map to fields in table order. A short array names the four
// expected elements, and a long one asks for fewer.
TEST(JsonRecord, ArrayFormWhereTheRecordAllowsIt) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(["a",null,[{"n":1}],5])", "ok a - 1 5"},
        {R"(["a","n",[],5])", "ok a n 0 5"},
        {R"(["a"])", "invalid length 1, expected struct Rec with 4 elements"},
        {R"(["a",null,[],5,6])", "invalid length 5, expected fewer elements in array"},
        {R"([5,null,[],5])", "invalid type: integer `5`, expected a string"},
        {R"("a")", "invalid type: string \"a\", expected struct Rec"},
    };
    for (const auto& [text, want] : cases) {
        // nlohmann::json instantiates a second field table, separate from the ojson one used
        // above.
        auto r = jr::read_record(nlohmann::json::parse(text), "struct Rec", rec_fields<nlohmann::json>(),
                                 jr::Shape::ObjectOrArray);
        EXPECT_EQ(shown(r), want) << text;
    }
}
