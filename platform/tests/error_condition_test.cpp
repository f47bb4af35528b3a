#include "platform/error_condition.hpp"

#include <gtest/gtest.h>

using platform::ErrorCondition;

// A failure the program finds itself carries the system's usual code for its condition, and that code
// reads back as the same condition on every system.
TEST(PlatformErrorCondition, EveryConditionsCodeReadsBackAsItself) {
    for (ErrorCondition c :
         {ErrorCondition::NotFound, ErrorCondition::Exists, ErrorCondition::NotADirectory, ErrorCondition::IsADirectory,
          ErrorCondition::Access, ErrorCondition::Busy, ErrorCondition::BrokenPipe, ErrorCondition::NoSpace}) {
        const int code = platform::system_code_for(c);
        EXPECT_NE(code, 0) << static_cast<int>(c);
        EXPECT_EQ(platform::condition_of(code), c) << code;
    }
    EXPECT_EQ(platform::system_code_for(ErrorCondition::None), 0);
    EXPECT_EQ(platform::system_code_for(ErrorCondition::Other), 0);
    EXPECT_EQ(platform::condition_of(0), ErrorCondition::None);
}
