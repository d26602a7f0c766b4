#pragma once
// Handing work to the GTK main loop from any thread.
#include <functional>

namespace zelvo_installer {

// Runs `work` on the main loop's thread at its next turn.
void post_to_main(std::function<void()> work);

}  // namespace zelvo_installer
