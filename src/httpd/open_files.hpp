// Servers that hold many connections need more descriptors than the usual
// soft limit of 1024.
#pragma once

#include <cstddef>

namespace httpd {

// Raises the soft limit on open files to the hard limit; answers the soft
// limit in force afterwards.
std::size_t raiseOpenFileLimit();

}  // namespace httpd
