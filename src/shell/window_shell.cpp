// The launcher window: GTK 3 with a WebKitGTK web view showing the embedded
// page under the tarvine:// scheme. The page talks to the service through the
// script message handler "tarvine" (calls answered with a reply); events are
// evaluated into the page on the UI thread. The view shows nothing but that
// page, and the bridge answers nothing but that page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "shell/bridge_message.hpp"
#include "shell/dialogs.hpp"
#include "shell/event_payload.hpp"
#include "shell/page_origin.hpp"
#include "shell/page_scripts.hpp"
#include "shell/render_node.hpp"
#include "shell/shell.hpp"
#include "shell/test_overrides.hpp"
#include "shell/ui_loop.hpp"

namespace shell {

namespace {

// c_str() is needed for the C calls below, and a string_view does not promise a terminating zero.
const std::string kScheme(kPageScheme);
const std::string kStartPage(kStartPageUrl);

// "text/html; charset=utf-8" gives "text/html"; without a ";" find() returns npos and the whole
// text is kept.
std::string mimeWithoutParameters(std::string_view mime) {
    return std::string(mime.substr(0, mime.find(';')));
}

// What GTK needs to start a window move: the button, its position on the screen and the event's
// time. The page's drag message carries none of these, so the last native press is remembered for
// it.
struct ButtonPress {
    int button = 0;
    int xRoot = 0;
    int yRoot = 0;
    guint32 time = 0;
};

class WindowShell : public Shell, public bridge::Context {
public:
    explicit WindowShell(AssetTable assets) : assets_(assets) {}

    core::Status run(const bridge::WindowConfig& config, Bridge& bridge, const Hooks& hooks) override {
        if (!gtk_init_check(nullptr, nullptr)) {
            const char* display = std::getenv("DISPLAY");
            return core::fail(display && *display ? std::string("cannot open display \"") + display + "\""
                                                  : std::string("cannot open a display: DISPLAY is not set"));
        }
        bridge_ = &bridge;

        GtkWidget* window = buildWindow(config);
        dialogs_.setParent(GTK_WINDOW(window));
        GtkWidget* view = buildWebView();
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show_all(window);
        test_overrides::trace("ready");

        std::thread starter([&] {
            hooks.startup(*this);
            bridge.open();
        });
        webkit_web_view_load_uri(view_, kStartPage.c_str());

        loop_.run();

        starter.join();
        dialogs_.abandon();
        bridge.close();
        hooks.shutdown();

        view_ = nullptr;
        window_ = nullptr;
        dialogs_.setParent(nullptr);
        gtk_widget_destroy(window);
        return {};
    }

    // ---- Context -----------------------------------------------------------
    void emit(const std::string& name) override { deliver(name, nullptr); }
    void emit(const std::string& name, const nlohmann::json& arg) override { deliver(name, &arg); }
    void minimise() override {
        UiLoop::post([this] {
            if (window_) gtk_window_iconify(window_);
        });
    }
    void toggleMaximise() override {
        UiLoop::post([this] {
            if (!window_) return;
            if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
            else gtk_window_maximize(window_);
        });
    }
    void quit() override { loop_.quit(); }
    core::Result<std::string> chooseDirectory(const bridge::DirectoryDialog& d) override { return dialogs_.chooseDirectory(d); }
    core::Result<std::string> chooseFile(const bridge::FileDialog& d) override { return dialogs_.chooseFile(d); }

private:
    GtkWidget* buildWindow(const bridge::WindowConfig& config) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        window_ = GTK_WINDOW(window);
        gtk_window_set_title(window_, config.title.c_str());
        gtk_window_set_default_size(window_, config.width, config.height);
        GdkGeometry limits{};
        limits.min_width = config.minWidth;
        limits.min_height = config.minHeight;
        gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(window_, TRUE);
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

        char css[96];
        std::snprintf(css, sizeof css, "window { background-color: rgba(%d, %d, %d, %.3f); }", config.background.red,
                      config.background.green, config.background.blue, config.background.alpha / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);

