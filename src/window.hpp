#pragma once
// The window "main": a GTK window holding the web view of the page served on our
// own scheme. Calls from the page arrive as script messages with a reply; events
// reach the page as a call of its dispatch function with the payload as an
// argument. Main thread only.
//
// The web view (and with it WebKit's web process) lives only while it is worth
// its memory: once the window has stayed hidden for a while with nothing of the
// page's in flight, the view is dropped, keeping the tab and scroll offsets the
// page reports; showing the window builds a new view that opens where the old
// one was. The page rebuilds everything else from the engine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_context.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace drevon_connector_lib {

// The page's pending call; answered once, on the main thread.
class PageReply {
public:
    virtual ~PageReply() = default;
    virtual void resolve(const std::string& json_text) = 0;
    virtual void reject(const std::string& text) = 0;
};

// GDK probes GLX when it opens the display, which maps the GL driver (and its
// compiler) into the process, yet nothing here draws with GL: the window is plain
// GTK and the page is drawn in software. Called before GTK starts, and the
// environment put back once the display is open, so the programs the connector
// starts do not inherit the setting.
void skip_gl_probe();
void restore_gl_environment();

struct WindowTuning {
    // How long the window stays hidden before its web view is dropped (when the
    // page is settled and no call of it is in flight; else asked again after as long).
    std::chrono::milliseconds drop_after{5000};
    // Events for a page still loading wait for it, up to this many (the oldest go first).
    std::size_t held_events_limit = 64;
};

class MainWindow {
public:
    using CallHandler = std::function<void(std::string command, nlohmann::json args, std::unique_ptr<PageReply> reply)>;

    MainWindow(GtkApplication* app, const AppContext& context, CallHandler on_call, WindowTuning tuning = {});
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Shows it, first building the web view again when it was dropped.
    void show();
    // Hides it; false when there was nothing to hide.
    bool hide();
    bool visible() const;
    // Calls window.__zelvoDispatch(name, payload) in the page. A page still loading
    // gets it once loaded; without a page (dropped, or failed to load) it is left out.
    void dispatch_event(const std::string& name, const std::string& payload_json);

    GtkWindow* gtk_window() const { return window_; }
    // None while the view is dropped.
    WebKitWebView* web_view() const { return view_; }

private:
    struct Signals;
    void build_context();
    void release_context();
    void build_view();
    void drop_view();
    void arm_drop_timer();
    void disarm_drop_timer();
    void try_drop();
    void flush_held_events();

    const AppContext& context_;
    CallHandler on_call_;
    WindowTuning tuning_;
    GtkWindow* window_ = nullptr;
    // One context (and so one network process and one scheme handler) for the
    // window's life; views come and go inside it.
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool page_loaded_ = false;
    std::deque<std::pair<std::string, std::string>> held_events_;
    // Where a rebuilt page opens: the tab and scroll offsets the dropped one reported.
    std::string restore_fragment_;
    unsigned drop_timer_ = 0;
    // Bumped by every drop and build: an answer from a view since gone is ignored.
    std::uint64_t view_generation_ = 0;
    // Replies of the page's calls not yet answered; shared with the replies themselves.
    std::shared_ptr<int> calls_in_flight_ = std::make_shared<int>(0);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<Signals> signals_;
};

}  // namespace drevon_connector_lib
