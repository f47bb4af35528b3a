#include "platform/gpu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_test_util.hpp"

using fs_test::kWindows;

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
        fs_test::TempDir dir;
        for (const auto& name : row.entries) fs_test::write_text(dir / name, "");
        EXPECT_EQ(platform::has_gpu_render_node_in(dir.path()), row.linux_answer && !kWindows) << row.what;
    }
    fs_test::TempDir dir;
    EXPECT_FALSE(platform::has_gpu_render_node_in(dir / "missing")) << "a folder that is not there";
    fs_test::write_text(dir / "renderD128", "");
    EXPECT_FALSE(platform::has_gpu_render_node_in(dir / "renderD128")) << "a file, not a folder";
}

// The machine's own answer: whatever it is, asking does not fail, and Windows always says no.
TEST(PlatformGpu, ThisMachine) {
    const bool answer = platform::has_gpu_render_node();
    if (kWindows) EXPECT_FALSE(answer);
}

}  // namespace
