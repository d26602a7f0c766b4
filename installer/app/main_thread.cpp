/*
 * Moves a callable to the heap and queues it as a one-shot idle source on the default main
 * context; the destroy notify frees it after its single run.
 */
#include "main_thread.hpp"

#include <glib.h>

namespace zelvo_installer {

void post_to_main(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zelvo_installer
