// Finds code that a Mac build would not compile because it uses a Linux-only
// call, flag, path or header outside a Linux-only branch.
//
// Every source the Apple build compiles is preprocessed once more with the
// compiler and flags of compile_commands.json, with apple_view.hpp forced in
// first: that header reads the system headers and then undefines Linux's
// platform macros and the glibc-only flags, so each `#ifdef __linux__` branch
// drops out and each feature test goes the Mac's way. What is left of the
// project's own lines is scanned for names only Linux has; the lines of system
// headers are not judged, and a Linux-only header counts only when one of the
// project's files includes it.
//
//   portability_scan --commands compile_commands.json --root SOURCE_DIR
//                    [--build BUILD_DIR] [--prefix apple_view.hpp]
//                    [--exclude-list FILE] [--expect-markers] [FILE...]
//
// Without FILE arguments every project source in the compile commands is
// checked, less those under a path in the exclude list (the files and folders
// the Apple build leaves out). With --expect-markers the named files are test
// fixtures: each line that must be reported ends with "// expect: NAME[, NAME]"
// and the scan passes only when exactly those are found.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program. runCommand hands it to posix_spawn, so the
// compiler runs with the scan's own environment, including the PATH that finds a compiler named
// without a directory.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Names that exist only on Linux (or only in glibc), with what a Mac has instead.
const std::map<std::string_view, std::string_view>& linuxOnlyNames() {
    // The keys are compared with whole identifiers, so `my_prctl` does not match `prctl`. A macro
    // is still seen under its name only while it is undefined, since the preprocessor otherwise
    // puts its value there; that is why apple_view.hpp undefines flags such as O_DIRECT. Worker
    // threads share the map; a local static is built once even if they arrive together, and it is
    // not changed afterwards.
    static const std::map<std::string_view, std::string_view> names = {
        {"fdatasync", "core::syncData (F_FULLFSYNC on Apple)"},
        {"sync_file_range", "guard it with __linux__"},
        {"SYNC_FILE_RANGE_WRITE", "guard it with __linux__"},
        {"syncfs", "fsync the files themselves"},
        {"st_mtim", "st_mtimespec on Apple"},
        {"st_atim", "st_atimespec on Apple"},
        {"st_ctim", "st_ctimespec on Apple"},
        {"accept4", "accept, then fcntl(FD_CLOEXEC)"},
        {"SOCK_CLOEXEC", "fcntl(FD_CLOEXEC) after socket"},
        {"SOCK_NONBLOCK", "fcntl(O_NONBLOCK) after socket"},
        {"MSG_NOSIGNAL", "SO_NOSIGPIPE on the socket"},
        {"MSG_MORE", "TCP_NOPUSH"},
        {"pipe2", "pipe, then fcntl(FD_CLOEXEC)"},
        {"dup3", "dup2, then fcntl(FD_CLOEXEC)"},
        {"epoll_create", "kqueue, or the library's automatic choice"},
        {"epoll_create1", "kqueue, or the library's automatic choice"},
        {"epoll_ctl", "kqueue, or the library's automatic choice"},
        {"epoll_wait", "kqueue, or the library's automatic choice"},
        {"epoll_pwait", "kqueue, or the library's automatic choice"},
        {"epoll_event", "kqueue, or the library's automatic choice"},
        {"EPOLLIN", "kqueue, or the library's automatic choice"},
        {"EPOLLOUT", "kqueue, or the library's automatic choice"},
        {"EPOLL_CLOEXEC", "kqueue, or the library's automatic choice"},
        {"MHD_USE_EPOLL", "MHD_USE_AUTO"},
        {"MHD_USE_EPOLL_INTERNAL_THREAD", "MHD_USE_AUTO_INTERNAL_THREAD"},
        {"MHD_USE_EPOLL_INTERNALLY", "MHD_USE_AUTO_INTERNAL_THREAD"},
        {"MHD_USE_EPOLL_LINUX_ONLY", "MHD_USE_AUTO"},
        {"MHD_USE_EPOLL_INTERNALLY_LINUX_ONLY", "MHD_USE_AUTO_INTERNAL_THREAD"},
        {"openat2", "guard it with __linux__"},
        {"open_how", "guard it with __linux__"},
        {"RESOLVE_BENEATH", "guard it with __linux__"},
        {"SYS_openat2", "guard it with __linux__"},
        {"pidfd_open", "kqueue EVFILT_PROC, or waitpid"},
        {"pidfd_send_signal", "kill"},
        {"SYS_pidfd_open", "guard it with __linux__"},
        {"P_PIDFD", "waitid(P_PID)"},
        {"close_range", "POSIX_SPAWN_CLOEXEC_DEFAULT, or a close loop"},
        {"SYS_close_range", "guard it with __linux__"},
        {"posix_spawn_file_actions_addclosefrom_np", "POSIX_SPAWN_CLOEXEC_DEFAULT on Apple"},
        {"SYS_gettid", "pthread_threadid_np on Apple"},
        {"gettid", "pthread_threadid_np on Apple"},
        {"O_PATH", "O_RDONLY"},
        {"O_TMPFILE", "mkstemp"},
        {"O_NOATIME", "guard it with __linux__"},
        {"O_DIRECT", "fcntl(F_NOCACHE) on Apple"},
        {"fallocate", "fcntl(F_PREALLOCATE) on Apple"},
        {"posix_fallocate", "fcntl(F_PREALLOCATE) on Apple"},
        {"posix_fadvise", "guard it with POSIX_FADV_SEQUENTIAL"},
        {"getauxval", "_NSGetExecutablePath on Apple"},
        {"AT_EXECFN", "_NSGetExecutablePath on Apple"},
        {"renameat2", "renamex_np on Apple"},
        {"RENAME_EXCHANGE", "RENAME_SWAP with renamex_np on Apple"},
        {"RENAME_NOREPLACE", "RENAME_EXCL with renamex_np on Apple"},
        {"memfd_create", "a file in a temporary directory"},
        {"copy_file_range", "read and write, or copyfile on Apple"},
        {"sendfile64", "read and write"},
        {"splice", "read and write"},
        {"inotify_init", "FSEvents or kqueue on Apple"},
        {"inotify_init1", "FSEvents or kqueue on Apple"},
        {"inotify_add_watch", "FSEvents or kqueue on Apple"},
        {"eventfd", "a pipe"},
        {"signalfd", "a dispatch source or kqueue EVFILT_SIGNAL"},
        {"timerfd_create", "a dispatch timer or kqueue EVFILT_TIMER"},
        {"prctl", "guard it with __linux__"},
        {"PR_SET_PDEATHSIG", "guard it with __linux__"},
        {"sysinfo", "sysctl on Apple"},
        {"get_nprocs", "std::thread::hardware_concurrency"},
        {"sched_getaffinity", "std::thread::hardware_concurrency"},
        {"mremap", "mmap anew"},
        {"statx", "fstatat"},
        {"ppoll", "poll"},
        {"getrandom", "getentropy, or OpenSSL's RAND_bytes"},
        {"secure_getenv", "getenv"},
        {"program_invocation_name", "getprogname"},
        {"malloc_usable_size", "malloc_size on Apple"},
        {"malloc_trim", "guard it with __linux__"},
        {"mallinfo", "guard it with __linux__"},
        {"mallinfo2", "guard it with __linux__"},
        {"CLOCK_BOOTTIME", "CLOCK_MONOTONIC"},
        {"MAP_POPULATE", "guard it with __linux__"},
        {"TEMP_FAILURE_RETRY", "a loop on EINTR"},
    };
    return names;
}

