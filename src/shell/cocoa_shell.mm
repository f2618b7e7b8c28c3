// The launcher window on macOS: AppKit with a WKWebView showing the embedded
// page under the tarvine:// scheme. It mirrors the GTK window
// (window_shell.cpp): the page talks to the service through the script message
// handler "tarvine" (calls answered with a reply); events are evaluated into
// the page on the main thread. Every decision that can be made without AppKit
// (which addresses are the page's, what a message means, the event script, the
// choosers' filters and waiting) lives in the shared files both windows use.
#import <Cocoa/Cocoa.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>
#import <WebKit/WebKit.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge_message.hpp"
#include "shell/dialog_queue.hpp"
#include "shell/event_payload.hpp"
#include "shell/file_filters.hpp"
#include "shell/page_origin.hpp"
#include "shell/page_scripts.hpp"
#include "shell/shell.hpp"
#include "shell/test_overrides.hpp"

namespace shell::cocoa {
class CocoaShell;
}

// The one Objective-C object AppKit and WebKit talk to: application, window,
// navigation and UI delegate, page scheme handler and script message handler.
// It only forwards to the C++ shell.
@interface TarvineWindowDelegate
    : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKUIDelegate, WKURLSchemeHandler,
                WKScriptMessageHandlerWithReply>
- (instancetype)initWithShell:(shell::cocoa::CocoaShell*)shell;
@end

