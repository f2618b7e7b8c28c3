/*
 * Looks for a directory entry whose name starts with "renderD"; a failed open or step ends the
 * search with false.
 */
#include "shell/render_node.hpp"

#include <system_error>

namespace shell {

bool hasGpuRenderNode(const std::filesystem::path& dri) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace shell