// System headers a Mac does not have (or has with another interface).
bool isLinuxOnlyHeader(std::string_view path) {
    for (std::string_view dir : {"/linux/", "/asm/", "/asm-generic/"})
        if (path.find(dir) != std::string_view::npos) return true;
    static constexpr std::string_view kHeaders[] = {
        "/sys/epoll.h",   "/sys/inotify.h", "/sys/eventfd.h",  "/sys/signalfd.h",  "/sys/timerfd.h",
        "/sys/sendfile.h", "/sys/prctl.h",  "/sys/auxv.h",     "/sys/sysinfo.h",   "/sys/vfs.h",
        "/sys/statfs.h",  "/sys/sysmacros.h", "/sys/fanotify.h", "/sys/personality.h", "/sys/fsuid.h",
        "/sys/klog.h",    "/sys/xattr.h",   "/sys/capability.h", "/mntent.h",      "/features.h",
        "/malloc.h",      "/endian.h",      "/byteswap.h",     "/error.h",         "/argp.h",
        "/gnu/libc-version.h",
    };
    // Compares the end of the path, so the architecture's directory does not matter:
    // /usr/include/x86_64-linux-gnu/sys/epoll.h ends with /sys/epoll.h. The leading slash in the
    // entries keeps a file like myerror.h from matching /error.h.
    for (std::string_view header : kHeaders)
        if (path.size() >= header.size() && path.substr(path.size() - header.size()) == header) return true;
    return false;
}