namespace shell::cocoa {

namespace {

using ReplyHandler = void (^)(id _Nullable reply, NSString* _Nullable errorMessage);

NSString* toNSString(std::string_view text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return s ? s : @"";
}

std::string toStdString(NSString* text) {
    const char* utf8 = text ? text.UTF8String : nullptr;
    return utf8 ? std::string(utf8) : std::string();
}

// Runs `task` on the main thread, from any thread. Tasks posted after the event
// loop has ended never run: nothing drains the main queue then.
void postToMain(std::function<void()> task) {
    dispatch_async(dispatch_get_main_queue(), ^{
      task();
    });
}

NSMenu* standardMenus(NSString* appName) {
    NSMenu* bar = [[NSMenu alloc] init];

    NSMenu* appMenu = [[NSMenu alloc] initWithTitle:appName];
    [appMenu addItemWithTitle:[@"About " stringByAppendingString:appName]
                       action:@selector(orderFrontStandardAboutPanel:)
                keyEquivalent:@""];
    [appMenu addItem:[NSMenuItem separatorItem]];
    [appMenu addItemWithTitle:[@"Hide " stringByAppendingString:appName] action:@selector(hide:) keyEquivalent:@"h"];
    NSMenuItem* hideOthers = [appMenu addItemWithTitle:@"Hide Others"
                                                action:@selector(hideOtherApplications:)
                                         keyEquivalent:@"h"];
    hideOthers.keyEquivalentModifierMask = NSEventModifierFlagOption | NSEventModifierFlagCommand;
    [appMenu addItemWithTitle:@"Show All" action:@selector(unhideAllApplications:) keyEquivalent:@""];
    [appMenu addItem:[NSMenuItem separatorItem]];
    // terminate: reaches applicationShouldTerminate:, which takes the shell's quit path.
    [appMenu addItemWithTitle:[@"Quit " stringByAppendingString:appName]
                       action:@selector(terminate:)
                keyEquivalent:@"q"];
    [bar addItemWithTitle:@"" action:nil keyEquivalent:@""].submenu = appMenu;

    // Without an Edit menu the page's text fields get no copy and paste keys.
    NSMenu* editMenu = [[NSMenu alloc] initWithTitle:@"Edit"];
    [editMenu addItemWithTitle:@"Undo" action:@selector(undo:) keyEquivalent:@"z"];
    [editMenu addItemWithTitle:@"Redo" action:@selector(redo:) keyEquivalent:@"Z"];
    [editMenu addItem:[NSMenuItem separatorItem]];
    [editMenu addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
    [editMenu addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
    [editMenu addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
    [editMenu addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
    [bar addItemWithTitle:@"Edit" action:nil keyEquivalent:@""].submenu = editMenu;

    NSMenu* windowMenu = [[NSMenu alloc] initWithTitle:@"Window"];
    [windowMenu addItemWithTitle:@"Minimize" action:@selector(performMiniaturize:) keyEquivalent:@"m"];
    [windowMenu addItemWithTitle:@"Zoom" action:@selector(performZoom:) keyEquivalent:@""];
    [bar addItemWithTitle:@"Window" action:nil keyEquivalent:@""].submenu = windowMenu;
    NSApp.windowsMenu = windowMenu;
    return bar;
}

}  // namespace

class CocoaShell final : public Shell, public bridge::Context {
public:
    explicit CocoaShell(AssetTable assets) : assets_(assets), dialogs_(&postToMain) {}

    core::Status run(const bridge::WindowConfig& config, Bridge& bridge, const Hooks& hooks) override {
        if (![NSThread isMainThread]) return core::fail("the window must be run on the main thread");
        bridge_ = &bridge;
        hooks_ = &hooks;
        @autoreleasepool {
            NSApplication* app = [NSApplication sharedApplication];
            // A plain executable (outside the bundle) is a foreground app with a Dock icon too.
            [app setActivationPolicy:NSApplicationActivationPolicyRegular];
            delegate_ = [[TarvineWindowDelegate alloc] initWithShell:this];
            app.delegate = delegate_;
            app.mainMenu = standardMenus(toNSString(config.title));
            watchSignals();
            buildWindow(config);
            buildWebView(config);
            watchMouseDowns();
            [window_ makeKeyAndOrderFront:nil];
            test_overrides::trace("ready");

            starter_ = std::thread([this] {
                hooks_->startup(*this);
                bridge_->open();
            });
            NSURL* start = [NSURL URLWithString:toNSString(kStartPageUrl)];
            [view_ loadRequest:[NSURLRequest requestWithURL:start]];

            if (!quitRequested_) [app run];
            finish();

            if (mouseMonitor_) [NSEvent removeMonitor:mouseMonitor_];
            mouseMonitor_ = nil;
            mouseDown_ = nil;
            [window_ orderOut:nil];
            view_ = nil;
            window_ = nil;
        }
        return {};
    }

    // ---- Context -----------------------------------------------------------
    void emit(const std::string& name) override { deliver(name, nullptr); }
    void emit(const std::string& name, const nlohmann::json& arg) override { deliver(name, &arg); }
    void minimise() override {
        postToMain([this] {
            if (window_) [window_ miniaturize:nil];
        });
    }
    void toggleMaximise() override {
        // zoom: switches between the largest frame and the user's own.
        postToMain([this] {
            if (window_) [window_ zoom:nil];
        });
    }
    void quit() override {
        quitRequested_ = true;
        postToMain([] {
            // stop: takes effect once the loop has handled an event; the posted
            // one makes sure there is one even when the window is idle.
            [NSApp stop:nil];
            NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                               location:NSZeroPoint
                                          modifierFlags:0
                                              timestamp:0
                                           windowNumber:0
                                                context:nil
                                                subtype:0
                                                  data1:0
                                                  data2:0];
            [NSApp postEvent:wake atStart:YES];
        });
    }
    core::Result<std::string> chooseDirectory(const bridge::DirectoryDialog& dialog) override {
        if (auto scripted = test_overrides::scriptedDialogAnswer(dialog)) return std::move(*scripted);
        return dialogs_.ask([this, dialog](DialogQueue::Done done) {
            NSOpenPanel* panel = [NSOpenPanel openPanel];
            panel.canChooseFiles = NO;
            panel.canChooseDirectories = YES;
            panel.allowsMultipleSelection = NO;
            panel.canCreateDirectories = dialog.canCreateDirectories;
            panel.showsHiddenFiles = dialog.showHiddenFiles;
            if (!dialog.startDirectory.empty())
                panel.directoryURL = [NSURL fileURLWithPath:toNSString(dialog.startDirectory) isDirectory:YES];
            present(panel, dialog.title, std::move(done));
        });
    }
    core::Result<std::string> chooseFile(const bridge::FileDialog& dialog) override {
        if (auto scripted = test_overrides::scriptedDialogAnswer(dialog)) return std::move(*scripted);
        return dialogs_.ask([this, dialog](DialogQueue::Done done) {
            NSOpenPanel* panel = [NSOpenPanel openPanel];
            panel.canChooseFiles = YES;
            panel.canChooseDirectories = NO;
            panel.allowsMultipleSelection = NO;
            panel.showsHiddenFiles = dialog.showHiddenFiles;
            // The panel filters by content type; each extension names one.
            const auto extensions = allowedExtensions(dialog.filters);
            NSMutableArray<UTType*>* types = [NSMutableArray array];
            for (const auto& extension : extensions)
                if (UTType* type = [UTType typeWithFilenameExtension:toNSString(extension)]) [types addObject:type];
            if (!extensions.empty() && types.count == extensions.size()) panel.allowedContentTypes = types;
            present(panel, dialog.title, std::move(done));
        });
    }

    // ---- called by the delegate, on the main thread --------------------------
    const Asset* assetFor(NSURL* url) const {
        // The path is a view into the address: the address must outlive the lookup.
        const std::string address = toStdString(url.absoluteString);
        const auto path = ownPagePath(address);
        return path ? findAsset(assets_, *path) : nullptr;
    }

    void requestQuit() { quit(); }

    // The system asks the application to end (log-out, restart, shutdown, the
    // Dock's Quit, the menu's Quit): the answer was "later", and it is given
    // once the shutdown hook has run. AppKit then ends the process itself, so
    // run() does not return on this path.
    void terminateWhenShutDown() {
        quitRequested_ = true;
        postToMain([this] {
            finish();
            [NSApp replyToApplicationShouldTerminate:YES];
        });
    }

    // What the entry point does once run() returns, for the path where it
    // never does: end at once, as the entry point would, without running
    // static destructors under tasks that are still at work.
    [[noreturn]] void endProcess() {
        std::fflush(nullptr);
        std::_Exit(0);
    }

    void pageLoaded() { test_overrides::trace("loaded"); }

    // {"call": NAME, "args": [...]} runs an operation; {"drag": true} starts a window move.
    void onMessage(NSString* text, ReplyHandler reply) {
        BridgeMessage message = parseBridgeMessage(toStdString(text));
        if (message.kind == BridgeMessage::Kind::Drag) {
            beginDrag();
            reply(toNSString(bridge::CallOutcome::success(nullptr).toJson()), nil);
            return;
        }
        if (message.kind != BridgeMessage::Kind::Call) {
            reply(toNSString(bridge::CallOutcome::failure("malformed bridge message").toJson()), nil);
            return;
        }
        ReplyHandler keep = [reply copy];
        const std::string name = message.name;
        bridge_->call(name, std::move(message.argumentsJson), [keep, name](const bridge::CallOutcome& outcome) {
            // The reply handler belongs to the main thread; the call ran on its own.
            const std::string answer = outcome.toJson();
            dispatch_async(dispatch_get_main_queue(), ^{
              keep(toNSString(answer), nil);
              test_overrides::trace("answered " + name);
            });
        });
    }

private:
    // The end of the run, on the main thread, whichever way it came: once.
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (starter_.joinable()) starter_.join();
        dialogs_.abandon();
        bridge_->close();
        hooks_->shutdown();
    }

    void watchSignals() {
        for (int number : {SIGINT, SIGTERM}) {
            // A dispatch source only observes a signal; the default action would
            // still end the process before the settings are saved.
            std::signal(number, SIG_IGN);
            dispatch_source_t source =
                dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(number), 0,
                                       dispatch_get_main_queue());
            dispatch_source_set_event_handler(source, ^{
              std::fputs("Ctrl+C detected. Shutting down...\n", stderr);
              std::fflush(stderr);
              quit();
            });
            dispatch_resume(source);
            signalSources_.push_back(source);
        }
    }

    void buildWindow(const bridge::WindowConfig& config) {
        NSWindowStyleMask style =
            NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;
        if (config.resizable) style |= NSWindowStyleMaskResizable;
        if (config.mac.fullSizeContent) style |= NSWindowStyleMaskFullSizeContentView;
        window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, config.width, config.height)
                                              styleMask:style
                                                backing:NSBackingStoreBuffered
                                                  defer:NO];
        window_.releasedWhenClosed = NO;
        window_.title = toNSString(config.title);
        window_.contentMinSize = NSMakeSize(config.minWidth, config.minHeight);
        window_.titlebarAppearsTransparent = config.mac.titleBarTransparent;
        window_.titleVisibility = config.mac.titleHidden ? NSWindowTitleHidden : NSWindowTitleVisible;
        window_.backgroundColor = [NSColor colorWithSRGBRed:config.background.red / 255.0
                                                      green:config.background.green / 255.0
                                                       blue:config.background.blue / 255.0
                                                      alpha:config.background.alpha / 255.0];
        if (!config.mac.appearance.empty())
            window_.appearance = [NSAppearance appearanceNamed:toNSString(config.mac.appearance)];
        // The close button quits the application rather than hiding the window.
        window_.delegate = delegate_;
        if (config.centred) [window_ center];
    }

