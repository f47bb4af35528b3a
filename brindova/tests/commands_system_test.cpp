// Host-system commands: architecture, the Apple Mobile Device Support checks with fake system programs,
// and the installer download against a local HTTPS stand-in with a test CA and a signed test package.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/system.hpp"
#include "intake_test_support.hpp"
#include "platform/base64.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace brindova;
using intake_test::harness_call;
using intake_test::HomeEnv;
using intake_test::Standin;
using intake_test::TempDir;
using nlohmann::json;
using test_support::read_text;

namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& data,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    test_support::write_text(path, data);
    fs::permissions(path, mode);
}

// A fake system program (BRINDOVA_FAKE_SYSTEM copied to <dir>/<name>, with the executable suffix of the
// system): records its arguments (one per line) in <dir>/<role>.args, where the role is the name without
// ".exe", prints `out` and `err`, exits with `code`.
void fake_program(const std::string& dir, const std::string& name, const std::string& out, const std::string& err,
                  int code) {
    const std::string role = name.ends_with(".exe") ? name.substr(0, name.size() - 4) : name;
    const std::string program = dir + "/" + platform::with_exe_suffix(name);
    std::error_code ec;
    if (!fs::exists(program, ec)) fs::copy_file(BRINDOVA_FAKE_SYSTEM, program, ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::remove(dir + "/" + role + ".args", ec);
    write_file(dir + "/" + role + ".out", out);
    write_file(dir + "/" + role + ".err", err);
    write_file(dir + "/" + role + ".exit", std::to_string(code));
}

std::vector<std::string> args_of(const std::string& dir, const std::string& role) {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir + "/" + role + ".args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What Windows' own programs answer, recorded (English system language; the console's line ends).
namespace recorded {
const std::string kScRunning =
    "\r\nSERVICE_NAME: Apple Mobile Device Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 4  RUNNING \r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n";
const std::string kScStopped =
    "\r\nSERVICE_NAME: Apple Mobile Device Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 1  STOPPED \r\n"
    "        WIN32_EXIT_CODE    : 1077  (0x435)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n";
const std::string kScNoService =
    "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n\r\n";
const std::string kRegFound =
    "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Apple Inc.\\Apple Mobile Device Support\r\n"
    "    InstallDir    REG_SZ    C:\\Program Files\\Common Files\\Apple\\Mobile Device Support\\\r\n\r\n";
const std::string kRegMissing = "ERROR: The system was unable to find the specified registry key or value.\r\n";
const std::string kNetStarted =
    "The Apple Mobile Device Service service is starting.\r\n"
    "The Apple Mobile Device Service service was started successfully.\r\n\r\n";
const std::string kNetDenied = "System error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n";
const std::string kNetAlreadyStarted =
    "The requested service has already been started.\r\n\r\nMore help is available by typing NET HELPMSG 2182.\r\n\r\n";
}  // namespace recorded

// A minimal PE32 image (one section holding "ret"): the smallest file the signing tool accepts.
std::string minimal_pe() {
    auto put16 = [](std::string& b, std::size_t at, unsigned v) {
        b[at] = char(v & 255);
        b[at + 1] = char((v >> 8) & 255);
    };
    auto put32 = [&](std::string& b, std::size_t at, unsigned v) {
        put16(b, at, v & 0xffff);
        put16(b, at + 2, v >> 16);
    };
    std::string f(0x400, '\0');
    f[0] = 'M', f[1] = 'Z';
    put32(f, 0x3c, 0x40);
    std::memcpy(&f[0x40], "PE\0\0", 4);
    std::size_t c = 0x44;  // COFF header
    put16(f, c, 0x14c), put16(f, c + 2, 1), put16(f, c + 16, 0xE0), put16(f, c + 18, 0x0102);
    std::size_t o = c + 20;  // optional header
    put16(f, o, 0x10b), f[o + 2] = 1;
    put32(f, o + 4, 0x200), put32(f, o + 16, 0x1000), put32(f, o + 20, 0x1000), put32(f, o + 24, 0x1000);
    put32(f, o + 28, 0x400000), put32(f, o + 32, 0x1000), put32(f, o + 36, 0x200);
    put16(f, o + 40, 4), put16(f, o + 48, 4), put32(f, o + 56, 0x2000), put32(f, o + 60, 0x200);
    put16(f, o + 68, 3), put32(f, o + 72, 0x100000), put32(f, o + 76, 0x1000), put32(f, o + 80, 0x100000);
    put32(f, o + 84, 0x1000), put32(f, o + 92, 16);
    std::size_t s = o + 0xE0;  // section table
    std::memcpy(&f[s], ".text", 5);
    put32(f, s + 8, 0x1000), put32(f, s + 12, 0x1000), put32(f, s + 16, 0x200), put32(f, s + 20, 0x200);
    put32(f, s + 36, 0x60000020);
    f[0x200] = char(0xc3);
    return f;
}

platform::ProcessResult run(const std::string& program, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.timeout = std::chrono::seconds(60);
    return platform::run_process(spec);
}

// The signed, unsigned and tampered test packages, made once: signed with the test CA's code-signing
// certificates of the publisher ("Apple Inc.") and of someone else.
struct Packages {
    std::string ca_file, signed_pkg, other_signer_pkg, unsigned_pkg, tampered_pkg;
    std::string error;
};
const Packages& packages() {
    static TempDir dir;
    static Packages p = [] {
        Packages r;
        const std::string d = dir.path();
        const std::string& ca = intake_test::test_ca_dir();
        r.ca_file = ca + "/ca.crt";
        write_file(d + "/plain.exe", minimal_pe());
        std::vector<std::vector<std::string>> steps = {
            {"osslsigncode", "sign", "-certs", ca + "/codesign.crt", "-key", ca + "/codesign.key", "-in",
             d + "/plain.exe", "-out", d + "/signed.exe"},
            {"osslsigncode", "sign", "-certs", ca + "/othersigner.crt", "-key", ca + "/othersigner.key", "-in",
             d + "/plain.exe", "-out", d + "/other.exe"},
        };
        for (auto& st : steps) {
            std::string prog = st[0];
            st.erase(st.begin());
            auto res = run(prog, st);
            if (!res.ok()) {
                r.error = prog + " failed: " + res.err;
                return r;
            }
        }
        r.signed_pkg = read_text(d + "/signed.exe");
        r.other_signer_pkg = read_text(d + "/other.exe");
        r.unsigned_pkg = minimal_pe();
        r.tampered_pkg = r.signed_pkg;
        r.tampered_pkg[0x205] = char(0x90);  // inside the signed section
        return r;
    }();
    return p;
}

class CommandsSystem : public ::testing::Test {
protected:
    void SetUp() override {
        fakes_ = fake_dir_.path();
        logs_ = fake_dir_.path();
    }
    HomeEnv home_;
    TempDir fake_dir_;
    std::string fakes_, logs_;
};

}  // namespace

TEST(CommandsSystemArchitecture, Table) {
    test_support::ScopedEnv arch("PROCESSOR_ARCHITECTURE", nullptr), w6432("PROCESSOR_ARCHITEW6432", nullptr);
    struct Row {
        const char* arch;
        const char* w6432;
        std::string want;
    };
    std::vector<Row> rows = {
        {"x86", "AMD64", "x64"},   {"AMD64", nullptr, "x64"}, {"x86", nullptr, "x86"},
        {"ARM64", "AMD64", "x86"}, {"amd64", nullptr, "x86"}, {nullptr, "AMD64", "无法获取系统架构"},
    };
    // A value that is not UTF-8 (Windows' environment is UTF-16 and cannot hold one).
    if (!testenv::on_windows()) rows.push_back({"\xff", nullptr, "无法获取系统架构"});
    for (const auto& r : rows) {
        arch.set(r.arch);
        w6432.set(r.w6432);
        auto got = system_architecture();
        EXPECT_EQ(got ? *got : got.error(), r.want) << (r.arch ? r.arch : "(unset)");
    }
    arch.set("AMD64");
    if (!std::string(BRINDOVA_HARNESS).empty()) {
        auto r = harness_call("get_system_architecture", R"({"ignored":1})");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, "\"x64\"");
    }
}

