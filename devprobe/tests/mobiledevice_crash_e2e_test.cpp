// The built devprobe with no muxer running and a listing program that crashed: the scan has failed, never
// found no phone. On Windows a crash is an exit status the system ends a process with (an error-severity
// NTSTATUS, or an unhandled breakpoint, misalignment, C++ or .NET exception); any other status, however
// large, is the program's own exit code, which without a muxer is no phone. The fake crashes by SIGSEGV on
// Linux, whatever status the row names.
#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "platform/paths.hpp"

using namespace devprobe::testing;

TEST(MobileDeviceCrash, CrashedListingFailsTheScan) {
    const bool windows = std::string(platform::target_os()) == "windows";
    TempDir home;
    struct Row {
        std::string status;  // the fake listing's exit status on Windows
        bool crash_on_windows;
    };
    const Row rows[] = {
        {"0xC0000005", true},  {"0x80000002", true},  {"0x80000003", true},  {"0xE06D7363", true},
        {"0xE0434352", true},  {"0xE0434F4D", true},  {"0x80000001", false}, {"0xBFFFFFFF", false},
        {"0xD0000000", false}, {"0xE0000000", false}, {"0xFFFFFFFE", false}, {"0xFFFFFFFF", false},
    };
    // What the scan says without a muxer when the listing program ends by its own choice.
    Scenario quiet;
    quiet.write("usbmuxd", "stopped\n");
    const auto no_phone = run_devprobe({"list"}, RunEnv(home.path(), quiet.dir));
    ASSERT_EQ(no_phone.code, 0) << no_phone.err;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        Scenario sc;
        sc.write("usbmuxd", "stopped\n");
        sc.write("idevice_id.fail", "crash=" + row.status + "\n");
        const auto r = run_devprobe({"list"}, RunEnv(home.path(), sc.dir));
        if (row.crash_on_windows || !windows) {
            EXPECT_EQ(r.code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("扫描设备失败"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(sc.calls("idevice_id", "-l"), 4);  // failed runs under the retry rule
        } else {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, no_phone.out);
            EXPECT_EQ(r.err, no_phone.err);
            EXPECT_EQ(sc.calls("idevice_id", "-l"), 1);
        }
    }
}
