// The one JSON text reader: whole byte range, no byte-order mark, 128 levels, a bounded number of values.
// The readers routed through it are tested with their modules (services_json_text_test.cpp).
#include <gtest/gtest.h>

#include "json/json_text.hpp"

using namespace brindova;

namespace {

// nested(2) gives "[[]]". The optional inner text goes in the middle.
std::string nested(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Builds one array holding n empty objects, so it counts as n+1 values. The text is 3n+1
// characters long: "[", "{}", n-1 copies of ",{}", and "]". The reserve of 3n+2 covers that.
std::string many_empty_objects(std::size_t n) {
    std::string s = "[";
    s.reserve(3 * n + 2);
    for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]";
}

}  // namespace

TEST(JsonText, ReadsTheWholeTextWithinItsLimits) {
    struct Case {
        const char* name;
        std::string text;
        // When this is nullptr the text must read, and line and column are not checked.
        const char* error;  // nullptr: reads
        int line, column;
    };
    // The first object is 33 characters long, so the NUL sits at column 34.
    const std::string nul_after =
        std::string(R"({"code":0,"msg":"ok","data":null})") + '\0' + R"({"code":1,"msg":"refused"})";
    // The NUL is the eighth character, inside the string value, which is why a string-control
    // error is reported there.
    const std::string nul_in_string = std::string("{\"a\":\"x") + '\0' + "y\"}";
    // The limit counts the enclosing object as a level. Under `{"x":` the brackets start at column
    // 6, so the 128th bracket, at column 133, is the 129th level. In "one value too many", column
    // 3*kMaxValues-1 is the opening brace of the last object, which is the value that crosses the
    // limit.
    const Case cases[] = {
        {"plain", R"( {"a":[1,2,{"b":null}]} )", nullptr, 0, 0},
        {"NUL after a value", nul_after, "unexpected NUL character", 1, 34},
        {"NUL inside a string", nul_in_string, "control character (\\u0000-\\u001F) found while parsing a string", 1,
         8},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value", 1, 1},
        {"128 levels", nested(128), nullptr, 0, 0},
        {"129 levels", nested(129), "recursion limit exceeded", 1, 129},
        {"100 000 levels under a key", "{\"x\":" + nested(100000) + "}", "recursion limit exceeded", 1, 133},
        {"brackets inside strings do not count", "[\"" + std::string(500, '[') + "\"]", nullptr, 0, 0},
        {"values at the limit", many_empty_objects(json_text::kMaxValues - 1), nullptr, 0, 0},
        {"one value too many", many_empty_objects(json_text::kMaxValues), "too many values (more than 400000)", 1,
         static_cast<int>(3 * json_text::kMaxValues - 1)},
        {"keys are not values", "{" + std::string("\"k\":1") + "}", nullptr, 0, 0},
        {"trailing text", "{} x",
         "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input", 1, 4},
    };
    for (const auto& c : cases) {
        auto r = json_text::read<nlohmann::json>(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
            continue;
        }
        // ASSERT ends the test at an unexpected success, before error() would be read from a
        // result that holds a value.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(r.error().line, c.line) << c.name;
        EXPECT_EQ(r.error().column, c.column) << c.name;
    }
}

TEST(JsonText, ValuesAreDescribedOneWay) {
    const std::pair<nlohmann::ordered_json, const char*> cases[] = {
        {"a\x01\"b", R"(string "a\u{1}\"b")"},
        {nullptr, "null"},
        {true, "boolean `true`"},
        {-5, "integer `-5`"},
        {5.0, "floating point `5.0`"},
        {nlohmann::ordered_json::array(), "sequence"},
        {nlohmann::ordered_json::object(), "map"},
    };
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(json_text::describe(v), want);
        // The same value converted to nlohmann::json must be described the same way as the
        // ordered_json form.
        EXPECT_EQ(json_text::describe(nlohmann::json(v)), want);
    }
}
