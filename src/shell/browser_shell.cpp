// Browser mode: the embedded page and the bridge over HTTP on 127.0.0.1, for
// development and end-to-end tests. Calls are POST /bridge/call/NAME with a
// JSON array body; events are a server-sent event stream at /bridge/events.
// Both need the page token; every request needs a loopback Host header, so
// neither another web page nor a rebinding host name can drive the launcher.
#include <gtk/gtk.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "shell/dialogs.hpp"
#include "shell/event_payload.hpp"
#include "shell/page_token.hpp"
#include "shell/shell.hpp"
#include "shell/test_overrides.hpp"
#include "shell/ui_loop.hpp"

namespace shell {

namespace {

// Each open event stream has its own queue of formatted messages.
class EventHub {
public:
    struct Stream {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> queue;
        bool closed = false;
    };

    std::shared_ptr<Stream> open() {
        auto stream = std::make_shared<Stream>();
        std::lock_guard lock(mutex_);
        if (closed_) stream->closed = true;
        streams_.push_back(stream);
        return stream;
    }
    void release(const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(mutex_);
        streams_.remove(stream);
    }
    void publish(const std::string& message) {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) {
            {
                std::lock_guard streamLock(s->mutex);
                s->queue.push_back(message);
            }
            s->changed.notify_all();
        }
    }
    void closeAll() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& s : streams_) {
            {
                std::lock_guard streamLock(s->mutex);
                s->closed = true;
            }
            s->changed.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::list<std::shared_ptr<Stream>> streams_;
    bool closed_ = false;
};

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

class BrowserContext : public Context {
public:
    BrowserContext(UiLoop& loop, Dialogs& dialogs, EventHub& hub) : loop_(loop), dialogs_(dialogs), hub_(hub) {}

    void emit(const std::string& name) override { send(name, nullptr); }
    void emit(const std::string& name, const nlohmann::json& arg) override { send(name, &arg); }
    // A browser tab has no window the launcher may move or size.
    void minimise() override {}
    void toggleMaximise() override {}
    void quit() override { loop_.quit(); }
    core::Result<std::string> chooseDirectory(const DirectoryDialog& d) override { return dialogs_.chooseDirectory(d); }
    core::Result<std::string> chooseFile(const FileDialog& d) override { return dialogs_.chooseFile(d); }

private:
    void send(const std::string& name, const nlohmann::json* arg) {
        auto args = eventArguments(arg);
        if (!args) return;
        hub_.publish("event: " + oneLine(name) + "\ndata: " + *args + "\n\n");
    }

