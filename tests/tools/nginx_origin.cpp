#include "nginx_origin.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/http_client.hpp"

namespace tools_test {

namespace fs = std::filesystem;

NginxOrigin::NginxOrigin(const TempDir& dir, const fs::path& root, Options options)
    : port_(freeLoopbackPort()), log_(dir / "nginx" / "access.log"), throttleFlag_(dir / "nginx" / "throttle-ranges") {
    const fs::path home = dir / "nginx";
    // Also makes `home` itself, which has to exist before the configuration is written into it.
    fs::create_directories(home / "temp");
    const std::string temp = (home / "temp").string();
    // Tab-separated, so that an absent Range ("-") never shifts the fields.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " + (home / "nginx.pid").string() + ";\n"
        "error_log " + (home / "error.log").string() + ";\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  log_format served '$uri\\t$status\\t$http_range\\t$body_bytes_sent';\n"
        "  access_log " + log_.string() + " served;\n"
        "  client_body_temp_path " + temp + ";\n  proxy_temp_path " + temp + ";\n"
        "  fastcgi_temp_path " + temp + ";\n  uwsgi_temp_path " + temp + ";\n  scgi_temp_path " + temp + ";\n";
    if (options.rateLimit != 0) conf += "  limit_rate " + std::to_string(options.rateLimit) + ";\n";
    // The map key is the flag, a colon and the Range header. "1:bytes=0-" matches because a
    // character follows the colon; "1:" (no Range) and "0:bytes=0-" fall to the default 0, which
    // nginx takes as unlimited.
    if (options.rangeRateLimit != 0)
        conf += "  map $range_throttled:$http_range $range_rate { ~^1:. " + std::to_string(options.rangeRateLimit) +
                "; default 0; }\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + root.string() + ";\n";
    // The -f test runs per request, so the flag works without a reload. A limit_rate in the server
    // block replaces the one of the http block: with both options set, the map alone decides.
    if (options.rangeRateLimit != 0)
        conf += "    set $range_throttled 0;\n    if (-f " + throttleFlag_.string() +
                ") { set $range_throttled 1; }\n    limit_rate $range_rate;\n";
    // Kept out of the access log, so polling the status adds no entries to served().
    conf += "    location = /.nginx-status { stub_status; access_log off; }\n  }\n}\n";
    writeFile(home / "nginx.conf", conf);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"nginx", "-p", home.string(), "-c", (home / "nginx.conf").string(), "-e", "stderr"});
    // Ready once it answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        net::Request probe;
        probe.url = url() + "/";
        // An answer with an error status will do as well. The probe is logged like other requests,
        // hence the clearLog() before returning.
        if (net::fetch(probe)) {
            clearLog();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nginx did not start: " + readFile(home / "error.log"));
}

void NginxOrigin::throttleRanges(bool on) const {
    if (on)
        writeFile(throttleFlag_, "");
    else
        fs::remove(throttleFlag_);
}

NginxOrigin::~NginxOrigin() {
    // SIGQUIT is nginx's graceful shutdown: open requests are finished first.
    process_->signal(SIGQUIT);
    process_->wait();
}

std::vector<NginxOrigin::Served> NginxOrigin::served() const {
    std::vector<Served> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Served s;
        std::string status, bytes;
        std::getline(fields, s.path, '\t');
        std::getline(fields, status, '\t');
        std::getline(fields, s.range, '\t');
        std::getline(fields, bytes, '\t');
        if (s.range == "-") s.range.clear();
        s.status = std::stoi(status);
        s.bytes = std::stoull(bytes);
        out.push_back(std::move(s));
    }
    return out;
}

bool NginxOrigin::waitIdle() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        net::Request status;
        status.url = url() + "/.nginx-status";
        auto answer = net::fetch(status);
        // The one connection is that of the status request itself. The space after the 1 keeps
        // counts such as 10 or 12 from matching.
        if (answer && answer->body.starts_with("Active connections: 1 ")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void NginxOrigin::clearLog() const {
    // nginx appends through its open descriptor, so truncating is enough.
    std::ofstream(log_, std::ios::trunc);
}

fs::path archivesDirOf(const TempDir& dir) {
    fs::create_directories(dir / "data" / "archives");
    return dir / "data" / "archives";
}

fs::path staticTreeOf(const TempDir& dir) { return dir / "data" / "static"; }

fs::path filesDirOf(const TempDir& dir) {
    fs::create_directories(staticTreeOf(dir) / "dist" / "files");
    return staticTreeOf(dir) / "dist" / "files";
}

distserver::ServerOptions optionsWithOrigin(const TempDir& dir, const NginxOrigin& origin) {
    auto options = serverOptions(dir);
    options.downloadBase = origin.url();
    return options;
}

}  // namespace tools_test