TEST_F(CommandsSystem, SupportCheckWithFakePrograms) {
    home_.set("PATH", fakes_);
    struct Row {
        const char* what;
        std::string sc_out;
        int sc_exit;
        std::string reg_out, reg_err;
        int reg_exit;
        bool installed, running;
    };
    const std::vector<Row> rows = {
        {"installed and running", recorded::kScRunning, 0, recorded::kRegFound, "", 0, true, true},
        {"installed, stopped", recorded::kScStopped, 0, recorded::kRegFound, "", 0, true, false},
        {"not installed", recorded::kScNoService, 1060, "", recorded::kRegMissing, 1, false, false},
        // The exit code of sc is not looked at: its report of the state is.
        {"running, odd exit code", "        STATE              : 4  RUNNING", 1, "", "", 0, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake_program(fakes_, "sc", row.sc_out, "", row.sc_exit);
        fake_program(fakes_, "reg", row.reg_out, row.reg_err, row.reg_exit);
        auto st = check_ams_support();
        EXPECT_EQ(st.installed, row.installed);
        EXPECT_EQ(st.service_running, row.running);
        EXPECT_EQ(args_of(logs_, "sc"), (std::vector<std::string>{"query", "Apple Mobile Device Service"}));
        EXPECT_EQ(args_of(logs_, "reg"),
                  (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Apple Inc.\\Apple Mobile Device Support", "/v",
                                            "InstallDir"}));
    }
    if (!std::string(BRINDOVA_HARNESS).empty()) {
        fake_program(fakes_, "sc", recorded::kScRunning, "", 0);
        fake_program(fakes_, "reg", recorded::kRegFound, "", 0);
        auto r = harness_call("check_apple_mobile_device_support", "{}");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, R"({"installed":true,"service_running":true})");
    }

    TempDir empty;
    home_.set("PATH", empty.path());  // neither program can start
    auto st = check_ams_support();
    EXPECT_FALSE(st.installed);
    EXPECT_FALSE(st.service_running);
}

