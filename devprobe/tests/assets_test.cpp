/*
 * Checks how a tool program is located: a copy under the working folder's bundle folder is
 * returned as an absolute path, then a copy on PATH, and failing both the bare name. IsBundled
 * follows the resolved path. Each test changes the working folder and PATH for the whole process,
 * so the fixture saves both before a test and puts them back after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "assets/assets.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "test_os.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace devprobe::assets;

namespace {
class Assets : public ::testing::Test {
protected:
    // The working folder and PATH are read before any test changes them; an empty root_ means the
    // temporary folder could not be made, and every path built from it would be wrong.
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        old_cwd_ = fs::current_path();
        old_path_ = platform::get_env("PATH").value_or("");
    }
    // This runs even when a test fails, so the next test never starts inside a removed temporary
    // folder or with a PATH that points at one.
    void TearDown() override {
        fs::current_path(old_cwd_);
        devprobe::testos::set_env("PATH", old_path_);
    }
    // A program file (by its name and mode: the system decides how it runs) named `name` in `folder`;
    // returns its path.
    std::string make_exec(const std::string& folder, const std::string& name) {
        const std::string path = platform::join(folder, platform::with_exe_suffix(name));
        fs::create_directories(folder);
        // The shebang line together with the execute bits below is enough for the search to count
        // the file as runnable.
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return path;
    }
    void set_path(const std::string& folder) {
        devprobe::testos::set_env("PATH", devprobe::testos::path_entry(folder));
    }
    test_support::TempDir tmp_{"devprobe-loc-", test_support::PathForm::Native};
    // This works because tmp_ is declared above root_, so it is built first; swapping the two
    // declarations would read an unbuilt folder.
    const std::string root_ = tmp_.path();
    fs::path old_cwd_;
    std::string old_path_;
};
}  // namespace

TEST_F(Assets, BundleDirUsesBuildTarget) {
    const std::map<std::string, std::string> want{{"linux", "assets/linux/amd64"},
                                                  {"windows", "assets\\windows\\amd64"}};
    EXPECT_EQ(bundle_dir(), want.at(platform::target_os()));
    EXPECT_EQ(tool_names(), (std::vector<std::string>{"idevice_id", "ideviceinfo", "idevicediagnostics"}));
}

// A relative bundle folder is looked up from the working folder, yet the answer is joined onto
// root_ to form a full path. A tool with no copy there gives an empty string from
// findBundledBinary.
TEST_F(Assets, WorkingFolderCopyWinsAsAbsolutePath) {
    make_exec(platform::join(root_, bundle_dir()), "idevice_id");
    fs::current_path(root_);
    const std::string p = GetExecutablePath("idevice_id");
    EXPECT_EQ(p, platform::join(root_, {bundle_dir(), platform::with_exe_suffix("idevice_id")}));
    EXPECT_TRUE(IsBundled("idevice_id"));
    EXPECT_EQ(findBundledBinary("ideviceinfo"), "");
}

TEST_F(Assets, SearchPathThenBareName) {
    fs::current_path(root_);
    const std::string bin = platform::join(root_, "bin");
    const std::string info = make_exec(bin, "ideviceinfo");
    set_path(bin);
    EXPECT_TRUE(devprobe::testos::same_path(GetExecutablePath("ideviceinfo"), info))
        << GetExecutablePath("ideviceinfo");
    EXPECT_FALSE(IsBundled("ideviceinfo"));
    // When neither the bundle folder nor PATH has the tool, the name comes back unchanged, and it
    // is not counted as bundled.
    EXPECT_EQ(GetExecutablePath("idevicediagnostics"), "idevicediagnostics");
    EXPECT_FALSE(IsBundled("idevicediagnostics"));
    // A path containing "assets" counts as bundled.
    make_exec(platform::join(root_, "my-assets"), "idevicediagnostics");
    set_path(platform::join(root_, "my-assets"));
    EXPECT_TRUE(IsBundled("idevicediagnostics"));
}

// When the program's own folder cannot be found, "." is expected in its place.
TEST_F(Assets, ExecutableDirIsProgramFolder) { EXPECT_EQ(getExecutableDir(), platform::program_dir().value_or(".")); }
