/*
 * Picks the path each tool is run through. findBundledBinary tries assets/<os>/<arch>/<name>
 * relative to the working folder, then under the program's folder. GetExecutablePath falls back to
 * a program-path search, then to the bare name, and IsBundled judges that result by its text.
 */
#include "assets/assets.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace devprobe::assets {
namespace {

// Something is at the path (a link counts even when it leads nowhere).
bool exists(const std::string& p) { return platform::link_info(p).has_value(); }

}  // namespace

const std::vector<std::string>& tool_names() {
    static const std::vector<std::string> names{"idevice_id", "ideviceinfo", "idevicediagnostics"};
    return names;
}

std::string bundle_dir() { return platform::join("assets", {platform::target_os(), platform::target_arch()}); }

std::string getExecutableDir() {
    auto dir = platform::program_dir();
    if (!dir || dir->empty()) return ".";
    return *dir;
}

std::string findBundledBinary(const std::string& name) {
    const std::string rel = platform::join(bundle_dir(), platform::with_exe_suffix(name));
    // The relative candidate is tried first, so a copy under the working folder wins over one
    // beside the program.
    const std::string candidates[] = {rel, platform::join(getExecutableDir(), rel)};
    for (const auto& c : candidates) {
        if (exists(c)) return platform::absolute_path(c);
    }
    return {};
}

std::string GetExecutablePath(const std::string& name) {
    if (auto bundled = findBundledBinary(name); !bundled.empty()) return bundled;
    if (auto found = platform::resolve_program(name)) return *found;
    return name;
}

bool IsBundled(const std::string& name) {
    const std::string p = GetExecutablePath(name);
    // A copy found by findBundledBinary lies under bundle_dir, which begins with "assets"; a path
    // found by the program search also counts when its text holds "assets".
    return !p.empty() && p.find("assets") != std::string::npos;
}

}  // namespace devprobe::assets
