#include "platform/processors.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <vector>

// The count follows the calling thread's affinity, not the number of processors online.
TEST(PlatformProcessors, CountFollowsTheAffinity) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usable_processor_count(), CPU_COUNT(&all));

    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (n > allowed.size()) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        const int counted = platform::usable_processor_count();
        ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(counted, static_cast<int>(n));
    }
}
