#pragma once
// The window "main": a GTK window holding the web view of the page served on our
// own scheme. Calls from the page arrive as script messages with a reply; events
// reach the page as a call of its dispatch function with the payload as an
// argument. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app_context.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace drevon_connector_lib {

// The page's pending call; answered once, on the main thread.
class PageReply {
public:
    virtual ~PageReply() = default;
    virtual void resolve(const std::string& json_text) = 0;
    virtual void reject(const std::string& text) = 0;
};

class MainWindow {
public:
    using CallHandler = std::function<void(std::string command, nlohmann::json args, std::unique_ptr<PageReply> reply)>;

    MainWindow(GtkApplication* app, const AppContext& context, CallHandler on_call);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void show();
    // Hides it; false when there was nothing to hide.
    bool hide();
    bool visible() const;
    // Calls window.__zelvoDispatch(name, payload) in the page; failures (no page yet) are ignored.
    void dispatch_event(const std::string& name, const std::string& payload_json);

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

private:
    struct Signals;
    const AppContext& context_;
    CallHandler on_call_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Signals> signals_;
};

}  // namespace drevon_connector_lib