    void buildWebView(const bridge::WindowConfig& config) {
        WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
        [configuration setURLSchemeHandler:delegate_ forURLScheme:toNSString(kPageScheme)];
        WKUserContentController* content = configuration.userContentController;
        [content addScriptMessageHandlerWithReply:delegate_
                                     contentWorld:WKContentWorld.pageWorld
                                             name:toNSString(kMessageHandlerName)];
        for (const char* script : {kDragScript, kNoContextMenuScript})
            [content addUserScript:[[WKUserScript alloc] initWithSource:toNSString(script)
                                                          injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                       forMainFrameOnly:YES]];

        view_ = [[WKWebView alloc] initWithFrame:window_.contentView.bounds configuration:configuration];
        view_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
        view_.navigationDelegate = delegate_;
        view_.UIDelegate = delegate_;
        // Where the page paints nothing (and past its edges) the window's colour shows.
        if (@available(macOS 12.0, *)) view_.underPageBackgroundColor = window_.backgroundColor;
        if (@available(macOS 13.3, *)) view_.inspectable = config.developerTools;
        window_.contentView = view_;
    }

    // performWindowDragWithEvent: wants the press that began the drag; the
    // page's drag message arrives later, on the first move.
    void watchMouseDowns() {
        mouseMonitor_ = [NSEvent addLocalMonitorForEventsMatchingMask:NSEventMaskLeftMouseDown | NSEventMaskLeftMouseUp
                                                              handler:^NSEvent*(NSEvent* event) {
                                                                const bool press =
                                                                    event.type == NSEventTypeLeftMouseDown &&
                                                                    event.window == window_ && event.clickCount == 1;
                                                                mouseDown_ = press ? event : nil;
                                                                return event;
                                                              }];
    }

