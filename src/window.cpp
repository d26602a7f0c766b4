#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "util/log.hpp"

namespace drevon_connector_lib {

namespace log = drevon_connector_core::log;

namespace {

constexpr const char* HANDLER_NAME = "zelvo";

bool on_page_origin(const char* uri) {
    const std::string prefix = std::string(PAGE_ORIGIN) + "/";
    return uri && std::string_view(uri).starts_with(prefix);
}

class ScriptReply final : public PageReply {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        // A call that never got its answer still ends: the page sees a rejection.
        if (reply_) webkit_script_message_reply_return_error_message(reply_, "The connector is shutting down.");
        release();
    }

    void resolve(const std::string& json_text) override {
        if (!reply_) return;
        JSCValue* value = jsc_value_new_from_json(context_, json_text.c_str());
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
    void release() {
        if (reply_) webkit_script_message_reply_unref(reply_);
        if (context_) g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* context = static_cast<const AppContext*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = on_page_origin(uri) ? assets::serve(*context->assets, path ? path : "/", context->policy) : std::nullopt;
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    // The free function gets the string object itself; a stream made from bare data would
    // hand its destroy function the character buffer instead.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    // With nosniff WebKit checks the type among these headers, not the one set on the
    // response above; without it here the stylesheet would be refused.
    soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

struct MainWindow::Signals {
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        // Only the page of our own origin in the main view may call.
        if (!on_page_origin(webkit_web_view_get_uri(self->view_))) {
            webkit_script_message_reply_return_error_message(reply, "Refused.");
            return TRUE;
        }
        auto script_reply = std::make_unique<ScriptReply>(reply, jsc_value_get_context(value));
        char* text = jsc_value_to_json(value, 0);
        nlohmann::json message = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
        g_free(text);
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
            script_reply->reject("A call needs a command name.");
            return TRUE;
        }
        auto command = message["command"].get<std::string>();
        auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
        self->on_call_(std::move(command), std::move(args), std::move(script_reply));
        return TRUE;
    }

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

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        // Closing only hides: the program lives on in the tray.
        static_cast<MainWindow*>(data)->hide();
        return TRUE;
    }
};

MainWindow::MainWindow(GtkApplication* app, const AppContext& context, CallHandler on_call)
    : context_(context), on_call_(std::move(on_call)), signals_(std::make_unique<Signals>()) {
    // The page keeps nothing on disk: no cookies, caches or storage.
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_register_uri_scheme(web_context, PAGE_SCHEME.data(), serve_request,
                                           const_cast<AppContext*>(&context_), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME.data());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::zelvo", G_CALLBACK(Signals::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Signals::on_create), this);
    // Files dropped on the window are not the page's to open.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, context_.window.title.c_str());
    gtk_window_set_default_size(window_, context_.window.width, context_.window.height);
    GdkGeometry limits{};
    limits.min_width = context_.window.min_width;
    limits.min_height = context_.window.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (context_.window.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(window_, context_.window.skip_taskbar);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::on_delete), this);
    webkit_web_view_load_uri(view_, context_.page_url().c_str());
}

MainWindow::~MainWindow() {
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (view_) g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

void MainWindow::show() {
    // Shown windows appear in the task bar; hidden ones leave it.
    gtk_window_set_skip_taskbar_hint(window_, FALSE);
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

bool MainWindow::hide() {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
    gtk_widget_hide(GTK_WIDGET(window_));
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    return true;
}

bool MainWindow::visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

void MainWindow::dispatch_event(const std::string& name, const std::string& payload_json) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "name", "s", name.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    // The body is constant; name and payload travel as values, never as script text.
    webkit_web_view_call_async_javascript_function(
        view_, "if (typeof window.__zelvoDispatch === 'function') window.__zelvoDispatch(name, JSON.parse(payload));",
        -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace drevon_connector_lib
