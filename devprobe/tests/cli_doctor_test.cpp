// doctor end to end: programs on PATH, a missing program, an assets folder beside the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devices_test_support.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "test_os.hpp"

using namespace devprobe;
using testsupport::run_devprobe;
namespace fs = std::filesystem;

namespace {
class CliDoctor : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::devprobe_binary().empty()) GTEST_SKIP() << "devprobe is not built";
    }
    testsupport::TempDir home;
};
}  // namespace

TEST_F(CliDoctor, ProgramsOnPathWithoutAssets) {
    testsupport::Scenario sc;
    auto r = run_devprobe({"doctor"}, sc.dir(), home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string program =
        platform::join(testos::path_entry(testsupport::fakes_bin_dir()), platform::with_exe_suffix("idevice_id"));
    EXPECT_NE(r.out.find("✅ idevice_id:          " + program + " (系统依赖)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("⚠️  当前目录 assets:  未找到\n"), std::string::npos);
    EXPECT_NE(r.out.find("❌ 平台依赖目录:    未找到\n   错误: "), std::string::npos);
    EXPECT_NE(r.out.find("✅ 所有依赖文件正常\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n💡 提示\n"), std::string::npos);
    EXPECT_EQ(r.out.rfind("📋 环境诊断\n" + std::string(50, '=') + "\n\n🖥️  平台信息\n", 0), 0u);
}

TEST_F(CliDoctor, MissingProgramFails) {
    testsupport::TempDir bin;
    for (const char* t : {"idevice_id", "ideviceinfo"}) {
        const std::string file = platform::with_exe_suffix(t);
        fs::copy_file(testsupport::fakes_bin_dir() + "/" + file, platform::join(bin.path(), file));
    }
    auto r = run_devprobe({"doctor"}, "", home.path(), {{"PATH", testos::path_entry(bin.path())}});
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

namespace {
// A test path as std::filesystem reads it on every system: UTF-8 (a narrow string is read in the ANSI
// code page on Windows).
fs::path u8(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }
}  // namespace

// doctor run from a copy of the program with its assets folder: in a plain folder and in one named in
// Chinese (found and shown as they are), and with a folder where a tool should be (not runnable).
TEST_F(CliDoctor, AssetsFolderBesideTheProgram) {
    struct Case {
        const char* name;
        std::string folder;       // the program's folder, under a fresh temporary folder
        const char* tool_folder;  // a tool that is a folder instead of a program
    };
    const Case cases[] = {
        {"plain folder", "app", nullptr},
        {"Chinese folder", platform::join("用户", {"张三", "devprobe"}), nullptr},
        {"a folder named like the tool", "app", "idevice_id"},
    };
    const bool windows = std::string(platform::target_os()) == "windows";
    const std::string x = platform::exe_suffix();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const std::string app = platform::join(tmp.path(), c.folder);
        const std::string exe = platform::join(app, platform::with_exe_suffix("devprobe"));
        const std::string plat = platform::join(app, {"assets", windows ? "windows" : "linux", "amd64"});
        fs::create_directories(u8(plat));
        fs::copy_file(u8(testsupport::devprobe_binary()), u8(exe));
        for (const char* t : {"idevicediagnostics", "idevice_id", "ideviceinfo"}) {
            const std::string file = platform::with_exe_suffix(t);
            if (c.tool_folder && std::string(t) == c.tool_folder)
                fs::create_directory(u8(platform::join(plat, file)));
            else
                fs::copy_file(u8(testsupport::fakes_bin_dir() + "/" + file), u8(platform::join(plat, file)));
        }
        std::ofstream(u8(platform::join(plat, "README.txt"))) << "x";
        platform::ProcessSpec spec;
        spec.program = exe;
        spec.args = {"doctor"};
        spec.env_set = testos::home_env(home.path());
        // No fake program on PATH.
        spec.env_set.emplace_back("PATH", windows ? platform::get_env("PATH").value_or("") : "/usr/bin:/bin");
        spec.working_dir = app;                  // the working folder's assets are the program's
        spec.timeout = std::chrono::minutes(5);  // only a hang takes this long
        auto r = platform::run_process(spec);
        ASSERT_TRUE(r.started()) << r.start_error;
        const std::string tool = platform::join(plat, "idevice_id" + x);
        EXPECT_NE(r.out.find("程序目录:      " + app + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("✅ idevice_id:          " + tool + " (打包依赖)\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("✅ 当前目录 assets:  " + platform::join(app, "assets") + "\n"), std::string::npos);
        EXPECT_NE(r.out.find("✅ 程序目录 assets:  " + platform::join(app, "assets") + "\n"), std::string::npos);
        EXPECT_NE(r.out.find("✅ 平台依赖目录:    " + plat +
                             "\n   包含文件数:      4\n   文件列表:\n     - README.txt\n     - idevice_id" + x +
                             "\n     - idevicediagnostics" + x + "\n     - ideviceinfo" + x + "\n"),
                  std::string::npos)
            << r.out;
        if (c.tool_folder) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.out.find("❌ 缺少必要的依赖文件:\n  - idevice_id (路径: " + tool + ", 不可执行)\n\n"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_TRUE(r.ok()) << r.err;
            EXPECT_NE(r.out.find("✅ 所有依赖文件正常\n"), std::string::npos);
        }
    }
}