        // The close button quits the application rather than hiding the window.
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<WindowShell*>(self)->quit();
                             return TRUE;
                         }),
                         this);
        return window;
    }

    GtkWidget* buildWebView() {
        WebKitWebContext* context = webkit_web_context_new();
        // One page, served from memory under our own scheme: web caches would
        // only hold copies of what the executable already holds.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(context, kScheme.c_str(), &WindowShell::serveAsset, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::tarvine", G_CALLBACK(&WindowShell::onMessage),
                         this);
        WebKitUserScript* drag = webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, drag);
        webkit_user_script_unref(drag);
        if (auto script = test_overrides::pageScript()) {
            WebKitUserScript* probe = webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, probe);
            webkit_user_script_unref(probe);
        }

        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  content, nullptr));
        g_object_unref(context);
        g_object_unref(content);
        view_ = WEBKIT_WEB_VIEW(view);

        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // GL drawn by the CPU composites no faster than WebKit's own painting
        // and holds far more memory.
        if (!hasGpuRenderNode())
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        // Transparent, so the window's background shows where the page paints nothing.
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);

        g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                              WebKitHitTestResult*, gpointer) -> gboolean {
                             return TRUE;  // no menu on right-click
                         }),
                         nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&WindowShell::decidePolicy), nullptr);
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                             if (event == WEBKIT_LOAD_FINISHED) test_overrides::trace("loaded");
                         }),
                         nullptr);
        g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                             if (e->type == GDK_BUTTON_PRESS) {
                                 ButtonPress press;
                                 press.button = static_cast<int>(e->button);
                                 press.xRoot = static_cast<int>(e->x_root);
                                 press.yRoot = static_cast<int>(e->y_root);
                                 press.time = e->time;
                                 static_cast<WindowShell*>(self)->press_ = press;
                             }
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self) -> gboolean {
                             static_cast<WindowShell*>(self)->press_.reset();
                             return FALSE;
                         }),
                         this);
        return view;
    }

    // Answers a request for the page's scheme from the asset table. Each request is finished
    // exactly once, with an error or with a stream.
    static void serveAsset(WebKitURISchemeRequest* request, gpointer self) {
        const auto& shell = *static_cast<WindowShell*>(self);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const Asset* asset = findAsset(shell.assets_, path ? path : "/");
        if (asset == nullptr) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file in the page: %s", path);
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The stream borrows the asset's bytes and has no function to free them, so they must stay
        // in place for as long as WebKit reads.
        GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(),
                                                                   static_cast<gssize>(asset->data.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()),
                                         mimeWithoutParameters(asset->mimeType).c_str());
        g_object_unref(stream);
    }

    // Every frame's navigation (links, dropped links and files, redirects,
    // script), every frame's response and every new window pass through here:
    // only the embedded page may load, and the launcher never opens a second
    // window.
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
        const char* uri = nullptr;
        bool allowed = false;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            uri = webkit_uri_response_get_uri(
                webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
            allowed = uri != nullptr && isOwnPageUrl(uri);
        } else {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A request for a new window also lands in this branch and fails the type test, so it
            // is refused even for the page's own address.
            allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && isOwnPageUrl(uri);
        }
        if (allowed) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // Indexed by the decision type: navigation is 0, new window 1 and response 2.
        static constexpr const char* kinds[] = {"navigation", "window", "response"};
        test_overrides::trace(std::string("refused ") + kinds[std::min<int>(type, 2)] + " " + (uri ? uri : ""));
        // TRUE says the decision has been made; with FALSE WebKit's default handling would follow.
        return TRUE;
    }

    // WebKitGTK does not say which frame sent a message. Every frame the view
    // may hold is the embedded page's own (decidePolicy refuses the rest), so
    // the top frame's address is what is left to check: a message that
    // arrives while anything else is shown is refused.
    bool showsOwnPage() const {
        // The address is null until a load has begun, and that counts as foreign.
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri != nullptr && isOwnPageUrl(uri);
    }

    // The outcome travels as JSON text in a JavaScript string, not as an object, so the receiving
    // script has to parse it.
    static void replyWith(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    // {"call": NAME, "args": [...]} runs an operation; {"drag": true} starts a window move.
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
        auto& shell = *static_cast<WindowShell*>(self);
        JSCContext* context = jsc_value_get_context(value);
        if (!shell.showsOwnPage()) {
            replyWith(reply, context, bridge::CallOutcome::failure("this page may not use the launcher").toJson());
            test_overrides::trace("refused message");
            return TRUE;
        }
        BridgeMessage message;
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            message = parseBridgeMessage(text);
            g_free(text);
        }
        if (message.kind == BridgeMessage::Kind::Drag) {
            shell.beginMove();
            replyWith(reply, context, bridge::CallOutcome::success(nullptr).toJson());
            return TRUE;
        }
        if (message.kind != BridgeMessage::Kind::Call) {
            replyWith(reply, context, bridge::CallOutcome::failure("malformed bridge message").toJson());
            return TRUE;
        }
        const std::string name = message.name;

        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        shell.bridge_->call(name, std::move(message.argumentsJson), [reply, context, name](const bridge::CallOutcome& outcome) {
            // Answers go back to the page on the UI thread.
            UiLoop::post([reply, context, name, text = outcome.toJson()] {
                replyWith(reply, context, text);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
                test_overrides::trace("answered " + name);
            });
        });
        return TRUE;
    }

    // Joins the page's drag request with the remembered native press. The page decides whether the
    // spot is draggable; this side checks that the primary button, number 1, is still down.
    void beginMove() {
        if (!window_ || !press_ || press_->button != 1) return;
        gtk_window_begin_move_drag(window_, press_->button, press_->xRoot, press_->yRoot, press_->time);
        // The window manager takes the pointer over during a move, so the release may not reach
        // the view. Clearing the press here keeps a later message from starting a move with old
        // coordinates.
        press_.reset();
    }

    // The script is built on the caller's thread because arg is valid only during the call. An
    // event "state" with argument 5 becomes a dispatcher call with "state" and [5]. Tasks share
    // one priority, so events posted one after another reach the page in that order.
    void deliver(const std::string& name, const nlohmann::json* arg) {
        auto script = eventScript(name, arg);
        if (!script) return;
        UiLoop::post([this, script = std::move(*script)] {
            if (view_)
                webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
        });
    }

    AssetTable assets_;
    // Borrowed from the caller of run(), null before that.
    Bridge* bridge_ = nullptr;
    // Members rather than locals of run(): a call still in flight when run()
    // returns may yet use them.
    UiLoop loop_;
    Dialogs dialogs_;
    // Used on the UI thread only.
    GtkWindow* window_ = nullptr;
    // Read and written on the UI thread; null before the view is built and again after the loop
    // has ended.
    WebKitWebView* view_ = nullptr;
    // Holds a press from the moment a button goes down until it is released or a window move
    // begins.
    std::optional<ButtonPress> press_;
};

}  // namespace

std::unique_ptr<Shell> makeWindowShell(AssetTable assets) { return std::make_unique<WindowShell>(assets); }

}  // namespace shell
