#include "platform/gpu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

using platform_test::on_windows;

namespace {

// A folder of device entries with the given names, and whether it holds a render node. Windows answers
// "no" whatever the folder holds: it has no render nodes.
struct RenderNodeRow {
    const char* what;
    std::vector<std::string> entries;
    bool linux_answer;
};

TEST(PlatformGpu, RenderNodeInAFolderOfDevices) {
    const RenderNodeRow rows[] = {
        {"a render node beside a card", {"card0", "renderD128"}, true},
        {"render nodes only", {"renderD129"}, true},
        {"cards only", {"card0", "card1"}, false},
        {"a name that only contains the word", {"by-path", "xrenderD128"}, false},
        {"an empty folder", {}, false},
    };
    for (const auto& row : rows) {
        platform_test::TempDir dir;
        for (const auto& name : row.entries) platform_test::write_text(dir / name, "");
        EXPECT_EQ(platform::has_gpu_render_node_in(dir.path()), row.linux_answer && !on_windows) << row.what;
    }
    platform_test::TempDir dir;
    EXPECT_FALSE(platform::has_gpu_render_node_in(dir / "missing")) << "a folder that is not there";
    platform_test::write_text(dir / "renderD128", "");
    EXPECT_FALSE(platform::has_gpu_render_node_in(dir / "renderD128")) << "a file, not a folder";
}

// The machine's own answer: whatever it is, asking does not fail, and Windows always says no.
TEST(PlatformGpu, ThisMachine) {
    const bool answer = platform::has_gpu_render_node();
    if (on_windows) {
        EXPECT_FALSE(answer);
    }
}

}  // namespace
