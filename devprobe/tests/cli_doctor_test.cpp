// doctor end to end: programs on PATH, a missing program, an assets folder beside the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devices_test_support.hpp"

using namespace devprobe;
using testsupport::run_devprobe;
namespace fs = std::filesystem;

namespace {
class DevicesDoctor : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::devprobe_binary().empty()) GTEST_SKIP() << "devprobe is not built";
    }
    testsupport::TempDir home;
};
}  // namespace

TEST_F(DevicesDoctor, ProgramsOnPathWithoutAssets) {
    testsupport::Scenario sc;
    auto r = run_devprobe({"doctor"}, sc.dir(), home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string bin = testsupport::fakes_bin_dir();
    EXPECT_NE(r.out.find("✅ idevice_id:          " + bin + "/idevice_id (系统依赖)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("⚠️  当前目录 assets:  未找到\n"), std::string::npos);
    EXPECT_NE(r.out.find("❌ 平台依赖目录:    未找到\n   错误: "), std::string::npos);
    EXPECT_NE(r.out.find("✅ 所有依赖文件正常\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n💡 提示\n"), std::string::npos);
    EXPECT_EQ(r.out.rfind("📋 环境诊断\n" + std::string(50, '=') + "\n\n🖥️  平台信息\n", 0), 0u);
}

TEST_F(DevicesDoctor, MissingProgramFails) {
    testsupport::TempDir bin;
    for (const char* t : {"idevice_id", "ideviceinfo"})
        fs::create_symlink(testsupport::fakes_bin_dir() + "/" + t, bin.path() + "/" + t);
    auto r = run_devprobe({"doctor"}, "", home.path(), {{"PATH", bin.path()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("✅ idevicediagnostics:  idevicediagnostics (系统依赖)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("❌ 缺少必要的依赖文件:\n  - idevicediagnostics (路径: idevicediagnostics, 不可执行)\n\n"
                         "请参考 assets/README.md 安装依赖\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("💡 提示"), std::string::npos);
    EXPECT_EQ(r.err.rfind("Error: 缺少必要的依赖文件:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
}

TEST_F(DevicesDoctor, AssetsFolderBesideTheProgram) {
    testsupport::TempDir app;
    const std::string exe = app.path() + "/devprobe";
    fs::copy_file(testsupport::devprobe_binary(), exe);
    const std::string plat = app.path() + "/assets/linux/amd64";
    fs::create_directories(plat);
    for (const char* t : {"idevicediagnostics", "idevice_id", "ideviceinfo"})
        fs::copy_file(testsupport::fakes_bin_dir() + "/" + t, plat + "/" + t);
    std::ofstream(plat + "/README.txt") << "x";
    platform::ProcessSpec spec;
    spec.program = exe;
    spec.args = {"doctor"};
    spec.env_set = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
    spec.working_dir = home.path();
    spec.timeout = std::chrono::seconds(30);
    auto r = platform::run_process(spec);
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find("✅ idevice_id:          " + plat + "/idevice_id (打包依赖)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✅ 程序目录 assets:  " + app.path() + "/assets\n"), std::string::npos);
    EXPECT_NE(r.out.find("✅ 平台依赖目录:    " + plat +
                         "\n   包含文件数:      4\n   文件列表:\n"
                         "     - README.txt\n     - idevice_id\n     - idevicediagnostics\n     - ideviceinfo\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("✅ 所有依赖文件正常\n"), std::string::npos);
}
