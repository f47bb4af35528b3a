/*
 * Gathers and prints the doctor's environment report. GetAssetInfo resolves each tool's path and
 * records the platform and folders. GetAssetsDirInfo probes three assets folders into a
 * JSON-valued map, and ValidateAssets checks that every resolved tool can be run. runDoctorCommand
 * prints these in sections in that order. When validation fails it prints the error, returns it
 * and skips the closing tips.
 */
#include "cli/doctor.hpp"

#include <algorithm>
#include <vector>

#include "assets/assets.hpp"
#include "cli/output_list.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace devprobe::cli {

namespace {

// Falls back to "." when the current folder cannot be read.
std::string working_dir() { return platform::current_dir().value_or("."); }

// An entry (file or folder) exists at the path; otherwise `why` holds the system's reason.
bool exists(const std::string& path, std::string* why = nullptr) {
    auto info = platform::file_info(path);
    if (info) return true;
    if (why) {
        std::string reason = info.error().message;
        // Lowercases an ASCII capital first letter, so "No such file or directory" for /x/assets
        // becomes "stat /x/assets: no such file or directory".
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
            reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        *why = "stat " + path + ": " + reason;
    }
    return false;
}

// Whether a resolved tool path names something runnable: a bare name is searched on PATH again; a
// path (with any of the system's separators) must be an executable regular file.
bool runnable(const std::string& path) {
    // GetExecutablePath returns the bare name when neither a copy nor a search hit exists, so this
    // second search fails too and the tool counts as not runnable.
    if (platform::is_bare_name(path)) return platform::resolve_program(path).has_value();
    return platform::is_executable(path);
}

}  // namespace

std::map<std::string, std::string> GetAssetInfo() {
    std::map<std::string, std::string> m;
    // Each tool's path is stored under the tool's own name, beside the four fixed keys written
    // below.
    for (const std::string& t : assets::tool_names()) m[t] = assets::GetExecutablePath(t);
    m["platform"] = platform::target_os();
    m["arch"] = platform::target_arch();
    m["executable_dir"] = assets::getExecutableDir();
    m["working_dir"] = working_dir();
    return m;
}

std::map<std::string, json::Value> GetAssetsDirInfo() {
    std::map<std::string, json::Value> m;
    const std::string exe_dir = assets::getExecutableDir();
    const std::string cur = platform::join(working_dir(), "assets");
    // Only existence is checked for the two plain assets folders, and the path key is written only
    // when the folder is there.
    if (exists(cur)) {
        m["current_dir_assets"] = true;
        m["current_dir_assets_path"] = cur;
    } else {
        m["current_dir_assets"] = false;
    }
    const std::string prog = platform::join(exe_dir, "assets");
    if (exists(prog)) {
        m["exec_dir_assets"] = true;
        m["exec_dir_assets_path"] = prog;
    } else {
        m["exec_dir_assets"] = false;
    }
    // Only the program's folder is probed for assets/<os>/<arch>; on failure the stat reason is
    // kept for the report.
    const std::string plat = platform::join(exe_dir, {"assets", platform::target_os(), platform::target_arch()});
    std::string why;
    if (exists(plat, &why)) {
        m["platform_assets_exists"] = true;
        m["platform_assets_path"] = plat;
        // When the listing fails, both the file list and the count are left out, which
        // runDoctorCommand prints as "无法列出".
        if (auto names = platform::dir_entries(plat)) {
            // Sorted so the report lists files in a stable order.
            std::sort(names->begin(), names->end());
            json::Value list = json::Value::array();
            for (auto& n : *names) list.push_back(n);
            m["platform_assets_files"] = std::move(list);
            m["platform_assets_file_count"] = static_cast<std::int64_t>(names->size());
        }
    } else {
        m["platform_assets_exists"] = false;
        m["platform_assets_error"] = why;
    }
    return m;
}

