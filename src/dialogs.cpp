/*
 * Carries a question from an engine task to the GTK main thread and the user's choice back. One
 * heap record holds the question and the answer's handle; it travels by raw pointer through the
 * main loop into the dialog's signal handler. Each path sets the answer before it frees the
 * record, so the waiting task is not left hanging.
 */
#include "dialogs.hpp"

#include <gtk/gtk.h>

#include "runtime/shared_result.hpp"

namespace drevon_connector_lib::dialogs {

namespace runtime = drevon_connector_core::runtime;

namespace {

struct PendingDialog {
    std::weak_ptr<bool> alive;
    std::function<GtkWindow*()> parent;
    Question question;
    runtime::SharedResult<bool> answer;
};

void show(PendingDialog* pending) {
    GtkWindow* parent = pending->parent ? pending->parent() : nullptr;
    // Texts go through "%s" so that a percent sign in them is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                               pending->question.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", pending->question.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), pending->question.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), pending->question.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), pending->question.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The answer (any response, the window closed, the dialog destroyed with
    // its parent) is delivered once; the dialog owns its record from here on.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            // Closing the window arrives as a different response code, so it counts as a refusal.
            static_cast<PendingDialog*>(data)->answer.set(response == GTK_RESPONSE_ACCEPT);
            // Destroying the dialog drops the handler, whose clean-up below frees the record; the
            // data must not be touched after this.
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        pending,
        [](gpointer data, GClosure*) {
            auto* pending = static_cast<PendingDialog*>(data);
            // Also runs after a response, so it relies on the first value set being the one that
            // stays.
            pending->answer.set(false);
            delete pending;
        },
        GConnectFlags{});
    gtk_widget_show(dialog);
}

}  // namespace

runtime::Task<bool> ask_on_main(std::weak_ptr<bool> alive, std::function<GtkWindow*()> parent, Question question) {
    auto* pending = new PendingDialog{std::move(alive), std::move(parent), std::move(question), {}};
    // Copied out before the hand-over, because the main thread may free the record at any moment
    // after it.
    auto answer = pending->answer;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<PendingDialog*>(data);
            // Checked on the main thread just before showing, as the shell can go away while the
            // request is queued.
            if (pending->alive.lock()) {
                show(pending);
            } else {
                pending->answer.set(false);
                delete pending;
            }
            return G_SOURCE_REMOVE;
        },
        pending, nullptr);
    co_return co_await answer.wait();
}

}  // namespace drevon_connector_lib::dialogs
