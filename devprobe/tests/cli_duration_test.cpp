/*
 * Checks parse_duration, which reads a signed sum of number-and-unit parts into nanoseconds.
 * Rejected text must produce the exact error message, with the input quoted.
 */
#include <gtest/gtest.h>

#include "cli/duration.hpp"

using devprobe::cli::parse_duration;
using namespace std::chrono;

TEST(CliDuration, Valid) {
    struct Case {
        const char* in;
        nanoseconds want;
    };
    // The cases cover a sign with no unit on zero, fractions with no digits on one side, mixed
    // units, two spellings of the micro sign and both int64 limits. For example, "1.5m" is 1.5 ×
    // 60 s = 90 s.
    for (const auto& c : std::vector<Case>{
             {"0", 0ns},
             {"-0", 0ns},
             {"+0", 0ns},
             {"300ms", 300ms},
             {"1.5m", 90s},
             {"1m30s", 90s},
             {"10s", 10s},
             {"2h", 2h},
             {"-2h", -2h},
             {".5s", 500ms},
             {"5.s", 5s},
             {"1us", 1us},
             {"1µs", 1us},
             {"1μs", 1us},
             {"7ns", 7ns},
             {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
             {"0s", 0ns},
             {"0.000000001s", 1ns},
             {"9223372036854775807ns", nanoseconds(INT64_MAX)},
             {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
         }) {
        auto r = parse_duration(c.in);
        ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.in;
    }
}

TEST(CliDuration, Invalid) {
    struct Case {
        const char* in;
        const char* err;
    };
    // A space is read as part of the unit, never skipped. Overflow is rejected:
    // "9223372036854775808ns" is one past INT64_MAX, and "3000000h" is 3e6 × 3.6e12 ns ≈ 1.08e19,
    // which is also above it.
    for (const auto& c : std::vector<Case>{
             {"", "time: invalid duration \"\""},
             {"5", "time: missing unit in duration \"5\""},
             {"abc", "time: invalid duration \"abc\""},
             {"-", "time: invalid duration \"-\""},
             {"1x", "time: unknown unit \"x\" in duration \"1x\""},
             {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
             {".s", "time: invalid duration \".s\""},
             {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
             {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
             {"3000000h", "time: invalid duration \"3000000h\""},
             {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
             {"5000000h5000000h", "time: invalid duration \"5000000h5000000h\""},
         }) {
        auto r = parse_duration(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        // The message check includes the "time: " prefix and the quoting of the unit and the
        // input.
        EXPECT_EQ(r.error(), c.err) << c.in;
    }
}
