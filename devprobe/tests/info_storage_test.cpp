// Storage provider: capacities from the disk-usage domain, no made-up values when it cannot be read.
#include <gtest/gtest.h>

#include "devices_test_support.hpp"
#include "info/storage/storage.hpp"

using namespace devprobe;
using namespace devprobe::storage;
using mobiledevice::DynMap;

// Each map stands for what the disk-usage domain answered. Used is derived as total minus
// available, so 1000 - 250 gives 750.
TEST(InfoStorage, CapacitiesFromTheDomain) {
    auto r = storage_from({{"TotalDataCapacity", std::int64_t{1000}}, {"AvailableDiskCapacity", std::int64_t{250}}});
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.info.TotalCapacity, 1000);
    EXPECT_EQ(r.info.AvailableCapacity, 250);
    EXPECT_EQ(r.info.UsedCapacity, 750);

    // A TotalDataAvailable that parses to 0 is passed over. The available value then comes from
    // AvailableDiskCapacity, which is given as a padded string (" 1000 ") and still parses to
    // 1000. TotalDiskCapacity stands in for the total here.
    r = storage_from({{"TotalDiskCapacity", std::int64_t{1000}},
                      {"TotalDataAvailable", std::string(" 0 ")},
                      {"AvailableDiskCapacity", std::string(" 1000 ")}});
    EXPECT_EQ(r.info.AvailableCapacity, 1000);
    r = storage_from({{"TotalDiskCapacity", std::int64_t{1000}}});
    EXPECT_EQ(r.info.UsedCapacity, 0);  // no available value: used stays 0
    // Available 1500 against a total of 1000 gives used 1000 - 1500 = -500, with no clamping to
    // zero.
    r = storage_from({{"TotalDiskCapacity", std::int64_t{1000}}, {"TotalDataAvailable", std::int64_t{1500}}});
    EXPECT_EQ(r.info.UsedCapacity, -500);  // odd data returned unchanged
    // With neither total key present, the read counts as failed and info stays default-built, even
    // though available and system values were given.
    r = storage_from({{"AvailableDiskCapacity", std::int64_t{5}}, {"TotalSystemCapacity", std::int64_t{9}}});
    EXPECT_FALSE(r.read);
    EXPECT_EQ(r.info, StorageInfo{});
}

// The percentages come from used and free over total: 250 / 1000 gives 25.0 and 750 / 1000 gives
// 75.0. The human-readable total is in bytes.
TEST(InfoStorage, Summary) {
    StorageInfo s;
    s.TotalCapacity = 1000;
    s.UsedCapacity = 250;
    s.AvailableCapacity = 750;
    auto m = summary_of(s);
    EXPECT_EQ(m["usage_percentage"], 25.0);
    EXPECT_EQ(m["free_percentage"], 75.0);
    EXPECT_EQ(m["total"]["human"], "1000 B");
    // An all-zero StorageInfo has a total of 0. The free percentage is then plain 0.0, not a
    // quotient of zero by zero.
    auto zero = summary_of(StorageInfo{});
    EXPECT_EQ(zero["free_percentage"], 0.0);
}

TEST(InfoStorage, SamplePhoneAndUnreadableDomain) {
    testsupport::Scenario sc("iphone12");
    const std::string U = "00008101-001C35A20E61002E";
    auto dev = *sc.manager()->Connect(U);
    // Provider reads the domain through the device connected from the scenario's files.
    auto r = Provider(dev).read();
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.info.TotalCapacity, 128000000000LL);
    EXPECT_EQ(r.info.AvailableCapacity, 64512172032LL);  // TotalDataAvailable
    EXPECT_EQ(r.info.SystemCapacity, 8938364928LL);
    EXPECT_EQ(r.info.UsedCapacity, 128000000000LL - 64512172032LL);

    // A .fail file beside the domain's answer makes that query fail. A fresh Provider then reports
    // read false and leaves every capacity at its default.
    sc.write("phones/" + U + "/q_com.apple.disk_usage.txt.fail", "denied\n");
    auto bad = Provider(dev).read();
    EXPECT_FALSE(bad.read);
    EXPECT_EQ(bad.info, StorageInfo{});
}
