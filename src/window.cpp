/*
 * Puts a web page in a GTK window through WebKitGTK and carries calls and events between the page
 * and the program. The page loads over a custom URI scheme answered by serve_request; its script
 * messages go through on_message to the call handler, and a ScriptReply brings the answer back.
 * Events take the other way through dispatch_event, which queues them until the page has loaded.
 * Hiding starts a timer that leads to try_drop, which asks the page for its state and then
 * destroys the view; show builds a new one from the saved fragment. The timer id, the in-flight
 * count and the view generation keep these asynchronous steps from acting on a view that is gone.
 */
#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

#include "util/log.hpp"

namespace drevon_connector_lib {

namespace log = drevon_connector_core::log;

namespace {

// The signal detail in build_context spells the same name after "::", so the two must change
// together or messages reach no handler.
constexpr const char* HANDLER_NAME = "zelvo";
constexpr const char* GL_FLAGS = "GDK_GL";
// True only after skip_gl_probe has written the variable itself, so restoring never removes a
// value the user had set.
bool gl_probe_skipped = false;

bool on_page_origin(const char* uri) {
    const std::string prefix = std::string(PAGE_ORIGIN) + "/";
    return uri && std::string_view(uri).starts_with(prefix);
}

// Counts as one call in flight from construction until it is answered or destroyed. The first
// answer clears reply_, so a later resolve or reject does nothing.
class ScriptReply final : public PageReply {
public:
    // Takes its own references, because the answer may come long after the signal handler has
    // returned. The counter is shared so that a reply outliving the window still has a valid
    // number to decrease.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<int> in_flight)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))),
          in_flight_(std::move(in_flight)) {
        ++*in_flight_;
    }
    ~ScriptReply() override {
        // A call that never got its answer still ends: the page sees a rejection.
        if (reply_) webkit_script_message_reply_return_error_message(reply_, "The connector is shutting down.");
        release();
    }

    void resolve(const std::string& json_text) override {
        if (!reply_) return;
        JSCValue* value = jsc_value_new_from_json(context_, json_text.c_str());
        // When no value comes out of the text, the page gets a rejection instead of a promise that
        // stays pending.
        if (value) {
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, "The connector sent a broken answer.");
        }
        release();
    }
    void reject(const std::string& text) override {
        if (!reply_) return;
        // The page's promise is rejected with this text as a string.
        webkit_script_message_reply_return_error_message(reply_, text.c_str());
        release();
    }

private:
    // The count falls only while reply_ is set, and reply_ is cleared right after. With one call
    // open, resolve takes the count from 1 to 0, and the destructor's second release leaves it at
    // 0.
    void release() {
        if (reply_) {
            webkit_script_message_reply_unref(reply_);
            --*in_flight_;
        }
        if (context_) g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::shared_ptr<int> in_flight_;
};

// Runs for requests on the registered scheme, with the AppContext given at registration as data.
// Both ways out finish the request; one left unfinished would keep the page waiting.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* context = static_cast<const AppContext*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Another host on the same scheme is turned away before the assets are consulted, and ends as
    // "Not found" like a missing file. A null path is looked up as "/".
    auto served = on_page_origin(uri) ? assets::serve(*context->assets, path ? path : "/", context->policy) : std::nullopt;
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // On the heap because WebKit reads the stream after this function has returned.
    auto* body = new std::string(std::move(served->body));
    // The free function gets the string object itself; a stream made from bare data would
    // hand its destroy function the character buffer instead.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream now holds the bytes, and the bytes own body, so reading body->size() below is
    // still valid. The text is deleted once the last reference to the bytes goes.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    // With nosniff WebKit checks the type among these headers, not the one set on the
    // response above; without it here the stylesheet would be refused.
    soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void skip_gl_probe() {
    // Unless the user asks GDK for something else.
    if (std::getenv(GL_FLAGS)) return;
    g_setenv(GL_FLAGS, "disable", TRUE);
    gl_probe_skipped = true;
}

void restore_gl_environment() {
    if (gl_probe_skipped) g_unsetenv(GL_FLAGS);
    gl_probe_skipped = false;
}

// Nested in MainWindow so that these plain C callbacks may use its private members.
struct MainWindow::Signals {
    // Turns one script message into one on_call_. Returning TRUE tells WebKit that the reply is
    // taken care of, even if the answer comes later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        // Only the page of our own origin in the main view may call.
        if (!self->view_ || !on_page_origin(webkit_web_view_get_uri(self->view_))) {
            webkit_script_message_reply_return_error_message(reply, "Refused.");
            return TRUE;
        }
        // Wrapped before parsing, so each exit below answers the page and the call already counts
        // as in flight when the handler runs. A handler that just discards the reply causes a
        // rejection through the destructor.
        auto script_reply = std::make_unique<ScriptReply>(reply, jsc_value_get_context(value), self->calls_in_flight_);
        char* text = jsc_value_to_json(value, 0);
        // Parsing with exceptions off gives a discarded value for bad text. That is no object, so
        // it ends in the rejection below like any other malformed call.
        nlohmann::json message = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
        g_free(text);
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
            script_reply->reject("A call needs a command name.");
            return TRUE;
        }
        auto command = message["command"].get<std::string>();
        // A message such as {"command":"x"} is passed on with {} as its arguments; an args value
        // of another type goes through unchanged.
        auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
        self->on_call_(std::move(command), std::move(args), std::move(script_reply));
        return TRUE;
    }