// Paths only Linux has, inside string literals.
std::optional<std::string> linuxOnlyPath(std::string_view literal) {
    // /proc/ counts anywhere in the literal, so "cat /proc/self/maps" is found, while "/process"
    // is not. /sys/ counts only at the start, because "/usr/include/sys/stat.h" holds it too and
    // is no Linux path.
    if (literal.find("/proc/") != std::string_view::npos || literal == "/proc") return "/proc";
    if (literal.rfind("/sys/", 0) == 0) return "/sys";
    return std::nullopt;
}

struct Finding {
    std::string file;
    long line = 0;
    std::string name;
    std::string note;

    // The note is left out of the order. Sorting by file, line and name puts repeated findings
    // side by side, which main needs for std::unique to drop them.
    bool operator<(const Finding& o) const {
        return std::tie(file, line, name) < std::tie(o.file, o.line, o.name);
    }
};

// The shell's word splitting, enough for the commands CMake writes.
std::vector<std::string> splitCommand(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty argument still counts: `cc ''` gives two
    // words, the second one empty.
    bool inWord = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // After the move the string's content is unspecified, so the clear below is needed
            // before the next word is built.
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            inWord = true;
        } else if (c == '\'') {
            const std::size_t end = command.find('\'', i + 1);
            // Nothing is escaped inside single quotes. If the closing quote is missing, the count
            // passed to substr runs past the end, the rest of the command is taken, and the loop
            // ends.
            word += command.substr(i + 1, end - i - 1);
            i = end == std::string_view::npos ? command.size() : end;
            inWord = true;
        } else if (c == '"') {
            // Inside double quotes a backslash is dropped only before a quote, backslash, dollar
            // sign or backtick. "a\$b" gives a$b, while "a\nb" keeps its backslash and n.
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                if (command[i] == '\\' && i + 1 < command.size() &&
                    std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos)
                    ++i;
                word += command[i];
            }
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

// The compile command turned into one that preprocesses to standard output.
std::vector<std::string> preprocessCommand(const std::vector<std::string>& compile, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // Without ccache in front, the compiler is the first word, and the options added below land
    // directly after it.
    if (!compile.empty() && fs::path(compile[0]).filename() == "ccache") i = 1;
    bool first = true;
    for (; i < compile.size(); ++i) {
        const std::string& a = compile[i];
        // These options take the next word as their value, so both are skipped. Without -o the
        // text goes to standard output, where runCommand reads it, and without the dependency
        // options the build's own files are not rewritten.
        if (a == "-o" || a == "-MT" || a == "-MF" || a == "-MQ") {
            ++i;
            continue;
        }
        if (a == "-c" || a == "-MD" || a == "-MMD") continue;
        out.push_back(a);
        // The prefix has to come before other -include options, because the compiler reads them in
        // order. With p.hpp as prefix, `ccache g++ -I. -c a.cpp -o a.o` becomes `g++ -include
        // p.hpp -E -I. a.cpp`.
        if (first) {
            first = false;
            if (!prefix.empty()) {
                out.push_back("-include");
                out.push_back(prefix);
            }
            out.push_back("-E");
        }
    }
    return out;
}

struct Run {
    // Stays at -1 when the pipe or the process could not be created. Main treats a status other
    // than 0 as a failed source.
    int status = -1;
    std::string errors;
};

