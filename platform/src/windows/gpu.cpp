#include "platform/gpu.hpp"

namespace platform {

// Render nodes are a Linux device kind; the window here draws through the system's own compositor.
bool has_gpu_render_node_in(const std::string&) { return false; }

bool has_gpu_render_node() { return false; }

}  // namespace platform
