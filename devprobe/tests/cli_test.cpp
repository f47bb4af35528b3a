// The command tree driven in-process with recorded run steps: flag resolution, the two error roads,
// generated help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.hpp"

#include <sstream>

#include "cli/commands.hpp"

using namespace devprobe::cli;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {
// What one in-process run leaves behind: the exit code, which stays -1 until run_cli returns, both
// streams as text, and every request each hook received, in call order. Tests check that a road
// which must not reach a hook leaves its list empty.
struct Run {
    int code = -1;
    std::string out, err;
    std::vector<ReportRequest> reports;
    std::vector<DaemonOptions> daemons;
};

// Drives run_cli with recording hooks and string streams. A non-empty report_error or daemon_error
// makes that hook fail with the given text. The failure comes only after the request is recorded,
// so a test still sees what led to the error. input feeds the Io's input stream.
Run run(std::vector<std::string> args, std::string input = "", std::string report_error = "",
        std::string daemon_error = "") {
    Run r;
    Hooks h;
    // The request is recorded and a marker line written before the hook decides to fail. So a
    // failing run step has still produced output and left its request behind.
    h.report = [&](const ReportRequest& req, std::ostream& out) -> std::expected<void, std::string> {
        r.reports.push_back(req);
        out << "report " << req.command << "\n";
        if (!report_error.empty()) return std::unexpected(report_error);
        return {};
    };
    h.doctor = [](std::ostream& out) -> std::expected<void, std::string> {
        out << "doctor\n";
        return {};
    };
    // Writes nothing to any stream, which lets CliDaemon expect an empty out on success.
    h.daemon = [&](const DaemonOptions& o) -> std::expected<void, std::string> {
        r.daemons.push_back(o);
        if (!daemon_error.empty()) return std::unexpected(daemon_error);
        return {};
    };
    // The hooks capture r and the error strings by reference. They are only invoked inside
    // run_cli, before this function returns, so those references stay live.
    std::istringstream in(input);
    std::ostringstream out, err;
    Io io{in, out, err};
    // The returned int is the exit code: 0 on success, and 1 on every error road tested below.
    r.code = run_cli(args, io, h);
    r.out = out.str();
    r.err = err.str();
    return r;
}
}  // namespace

// Each argument list here prints the root help and exits 0. Daemon-related flags such as --watch
// or --token do not start the daemon without --daemon.
TEST(CliRoot, HelpWithoutDaemon) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"--watch"}, {"--token", "abc"}, {"--help"}, {"help"}, {"-h"}}) {
        auto r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_THAT(r.out, StartsWith("📱 devprobe - iOS 设备信息命令行工具\n\ndevprobe 是一个"));
        EXPECT_THAT(r.out, HasSubstr("  devprobe version              # 查看版本信息\n\nUsage:\n  devprobe [flags]\n  "
                                     "devprobe [command]\n"));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.daemons.empty());
    }
}