TEST_F(CommandsSystem, ServiceStartQuotesNetErrorOutputUnchanged) {
    home_.set("PATH", fakes_);
    struct Row {
        const char* what;
        std::string out, err;
        int code;
        std::string want;  // the answer, or its failure text
    };
    const std::vector<Row> rows = {
        {"started", recorded::kNetStarted, "", 0, "Apple Mobile Device Service 已启动"},
        {"access denied", "", recorded::kNetDenied, 2, "启动服务失败: " + recorded::kNetDenied},
        {"already started", "", recorded::kNetAlreadyStarted, 2, "启动服务失败: " + recorded::kNetAlreadyStarted},
        {"Chinese system, stdout ignored", "ignored stdout", "系统错误 5。\r\n\r\n拒绝访问。\r\n", 2,
         "启动服务失败: 系统错误 5。\r\n\r\n拒绝访问。\r\n"},
        {"quiet success", "", "", 0, "Apple Mobile Device Service 已启动"},
    };
    for (const auto& row : rows) {
        fake_program(fakes_, "net", row.out, row.err, row.code);
        auto r = start_ams_service();
        EXPECT_EQ(r ? *r : r.error(), row.want) << row.what;
        EXPECT_EQ(args_of(logs_, "net"), (std::vector<std::string>{"start", "Apple Mobile Device Service"}))
            << row.what;
    }

    TempDir empty;
    home_.set("PATH", empty.path());
    auto r = start_ams_service();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("启动服务失败: ", 0), 0u);
    EXPECT_GT(r.error().size(), std::string("启动服务失败: ").size());
}

