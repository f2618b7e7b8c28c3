// A child for the process tests: writes the descriptors it was started with,
// one line each ("FD null" for the null device, "FD other" for anything else),
// to the file named by TARVINE_DESCRIPTOR_REPORT. Looked at before it opens
// anything itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    struct stat null {};
    const bool haveNull = ::stat("/dev/null", &null) == 0;
    long most = ::sysconf(_SC_OPEN_MAX);
    most = std::clamp(most, 256L, 65536L);
    std::string report;
    for (int fd = 0; fd < most; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) continue;
        struct stat st {};
        const bool isNull = haveNull && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
        report += std::to_string(fd) + (isNull ? " null\n" : " other\n");
    }
    const char* path = std::getenv("TARVINE_DESCRIPTOR_REPORT");
    if (!path) return 2;
    FILE* out = std::fopen(path, "w");
    if (!out) return 3;
    std::fputs(report.c_str(), out);
    return std::fclose(out) == 0 ? 0 : 4;
}
