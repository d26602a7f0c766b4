// Runs a script in a web view and waits for its result as text, turning the main
// loop meanwhile; "" when there is no view or the script failed or gave nothing.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

inline std::string evaluate(WebKitWebView* view, const std::string& script) {
    if (!view) return {};
    struct Result {
        bool done = false;
        std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* result = static_cast<Result*>(data);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
            if (value) {
                char* text = jsc_value_to_string(value);
                result->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            result->done = true;
        },
        &result);
    while (!result.done) g_main_context_iteration(nullptr, TRUE);
    return result.text;
}