    void beginDrag() {
        if (!window_ || !mouseDown_) return;
        if (([NSEvent pressedMouseButtons] & 1) == 0) return;  // released before the message came
        [window_ performWindowDragWithEvent:mouseDown_];
        mouseDown_ = nil;
    }

    void present(NSOpenPanel* panel, const std::string& title, DialogQueue::Done done) {
        // A sheet shows no title bar: the title is also the panel's message.
        panel.title = toNSString(title);
        panel.message = toNSString(title);
        void (^answer)(NSModalResponse) = ^(NSModalResponse response) {
          std::string path;
          if (response == NSModalResponseOK && panel.URL) path = toStdString(panel.URL.path);
          done(std::move(path));
        };
        if (window_) [panel beginSheetModalForWindow:window_ completionHandler:answer];
        else answer([panel runModal]);
    }

    void deliver(const std::string& name, const nlohmann::json* arg) {
        auto script = eventScript(name, arg);
        if (!script) return;
        postToMain([this, script = std::move(*script)] {
            if (view_) [view_ evaluateJavaScript:toNSString(script) completionHandler:nil];
        });
    }

    AssetTable assets_;
    Bridge* bridge_ = nullptr;
    const Hooks* hooks_ = nullptr;
    std::thread starter_;    // runs the start-up hook
    bool finished_ = false;  // main thread only
    std::atomic<bool> quitRequested_{false};
    // Members rather than locals of run(): a call still in flight when run()
    // returns may yet use them.
    DialogQueue dialogs_;
    // Used on the main thread only.
    TarvineWindowDelegate* delegate_ = nil;
    NSWindow* window_ = nil;
    WKWebView* view_ = nil;
    id mouseMonitor_ = nil;
    NSEvent* mouseDown_ = nil;
    std::vector<dispatch_source_t> signalSources_;
};

}  // namespace shell::cocoa

