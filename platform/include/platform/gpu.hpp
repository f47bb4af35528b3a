#pragma once
#include <string>

namespace platform {
// Does this machine have a GPU render node, a device through which a program can draw without owning the
// display? On Linux, an entry named renderD<n> in /dev/dri. Windows has no such nodes: always false.
bool has_gpu_render_node();
// The same question about another folder of device entries (what the tests stand in for /dev/dri).
bool has_gpu_render_node_in(const std::string& device_folder);
}  // namespace platform