std::expected<void, Error> ValidateAssets() {
    std::vector<std::string> problems;
    for (const std::string& t : assets::tool_names()) {
        std::string path = assets::GetExecutablePath(t);
        if (!runnable(path)) problems.push_back(t + " (路径: " + path + ", 不可执行)");
    }
    if (problems.empty()) return {};
    std::string joined;
    // Items are joined with "\n  - "; with problems A and B the message reads "缺少必要的依赖文件:\n  - A\n
    // - B", followed by the README hint.
    for (std::size_t i = 0; i < problems.size(); ++i) joined += (i ? "\n  - " : "") + problems[i];
    return std::unexpected(Error::plain("缺少必要的依赖文件:\n  - " + joined + "\n\n请参考 assets/README.md 安装依赖"));
}

std::expected<void, Error> runDoctorCommand(std::ostream& out) {
    auto section = [&](const char* title) { out << "\n" << title << "\n" << std::string(20, '-') << "\n"; };
    out << "📋 环境诊断\n" << std::string(50, '=') << "\n";

    auto info = GetAssetInfo();
    section("🖥️  平台信息");
    out << "操作系统:      " << info["platform"] << "\n";
    out << "架构:          " << info["arch"] << "\n";
    out << "程序目录:      " << info["executable_dir"] << "\n";
    out << "工作目录:      " << info["working_dir"] << "\n";

    section("📦 依赖文件状态");
    for (const std::string& t : assets::tool_names()) {
        // The mark is the same for every tool; only the bundled or system label differs, and it
        // comes from IsBundled.
        out << "✅ " << platform::utf8::pad_right(t + ":", 20) << " " << info[t]
            << (assets::IsBundled(t) ? " (打包依赖)" : " (系统依赖)") << "\n";
    }

    section("📁 Assets 目录状态");
    auto dirs = GetAssetsDirInfo();
    auto text = [&](const char* k) {
        // count is checked first because operator[] on a missing key would insert a value; any
        // other type yields "" here and false in flag.
        return dirs.count(k) && dirs[k].is_string() ? dirs[k].get<std::string>() : std::string();
    };
    auto flag = [&](const char* k) { return dirs.count(k) && dirs[k].is_boolean() && dirs[k].get<bool>(); };
    if (flag("current_dir_assets"))
        out << "✅ 当前目录 assets:  " << text("current_dir_assets_path") << "\n";
    else
        out << "⚠️  当前目录 assets:  未找到\n";
    if (flag("exec_dir_assets"))
        out << "✅ 程序目录 assets:  " << text("exec_dir_assets_path") << "\n";
    else
        out << "⚠️  程序目录 assets:  未找到\n";
    if (flag("platform_assets_exists")) {
        out << "✅ 平台依赖目录:    " << text("platform_assets_path") << "\n";
        // The count and the file list are written together, so testing for the count also guards
        // the read of the list below.
        if (dirs.count("platform_assets_file_count")) {
            std::int64_t count = dirs["platform_assets_file_count"].get<std::int64_t>();
            out << "   包含文件数:      " << count << "\n";
            if (count > 0) {
                out << "   文件列表:\n";
                for (const auto& f : dirs["platform_assets_files"]) out << "     - " << f.get<std::string>() << "\n";
            }
        } else {
            out << "   包含文件数:      无法列出\n";
        }
    } else {
        out << "❌ 平台依赖目录:    未找到\n";
        out << "   错误: " << text("platform_assets_error") << "\n";
    }

    section("🔍 依赖验证");
    // On failure the error is printed and then returned, so the tips section is never reached.
    if (auto v = ValidateAssets(); !v) {
        out << "❌ " << v.error().text() << "\n";
        return std::unexpected(v.error());
    }
    out << "✅ 所有依赖文件正常\n";

    section("💡 提示");
    out << "• 打包依赖：程序自带依赖文件，无需系统安装\n";
    out << "• 系统依赖：使用系统中已安装的依赖\n";
    out << "• 如需打包依赖，请参考 assets/README.md\n";
    return {};
}

}  // namespace devprobe::cli