// sc and net write in the console's code page: a Chinese Windows' net says "拒绝访问" in GBK, which reaches
// the failure text as such. (On Windows this needs the OEM code page 936: the Windows build runs this test
// once more in wine set up as a Chinese system, LC_ALL=zh_CN.GBK. Here the programs write UTF-8: other
// bytes stay U+FFFD as before.)
TEST_F(CommandsSystem, SystemProgramsWriteInTheConsoleCodePage) {
#if defined(_WIN32)
    if (GetOEMCP() != 936) GTEST_SKIP() << "the OEM code page is " << GetOEMCP() << ", not 936 (GBK)";
#endif
    home_.set("PATH", fakes_);
    const std::string denied_gbk =
        "\xcf\xb5\xcd\xb3\xb4\xed\xce\xf3 5\xa1\xa3\r\n\r\n\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca\xa1\xa3\r\n";
    const std::string denied =
        testenv::on_windows() ? "系统错误 5。\r\n\r\n拒绝访问。\r\n" : platform::utf8::sanitize(denied_gbk);
    fake_program(fakes_, "net", "", denied_gbk, 2);
    auto r = start_ams_service();
    EXPECT_EQ(r ? *r : r.error(), "启动服务失败: " + denied);
    // A Chinese sc: its state words stay English.
    const std::string sc_gbk =
        "\r\nSERVICE_NAME: Apple Mobile Device Service \r\n"
        "        \xc0\xe0\xd0\xcd               : 10  WIN32_OWN_PROCESS  \r\n"
        "        \xd7\xb4\xcc\xac               : 4  RUNNING \r\n";
    fake_program(fakes_, "sc", sc_gbk, "", 0);
    fake_program(fakes_, "reg", recorded::kRegFound, "", 0);
    auto st = check_ams_support();
    EXPECT_TRUE(st.service_running);
    EXPECT_TRUE(st.installed);
}

// The system's own sc, reg and net (wine's in the Windows build, whose texts and exit codes differ from
// Windows': the recorded answers above stand for those), found through PATH as the commands start them:
// the command lines and the exit-code paths end to end.
TEST_F(CommandsSystem, TheSystemsOwnPrograms) {
    if (!testenv::on_windows()) GTEST_SKIP() << "sc, reg and net are Windows programs";
    const std::string system_dir = platform::get_env("SystemRoot").value_or("C:\\windows") + "\\system32";
    home_.set("PATH", system_dir);
    const std::string key = "HKLM\\SOFTWARE\\Apple Inc.\\Apple Mobile Device Support";
    auto reg = [&](std::vector<std::string> args) {
        platform::ProcessSpec spec;
        spec.program = "reg";
        spec.args = std::move(args);
        spec.timeout = std::chrono::seconds(60);
        return platform::run_process(spec);
    };
    (void)reg({"delete", key, "/f"});
    // No such service and no such key: sc reports no state, reg fails.
    auto st = check_ams_support();
    EXPECT_FALSE(st.installed);
    EXPECT_FALSE(st.service_running);
    // The key with its value: reg query succeeds, so the support counts as installed.
    auto added = reg({"add", key, "/v", "InstallDir", "/t", "REG_SZ", "/d", "C:\\Program Files\\AMDS", "/f"});
    ASSERT_TRUE(added.ok()) << added.out << added.err;
    st = check_ams_support();
    EXPECT_TRUE(st.installed);
    EXPECT_FALSE(st.service_running);
    (void)reg({"delete", key, "/f"});
    // net cannot start a service that does not exist: a failure (wine's net prints its reason on standard
    // output, where Windows' prints it on standard error, which is what the failure quotes).
    auto r = start_ams_service();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("启动服务失败: ", 0), 0u) << r.error();
}

