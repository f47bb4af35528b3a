#pragma once
// Where the libimobiledevice programs are run from: a copy in assets/<os>/<arch> under the working folder
// or the program's folder wins, then the program search path, then the bare name. No state.
#include <string>
#include <vector>

namespace devprobe::assets {

// The programs the tool runs, in the order the doctor checks them.
const std::vector<std::string>& tool_names();

// "assets/<os>/<arch>" for the build target (e.g. assets/linux/amd64).
std::string bundle_dir();

// The path through which a tool is run and shown; never empty for a non-empty name.
std::string GetExecutablePath(const std::string& name);
// Absolute path of the tool's copy in an assets folder, or empty.
std::string findBundledBinary(const std::string& name);
// The running program's folder (links resolved), or "." when it cannot be had.
std::string getExecutableDir();
// True when the tool resolves to a path containing "assets".
bool IsBundled(const std::string& name);

}  // namespace devprobe::assets
