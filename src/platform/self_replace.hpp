// Replacing an executable file in place while it may be running.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// The points between the steps of a replacement, in order.
enum class ReplaceStep { NewWritten, StaleOldRemoved, OldLinked, Renamed, OldRemoved };

// The file operations the replacement uses (empty ones: the system's); tests
// swap in failing ones, and
// `afterStep` lets a test stop the process between two steps.
struct ReplaceFileOps {
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(const char* from, const char* to)> link;
    std::function<void(ReplaceStep)> afterStep;
};

// Puts `bytes` in place of the file `target` (symbolic links resolved first,
// so the link's target is replaced, never the link). In the target's
// directory, with NAME the target's file name:
//   1. write .NAME.new (mode 0755) and flush it to disk;
//   2. remove a stale .NAME.old, ignoring failure;
//   3. hard-link the target as .NAME.old (failure: target untouched, .NAME.new
//      stays; a stale .NAME.old that could not be removed is left and the
//      replacement goes on without the link);
//   4. rename .NAME.new over the target in one step (failure: target untouched,
//      .NAME.old removed, .NAME.new stays), and flush the directory;
//   5. remove .NAME.old, ignoring failure.
// The target's path names a complete launcher at every moment: the old one
// until the rename, the new one after it, whenever the process is stopped.
// Errors carry the failing step's system message.
core::Status replaceExecutable(const std::string& target, std::string_view bytes);
core::Status replaceExecutable(const std::string& target, std::string_view bytes, const ReplaceFileOps& ops);

}  // namespace platform
