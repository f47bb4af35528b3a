#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include "portable_test_util.hpp"

// After the start-up call the standard streams pass bytes unchanged (Windows: binary mode, no CR before
// LF) and a write to a closed pipe fails instead of ending the process (Linux: SIGPIPE ignored).
TEST(PlatformSignals, StartUpPreparesTheStandardStreams) {
    platform_test::reset_standard_streams();
    ASSERT_FALSE(platform_test::standard_streams_pass_bytes());
    platform::prepare_standard_streams();
    EXPECT_TRUE(platform_test::standard_streams_pass_bytes());
    platform::prepare_standard_streams();  // twice is harmless
    EXPECT_TRUE(platform_test::standard_streams_pass_bytes());
}