    // TRUE means the decision was made here, FALSE leaves it to WebKit's default. The view's own
    // first load passes through as well, so page_url() must lie under PAGE_ORIGIN followed by a
    // slash.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!on_page_origin(uri)) {
                log::warn(LOG_TARGET, "[window] refused navigation away from the page");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // Returning null means no view is created for a window the page's script tries to open.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<MainWindow*>(data);
        // Set before flushing, or dispatch_event would put each held event straight back in the
        // queue. WebKit also reports a failed load as finished; the typeof test in dispatch_event
        // then leaves the events out.
        self->page_loaded_ = true;
        self->flush_held_events();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        // Closing only hides: the program lives on in the tray.
        static_cast<MainWindow*>(data)->hide();
        // TRUE stops GTK's default handler, which would destroy the window while window_ still
        // points to it.
        return TRUE;
    }

    static gboolean on_drop_timer(gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        // Cleared before try_drop, which may store the id of a new timer here; clearing afterwards
        // would lose that id. The current source ends by itself on return.
        self->drop_timer_ = 0;
        self->try_drop();
        return G_SOURCE_REMOVE;
    }
};

// The context is kept by reference and also handed to the scheme handler, so it must outlive this
// window. build_context comes before build_view because the view is created with the objects it
// makes.
MainWindow::MainWindow(GtkApplication* app, const AppContext& context, CallHandler on_call, WindowTuning tuning)
    : context_(context), on_call_(std::move(on_call)), tuning_(tuning), signals_(std::make_unique<Signals>()) {
    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, context_.window.title.c_str());
    gtk_window_set_default_size(window_, context_.window.width, context_.window.height);
    GdkGeometry limits{};
    limits.min_width = context_.window.min_width;
    limits.min_height = context_.window.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (context_.window.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(window_, context_.window.skip_taskbar);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::on_delete), this);
    build_context();
    build_view();
    // Created hidden: a window never shown gives its view up like a closed one.
    arm_drop_timer();
}

MainWindow::~MainWindow() {
    // The timer and the signal handlers go before the widgets, so destroying those does not call
    // back into a half-destroyed object through them. The web context is released last, after the
    // view that used it.
    disarm_drop_timer();
    *alive_ = false;
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    release_context();
}

void MainWindow::build_context() {
    // The page keeps nothing on disk: no cookies, caches or storage.
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new_ephemeral();
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // One small page from memory: no page cache, no memory cache worth keeping.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The C function reads up to a terminating null, so PAGE_SCHEME must refer to null-terminated
    // text. The cast only fits the pointer type: serve_request treats the context as const again.
    webkit_web_context_register_uri_scheme(web_context_, PAGE_SCHEME.data(), serve_request,
                                           const_cast<AppContext*>(&context_), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME.data());

    content_ = webkit_user_content_manager_new();
    // Connected before the name is registered, so no message can arrive without a listener.
    g_signal_connect(content_, "script-message-with-reply-received::zelvo", G_CALLBACK(Signals::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, HANDLER_NAME, nullptr);
}

void MainWindow::release_context() {
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
        content_ = nullptr;
    }
    if (web_context_) g_object_unref(web_context_);
    web_context_ = nullptr;
}

// Expects that no view exists; the constructor and show are its callers. The fragment is empty for
// the first view and afterwards holds the last state saved by try_drop.
void MainWindow::build_view() {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, nullptr));
    // The first build makes this 1, a drop 2, the next build 3, so an answer asked for at 1 no
    // longer matches.
    ++view_generation_;
    page_loaded_ = false;
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A small static page: drawn in software it needs no GL context, no compositor
    // and no GPU driver in the web process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Signals::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::on_load_changed), this);
    // Files dropped on the window are not the page's to open.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Presenting the window later shows only the window itself, so its child has to be made
    // visible here.
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, (context_.page_url() + restore_fragment_).c_str());
}

void MainWindow::drop_view() {
    if (!view_) return;
    g_signal_handlers_disconnect_by_data(view_, this);
    // The window holds the only reference: the view goes, and WebKit ends its web process.
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
    ++view_generation_;
    page_loaded_ = false;
    // Events still queued for the old page would be out of date for the next one, which reads the
    // state afresh.
    held_events_.clear();
    log::debug(LOG_TARGET, "[window] web view dropped while hidden");
}

