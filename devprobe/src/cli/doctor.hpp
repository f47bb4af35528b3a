#pragma once
// `devprobe doctor`: where each libimobiledevice program resolves to, which assets folders exist, what
// the platform folder holds, and whether every program can be run.
#include <expected>
#include <map>
#include <ostream>
#include <string>

#include "errors/errors.hpp"
#include "types/json_writer.hpp"

namespace devprobe::cli {

// Tool names → paths, and "platform", "arch", "executable_dir", "working_dir".
std::map<std::string, std::string> GetAssetInfo();
// The assets folders (current, program, platform), as the doctor shows them.
std::map<std::string, json::Value> GetAssetsDirInfo();
// Success, or "缺少必要的依赖文件:\n  - …\n\n请参考 assets/README.md 安装依赖".
std::expected<void, Error> ValidateAssets();

// The report; a tool that cannot be run is printed and answered as the error.
std::expected<void, Error> runDoctorCommand(std::ostream& out);

}  // namespace devprobe::cli