// The unknown-command road exits 1 with nothing on out. For "lst" a suggestion block names list;
// for "completion" no suggestion block appears.
TEST(CliRoot, UnknownCommandRoad) {
    auto r = run({"lst"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: unknown command \"lst\" for \"devprobe\"\n\nDid you mean this?\n\tlist\n\n"
              "Run 'devprobe --help' for usage.\n");
    // A root flag before the name does not change the road, and the message still names the root
    // command.
    r = run({"--verbose", "completion"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: unknown command \"completion\" for \"devprobe\"\nRun 'devprobe --help' for usage.\n");
}

TEST(CliRoot, VersionFlagAndCommand) {
    auto r = run({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "devprobe version v1.2.3\n");
    // The version command takes -v as verbose and ignores extra words. Verbose output has six
    // lines, including compiler and CPU-count lines. Plain version has no compiler line.
    r = run({"version", "-v", "ignored"});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines;
    std::istringstream s(r.out);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "devprobe v1.2.3");
    EXPECT_EQ(lines[1], "构建时间: 开发版本");
    // The platform line depends on the build target, so the expected text is chosen at run time
    // from platform::target_os.
    EXPECT_EQ(lines[3], std::string(platform::target_os()) == "windows" ? "平台: windows/amd64" : "平台: linux/amd64");
    EXPECT_THAT(lines[4], StartsWith("编译器: "));
    EXPECT_THAT(lines[5], StartsWith("处理器数量: "));
    EXPECT_EQ(run({"version"}).out.find("编译器"), std::string::npos);
    // --version belongs to the root only.
    r = run({"list", "--version"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: unknown flag: --version\nUsage:\n  devprobe list [flags]\n"));
}

// Flags may come before or after the command, as "--name value", "--name=value" or grouped
// shorthands like -vq. timeout defaults to "10s", "--token=" yields an empty token, and after "--"
// every word is positional. --daemon before a report command runs that report.
TEST(CliReports, FlagResolution) {
    struct Case {
        std::vector<std::string> args;
        std::string command;
        bool json, verbose;
        std::string timeout, token;
        std::vector<std::string> positional;
    };
    const std::vector<Case> cases = {
        {{"list"}, "list", false, false, "10s", "", {}},
        {{"--timeout", "30s", "list"}, "list", false, false, "30s", "", {}},
        {{"list", "--timeout", "30s"}, "list", false, false, "30s", "", {}},
        {{"list", "--timeout=1m", "extra"}, "list", false, false, "1m", "", {"extra"}},
        {{"info", "--timeout", "30s"}, "info", false, false, "30s", "", {}},
        {{"--timeout", "5s", "storage"}, "storage", false, false, "5s", "", {}},
        {{"--json", "info"}, "info", true, false, "10s", "", {}},
        {{"-v", "battery", "a", "b"}, "battery", false, true, "10s", "", {"a", "b"}},
        {{"battery", "-vq", "--json=true"}, "battery", true, true, "10s", "", {}},
        {{"info", "--json", "--config", "x", "--device", "d", "--no-color", "--quiet"},
         "info",
         true,
         false,
         "10s",
         "",
         {}},
        {{"--token", "T", "storage", "U1"}, "storage", false, false, "10s", "T", {"U1"}},
        {{"storage", "--token=", "U1"}, "storage", false, false, "10s", "", {"U1"}},
        {{"list", "--", "-x", "--json"}, "list", false, false, "10s", "", {"-x", "--json"}},
        {{"--daemon", "info"}, "info", false, false, "10s", "", {}},
    };
    // Every case must reach the report hook exactly once and never the daemon hook.
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_EQ(r.code, 0) << ::testing::PrintToString(c.args) << r.err;
        ASSERT_EQ(r.reports.size(), 1u);
        const auto& q = r.reports[0];
        EXPECT_EQ(q.command, c.command);
        EXPECT_EQ(q.json, c.json) << ::testing::PrintToString(c.args);
        EXPECT_EQ(q.verbose, c.verbose) << ::testing::PrintToString(c.args);
        EXPECT_EQ(q.timeout_text, c.timeout) << ::testing::PrintToString(c.args);
        EXPECT_EQ(q.token_flag, c.token) << ::testing::PrintToString(c.args);
        EXPECT_EQ(q.positional, c.positional) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(r.daemons.empty());
    }
}

// Parse and argument-count errors print "Error: …", then "Usage:" with the failing command's own
// usage line. They end with a blank line, exit 1, and never reach the report hook.
TEST(CliReports, ErrorRoadPrintsUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        std::string usage_line;
    };
    const std::vector<Case> cases = {
        {{"list", "--timeout"}, "Error: flag needs an argument: --timeout", "  devprobe list [flags]"},
        {{"list", "--bogus"}, "Error: unknown flag: --bogus", "  devprobe list [flags]"},
        {{"info", "-x"}, "Error: unknown shorthand flag: 'x' in -x", "  devprobe info [UDID] [flags]"},
        {{"info", "--json=maybe"},
         "Error: invalid argument \"maybe\" for \"--json\" flag: parsing \"maybe\": invalid syntax",
         "  devprobe info [UDID] [flags]"},
        {{"config", "set-token"}, "Error: accepts 1 arg(s), received 0", "  devprobe config set-token <token> [flags]"},
        {{"config", "set-api-host", "a", "b"},
         "Error: accepts 1 arg(s), received 2",
         "  devprobe config set-api-host <host> [flags]"},
        {{"config", "get-token", "x"},
         "Error: unknown command \"x\" for \"devprobe config get-token\"",
         "  devprobe config get-token [flags]"},
        {{"--bogus"}, "Error: unknown flag: --bogus", "  devprobe [flags]"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.code, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, StartsWith(c.first_line + "\nUsage:\n" + c.usage_line + "\n")) << r.err;
        EXPECT_THAT(r.err, ::testing::EndsWith("\n\n"));
        EXPECT_TRUE(r.reports.empty());
    }
    // An error of the run step: its text, then the usage.
    auto r = run({"list", "--timeout", "bad"}, "", "无效的超时时间格式 (code: 0, type: 8)");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: 无效的超时时间格式 (code: 0, type: 8)\nUsage:\n  devprobe list [flags]\n"));
}

TEST(CliHelp, GeneratedFromFlagTables) {
    // Help text comes from the flag tables alone, so a tree built with default hooks is enough.
    auto tree = build_tree({});
    auto& root = *tree->root;
    const std::string root_help = root.help_text();
    // Every persistent flag appears once with its usage text.
    for (const auto& f : root.flags()) {
        // String flags show their type after the name, e.g. "--timeout string"; bool flags show
        // the name alone.
        const std::string needle = "--" + f->name + (f->kind == FlagKind::String ? " string" : "");
        EXPECT_THAT(root_help, HasSubstr(needle)) << f->name;
        EXPECT_THAT(root_help, HasSubstr(f->usage)) << f->name;
    }
    EXPECT_THAT(root_help, HasSubstr("      --timeout string  操作超时时间 (default \"10s\")\n"));
    EXPECT_THAT(root_help, HasSubstr("  -v, --verbose         详细输出\n"));
    EXPECT_THAT(root_help, HasSubstr("      --version         version for devprobe\n"));
    EXPECT_THAT(root_help, HasSubstr("Available Commands:\n  battery     显示电池信息\n  config      管理应用配置\n"));
    EXPECT_THAT(root_help, HasSubstr("  help        Help about any command\n"));
    // The root help lists no completion command and no Global Flags section, since every root flag
    // is its own.
    EXPECT_THAT(root_help, Not(HasSubstr("completion")));
    EXPECT_THAT(root_help, Not(HasSubstr("Global Flags")));

    // A local flag hides the persistent one of the same name.
    auto r = run({"list", "--help"});
    EXPECT_EQ(r.code, 0);
    const std::string list_help = r.out;
    // find returns the first "Flags:\n". That is the local section only because it precedes
    // "Global Flags:\n", whose heading also contains that text.
    const auto flags_at = list_help.find("Flags:\n");
    const auto global_at = list_help.find("Global Flags:\n");
    ASSERT_NE(flags_at, std::string::npos);
    ASSERT_NE(global_at, std::string::npos);
    const std::string local = list_help.substr(flags_at, global_at - flags_at);
    const std::string global = list_help.substr(global_at);
    EXPECT_THAT(local, HasSubstr("--timeout string  操作超时时间 (例如: 30s, 1m) (default \"10s\")"));
    EXPECT_THAT(local, HasSubstr("-v, --verbose"));
    EXPECT_THAT(local, HasSubstr("显示详细信息"));
    EXPECT_THAT(global, Not(HasSubstr("--timeout")));
    EXPECT_THAT(global, Not(HasSubstr("--json")));
    EXPECT_THAT(global, Not(HasSubstr("--verbose")));
    EXPECT_THAT(global, HasSubstr("--token string"));
    EXPECT_THAT(list_help,
                HasSubstr("Examples:\n  devprobe list\n  devprobe list --json\n  devprobe list --verbose\n"));
    // "help list" must print exactly what "list --help" prints.
    EXPECT_EQ(run({"help", "list"}).out, list_help);

    // info keeps the root's --timeout as a global flag.
    auto info_help = run({"info", "-h"}).out;
    EXPECT_THAT(info_help.substr(info_help.find("Global Flags:")), HasSubstr("--timeout string"));
    // info's examples include a sample UDID argument.
    EXPECT_THAT(info_help, HasSubstr("  devprobe info 00008020-00192836012345E\n"));
}

// Bare config, or config with an unknown word, prints config's help on out and exits 0. This
// differs from the root, where an unknown word is an error.
TEST(CliConfig, BareConfigShowsItsHelp) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"config"}, {"config", "nosuch"}}) {
        auto r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_THAT(
            r.out,
            StartsWith("管理应用配置，包括设置默认token、API host等配置项\n\nUsage:\n  devprobe config [command]\n"));
        EXPECT_THAT(r.out, HasSubstr("  devprobe config set-token <token>      # 设置默认token\n"
                                     "  devprobe config get-token               # 查看当前默认token\n"));
        EXPECT_THAT(r.out,
                    HasSubstr("Use \"devprobe config [command] --help\" for more information about a command.\n"));
        EXPECT_EQ(r.err, "");
    }
}

// --daemon hands --token and --watch to the daemon hook and prints nothing. A hook failure goes to
// err with its own prefix and exits 1, with no usage block.
TEST(CliDaemon, StartAndFailure) {
    auto r = run({"--daemon", "--watch", "--token", "T"});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.daemons.size(), 1u);
    EXPECT_EQ(r.daemons[0].token, "T");
    EXPECT_TRUE(r.daemons[0].watch);
    EXPECT_EQ(r.out, "");

    r = run({"--daemon"}, "", "", "boom");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "守护进程启动失败: boom\n");
    EXPECT_EQ(r.out, "");
}

// execute runs a given tree directly, so its flag handles can be read afterwards. With -q before
// -v, the pre-run step leaves quiet cleared and verbose set.
TEST(CliPreRun, VerboseWinsOverQuiet) {
    auto tree = build_tree({});
    std::istringstream in;
    std::ostringstream out, err;
    Io io{in, out, err};
    EXPECT_EQ(execute(*tree->root, {"version", "-q", "-v"}, io), 0);
    EXPECT_FALSE(tree->flags.quiet->bool_value());
    EXPECT_TRUE(tree->flags.verbose->bool_value());
}
