#pragma once
// The report commands' run steps, called by the command tree once the parser has filled the flags.
#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace devprobe::cli {

struct ReportRequest {
    std::string command;                  // "list", "info", "battery" or "storage"
    bool json = false;                    // the command's own --json
    bool verbose = false;                 // the command's own --verbose
    std::string timeout_text = "10s";     // list: its own --timeout; others: the root's --timeout
    std::string token_flag;               // --token (empty when not given)
    std::vector<std::string> positional;  // the command's positional arguments
};

// Runs the common flow of the four report commands and the command's output. On failure returns the
// error's text (what follows "Error: "); the caller prints it with the command's usage and exits 1.
std::expected<void, std::string> run_report(const ReportRequest& req, std::ostream& out);

// The doctor command's run step; same error convention.
std::expected<void, std::string> run_doctor(std::ostream& out);

}  // namespace devprobe::cli
