/*
 * Builds devprobe's command tree and runs it. make_root stores the root's persistent flag handles
 * in Tree::flags and gives the root its help-or-daemon step. The add_* helpers then hang the
 * report, doctor, version and config commands under it, and the help command is added last. Run
 * steps capture a raw pointer to the Tree to read global flags, plus their own copies of the
 * Hooks. So the Tree must outlive execute, while the caller's Hooks object need not. run_cli turns
 * a failed daemon start into exit code 1, whatever execute returned.
 */
#include "cli/commands.hpp"

#include <string_view>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/processors.hpp"
#include "platform/utf8.hpp"
#include "types/types.hpp"

#ifndef DEVPROBE_BUILD_TIME
// Empty unless the build defines it; the version command shows an empty value as a development
// build.
#define DEVPROBE_BUILD_TIME ""
#endif

namespace devprobe::cli {
namespace {

using Result = std::expected<void, std::string>;

// Compiler text for the version command, of the form "GCC <major>.<minor>.<patch>, C++
// <__cplusplus value>" under GCC; under clang it is "clang " followed by clang's own version
// string.
std::string toolchain_text() {
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__) + ", C++ " + std::to_string(__cplusplus);
#else
    return "unknown";
#endif
}

const char* compiler_name() {
#if defined(__clang__)
    return "clang++";
#elif defined(__GNUC__)
    return "g++";
#else
    return "unknown";
#endif
}

// Four usage lines for a report command; for "info" the third is "  devprobe info
// 00008020-00192836012345E", showing a UDID given as the positional argument.
std::string report_examples(const std::string& name) {
    return "  devprobe " + name + "\n  devprobe " + name + " --json\n  devprobe " + name +
           " 00008020-00192836012345E\n  devprobe " + name + " --verbose";
}

// One line of standard input without its line end; nullopt at the end of input.
std::optional<std::string> read_line(std::istream& in) {
    std::string line;
    // getline fails only when it extracted nothing, so a last line without a line end is still
    // returned, and nullopt means the input was already at its end.
    if (!std::getline(in, line)) {
        if (line.empty()) return std::nullopt;
    }
    // Drops the carriage return left by a CRLF line end, so "y\r" becomes "y".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// First blank-separated word of a line.
std::string first_word(std::string_view line) {
    // Skips leading spaces, tabs and carriage returns, then takes characters up to the next such
    // one; "  y es" gives "y", and a blank line gives an empty string.
    std::size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t' || line[b] == '\r')) ++b;
    std::size_t e = b;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r') ++e;
    return std::string(line.substr(b, e - b));
}

bool file_missing(const std::string& path) {
    // True only when the lookup failed because nothing is there; a lookup that fails for any other
    // reason is not reported as missing.
    auto info = platform::file_info(path);
    return !info && info.error().not_found();
}

}  // namespace

const std::string& root_long_text() {
    // Built once on the first call and kept for the rest of the program's life, so the returned
    // reference stays valid.
    static const std::string text =
        "📱 devprobe - iOS 设备信息命令行工具\n"
        "\n"
        "devprobe 是一个用于通过 USB 连接获取苹果 iPhone/iPad 设备硬件与电池信息的工具。\n"
        "\n"
        "✨ 支持的功能：\n"
        "• 自动识别连接的 iOS 设备\n"
        "• 获取设备基本信息（型号、系统版本等）\n"
        "• 获取存储容量和使用情况\n"
        "• 获取电池健康和充电状态\n"
        "• 支持人类可读和 JSON 两种输出格式\n"
        "\n"
        "🚀 快速开始：\n"
        "  devprobe list                 # 列出所有连接的设备\n"
        "  devprobe info                  # 显示设备基本信息\n"
        "  devprobe info --verbose       # 显示详细信息（含存储和电池）\n"
        "  devprobe storage              # 显示存储使用情况\n"
        "  devprobe battery              # 显示电池健康状态\n"
        "\n"
        "📋 高级用法：\n"
        "  devprobe storage --json       # JSON 格式输出\n"
        "  devprobe battery <UDID>       # 查询指定设备\n"
        "  devprobe --device 0000... info # 指定设备查询\n"
        "  devprobe --timeout 30s list   # 自定义超时时间\n"
        "\n"
        "❓ 需要帮助？\n"
        "  devprobe --help               # 显示帮助信息\n"
        "  devprobe <command> --help     # 显示命令帮助\n"
        "  devprobe version              # 查看版本信息";
    return text;
}

namespace {

// The root: its persistent flags (kept in `tree.flags`), verbose over quiet, and its run step (the help,
// or the daemon with --daemon).
std::unique_ptr<Command> make_root(Tree& tree, const Hooks& hooks) {
    // The run steps keep this pointer rather than the parameter reference, and read the flags
    // through it only when they run, after parsing has filled them.
    Tree* t = &tree;
    auto root = std::make_unique<Command>("devprobe", "iOS 设备信息命令行工具 📱", root_long_text());
    root->version = Version;
    GlobalFlags& g = tree.flags;
    // Passing true registers a persistent flag that every sub-command also accepts; the returned
    // shared Flag is where the parsed value lands, and GlobalFlags keeps it.
    g.config = root->add_string(true, "config", "", "", "配置文件路径 (默认 $HOME/.devprobe.yaml)");
    g.verbose = root->add_bool(true, "verbose", "v", false, "详细输出");
    g.quiet = root->add_bool(true, "quiet", "q", false, "静默模式");
    g.device = root->add_string(true, "device", "", "", "指定设备 UDID");
    g.timeout = root->add_string(true, "timeout", "", "10s", "操作超时时间");
    g.json = root->add_bool(true, "json", "", false, "以 JSON 格式输出");
    g.no_color = root->add_bool(true, "no-color", "", false, "禁用颜色输出");
    g.token = root->add_string(true, "token", "", "", "API token (用于SKU查询，优先级高于配置文件中的默认token)");
    g.daemon = root->add_bool(true, "daemon", "", false, "以守护进程模式运行 (通过 stdin/stdout 接收 JSON 命令)");
    g.watch = root->add_bool(true, "watch", "", false, "监听设备插入/拔出事件并主动推送 (需配合 --daemon 使用)");

    // Verbose wins over quiet.
    root->persistent_pre_run = [t](Command&) {
        // With both -q and -v, quiet's stored text is reset to "false", so every later read of
        // quiet sees verbose alone.
        if (t->flags.quiet->bool_value() && t->flags.verbose->bool_value()) t->flags.quiet->value = "false";
    };

    // Without --daemon the root only prints its help, so a bare "devprobe" shows usage and ends
    // normally.
    root->run = [t, hooks](Command& self, const std::vector<std::string>&, Io& io) -> Result {
        if (!t->flags.daemon->bool_value()) {
            io.out << self.help_text();
            return {};
        }
        DaemonOptions opts;
        opts.token = t->flags.token->value;
        opts.watch = t->flags.watch->bool_value();
        // A missing daemon hook is reported and flagged exactly like a failed start.
        if (!hooks.daemon) {
            io.err << "守护进程启动失败: daemon mode is not available\n";
            t->daemon_failed = true;
            return {};
        }
        // Failures still return success here after printing their own message; daemon_failed is
        // what carries them to run_cli, which then returns 1.
        if (auto r = hooks.daemon(opts); !r) {
            io.err << "守护进程启动失败: " << r.error() << "\n";
            io.err.flush();
            t->daemon_failed = true;
        }
        return {};
    };

    return root;
}

// list, info, battery and storage: one report each, run through hooks.report.
void add_report_commands(Command& root, Tree* t, const Hooks& hooks) {
    // example is a std::string because three of the entries are built at run time by
    // report_examples.
    struct ReportSpec {
        const char* use;
        const char* name;
        const char* short_text;
        const char* long_text;
        std::string example;
    };
    const ReportSpec reports[] = {
        {"list", "list", "列出所有连接的设备", "列出当前通过 USB 连接的所有 iOS 设备及其基本信息",
         "  devprobe list\n  devprobe list --json\n  devprobe list --verbose"},
        {"info [UDID]", "info", "显示设备信息",
         "显示连接设备的详细信息。如果指定 UDID，则显示该设备信息；否则显示所有设备的信息", report_examples("info")},
        {"battery [UDID]", "battery", "显示电池信息",
         "显示设备的电池健康和充电状态。如果指定 UDID，则显示该设备电池信息；否则显示所有设备的电池信息",
         report_examples("battery")},
        {"storage [UDID]", "storage", "显示存储信息",
         "显示设备的存储容量和使用情况。如果指定 UDID，则显示该设备存储信息；否则显示所有设备的存储信息",
         report_examples("storage")},
    };
    for (const auto& spec : reports) {
        auto cmd = std::make_unique<Command>(spec.use, spec.short_text, spec.long_text);
        cmd->example = spec.example;
        cmd->args = ArgsRule::Any;
        cmd->add_bool(false, "json", "", false, "以 JSON 格式输出");
        cmd->add_bool(false, "verbose", "v", false, "显示详细信息");
        // Only list registers a local --timeout, with the same "10s" default as the root's
        // persistent one.
        if (std::string(spec.name) == "list")
            cmd->add_string(false, "timeout", "", "10s", "操作超时时间 (例如: 30s, 1m)");
        // Copied into a std::string so each run step owns the name it logs and puts in the
        // request.
        const std::string name = spec.name;
        cmd->run = [t, hooks, name](Command& self, const std::vector<std::string>& args, Io& io) -> Result {
            logger::Debug("执行 %s 命令", name);
            // The request carries the parsed flags and the positional words exactly as given; a
            // UDID among them is not checked here but passed on to hooks.report.
            ReportRequest req;
            req.command = name;
            req.json = self.get_bool("json");
            req.verbose = self.get_bool("verbose");
            // list: its own --timeout; the others: the root's (the lookup finds whichever the command has).
            req.timeout_text = self.get_string("timeout");
            // Read from the root's global --token, so it is empty when the flag was not given.
            req.token_flag = t->flags.token->value;
            req.positional = args;
            // Checked when the command runs, so a tree built without a report hook still parses
            // and shows help; only running a report fails.
            if (!hooks.report) return std::unexpected(std::string("report commands are not available"));
            return hooks.report(req, io.out);
        };
        root.add_command(std::move(cmd));
    }
}

void add_doctor_command(Command& root, const Hooks& hooks) {
    auto doctor = std::make_unique<Command>("doctor", "检查依赖和环境", "检查依赖文件和环境配置，诊断问题。");
    doctor->args = ArgsRule::Any;
    // Uses its own copy of hooks, and the doctor writes to the same stream as normal output.
    doctor->run = [hooks](Command&, const std::vector<std::string>&, Io& io) -> Result {
        if (!hooks.doctor) return std::unexpected(std::string("doctor is not available"));
        return hooks.doctor(io.out);
    };
    root.add_command(std::move(doctor));
}

void add_version_command(Command& root, Tree* t) {
    auto version = std::make_unique<Command>("version", "显示版本信息", "显示 devprobe 的版本信息、构建详情和运行环境");
    version->args = ArgsRule::Any;
    version->run = [t](Command&, const std::vector<std::string>&, Io& io) -> Result {
        const std::string build_time = DEVPROBE_BUILD_TIME;
        io.out << "devprobe " << Version << "\n";
        io.out << "构建时间: " << (build_time.empty() ? "开发版本" : build_time) << "\n";
        io.out << "工具链版本: " << toolchain_text() << "\n";
        io.out << "平台: " << platform::target_os() << "/" << platform::target_arch() << "\n";
        // Reads the root's global --verbose, so "devprobe version -v" adds the compiler name and
        // processor count.
        if (t->flags.verbose->bool_value()) {
            io.out << "编译器: " << compiler_name() << "\n";
            io.out << "处理器数量: " << platform::usable_processor_count() << "\n";
        }
        return {};
    };
    root.add_command(std::move(version));
}

// config set-token, get-token and clear-token: the default token of SKU lookups.
void add_config_token_commands(Command& cfg) {
    auto set_token = std::make_unique<Command>("set-token <token>", "设置默认token",
                                               "设置默认的API token，设置后在查询SKU时可以省略token参数");
    // Exact with one argument is what lets the run step read args[0] without a size check.
    set_token->args = ArgsRule::Exact;
    set_token->exact_args = 1;
    set_token->run = [](Command&, const std::vector<std::string>& args, Io& io) -> Result {
        std::string token = args[0];
        // "-" is the only special value: the token becomes the next input line, or empty when
        // input has ended, and that empty value still goes to SetDefaultToken.
        if (token == "-") {
            // The token on standard input keeps it off the command line.
            token = read_line(io.in).value_or("");
        }
        auto& c = config::GetConfig();
        if (auto r = c.SetDefaultToken(token); !r) return std::unexpected("设置默认token失败: " + r.error().text());
        io.out << "✓ 默认token已设置成功\n";
        io.out << "配置文件路径: " << c.GetConfigPath() << "\n";
        return {};
    };
    cfg.add_command(std::move(set_token));

    auto get_token =
        std::make_unique<Command>("get-token", "查看当前默认token", "查看当前设置的默认token（仅显示前8个字符）");
    get_token->args = ArgsRule::None;
    get_token->run = [](Command&, const std::vector<std::string>&, Io& io) -> Result {
        auto& c = config::GetConfig();
        const std::string token = c.GetDefaultToken();
        if (!token.empty()) {
            // A token of 8 bytes or fewer is shown whole; a longer one is cut to 8 bytes by
            // truncate_bytes and followed by "...", so the full token is not printed.
            std::string shown =
                token.size() <= 8 ? token : std::string(platform::utf8::truncate_bytes(token, 8)) + "...";
            io.out << "默认token: " << shown << "\n";
            io.out << "配置文件路径: " << c.GetConfigPath() << "\n";
        } else {
            io.out << "未设置默认token\n\n使用以下命令设置:\n  devprobe config set-token <token>\n";
        }
        return {};
    };
    cfg.add_command(std::move(get_token));

    auto clear_token = std::make_unique<Command>("clear-token", "清除默认token", "清除已设置的默认token");
    clear_token->args = ArgsRule::None;
    clear_token->run = [](Command&, const std::vector<std::string>&, Io& io) -> Result {
        auto& c = config::GetConfig();
        // Returns before prompting when nothing is set, so no input is read in that case.
        if (c.GetDefaultToken().empty()) {
            io.out << "未设置默认token，无需清除\n";
            return {};
        }
        io.out << "确定要清除默认token吗？(y/N): ";
        // Flushed so the prompt is visible before read_line blocks waiting for the answer.
        io.out.flush();
        const auto line = read_line(io.in);
        // Only a first word of exactly "y" or "Y" confirms; "yes", an empty line or end of input
        // all cancel, and a cancel still returns success.
        const std::string answer = line ? first_word(*line) : std::string();
        if (answer == "y" || answer == "Y") {
            if (auto r = c.ClearDefaultToken(); !r) return std::unexpected("清除默认token失败: " + r.error().text());
            io.out << "✓ 默认token已清除\n";
        } else {
            io.out << "操作已取消\n";
        }
        return {};
    };
    cfg.add_command(std::move(clear_token));
}

// config path: where the settings file is and whether it exists.
void add_config_path_command(Command& cfg) {
    auto path = std::make_unique<Command>("path", "显示配置文件路径", "显示配置文件的完整路径");
    path->args = ArgsRule::None;
    path->run = [](Command&, const std::vector<std::string>&, Io& io) -> Result {
        const std::string p = config::GetConfig().GetConfigPath();
        io.out << "配置文件路径: " << p << "\n";
        // The file is reported as present whenever file_missing is false, which includes lookups
        // that failed for reasons other than absence.
        if (file_missing(p)) {
            io.out << "状态: 配置文件不存在（将在首次设置时创建）\n";
        } else {
            io.out << "状态: 配置文件已存在\n";
        }
        return {};
    };
    cfg.add_command(std::move(path));
}

// config set-api-host and get-api-host: the SKU lookup service's host.
void add_config_host_commands(Command& cfg) {
    // The long text ends with the host default_api_host returns at the moment the tree is built.
    auto set_host = std::make_unique<Command>(
        "set-api-host <host>", "设置API Host",
        std::string(
            "设置SKU查询API的Host地址。路径部分固定为 /wexlo/api/lurmo/desktop/QuerySku。如果不设置，默认使用 ") +
            config::default_api_host());
    set_host->args = ArgsRule::Exact;
    set_host->exact_args = 1;
    set_host->run = [](Command&, const std::vector<std::string>& args, Io& io) -> Result {
        auto& c = config::GetConfig();
        // The endpoint printed below is read back from the config after the host is set, so it
        // shows the stored result rather than args[0].
        if (auto r = c.SetAPIHost(args[0]); !r) return std::unexpected("设置API Host失败: " + r.error().text());
        io.out << "✓ API Host已设置成功\n";
        io.out << "新Host: " << args[0] << "\n";
        io.out << "完整Endpoint: " << c.GetAPIEndpoint() << "\n";
        io.out << "配置文件路径: " << c.GetConfigPath() << "\n";
        return {};
    };
    cfg.add_command(std::move(set_host));

    auto get_host =
        std::make_unique<Command>("get-api-host", "查看当前API Host", "查看当前设置的API Host地址和完整的Endpoint");
    get_host->args = ArgsRule::None;
    get_host->run = [](Command&, const std::vector<std::string>&, Io& io) -> Result {
        auto& c = config::GetConfig();
        const std::string host = c.GetAPIHost();
        const std::string endpoint = c.GetAPIEndpoint();
        io.out << "API Host: " << host << "\n";
        // Default versus custom is an exact text comparison, so setting the default host by hand
        // still reads as default.
        io.out << (host == config::default_api_host() ? "状态: 使用默认Host\n" : "状态: 使用自定义Host\n");
        io.out << "完整Endpoint: " << endpoint << "\n";
        io.out << "配置文件路径: " << c.GetConfigPath() << "\n";
        return {};
    };
    cfg.add_command(std::move(get_host));
}

// config and its six sub-commands; config itself only shows its help.
void add_config_commands(Command& root) {
    auto cfg = std::make_unique<Command>("config", "管理应用配置", "管理应用配置，包括设置默认token、API host等配置项");
    cfg->args = ArgsRule::Any;
    cfg->example =
        "  devprobe config set-token <token>      # 设置默认token\n"
        "  devprobe config get-token               # 查看当前默认token\n"
        "  devprobe config clear-token             # 清除默认token\n"
        "  devprobe config set-api-host <host>     # 设置API Host\n"
        "  devprobe config get-api-host            # 查看当前API Host\n"
        "  devprobe config path                    # 显示配置文件路径";

    add_config_token_commands(*cfg);
    add_config_path_command(*cfg);
    add_config_host_commands(*cfg);

    cfg->run = nullptr;  // shows its help
    root.add_command(std::move(cfg));
}

}  // namespace

std::unique_ptr<Tree> build_tree(const Hooks& hooks) {
    // The Tree is created first because make_root writes the flag handles into it and the run
    // steps keep its address.
    auto tree = std::make_unique<Tree>();
    auto root = make_root(*tree, hooks);
    add_report_commands(*root, tree.get(), hooks);
    add_doctor_command(*root, hooks);
    add_version_command(*root, tree.get());
    add_config_commands(*root);
    root->add_help_command();
    // The root moves into the Tree only after every command is attached.
    tree->root = std::move(root);
    return tree;
}

int run_cli(const std::vector<std::string>& args, Io& io, const Hooks& hooks) {
    auto tree = build_tree(hooks);
    // The tree stays alive for the whole execute call, as the run steps' pointer into it requires.
    const int code = execute(*tree->root, args, io);
    // A failed daemon start overrides execute's code, because the root's run step returned success
    // after printing its error.
    if (tree->daemon_failed) return 1;
    return code;
}

}  // namespace devprobe::cli
