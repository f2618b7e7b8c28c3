// Replacing an executable file in place while it may be running.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// The file operations the replacement uses; tests swap in failing ones.
struct ReplaceFileOps {
    std::function<int(const char* from, const char* to)> rename;
};

// Puts `bytes` in place of the file `target` (symbolic links resolved first,
// so the link's target is replaced, never the link). In the target's
// directory, with NAME the target's file name:
//   1. write .NAME.new (mode 0755) and flush it to disk;
//   2. remove a stale .NAME.old, ignoring failure;
//   3. rename the target to .NAME.old (failure: target untouched, .NAME.new stays);
//   4. rename .NAME.new to the target (failure: .NAME.old is renamed back);
//   5. remove .NAME.old, ignoring failure.
// Errors carry the failing step's system message.
core::Status replaceExecutable(const std::string& target, std::string_view bytes);
core::Status replaceExecutable(const std::string& target, std::string_view bytes, const ReplaceFileOps& ops);

}  // namespace platform
