// Whether GL reaches a GPU. WebKit composites through GL, which lands on a GPU
// through a DRM render node; without one, GL is drawn by the CPU (llvmpipe):
// compositing then buys no speed and costs some 130 MB in the web process for
// the GL stack and the layer buffers.
#pragma once

#include <filesystem>

namespace shell {

// True when `dri` holds a render node ("renderD128" and so on). A missing or
// unreadable directory, or display-only nodes ("card0"), count as none.
bool hasGpuRenderNode(const std::filesystem::path& dri = "/dev/dri");

}  // namespace shell
