#include "tls_front.hpp"

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/http_client.hpp"

namespace tools_test {

namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted value, so a value that itself contains the placeholder
// cannot make the loop run forever. A placeholder that does not occur is an error: the template
// and this code no longer agree.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
    bool found = false;
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
        found = true;
    }
    if (!found) throw std::runtime_error("the nginx template has no " + placeholder);
}

}  // namespace

TlsFront::TlsFront(const TempDir& dir, Options options)
    : port_(options.port != 0 ? options.port : freeLoopbackPort()), log_(dir / "front" / "access.log") {
    const fs::path home = dir / "front";
    fs::create_directories(home / "temp");
    std::string site = readFile(fs::path(TARVINE_SOURCE_DIR) / "scripts/nginx" / options.site);
    replaceAll(site, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
    replaceAll(site, "@SERVER_NAME@", "127.0.0.1");
    replaceAll(site, "@CERTIFICATE@", options.certificate.certificate.string());
    replaceAll(site, "@CERTIFICATE_KEY@", options.certificate.key.string());
    if (!options.distServer.empty()) replaceAll(site, "@DIST_SERVER@", options.distServer);
    replaceAll(site, "@STATIC@", options.staticTree.string());
    replaceAll(site, "@LAUNCHER_DIR@", options.launcherDir.string());
    replaceAll(site, "@ACCESS_LOG@", log_.string());
    // A placeholder the template gained and the test does not know of.
    std::istringstream lines(site);
    for (std::string line; std::getline(lines, line);) {
        if (line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] == '#') continue;
        if (std::smatch m; std::regex_search(line, m, std::regex("@[A-Z_]+@")))
            throw std::runtime_error("the nginx template's " + m.str() + " is not filled in");
    }
    writeFile(home / options.site, site);

    // What a distribution's own nginx.conf provides around the site.
    const std::string temp = (home / "temp").string();
    writeFile(home / "nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\n"
              "pid " + (home / "nginx.pid").string() + ";\n"
              "error_log " + (home / "error.log").string() + ";\n"
              "events { worker_connections 256; }\n"
              "http {\n"
              "  client_body_temp_path " + temp + ";\n  proxy_temp_path " + temp + ";\n"
              "  fastcgi_temp_path " + temp + ";\n  uwsgi_temp_path " + temp + ";\n  scgi_temp_path " + temp + ";\n"
              "  include " + (home / options.site).string() + ";\n}\n");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"nginx", "-p", home.string(), "-c", (home / "nginx.conf").string(), "-e", "stderr"});
    // Ready once it answers over TLS (its own 404 for "/").
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        net::Request probe;
        probe.url = url() + "/";
        if (auto answer = net::fetch(probe); answer && answer->head.status == 404) {
            // nginx logs a request after it has sent the answer, so the
            // probe's line may still be on its way: emptying the log before
            // it lands would leave a "GET /" the test never made.
            while (std::chrono::steady_clock::now() < deadline &&
                   readFile(log_).find("\t/\t404\t") == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            clearLog();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nginx did not start: " + readFile(home / "error.log"));
}

TlsFront::~TlsFront() {
    // SIGQUIT is nginx's graceful stop: requests in progress are finished before it exits, and
    // wait() then collects the process.
    process_->signal(SIGQUIT);
    process_->wait();
}

std::vector<TlsFront::Served> TlsFront::served() const {
    std::vector<Served> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // The fields are split at tabs and the first one is not used, so the seventh, index 6, is
        // the last one needed here. A "-" there means that no upstream server was involved.
        if (fields.size() < 7) throw std::runtime_error("unexpected access log line: " + line);
        Served s;
        s.method = fields[1];
        s.path = fields[2];
        s.status = std::stoi(fields[3]);
        s.bytes = std::stoull(fields[4]);
        s.requestBytes = std::stoull(fields[5]);
        s.proxied = fields[6] != "-";
        out.push_back(std::move(s));
    }
    return out;
}

void TlsFront::clearLog() const {
    // nginx appends through its open descriptor, so truncating is enough.
    std::ofstream(log_, std::ios::trunc);
}

}  // namespace tools_test
