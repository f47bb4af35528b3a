#include "assets/assets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace devprobe::assets {
namespace {

bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string make_absolute(const std::string& p) {
    if (!p.empty() && p.front() == '/') return p;
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return p;
    std::string cwd = buf;
    if (cwd.back() != '/') cwd.push_back('/');
    return cwd + p;
}

}  // namespace

const std::vector<std::string>& ToolNames() {
    static const std::vector<std::string> names{"idevice_id", "ideviceinfo", "idevicediagnostics"};
    return names;
}

std::string BundleDir() { return std::string("assets/") + platform::target_os() + "/" + platform::target_arch(); }

std::string getExecutableDir() {
    auto dir = platform::program_dir();
    if (!dir || dir->empty()) return ".";
    return *dir;
}

std::string findBundledBinary(const std::string& name) {
    std::string file = name;
    const std::string suffix = platform::exe_suffix();
    if (!suffix.empty() && (file.size() < suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)) {
        file += suffix;
    }
    const std::string rel = BundleDir() + "/" + file;
    const std::string candidates[] = {rel, getExecutableDir() + "/" + rel};
    for (const auto& c : candidates) {
        if (exists(c)) return make_absolute(c);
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
    return !p.empty() && p.find("assets") != std::string::npos;
}

}  // namespace devprobe::assets