// Runs `argv` in `directory`, handing its standard output to `onLine` line by line.
template <class OnLine>
Run runCommand(const std::vector<std::string>& argv, const std::string& directory, OnLine onLine) {
    Run run;
    int out[2];
    if (::pipe(out) != 0) {
        run.errors = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    // mkstemp writes the chosen name into this array, so it cannot be a literal. Errors go to a
    // file and not to a second pipe: the loop below can then read one stream to its end without
    // the compiler blocking on another that has filled up.
    char errorsPath[] = "/tmp/tarvine-portability-XXXXXX";
    const int errorsFd = ::mkstemp(errorsPath);
    if (errorsFd >= 0) ::fcntl(errorsFd, F_SETFD, FD_CLOEXEC);

    // The compiler runs in the command's own directory, through a shell-less
    // "cd": posix_spawn has no portable way to set the working directory.
    std::vector<std::string> words = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", directory};
    // The shell takes `directory` as $0 and these words as "$@", so paths with spaces need no
    // quoting. Because of exec the compiler replaces the shell, and the status collected below is
    // the compiler's own.
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
    // The pointers lead into the strings of `words`, which must not change or go away before
    // posix_spawn has returned.
    for (auto& w : words) cargv.push_back(w.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errorsFd >= 0) posix_spawn_file_actions_adddup2(&actions, errorsFd, 2);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and need not set errno, hence strerror(spawned)
    // below.
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        if (errorsFd >= 0) ::close(errorsFd);
        ::unlink(errorsPath);
        run.errors = std::string("cannot run the compiler: ") + std::strerror(spawned);
        return run;
    }

    // Holds the unfinished line between reads: the chunks "ab\ncd" and "e\n" give the lines "ab"
    // and "cde".
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            // The view points into `pending`, which is erased right after the loop, so onLine must
            // copy what it wants to keep.
            onLine(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
    }
    // The output may end without a newline; its last line is still handed over.
    if (!pending.empty()) onLine(pending);
    ::close(out[0]);
    int status = 0;
    // Waiting comes after the output has been read, since a child blocked on a full pipe would not
    // exit. A wait interrupted by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal has no exit code; 128 makes it count as a failure too.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (errorsFd >= 0) {
        std::ifstream in(errorsPath);
        std::stringstream s;
        s << in.rdbuf();
        run.errors = s.str();
        ::close(errorsFd);
        ::unlink(errorsPath);
    }
    return run;
}

// The cast is needed because char may be signed, and std::isalpha is undefined for the negative
// values that UTF-8 bytes then have.
bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads the preprocessor's output, following its line markers, and reports
// what the project's own lines hold.
class Scanner {
public:
    // The directories must end in a slash, as main passes them, so that /src/app/ does not take in
    // /src/app2/x.cpp. `findings` is kept as a reference and has to outlive the scanner.
    Scanner(std::vector<std::string> projectDirs, std::vector<Finding>& findings)
        : projectDirs_(std::move(projectDirs)), findings_(findings) {}

    void line(std::string_view text) {
        if (text.size() > 2 && text[0] == '#' && text[1] == ' ' && std::isdigit(static_cast<unsigned char>(text[2]))) {
            marker(text);
            return;
        }
        if (inProject_) scanCode(text);
        ++line_;
    }

private:
    // # LINE "FILE" FLAGS...; flag 1 enters an included file.
    void marker(std::string_view text) {
        const long number = std::strtol(std::string(text.substr(2)).c_str(), nullptr, 10);
        const std::size_t open = text.find('"');
        const std::size_t close = text.rfind('"');
        if (open == std::string_view::npos || close <= open) return;
        std::string file = std::string(text.substr(open + 1, close - open - 1));
        // Compilers may write a path such as /src/a/../b.h; as /src/b.h it can be compared with
        // the project's directories by prefix.
        if (!file.empty() && file[0] == '/') file = fs::path(file).lexically_normal().string();
        const std::string_view flags = text.substr(close + 1);
        const bool entering = flags.find(" 1") != std::string_view::npos;
        // Must run before the assignments below, while current_ and line_ still name the including
        // place. A system header that includes another is passed over, because inProject_ is then
        // false.
        if (entering && inProject_ && !isProject(file) && isLinuxOnlyHeader(file))
            findings_.push_back({current_, line_, "#include " + includeName(file), "a header only Linux has"});
        current_ = file;
        inProject_ = isProject(file);
        line_ = number;
        // A raw string left open does not carry on past a marker, so lines of another file are not
        // taken for its text.
        rawDelimiter_.reset();
    }

