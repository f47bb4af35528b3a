#include "platform/exit.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_util.hpp"

namespace exit_test {

// Announces on standard error (unbuffered) that it ran.
void say(const char* what) { std::fputs(what, stderr); }

struct NoisyStatic {
    ~NoisyStatic() { say("static destructor ran\n"); }
};

}  // namespace exit_test

// The process ends with the code given, and none of what a normal exit does runs: no static destructor,
// no atexit handler, no flush of buffered output (which the caller flushes first when it wants it).
TEST(PlatformExitDeathTest, EndsAtOnceWithTheCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string buffered = dir / "buffered.txt";
    for (int code : {0, 7, 255}) {
        SCOPED_TRACE(code);
        EXPECT_EXIT(
            {
                static exit_test::NoisyStatic noisy;
                std::atexit([] { exit_test::say("atexit handler ran\n"); });
                std::FILE* f = std::fopen(buffered.c_str(), "w");  // fully buffered: a file
                if (f) std::fputs("buffered text\n", f);
                platform::exit_now(code);
            },
            ::testing::ExitedWithCode(code), "^$");
        EXPECT_EQ(test_support::read_text(buffered), "");
    }
}
