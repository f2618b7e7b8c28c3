// Servers that hold many connections need more descriptors than the usual
// soft limit (1024 on Linux, 256 on macOS).
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace httpd {

// Raises the soft limit on open files as far as the system lets a process go;
// answers the soft limit in force afterwards.
std::size_t raiseOpenFileLimit();

// The soft limits to ask for, best first, given the hard limit and the most a
// process may open (macOS: kern.maxfilesperproc; none where the hard limit is
// the only bound). An unlimited hard limit is never asked for as the soft
// one: macOS refuses RLIM_INFINITY there.
std::vector<rlim_t> openFileTargets(rlim_t hard, std::optional<rlim_t> processCap);

}  // namespace httpd
