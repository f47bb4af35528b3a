// The built `devprobe` binary run as a command: streams, exit codes, the config commands and the
// settings file they write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "daemon_harness.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "test_os.hpp"
#include "testing/files.hpp"

using namespace devprobe::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {
class CliE2E : public ::testing::Test {
protected:
    TempDir home;
    Scenario scenario;  // no phone
    RunEnv env() const { return RunEnv{home.path(), scenario.dir, {}}; }
    CliResult run(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
        return run_devprobe(args, env(), std::move(in));
    }
    std::string settings_dir() const { return platform::join(home.path(), ".devprobe"); }
    std::string settings_file() const { return platform::join(settings_dir(), "devprobe.json"); }
    void write_settings(const std::string& text) {
        fs::create_directories(settings_dir());
        std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << text;
    }
    static unsigned mode_of(const std::string& p) {
        auto info = platform::file_info(p);
        return info ? info->permissions & 0777 : 0;
    }
    static bool posix() { return std::string(platform::target_os()) != "windows"; }
};
}  // namespace

TEST_F(CliE2E, RootHelpAndUnknownCommand) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--watch"}, {"--token", "x"}}) {
        auto r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_THAT(r.out, StartsWith("📱 devprobe - iOS 设备信息命令行工具\n"));
        EXPECT_EQ(r.err, "");
    }
    for (const char* word : {"lisst", "completion"}) {
        auto r = run({word});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, StartsWith(std::string("Error: unknown command \"") + word + "\" for \"devprobe\"\n"));
        EXPECT_THAT(r.err, ::testing::EndsWith("Run 'devprobe --help' for usage.\n"));
    }
}

TEST_F(CliE2E, Version) {
    auto r = run({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "devprobe version v1.2.3\n");
    r = run({"version", "-v"});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines;
    std::istringstream s(r.out);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "devprobe v1.2.3");
    const std::map<std::string, std::string> platform_line{{"linux", "平台: linux/amd64"},
                                                           {"windows", "平台: windows/amd64"}};
    EXPECT_EQ(lines[3], platform_line.at(platform::target_os()));
    EXPECT_THAT(lines[4], StartsWith("编译器: "));
    EXPECT_THAT(lines[5], StartsWith("处理器数量: "));
}

TEST_F(CliE2E, SetTokenWritesExactPrivateFile) {
    auto r = run({"config", "set-token", "a<b>&c"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "✓ 默认token已设置成功\n配置文件路径: " + settings_file() + "\n");
    EXPECT_EQ(test_support::read_text(settings_file()),
              "{\n  \"default_token\": \"a\\u003cb\\u003e\\u0026c\",\n  \"api_host\": \"\"\n}");
    EXPECT_EQ(mode_of(settings_file()), 0600u);
    EXPECT_EQ(mode_of(settings_dir()), 0700u);
    // Only files of ours in the folder (no temp file left behind).
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings_dir())) ++n;
    EXPECT_EQ(n, 1);
}

