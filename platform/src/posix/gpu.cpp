/*
 * Tells whether a device folder, /dev/dri by default, holds an entry whose name starts with
 * renderD.
 */
#include "platform/gpu.hpp"

#include <filesystem>
#include <system_error>

namespace platform {

bool has_gpu_render_node_in(const std::string& device_folder) {
    std::error_code ec;
    // A missing or unreadable folder ends the scan with false.
    for (std::filesystem::directory_iterator it(device_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

bool has_gpu_render_node() { return has_gpu_render_node_in("/dev/dri"); }

}  // namespace platform
