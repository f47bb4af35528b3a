/*
 * Checks that the usable processor count equals the calling thread's affinity set, both as found
 * and after narrowing it to its first one, then first two, processors.
 */
#include "platform/processors.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.hpp"

// The count follows the calling thread's affinity, not the number of processors online.
TEST(PlatformProcessors, CountFollowsTheAffinity) {
    const std::vector<int> allowed = platform_test::thread_processors();
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(platform::usable_processor_count(), static_cast<int>(allowed.size()));

    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        // A thread allowed only one processor skips the two-processor case.
        if (n > allowed.size()) continue;
        const std::vector<int> some(allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_TRUE(platform_test::set_thread_processors(some));
        const int counted = platform::usable_processor_count();
        // Restores the full set before comparing, so the thread's affinity is back as found
        // whatever the comparison shows.
        ASSERT_TRUE(platform_test::set_thread_processors(allowed));
        EXPECT_EQ(counted, static_cast<int>(n));
    }
}