class CommandsAmsDownload : public CommandsSystem {
protected:
    // The package and the server are signed by the test CA: the download trusts the bundles these
    // variables name, in this process as in the command harness.
    static void trust_test_ca_files(AmsDownloadSettings& s) {
        if (auto ca = platform::get_env("BRINDOVA_CA_FILE"); ca && !ca->empty()) s.ca_file = *ca;
        if (auto ca = platform::get_env("BRINDOVA_AMS_CA_FILE"); ca && !ca->empty()) s.verify_ca_file = *ca;
    }
    void SetUp() override {
        CommandsSystem::SetUp();
        set_ams_settings_hook(trust_test_ca_files);
        if (testenv::on_windows())
            GTEST_SKIP() << "the signed test package and the test CA are made by this machine's openssl and "
                            "osslsigncode, and wine's certificate store does not hold the test CA (a positive "
                            "signature check needs a validly signed file, which cannot be made here)";
        if (!packages().error.empty()) GTEST_SKIP() << "cannot make a signed test package: " << packages().error;
        const std::string& ca = intake_test::test_ca_dir();
        server_ = std::make_unique<Standin>(std::vector<std::string>{
            "--mode", "scripted", "--tls-cert", ca + "/server.crt", "--tls-key", ca + "/server.key"});
        home_.set("PATH", fakes_ + ":/usr/local/bin:/usr/bin:/bin");
        home_.set("PROCESSOR_ARCHITECTURE", "AMD64");
        home_.unset("PROCESSOR_ARCHITEW6432");
        home_.set("BRINDOVA_STATIC_BASE_URL", server_->tls_url() + "/");
        home_.set("BRINDOVA_CA_FILE", packages().ca_file);
        home_.set("BRINDOVA_AMS_CA_FILE", packages().ca_file);
        fake_program(fakes_, "msiexec.exe", "", "", 0);
        download_dir_ = home_.dir.path() + "/data/brindova/downloads";
    }
    void serve_package(const std::string& bytes) {
        server_->script_path("/mirtal/msi/AppleMobileDeviceSupport64.msi",
                             json::array({{{"redirect_to", "/pkg/ams.bin"}}}));
        server_->script_path("/pkg/ams.bin",
                             json::array({{{"body_base64", platform::base64::encode(bytes)},
                                           {"headers", {{"Content-Type", "application/octet-stream"}}}}}));
    }
    bool msiexec_started(std::chrono::milliseconds wait) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(logs_ + "/msiexec.args")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::exists(logs_ + "/msiexec.args");
    }
    std::string package_path() const { return download_dir_ + "/AppleMobileDeviceSupport64.msi"; }
    void TearDown() override { set_ams_settings_hook(nullptr); }

    std::unique_ptr<Standin> server_;
    std::string download_dir_;
};

TEST_F(CommandsAmsDownload, SignedPackageIsSavedPrivatelyAndItsInstallerStarted) {
    if (std::string(BRINDOVA_HARNESS).empty()) GTEST_SKIP() << "no command harness in this build";
    serve_package(packages().signed_pkg);
    auto r = harness_call("download_and_install_ams", "{}");
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, "\"正在安装 Apple Mobile Device Support，安装程序已启动\"");
    ASSERT_TRUE(msiexec_started(std::chrono::seconds(120)));
    EXPECT_EQ(args_of(logs_, "msiexec"), (std::vector<std::string>{"/i", package_path()}));
    EXPECT_EQ(read_text(package_path()), packages().signed_pkg);
    auto dir_info = platform::file_info(download_dir_);
    ASSERT_TRUE(dir_info);
    EXPECT_EQ(dir_info->permissions & 0777, 0700u);
    auto pkg_info = platform::file_info(package_path());
    ASSERT_TRUE(pkg_info);
    EXPECT_EQ(pkg_info->permissions & 077, 0u);
    auto log = server_->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["path"], "/mirtal/msi/AppleMobileDeviceSupport64.msi");
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["scheme"], "https");
}