    UiLoop& loop_;
    Dialogs& dialogs_;
    EventHub& hub_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void forbid(httplib::Response& res) {
    res.status = 403;
    res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

class BrowserShell : public Shell {
public:
    BrowserShell(AssetTable assets, BrowserOptions options) : assets_(assets), options_(std::move(options)) {}

    core::Status run(const WindowConfig&, Bridge& bridge, const Hooks& hooks) override {
        auto token = newPageToken();
        if (!token) return core::fail(token.error());

        UiLoop& loop = loop_;
        const bool haveDisplay = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
        const bool gtkReady = haveDisplay && gtk_init_check(nullptr, nullptr);
        dialogs_.emplace(gtkReady ? std::string()
                                  : std::string("no display for the file chooser: browser mode shows dialogs only "
                                                "when DISPLAY or WAYLAND_DISPLAY names a desktop session"));
        Dialogs& dialogs = *dialogs_;
        EventHub& hub = hub_;
        context_.emplace(loop, dialogs, hub);
        BrowserContext& context = *context_;

        httplib::Server server;
        // Calls may stay open for as long as their operation runs, and each event
        // stream holds its connection: the pool is sized for both.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        // The library's default adds SO_REUSEPORT, which would let a second
        // process bind the same port and take part of the page's requests.
        server.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });

        int port = options_.port;
        if (port == 0) {
            port = server.bind_to_any_port("127.0.0.1");
            if (port < 0) return core::fail("cannot listen on 127.0.0.1");
        } else if (!server.bind_to_port("127.0.0.1", port)) {
            return core::fail("cannot listen on 127.0.0.1:" + std::to_string(port));
        }
        std::atomic<bool> stopping{false};
        const std::string hostWithIp = "127.0.0.1:" + std::to_string(port);
        const std::string hostWithName = "localhost:" + std::to_string(port);

        server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
            const std::string host = req.get_header_value("Host");
            if (host != hostWithIp && !equalsIgnoringCase(host, hostWithName)) {
                forbid(res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        auto tokenValid = [&](const httplib::Request& req) {
            return req.has_param("token") && sameToken(req.get_param_value("token"), *token);
        };

        server.Post(R"(/bridge/call/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
            if (!tokenValid(req)) return forbid(res);
            const std::string name = req.matches[1];
            auto done = std::make_shared<std::promise<CallOutcome>>();
            auto outcome = done->get_future();
            bridge.call(name, req.body, [done](const CallOutcome& o) { done->set_value(o); });
            // The process ends right after shutdown without waiting for calls
            // still in flight; their connections are answered, not held.
            while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                if (stopping) break;
            const CallOutcome answer = outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                           ? outcome.get()
                                           : CallOutcome::failure("the launcher is shutting down");
            res.set_header("Cache-Control", "no-store");
            res.set_content(answer.toJson(), "application/json");
            test_overrides::trace("answered " + name);
        });

        server.Get("/bridge/events", [&](const httplib::Request& req, httplib::Response& res) {
            if (!tokenValid(req)) return forbid(res);
            auto stream = hub.open();
            res.set_header("Cache-Control", "no-store");
            res.set_chunked_content_provider(
                "text/event-stream",
                [stream](std::size_t offset, httplib::DataSink& sink) {
                    // A comment first, so the client knows the stream is live.
                    if (offset == 0) {
                        static constexpr std::string_view hello = ": connected\n\n";
                        return sink.write(hello.data(), hello.size());
                    }
                    std::deque<std::string> messages;
                    {
                        std::unique_lock lock(stream->mutex);
                        stream->changed.wait_for(lock, std::chrono::seconds(15),
                                                 [&] { return stream->closed || !stream->queue.empty(); });
                        if (stream->closed) {
                            lock.unlock();
                            sink.done();
                            return true;
                        }
                        messages.swap(stream->queue);
                    }
                    // An idle stream still writes now and then, which is how a
                    // client that went away is noticed.
                    if (messages.empty()) messages.emplace_back(": keep-alive\n\n");
                    for (const auto& m : messages)
                        if (!sink.write(m.data(), m.size())) return false;
                    return true;
                },
                [&hub, stream](bool) { hub.release(stream); });
        });

        server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
            const Asset* asset = findAsset(assets_, req.path);
            if (asset == nullptr) {
                res.status = 404;
                res.set_content("not found\n", "text/plain; charset=utf-8");
                return;
            }
            res.set_content(asset->data.data(), asset->data.size(), std::string(asset->mimeType).c_str());
        });

        std::thread listener([&] { server.listen_after_bind(); });
        std::thread starter([&] {
            hooks.startup(context);
            bridge.open();
        });

        const std::string url = "http://" + hostWithIp + "/?token=" + *token;
        if (options_.onReady) {
            options_.onReady(url);
        } else {
            std::fputs((url + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
        test_overrides::trace("ready");

        loop.run();

        starter.join();
        dialogs.abandon();
        bridge.close();
        hooks.shutdown();

        stopping = true;
        hub.closeAll();
        server.stop();
        listener.join();
        return {};
    }

private:
    AssetTable assets_;
    BrowserOptions options_;
    // Members rather than locals of run(): a call still in flight when run()
    // returns may yet use them.
    UiLoop loop_;
    std::optional<Dialogs> dialogs_;
    EventHub hub_;
    std::optional<BrowserContext> context_;
};

}  // namespace

std::unique_ptr<Shell> makeBrowserShell(AssetTable assets, BrowserOptions options) {
    return std::make_unique<BrowserShell>(assets, std::move(options));
}

}  // namespace shell
