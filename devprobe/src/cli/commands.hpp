#pragma once
// devprobe's command tree: the root (help or daemon), list, info, battery, storage, doctor, version and
// config with its six sub-commands. The report, doctor and daemon run steps are handed in, so the tree
// can be driven in tests without devices.
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cli/reports.hpp"

namespace devprobe::cli {

struct DaemonOptions {
    std::string token;  // --token ("" when not given)
    bool watch = false;
};

struct Hooks {
    std::function<std::expected<void, std::string>(const ReportRequest&, std::ostream&)> report;
    std::function<std::expected<void, std::string>(std::ostream&)> doctor;
    // Runs the daemon until it ends. An error is a start (or input) failure.
    std::function<std::expected<void, std::string>(const DaemonOptions&)> daemon;
};

// The process-wide flag values the parser fills (the root's persistent flags).
struct GlobalFlags {
    std::shared_ptr<Flag> config, verbose, quiet, device, timeout, json, no_color, token, daemon, watch;
};

struct Tree {
    std::unique_ptr<Command> root;
    GlobalFlags flags;
    bool daemon_failed = false;  // set when the daemon's start failed (already reported)
};

// Builds the whole tree. The Tree must outlive any execute() over it.
std::unique_ptr<Tree> build_tree(const Hooks& hooks);

// Parses and runs; returns the process exit code.
int run_cli(const std::vector<std::string>& args, Io& io, const Hooks& hooks);

// The root's long text (first line "📱 devprobe - iOS 设备信息命令行工具").
const std::string& root_long_text();

}  // namespace devprobe::cli