TEST_F(CommandsAmsDownload, PackagesThatDoNotVerifyAreNeverStarted) {
    struct Row {
        const char* what;
        const std::string* bytes;
        std::string detail;
    };
    const std::vector<Row> rows = {
        {"unsigned", &packages().unsigned_pkg, "(No signature found)"},
        {"tampered", &packages().tampered_pkg, "(message digest MISMATCH)"},
        // Valid and trusted, but not the publisher's.
        {"signed by someone else", &packages().other_signer_pkg,
         "(签名者为 \"Brindova Test Signer\"，不是 \"Apple Inc.\")"},
    };
    for (const auto& row : rows) {
        serve_package(*row.bytes);
        auto r = download_and_install_ams();
        ASSERT_FALSE(r.has_value()) << row.what;
        EXPECT_EQ(r.error(), "启动安装程序失败: 安装包签名验证失败 " + row.detail) << row.what;
        EXPECT_FALSE(fs::exists(package_path())) << row.what;
    }
    // Signed by a signer the trusted bundle does not know (the system bundle here).
    home_.unset("BRINDOVA_AMS_CA_FILE");
    serve_package(packages().signed_pkg);
    auto r = download_and_install_ams();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("启动安装程序失败: 安装包签名验证失败", 0), 0u) << r.error();

    // No verifier at all: fails closed.
    home_.set("BRINDOVA_AMS_CA_FILE", packages().ca_file);
    home_.set("PATH", fakes_);
    serve_package(packages().signed_pkg);
    r = download_and_install_ams();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("启动安装程序失败: 无法验证安装包签名: ", 0), 0u) << r.error();
    EXPECT_FALSE(msiexec_started(std::chrono::milliseconds(300)));
}

// Without the tests' hook, as in the program, the variables that name the tests' CA bundles are nobody's
// business: the server and the package signed by the test CA are not trusted.
TEST_F(CommandsAmsDownload, TheProgramTrustsTheSystemsAnchorsAlone) {
    set_ams_settings_hook(nullptr);
    auto s = ams_download_settings_from_env();
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->ca_file, "");
    EXPECT_EQ(s->verify_ca_file, "");
    serve_package(packages().signed_pkg);
    auto r = download_and_install_ams();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("下载失败: ", 0), 0u) << r.error();
    EXPECT_TRUE(server_->log().empty());
    EXPECT_FALSE(msiexec_started(std::chrono::milliseconds(200)));
}

TEST_F(CommandsAmsDownload, DownloadFailures) {
    // 404: nothing is created.
    server_->script_path("/mirtal/msi/AppleMobileDeviceSupport64.msi",
                         json::array({{{"status", 404}, {"body", "missing"}}}));
    auto r = download_and_install_ams();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "下载失败: " + server_->tls_url() + "/mirtal/msi/AppleMobileDeviceSupport64.msi: status code 404");
    EXPECT_FALSE(fs::exists(package_path()));

    // Connection dropped in the middle of the body.
    server_->script_path("/mirtal/msi/AppleMobileDeviceSupport64.msi",
                         json::array({{{"body_base64", platform::base64::encode(packages().signed_pkg)},
                                       {"partial_body_then_close", 100}}}));
    r = download_and_install_ams();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("写入文件失败: ", 0), 0u) << r.error();

    // Another architecture fetches the other package; plain HTTP and an untrusted server are refused.
    home_.set("PROCESSOR_ARCHITECTURE", "ARM64");
    server_->script_path("/mirtal/msi/AppleMobileDeviceSupport.msi", json::array({{{"status", 404}}}));
    r = download_and_install_ams();
    EXPECT_EQ(r.error(),
              "下载失败: " + server_->tls_url() + "/mirtal/msi/AppleMobileDeviceSupport.msi: status code 404");
    home_.set("BRINDOVA_STATIC_BASE_URL", server_->url());
    r = download_and_install_ams();
    EXPECT_EQ(r.error().rfind("下载失败: ", 0), 0u) << r.error();
    home_.set("BRINDOVA_STATIC_BASE_URL", server_->tls_url());
    home_.unset("BRINDOVA_CA_FILE");
    r = download_and_install_ams();
    EXPECT_EQ(r.error().rfind("下载失败: ", 0), 0u) << r.error();

    home_.unset("PROCESSOR_ARCHITECTURE");
    r = download_and_install_ams();
    EXPECT_EQ(r.error(), "无法获取系统架构");
    EXPECT_FALSE(msiexec_started(std::chrono::milliseconds(200)));
}