    static std::string includeName(const std::string& path) {
        // The longer roots come first. With /usr/include/ in front, sys/epoll.h would be reported
        // as <x86_64-linux-gnu/sys/epoll.h> and not as <sys/epoll.h>.
        for (std::string_view root : {"/usr/include/x86_64-linux-gnu/", "/usr/include/aarch64-linux-gnu/", "/usr/include/"})
            if (path.rfind(root, 0) == 0) return "<" + path.substr(root.size()) + ">";
        return "<" + path + ">";
    }

    bool isProject(const std::string& file) const {
        for (const auto& dir : projectDirs_)
            if (file.rfind(dir, 0) == 0) return true;
        return false;
    }

    void report(const std::string& name, std::string note) { findings_.push_back({current_, line_, name, std::move(note)}); }

    void literal(std::string_view content) {
        if (auto path = linuxOnlyPath(content)) report(*path, "a path only Linux has");
    }

    void scanCode(std::string_view text) {
        // Handles one line of code, and an open raw string is the state that carries over to the
        // next. Comments need no handling, as the preprocessor has already removed them.
        std::size_t i = 0;
        if (rawDelimiter_) {
            const std::string end = ")" + *rawDelimiter_ + "\"";
            const std::size_t at = text.find(end);
            // Without a closing mark `at` is npos and the whole line is added. The text is judged
            // once it is complete, so a finding in it carries the number of the line where the
            // string ends.
            rawText_ += std::string(text.substr(0, at));
            if (at == std::string_view::npos) {
                rawText_ += '\n';
                return;
            }
            literal(rawText_);
            rawDelimiter_.reset();
            i = at + end.size();
        }
        while (i < text.size()) {
            const char c = text[i];
            if (isIdentifierStart(c)) {
                std::size_t j = i;
                while (j < text.size() && isIdentifierChar(text[j])) ++j;
                const std::string_view word = text.substr(i, j - i);
                // The prefix counts only directly before a quote. For R"x(a)x" the delimiter is x,
                // the closing mark is )x" and the text judged is a. Quotes inside such a string
                // must not reach the ordinary string branch below, which would end at the first of
                // them.
                if (j < text.size() && text[j] == '"' && (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
                    const std::size_t paren = text.find('(', j + 1);
                    if (paren == std::string_view::npos) return;
                    rawDelimiter_ = std::string(text.substr(j + 1, paren - j - 1));
                    rawText_.clear();
                    const std::string end = ")" + *rawDelimiter_ + "\"";
                    const std::size_t at = text.find(end, paren + 1);
                    if (at == std::string_view::npos) {
                        rawText_ = std::string(text.substr(paren + 1)) + '\n';
                        return;
                    }
                    literal(text.substr(paren + 1, at - paren - 1));
                    rawDelimiter_.reset();
                    i = at + end.size();
                    continue;
                }
                const auto& names = linuxOnlyNames();
                if (auto it = names.find(word); it != names.end()) report(std::string(word), "instead: " + std::string(it->second));
                i = j;
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
                // A number, digit separators and exponents included.
                std::size_t j = i + 1;
                // Reading the number as one piece keeps the quotes in 1'000'000 from opening a
                // character literal and letters as in 0x1F from being looked up as names. A sign
                // belongs to it only after an exponent letter, as in 1e-5.
                while (j < text.size() && (isIdentifierChar(text[j]) || text[j] == '.' || text[j] == '\'' ||
                                           ((text[j] == '+' || text[j] == '-') && std::strchr("eEpP", text[j - 1]))))
                    ++j;
                i = j;
            } else if (c == '"' || c == '\'') {
                std::string content;
                std::size_t j = i + 1;
                while (j < text.size() && text[j] != c) {
                    // The backslash and the character after it are copied together, so an escaped
                    // quote does not end the literal.
                    if (text[j] == '\\' && j + 1 < text.size()) content += text[j++];
                    content += text[j++];
                }
                // Character literals are not judged, but they have to be read: otherwise the quote
                // in '"' would open a string.
                if (c == '"') literal(content);
                i = j + 1;
            } else {
                ++i;
            }
        }
    }

    std::vector<std::string> projectDirs_;
    std::vector<Finding>& findings_;
    std::string current_;
    bool inProject_ = false;
    long line_ = 0;
    // Set while a raw string is open across lines. It is optional because an empty delimiter is
    // valid, as in R"(text)", and must differ from no open string.
    std::optional<std::string> rawDelimiter_;
    std::string rawText_;
};

struct Job {
    std::string file;
    std::string directory;
    std::vector<std::string> command;
};

// "// expect: a, b" markers of a fixture: the findings its lines must give.
std::set<std::pair<long, std::string>> expectedMarkers(const std::string& file) {
    std::set<std::pair<long, std::string>> expected;
    std::ifstream in(file);
    std::string text;
    for (long number = 1; std::getline(in, text); ++number) {
        const std::size_t at = text.find("// expect: ");
        if (at == std::string::npos) continue;
        // "// expect: " is 11 characters long, so this leaves the list of names alone.
        std::stringstream names(text.substr(at + 11));
        std::string name;
        while (std::getline(names, name, ',')) {
            // For a name of blanks alone find_first_not_of returns npos and the erase empties it;
            // the next line then erases from npos + 1, which is 0. The empty name is skipped.
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            if (!name.empty()) expected.insert({number, name});
        }
    }
    return expected;
}

int usage() {
    std::cerr << "usage: portability_scan --commands compile_commands.json --root SOURCE_DIR [--build BUILD_DIR]\n"
                 "                        [--prefix HEADER] [--exclude-list FILE] [--expect-markers] [FILE...]\n";
    // 2 stands for a scan that could not be set up, while main returns 1 for findings and for
    // sources that fail to preprocess.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string commandsPath, root, build, prefix, excludeList;
    bool expectMarkers = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Moves i on to the option's value, so the loop does not read that value as an argument.
        // It returns false when the option is the last word.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "--commands") {
            if (!value(commandsPath)) return usage();
        } else if (a == "--root") {
            if (!value(root)) return usage();
        } else if (a == "--build") {
            if (!value(build)) return usage();
        } else if (a == "--prefix") {
            if (!value(prefix)) return usage();
        } else if (a == "--exclude-list") {
            if (!value(excludeList)) return usage();
        } else if (a == "--expect-markers") {
            expectMarkers = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            files.push_back(fs::absolute(std::string(a)).lexically_normal().string());
        }
    }
    if (commandsPath.empty() || root.empty()) return usage();
    const std::string rootDir = fs::absolute(root).lexically_normal().string() + "/";
    std::vector<std::string> projectDirs = {rootDir};
    if (!build.empty()) projectDirs.push_back(fs::absolute(build).lexically_normal().string() + "/");

    std::vector<std::string> excluded;
    if (!excludeList.empty()) {
        std::ifstream in(excludeList);
        if (!in) {
            std::cerr << "cannot read " << excludeList << "\n";
            return 2;
        }
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) excluded.push_back(fs::path(line).lexically_normal().string());
    }
    auto isExcluded = [&](const std::string& file) {
        // The slash makes an entry cover a folder without its namesakes: /src/a leaves out
        // /src/a/b.cpp but not /src/ab.cpp.
        for (const auto& e : excluded)
            if (file == e || file.rfind(e + "/", 0) == 0) return true;
        return false;
    };

    nlohmann::json commands;
    try {
        std::ifstream in(commandsPath);
        commands = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        std::cerr << "cannot read " << commandsPath << ": " << e.what() << "\n";
        return 2;
    }

    std::vector<Job> jobs;
    std::set<std::string> seen;
    for (const auto& entry : commands) {
        const std::string directory = entry.value("directory", "");
        fs::path file = entry.value("file", "");
        if (file.is_relative()) file = fs::path(directory) / file;
        const std::string path = file.lexically_normal().string();
        // Files named on the command line are taken even if the exclude list holds them. Otherwise
        // the source must lie under the root and outside the build directory, which may be inside
        // the root. projectDirs[1] exists only when a build directory was given, so build.empty()
        // has to be tested first.
        const bool wanted = files.empty()
                                ? path.rfind(rootDir, 0) == 0 && (build.empty() || path.rfind(projectDirs[1], 0) != 0) &&
                                      !isExcluded(path)
                                : std::find(files.begin(), files.end(), path) != files.end();
        // A source may be listed more than once; the first command is used. The insert runs for
        // wanted files only, which the check of `files` below relies on.
        if (!wanted || !seen.insert(path).second) continue;
        std::vector<std::string> compile;
        if (entry.contains("arguments")) {
            compile = entry["arguments"].get<std::vector<std::string>>();
        } else {
            compile = splitCommand(entry.value("command", ""));
        }
        jobs.push_back({path, directory, preprocessCommand(compile, prefix)});
    }
    // A named file without a compile command is an error, since the scan would otherwise pass
    // without having read it.
    for (const auto& f : files) {
        if (!seen.count(f)) {
            std::cerr << f << ": not in " << commandsPath << "\n";
            return 2;
        }
    }
    if (jobs.empty()) {
        std::cerr << "no sources to check in " << commandsPath << "\n";
        return 2;
    }

    // There is one slot per source, made before the threads start and not resized while they run.
    // Workers write to different slots and so need no lock.
    std::vector<std::vector<Finding>> results(jobs.size());
    std::vector<std::string> failures(jobs.size());
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 1,
    // and 16 into 4.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    {
        // The jthreads join when the pool is destroyed at the end of this block, so the results
        // are complete before they are read below.
        std::vector<std::jthread> pool;
        for (unsigned w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                // fetch_add gives out an index once, so no two workers take the same source. A
                // worker stops at the first index past the end.
                for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                    Scanner scanner(projectDirs, results[i]);
                    const Run run = runCommand(jobs[i].command, jobs[i].directory,
                                               [&](std::string_view line) { scanner.line(line); });
                    // An empty entry means success in the loop below, so a failure without error
                    // text needs a message of its own.
                    if (run.status != 0) failures[i] = run.errors.empty() ? "the preprocessor failed" : run.errors;
                }
            });
        }
    }

    int status = 0;
    std::size_t reported = 0;
    // Going through the slots in order keeps the report the same whichever worker finished first.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!failures[i].empty()) {
            std::cerr << jobs[i].file << ": cannot be preprocessed as a Mac would:\n" << failures[i] << "\n";
            status = 1;
        }
        auto& found = results[i];
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end(),
                                [](const Finding& a, const Finding& b) {
                                    return a.file == b.file && a.line == b.line && a.name == b.name;
                                }),
                    found.end());
        if (expectMarkers) {
            auto expected = expectedMarkers(jobs[i].file);
            for (const auto& f : found) {
                // A finding that was expected is struck from the set, so what remains afterwards
                // was missed. A name used twice on a line counts once, as repeats were dropped
                // above. Findings in files other than the fixture itself count as unexpected.
                if (f.file == jobs[i].file && expected.erase({f.line, f.name})) continue;
                std::cout << f.file << ":" << f.line << ": unexpected finding " << f.name << "\n";
                status = 1;
            }
            for (const auto& [line, name] : expected) {
                std::cout << jobs[i].file << ":" << line << ": " << name << " was not found\n";
                status = 1;
            }
            continue;
        }
        for (const auto& f : found) {
            std::cout << f.file << ":" << f.line << ": " << f.name << " is Linux-only (" << f.note << ")\n";
            ++reported;
            status = 1;
        }
    }
    if (!expectMarkers) {
        std::cout << jobs.size() << " sources read as a Mac would; " << reported
                  << (reported == 1 ? " Linux-only use" : " Linux-only uses") << " outside a Linux-only branch\n";
    }
    return status;
}
