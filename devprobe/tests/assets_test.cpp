#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "assets/assets.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
using namespace devprobe::assets;

namespace {
class AssetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/devprobe-loc-XXXXXX";
        root_ = mkdtemp(tmpl);
        old_cwd_ = fs::current_path();
        const char* p = std::getenv("PATH");
        old_path_ = p ? p : "";
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(root_);
    }
    void make_exec(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        chmod(path.c_str(), 0755);
    }
    std::string root_;
    fs::path old_cwd_;
    std::string old_path_;
};
}  // namespace

TEST_F(AssetsTest, BundleDirUsesBuildTarget) {
    EXPECT_EQ(BundleDir(), std::string("assets/") + platform::target_os() + "/" + platform::target_arch());
    EXPECT_EQ(ToolNames(), (std::vector<std::string>{"idevice_id", "ideviceinfo", "idevicediagnostics"}));
}

TEST_F(AssetsTest, WorkingFolderCopyWinsAsAbsolutePath) {
    make_exec(root_ + "/" + BundleDir() + "/idevice_id");
    fs::current_path(root_);
    const std::string p = GetExecutablePath("idevice_id");
    EXPECT_EQ(p, fs::path(root_).string() + "/" + BundleDir() + "/idevice_id");
    EXPECT_TRUE(IsBundled("idevice_id"));
    EXPECT_EQ(findBundledBinary("ideviceinfo"), "");
}

TEST_F(AssetsTest, SearchPathThenBareName) {
    fs::current_path(root_);
    make_exec(root_ + "/bin/ideviceinfo");
    setenv("PATH", (root_ + "/bin").c_str(), 1);
    EXPECT_EQ(GetExecutablePath("ideviceinfo"), root_ + "/bin/ideviceinfo");
    EXPECT_FALSE(IsBundled("ideviceinfo"));
    EXPECT_EQ(GetExecutablePath("idevicediagnostics"), "idevicediagnostics");
    EXPECT_FALSE(IsBundled("idevicediagnostics"));
    // A path containing "assets" counts as bundled.
    make_exec(root_ + "/my-assets/idevicediagnostics");
    setenv("PATH", (root_ + "/my-assets").c_str(), 1);
    EXPECT_TRUE(IsBundled("idevicediagnostics"));
}

TEST_F(AssetsTest, ExecutableDirIsProgramFolder) {
    EXPECT_EQ(getExecutableDir(), platform::program_dir().value_or("."));
}
