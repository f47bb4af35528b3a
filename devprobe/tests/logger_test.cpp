/*
 * Checks the logger's level filter, line layout, thread behaviour and fatal exit. Messages are
 * formatted printf-style, with std::string arguments accepted. Each finished line, newline
 * included, goes to the callback given to SetOutput. With no callback, the death test shows that
 * lines go to stderr. A line below the current level (INFO by default) is dropped before output,
 * and Fatal ends the process with code 1 after buffered stdio is flushed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "logger/logger.hpp"
#include "testing/env.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

using namespace devprobe::logger;

TEST(Logger, DefaultLevelDropsDebugAndNeverTouchesStdout) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Debug("hidden %s %d", std::string("x"), 1);
    GetLogger().Debug("hidden too");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(GetLogger().level(), LogLevel::INFO);
}

TEST(Logger, LineFormat) {
    Logger l;
    std::vector<std::string> lines;
    std::mutex m;
    // The logger may call this from several threads, so the test guards its vector with its own
    // mutex.
    l.SetOutput([&](const std::string& s) {
        std::lock_guard lk(m);
        lines.push_back(s);
    });
    l.SetColorful(false);
    l.Info("hello %s %d", std::string("world"), 42);
    l.SetPrefix("[dp]");
    l.SetColorful(true);
    l.Warn("warned");
    l.Debug("dropped");
    ASSERT_EQ(lines.size(), 2u);
    // With colour off, the line is the date, the time to milliseconds, [INFO], the source file's
    // base name and line, the message, then a newline.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \[logger_test\.cpp:\d+\] hello world 42\n)")))
        << lines[0];
    // The prefix sits between the timestamp and the level. Colour wraps only the level tag, in the
    // escape codes ESC[33m and ESC[0m.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(\S+ \S+ \[dp\] \x1b\[33m\[WARN\]\x1b\[0m \[logger_test\.cpp:\d+\] warned\n)")))
        << lines[1];
    // Lowering the threshold lets the third line through; the earlier "dropped" line stays
    // dropped.
    l.set_level_for_test(LogLevel::DEBUG);
    l.Debug("now shown");
    EXPECT_EQ(lines.size(), 3u);
}

TEST(Logger, ConcurrentLinesStayWhole) {
    Logger l;
    l.SetColorful(false);
    std::mutex m;
    std::vector<std::string> lines;
    l.SetOutput([&](const std::string& s) {
        std::lock_guard lk(m);
        lines.push_back(s);
    });
    std::vector<std::thread> ts;
    // Four threads times 50 calls gives 200 lines. Each line arriving whole and newline-terminated
    // shows that no line was split or merged.
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) l.Error("t%d k%d", i, k);
        });
    for (auto& t : ts) t.join();
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& s : lines) EXPECT_EQ(s.back(), '\n');
}

// Fatal writes its line at the fatal level, then ends the process with code 1, output that was still
// buffered (here a file's) flushed first.
TEST(LoggerDeathTest, FatalLogsThenEndsWithCodeOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying process runs this test again from its start: it takes the file's name from the
    // environment its parent set, not from a temporary folder of its own.
    const char* kFileVariable = "DEVPROBE_LOGGER_TEST_BUFFERED";
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string buffered = test_support::get_env(kFileVariable).value_or(dir / "buffered.txt");
    // The variable must be set before EXPECT_EXIT so that the rerun child inherits the same path.
    test_support::ScopedEnv file_variable(kFileVariable, buffered.c_str());
    // The regex is matched against the dying child's stderr, so the fatal line must reach stderr.
    EXPECT_EXIT(
        {
            std::FILE* f = std::fopen(buffered.c_str(), "wb");  // fully buffered: a file
            if (f) std::fputs("buffered text\n", f);
            Logger l;
            l.SetColorful(false);
            l.Fatal("cannot go on: %s", std::string("no room"));
        },
        ::testing::ExitedWithCode(1), R"(\[FATAL\] \[logger_test\.cpp:.+\] cannot go on: no room)");
    // The text is in the file only if the child's exit flushed its stdio buffer.
    EXPECT_EQ(test_support::read_text(buffered), "buffered text\n");
}
