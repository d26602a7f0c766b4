#pragma once
// Native message dialogs asked from engine tasks. The dialog is built and shown
// on the main thread; the asking task awaits the answer without blocking any
// thread, so the engine keeps running while the user decides.
#include <functional>
#include <memory>
#include <string>

#include "runtime/task.hpp"

typedef struct _GtkWindow GtkWindow;

namespace drevon_connector_lib::dialogs {

struct Question {
    std::string title;
    std::string message;
    std::string accept_label;  // the affirmative button
    std::string cancel_label;
};

// How a task asks the user; true only when the affirmative button was chosen.
using Ask = std::function<drevon_connector_core::runtime::Task<bool>(Question)>;

// Asks on the main thread's loop, attached to the window `parent` gives (none:
// a free-standing dialog). Closing the dialog, or a shell that is gone before
// it could be shown, counts as a refusal.
drevon_connector_core::runtime::Task<bool> ask_on_main(std::weak_ptr<bool> alive,
                                                      std::function<GtkWindow*()> parent, Question question);

}  // namespace drevon_connector_lib::dialogs
