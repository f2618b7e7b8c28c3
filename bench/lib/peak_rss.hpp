// The most resident memory this process has held so far, as the kernel
// counts it, so a benchmark can report what its run cost in memory.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// VmHWM in KiB, or -1 where /proc does not tell.
inline long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace bench