TEST_F(CliE2E, TokenFromStdinAndAfterDoubleDash) {
    auto r = run({"config", "set-token", "-"}, std::string("s3cret-token\r\nignored\n"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run({"config", "get-token"}).out, "默认token: s3cret-t...\n配置文件路径: " + settings_file() + "\n");
    r = run({"config", "set-token", "--", "-dash"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(run({"config", "get-token"}).out, StartsWith("默认token: -dash\n"));
    r = run({"config", "set-api-host", "--", "-h"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("新Host: -h\n完整Endpoint: -h/wexlo/api/lurmo/desktop/QuerySku\n"));
}

TEST_F(CliE2E, GetTokenShowsEightBytes) {
    struct Case {
        std::string token, shown;
    };
    // A non-ASCII token given on the command line arrives unchanged (on Windows, not through the ANSI
    // code page).
    std::vector<Case> cases{{"12345678", "12345678"}, {"123456789", "12345678..."}, {"中文中文", "中文..."}};
    for (const auto& c : cases) {
        ASSERT_EQ(run({"config", "set-token", c.token}).code, 0);
        auto r = run({"config", "get-token"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "默认token: " + c.shown + "\n配置文件路径: " + settings_file() + "\n") << c.token;
    }
    ASSERT_EQ(run({"config", "set-token", ""}).code, 0);
    EXPECT_EQ(run({"config", "get-token"}).out,
              "未设置默认token\n\n使用以下命令设置:\n  devprobe config set-token <token>\n");
}

TEST_F(CliE2E, ClearTokenAnswers) {
    struct Case {
        std::optional<std::string> input;
        bool clears;
    };
    const std::vector<Case> cases = {{"y\n", true},    {"Y\n", true},  {" y \n", true},    {"y", true},
                                     {"yes\n", false}, {"n\n", false}, {"\n", false},      {std::nullopt, false},
                                     {"", false},      {"N\n", false}, {"y extra\n", true}};
    for (const auto& c : cases) {
        ASSERT_EQ(run({"config", "set-token", "tok"}).code, 0);
        auto r = run({"config", "clear-token"}, c.input);
        EXPECT_EQ(r.code, 0);
        const std::string prompt = "确定要清除默认token吗？(y/N): ";
        if (c.clears) {
            EXPECT_EQ(r.out, prompt + "✓ 默认token已清除\n") << c.input.value_or("<closed>");
            EXPECT_THAT(run({"config", "get-token"}).out, StartsWith("未设置默认token"));
        } else {
            EXPECT_EQ(r.out, prompt + "操作已取消\n") << c.input.value_or("<closed>");
            EXPECT_THAT(run({"config", "get-token"}).out, StartsWith("默认token: tok\n"));
        }
    }
    ASSERT_EQ(run({"config", "set-token", ""}).code, 0);
    EXPECT_EQ(run({"config", "clear-token"}, std::string("y\n")).out, "未设置默认token，无需清除\n");
}

TEST_F(CliE2E, ApiHost) {
    const std::string def = DEVPROBE_DEFAULT_API_HOST;
    // No settings file: default host, folder created, no file.
    auto r = run({"config", "get-api-host"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "API Host: " + def + "\n状态: 使用默认Host\n完整Endpoint: " + def +
                         "/wexlo/api/lurmo/desktop/QuerySku\n配置文件路径: " + settings_file() + "\n");
    EXPECT_TRUE(fs::is_directory(settings_dir()));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(run({"config", "path"}).out,
              "配置文件路径: " + settings_file() + "\n状态: 配置文件不存在（将在首次设置时创建）\n");

    r = run({"config", "set-api-host", "https://h.example/"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "✓ API Host已设置成功\n新Host: https://h.example/\n完整Endpoint: "
              "https://h.example//wexlo/api/lurmo/desktop/QuerySku\n"
              "配置文件路径: " +
                  settings_file() + "\n");
    EXPECT_THAT(run({"config", "get-api-host"}).out, HasSubstr("状态: 使用自定义Host\n"));
    EXPECT_EQ(run({"config", "path"}).out, "配置文件路径: " + settings_file() + "\n状态: 配置文件已存在\n");
    // Explicitly the default reads as the default.
    ASSERT_EQ(run({"config", "set-api-host", def}).code, 0);
    EXPECT_THAT(run({"config", "get-api-host"}).out, HasSubstr("状态: 使用默认Host\n"));
}

TEST_F(CliE2E, ArgumentErrors) {
    auto r = run({"config", "set-token"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: accepts 1 arg(s), received 0\nUsage:\n"));
    r = run({"config", "get-token", "extra"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: unknown command \"extra\" for \"devprobe config get-token\"\n"));
    r = run({"list", "--timeout", "5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: 无效的超时时间格式 (code: 0, type: 8)\nUsage:\n  devprobe list [flags]\n"));
}

TEST_F(CliE2E, BrokenSettingsNeverStopReaders) {
    const std::string def = DEVPROBE_DEFAULT_API_HOST;
    struct Case {
        std::string text, token_line, host;
    };
    const std::vector<Case> cases = {
        {R"({"DEFAULT_TOKEN":"abc","API_HOST":"https://x"})", "默认token: abc\n", "https://x"},
        {R"({"default_token":42,"api_host":"https://y"})", "未设置默认token\n", "https://y"},
        {"not json at all", "未设置默认token\n", def},
        {"", "未设置默认token\n", def},
    };
    for (const auto& c : cases) {
        write_settings(c.text);
        auto r = run({"config", "get-token"});
        EXPECT_EQ(r.code, 0);
        EXPECT_THAT(r.out, StartsWith(c.token_line)) << c.text;
        r = run({"config", "get-api-host"});
        EXPECT_EQ(r.code, 0);
        EXPECT_THAT(r.out, StartsWith("API Host: " + c.host + "\n")) << c.text;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliE2E, SaveFailureIsReported) {
    fs::create_directories(settings_dir());
    fs::create_directories(settings_file());  // a folder where the file should be
    auto r = run({"config", "set-token", "t"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: 设置默认token失败: 写入配置文件失败: "));
    EXPECT_EQ(r.out, "");
}

// A save never destroys a settings file it could not read: bytes that do not read as settings are kept
// as devprobe.json.bad (an earlier copy is never overwritten: .bad.1, .bad.2, …) with a warning on
// stderr, then the save proceeds; a file that reads is replaced without a copy; a file that cannot be
// read at all (here a FIFO, which must not hang the program either) is left in place and the save fails.
TEST_F(CliE2E, UnreadableSettingsFileIsKeptBeforeASave) {
    const std::string trailing = "{\"default_token\":\"old\",\"api_host\":\"http://x\"}\n// note\n";
    struct Case {
        const char* name;
        std::optional<std::string> text;   // nullopt: a FIFO at the settings path
        std::vector<std::string> earlier;  // suffixes of .bad copies already there
        const char* kept_as;               // suffix of the copy that must hold the original bytes, or ""
        std::string host_after;            // api_host of the saved file
    };
    const std::vector<Case> cases = {
        {"trailing text", trailing, {}, ".bad", ""},
        {"invalid JSON", "{\"default_token\": \"old\",", {}, ".bad", ""},
        {"wrong type", R"({"default_token":42,"api_host":"https://y"})", {}, ".bad", "https://y"},
        {"earlier copy", trailing, {".bad"}, ".bad.1", ""},
        {"two earlier copies", trailing, {".bad", ".bad.1"}, ".bad.2", ""},
        {"readable file", R"({"default_token":"old","api_host":"https://z"})", {}, "", "https://z"},
        {"empty file", "", {}, "", ""},
        {"FIFO", std::nullopt, {}, "", ""},  // POSIX systems only
    };
    for (const auto& c : cases) {
        if (!c.text && !posix()) continue;
        fs::remove_all(settings_dir());
        fs::create_directories(settings_dir());
        if (c.text) {
            write_settings(*c.text);
        } else {
            ASSERT_TRUE(devprobe::testos::make_fifo(settings_file()));
        }
        for (const auto& suffix : c.earlier) std::ofstream(settings_file() + suffix) << "earlier " << suffix;

        auto r = run({"config", "set-token", "new"});
        const std::string kept = settings_file() + c.kept_as;
        if (!c.text) {
            EXPECT_EQ(r.code, 1) << c.name;
            EXPECT_THAT(r.err, StartsWith("Error: 设置默认token失败: 写入配置文件失败: 无法读取现有配置文件: read " +
                                          settings_file() + ": not a regular file\n"))
                << c.name;
            EXPECT_EQ(fs::status(settings_file()).type(), fs::file_type::fifo) << c.name;
            EXPECT_FALSE(fs::exists(settings_file() + ".bad")) << c.name;
            continue;
        }
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "✓ 默认token已设置成功\n配置文件路径: " + settings_file() + "\n") << c.name;
        EXPECT_EQ(test_support::read_text(settings_file()),
                  "{\n  \"default_token\": \"new\",\n  \"api_host\": \"" + c.host_after + "\"\n}")
            << c.name;
        EXPECT_EQ(mode_of(settings_file()), 0600u) << c.name;
        EXPECT_EQ(mode_of(settings_dir()), 0700u) << c.name;
        for (const auto& suffix : c.earlier)
            EXPECT_EQ(test_support::read_text(settings_file() + suffix), "earlier " + suffix) << c.name;
        if (*c.kept_as) {
            EXPECT_EQ(r.err, "警告: 配置文件无法解析，原内容已保存到 " + kept + "\n") << c.name;
            EXPECT_EQ(test_support::read_text(kept), *c.text) << c.name;
            EXPECT_EQ(mode_of(kept), 0600u) << c.name;
        } else {
            EXPECT_EQ(r.err, "") << c.name;
        }
        // Nothing else in the folder: the file, the copies, no temp file.
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings_dir())) ++n;
        EXPECT_EQ(n, 1 + c.earlier.size() + (*c.kept_as ? 1 : 0)) << c.name;

        // The next save finds a readable file and keeps nothing more.
        r = run({"config", "set-api-host", "https://next"});
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(CliE2E, DaemonWithClosedInputExitsZero) {
    auto r = run({"--daemon"}, std::string());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The built-in flags before a command word take no value: `-h list` is list's help, like `list -h`.
TEST_F(CliE2E, HelpFlagBeforeTheCommand) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{"-h", "list"}, {"list", "-h"}},
        {{"--help", "config"}, {"config", "--help"}},
        {{"-h", "config", "path"}, {"config", "path", "-h"}},
    };
    for (const auto& [before, after] : cases) {
        auto a = run(before), b = run(after);
        EXPECT_EQ(a.code, 0) << before[0] << " " << before[1] << ": " << a.err;
        EXPECT_EQ(a.err, "");
        EXPECT_EQ(a.out, b.out);
        EXPECT_THAT(a.out, HasSubstr("Usage:\n  devprobe " + after[0]));
    }
    auto v = run({"--version", "list"});  // the flag does not swallow the command word
    EXPECT_THAT(v.err, ::testing::Not(HasSubstr("unknown command")));
}

// Output that cannot be written is an error: the Error line on stderr with the system's reason, and exit
// 1, whether the output fails at its last flush (short texts) or while a report is still being written.
TEST_F(CliE2E, UnwritableOutputFailsWithItsReason) {
    if (!posix()) GTEST_SKIP() << "needs a device that refuses every write (/dev/full) and a POSIX shell";
    Scenario phones("iphone12");
    const std::vector<std::vector<std::string>> commands = {
        {"version"}, {"config", "path"},          {"-h"},      {"--version"},
        {"list"},    {"list", "--json"},          {"info"},    {"info", "--json", "-v"},
        {"battery"}, {"battery", "--json", "-v"}, {"storage"}, {"storage", "--json"},
        {"doctor"},
    };
    for (const auto& args : commands) {
        platform::ProcessSpec s;
        s.program = "/bin/sh";
        s.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", devprobe_binary()};
        s.args.insert(s.args.end(), args.begin(), args.end());
        s.timeout = kAnswerLimit;
        apply_env(s, RunEnv{home.path(), phones.dir, {}});
        auto r = platform::run_process(s);
        EXPECT_EQ(r.status, platform::ProcessResult::Status::Exited) << args[0];
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, "Error: write /dev/stdout: No space left on device\n") << args[0];
    }
}

// Output into a pipe nobody reads any more fails the same way on every system: the Error line on stderr
// with the system's reason, and exit 1. The listing waits half a second, so the reader is gone before the
// first write.
TEST_F(CliE2E, OutputIntoAClosedPipeFailsWithItsReason) {
    Scenario phones("iphone12");
    phones.write("idevice_id.delay", "0.5\n");
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"list", "--json"}, {"info", "-v"}, {"battery", "--json"}, {"storage"},
    };
    for (const auto& args : commands) {
        platform::ProcessSpec s;
        s.program = devprobe_binary();
        s.args = args;
        apply_env(s, RunEnv{home.path(), phones.dir, {}});
        std::string error;
        auto child = platform::Child::spawn(s, {.pipe_stdin = false, .capture_stderr = true}, error);
        ASSERT_TRUE(child) << error;
        child->close_stdout();
        std::string err;
        char buf[4096];
        while (auto n = child->read_some_stderr(buf, sizeof buf)) {
            if (*n == 0) break;
            err.append(buf, *n);
        }
        const auto status = child->wait_for(kAnswerLimit);
        ASSERT_TRUE(status) << args[0];
        EXPECT_EQ(*status, platform::ExitStatus::exited_with(1)) << args[0];
        const std::string prefix = "Error: write /dev/stdout: ";
        ASSERT_EQ(err.rfind(prefix, 0), 0u) << args[0] << ": " << err;
        const std::string reason = err.substr(prefix.size());
        EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << err;  // one line, one reason
        EXPECT_GT(reason.size(), 1u) << err;
        if (posix()) {
            EXPECT_EQ(reason, "Broken pipe\n") << args[0];
        }
    }
}

// A report that gives up on a phone whose identity program hangs leaves no program running.
TEST_F(CliE2E, NoToolRunOutlivesAReport) {
    Scenario sc("iphone12");
    // The identity program hangs (5 min) within the tool limit this test sets (10 min); the scan limit
    // (60 s) gives the listing and the identity run's start all the time a loaded machine takes.
    sc.write("phones/00008101-001C35A20E61002E/info.txt.delay", "300\n");
    RunEnv run_env{home.path(), sc.dir, {}, sc.private_fakes()};
    run_env.limits = "tool=600";
    auto r = run_devprobe({"list", "--timeout", "60s"}, run_env);
    EXPECT_EQ(sc.calls("ideviceinfo"), 1);
    EXPECT_EQ(fake_processes(sc.dir), 0) << r.out << r.err;
}

// A settings folder that exists but cannot be made private stays the settings folder: a save fails
// (and writes nothing into the working folder), the path shown is the folder's file.
TEST_F(CliE2E, SettingsFolderThatCannotBeTightened) {
    if (!posix()) GTEST_SKIP() << "needs a folder whose POSIX mode cannot be changed (/proc/self/fdinfo)";
    // A folder whose mode cannot be changed, even by root.
    fs::create_directory_symlink("/proc/self/fdinfo", settings_dir());
    TempDir cwd;
    auto run_in_cwd = [&](std::vector<std::string> args) {
        platform::ProcessSpec s;
        s.program = devprobe_binary();
        s.args = std::move(args);
        s.working_dir = cwd.path();
        s.timeout = kAnswerLimit;
        apply_env(s, env());
        return platform::run_process(s);
    };
    auto r = run_in_cwd({"config", "set-token", "new"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: 设置默认token失败: 写入配置文件失败: "));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("✓")));
    EXPECT_FALSE(fs::exists(cwd.path() + "/devprobe.json"));
    auto p = run_in_cwd({"config", "path"});
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_THAT(p.out, StartsWith("配置文件路径: " + settings_file() + "\n"));
}

// `list --json` over the shipped demo scenario answers one text on every system: the answer pinned in
// tests/expected/list_demo.json, which the Linux and the Windows build both compare against. Only the
// times and the order of the phones (the order their reads finish) differ from run to run: each time
// must be an RFC 3339 UTC time, and is compared as "<time>"; the phones' blocks are compared in UDID
// order.
TEST_F(CliE2E, ListJsonIsThePinnedAnswer) {
    Scenario demo("demo");
    auto r = run_devprobe({"list", "--json"}, RunEnv{home.path(), demo.dir});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    static const std::regex time_value(R"re("(timestamp|lastSeen)": "([^"]*)")re");
    static const std::regex rfc3339_utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
    int times = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), time_value); it != std::sregex_iterator(); ++it) {
        ++times;
        EXPECT_TRUE(std::regex_match((*it)[2].str(), rfc3339_utc)) << (*it)[0];
    }
    EXPECT_EQ(times, 4);  // the answer's and each phone's
    const std::string expected = test_support::read_text(std::string(DEVPROBE_EXPECTED_DIR) + "/list_demo.json");
    ASSERT_FALSE(expected.empty());
    std::string text = std::regex_replace(r.out, time_value, R"("$1": "<time>")");
    // The phones' blocks (each begins with its "udid" line) in UDID order.
    const std::string open = "  \"devices\": [\n", close = "\n  ],\n", between = ",\n";
    const auto first = text.find(open), last = text.find(close);
    ASSERT_TRUE(first != std::string::npos && last != std::string::npos && first < last) << text;
    std::vector<std::string> blocks;
    const std::string list = text.substr(first + open.size(), last - first - open.size());
    static const std::regex block(R"(    \{\n[\s\S]*?\n    \})");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), block); it != std::sregex_iterator(); ++it)
        blocks.push_back((*it)[0]);
    std::sort(blocks.begin(), blocks.end());
    std::string sorted;
    for (const auto& b : blocks) sorted += (sorted.empty() ? "" : between) + b;
    EXPECT_EQ(sorted.size(), list.size()) << list;
    text.replace(first + open.size(), list.size(), sorted);
    EXPECT_EQ(text, expected);
}
