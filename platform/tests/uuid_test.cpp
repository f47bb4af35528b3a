#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

// Random version 4 UUIDs in lower-case 8-4-4-4-12 text, a new one every time.
TEST(PlatformUuid, NewUuidsAreRandomVersion4Text) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string u = platform::new_uuid();
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