@implementation TarvineWindowDelegate {
    shell::cocoa::CocoaShell* _shell;
}

- (instancetype)initWithShell:(shell::cocoa::CocoaShell*)shell {
    if ((self = [super init])) _shell = shell;
    return self;
}

// ---- NSApplicationDelegate ---------------------------------------------------

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    [NSApp activateIgnoringOtherApps:YES];
}

// The menu's Quit item, the Dock's, and log-out, restart or shutdown. Cancelling
// would stop a log-out and have macOS name the launcher as the app that did:
// the shutdown hook runs, then the answer is yes.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    _shell->terminateWhenShutDown();
    return NSTerminateLater;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
    _shell->endProcess();
}

// ---- NSWindowDelegate ----------------------------------------------------------

- (BOOL)windowShouldClose:(NSWindow*)sender {
    _shell->requestQuit();
    return NO;
}

// ---- WKNavigationDelegate / WKUIDelegate: only the page itself is shown ---------

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    // Dropped links and files, redirects away, and anything aimed at a new
    // window (no target frame) stay out.
    const bool own = action.targetFrame != nil && shell::isOwnPageUrl(shell::cocoa::toStdString(action.request.URL.absoluteString));
    decisionHandler(own ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    _shell->pageLoaded();
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
    return nil;
}

// ---- WKURLSchemeHandler: the embedded page ----------------------------------------

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    NSURL* url = task.request.URL;
    const shell::Asset* asset = _shell->assetFor(url);
    if (asset == nullptr) {
        [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist userInfo:nil]];
        return;
    }
    NSDictionary<NSString*, NSString*>* headers = @{
        @"Content-Type" : shell::cocoa::toNSString(asset->mimeType),
        @"Content-Length" : [NSString stringWithFormat:@"%zu", asset->data.size()],
    };
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                              statusCode:200
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:headers];
    [task didReceiveResponse:response];
    // The asset lives in the executable for the whole run: no copy needed.
    [task didReceiveData:[NSData dataWithBytesNoCopy:const_cast<char*>(asset->data.data())
                                              length:asset->data.size()
                                        freeWhenDone:NO]];
    [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
    // Every task is finished before startURLSchemeTask: returns; nothing to stop.
}

// ---- WKScriptMessageHandlerWithReply: the bridge -----------------------------------

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable, NSString* _Nullable))replyHandler {
    // Only the page's own top frame may drive the service.
    WKFrameInfo* frame = message.frameInfo;
    const bool fromPage =
        frame.isMainFrame && shell::isOwnPageUrl(shell::cocoa::toStdString(frame.request.URL.absoluteString)) &&
        [frame.securityOrigin.protocol isEqualToString:shell::cocoa::toNSString(shell::kPageScheme)];
    if (!fromPage) {
        replyHandler(nil, @"the launcher answers only its own page");
        return;
    }
    NSString* body = [message.body isKindOfClass:[NSString class]] ? (NSString*)message.body : @"";
    _shell->onMessage(body, replyHandler);
}

@end

namespace shell {

std::unique_ptr<Shell> makeWindowShell(AssetTable assets) { return std::make_unique<cocoa::CocoaShell>(assets); }

}  // namespace shell