// Restarts the wait, so at most one timer is pending.
void MainWindow::arm_drop_timer() {
    disarm_drop_timer();
    // The timeout is unsigned: without the lower bound, -1 ms would wrap to 4294967295 ms, about
    // 49 days.
    const auto delay = static_cast<guint>(std::max<std::int64_t>(0, tuning_.drop_after.count()));
    drop_timer_ = g_timeout_add(delay, Signals::on_drop_timer, this);
}

void MainWindow::disarm_drop_timer() {
    // Zero means no timer. GLib complains about removing an id that no longer exists, which is why
    // on_drop_timer resets it too.
    if (drop_timer_ != 0) g_source_remove(drop_timer_);
    drop_timer_ = 0;
}

// Works in two steps: checks made at once, then a question the page answers later. The answer
// repeats the checks, since the window may have been shown or a call begun in between. A visible
// window gets no new timer here; the next hide arms it.
void MainWindow::try_drop() {
    if (!view_ || visible()) return;
    // A call in flight would answer a page that is gone, and the page would lose
    // what it shows of it ("Installing…"): wait for the answers.
    if (*calls_in_flight_ > 0) return arm_drop_timer();
    struct Asking {
        MainWindow* self;
        std::weak_ptr<bool> alive;
        std::uint64_t generation;
    };
    // The page says whether it holds anything a rebuild would lose (an open dialog,
    // a half-typed code), and where it stands (tab, scroll offsets).
    webkit_web_view_evaluate_javascript(
        view_, "typeof window.__zelvoUiState === 'function' ? JSON.stringify(window.__zelvoUiState()) : 'null'", -1,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership first, so each return below frees the request.
            std::unique_ptr<Asking> asking(static_cast<Asking*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string text;
            if (value) {
                char* chars = jsc_value_to_string(value);
                text = chars ? chars : "";
                g_free(chars);
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            auto* self = asking->self;
            // The order matters: self may be used only once the weak pointer has shown that the
            // window still exists.
            if (!asking->alive.lock() || asking->generation != self->view_generation_ || !self->view_ ||
                self->visible())
                return;
            if (*self->calls_in_flight_ > 0) return self->arm_drop_timer();
            // Empty text from a failed evaluation and "null" from a page without the function are
            // both no object. The view is then dropped at once, and a fragment saved earlier stays
            // as it was.
            const auto state = nlohmann::json::parse(text, nullptr, false);
            if (state.is_object()) {
                // A missing "settled" counts as not settled, so the view stays and is asked again
                // after another full wait.
                if (state.value("settled", false) != true) return self->arm_drop_timer();
                nlohmann::json keep = nlohmann::json::object();
                if (state.contains("tab")) keep["tab"] = state["tab"];
                if (state.contains("scroll")) keep["scroll"] = state["scroll"];
                // Invalid UTF-8 is replaced instead of raising an exception, which must not escape
                // through the C callback.
                const auto json_text = keep.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                // Characters with a meaning in an address are encoded: {"tab":"a"} becomes
                // #ui=%7B%22tab%22%3A%22a%22%7D.
                char* escaped = g_uri_escape_string(json_text.c_str(), nullptr, FALSE);
                self->restore_fragment_ = std::string("#ui=") + escaped;
                g_free(escaped);
            }
            // No answer: a page that never loaded has nothing to keep.
            self->drop_view();
        },
        new Asking{this, alive_, view_generation_});
}

void MainWindow::flush_held_events() {
    // The queue is emptied before the loop, so dispatch_event never changes the container being
    // walked.
    auto held = std::exchange(held_events_, {});
    for (const auto& [name, payload] : held) dispatch_event(name, payload);
}

void MainWindow::show() {
    // Stops a drop that has not begun. One already waiting for the page's answer is stopped there
    // by the visibility check.
    disarm_drop_timer();
    if (!view_) build_view();
    // Shown windows appear in the task bar; hidden ones leave it.
    gtk_window_set_skip_taskbar_hint(window_, FALSE);
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

bool MainWindow::hide() {
    // Hiding a hidden window leaves the running timer alone, so repeated calls do not put off the
    // drop.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
    gtk_widget_hide(GTK_WIDGET(window_));
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    arm_drop_timer();
    return true;
}

bool MainWindow::visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

void MainWindow::dispatch_event(const std::string& name, const std::string& payload_json) {
    if (!view_) return;  // the rebuilt page reads the state afresh
    if (!page_loaded_) {
        held_events_.emplace_back(name, payload_json);
        // With a limit of 64, the 65th event pushes out the first; with a limit of 0, nothing is
        // held.
        if (held_events_.size() > tuning_.held_events_limit) held_events_.pop_front();
        return;
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "name", "s", name.c_str());
    // The page parses this text, so it must be valid JSON. No callback is passed below, so a
    // script error there goes unnoticed here.
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    // The body is constant; name and payload travel as values, never as script text.
    webkit_web_view_call_async_javascript_function(
        view_, "if (typeof window.__zelvoDispatch === 'function') window.__zelvoDispatch(name, JSON.parse(payload));",
        -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace drevon_connector_lib
