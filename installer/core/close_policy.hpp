#pragma once
// What a request to close the window or to quit does. The installer never ends
// abruptly: a request while idle asks the envelope to fold (the fold ends in the
// fade and the real quit); while the package installs every request is refused.
namespace zelvo_installer {

enum class EndRequest {
    close_window,  // the close button, the window manager's close
    quit,          // Ctrl+Q, the "Quit" menu item, SIGTERM/SIGINT/SIGHUP, the end of the fade
};

struct EndDecision {
    bool set_closing = false;    // write Installation::closing = true
    bool terminate_now = false;  // leave the main loop now
    friend bool operator==(const EndDecision&, const EndDecision&) = default;
};

// ready_to_terminate: the fade-out has finished. busy: the install runs.
constexpr EndDecision decide_end(EndRequest request, bool ready_to_terminate, bool busy) {
    if (request == EndRequest::quit && ready_to_terminate) return {false, true};
    if (busy) return {false, false};
    return {true, false};
}

}  // namespace zelvo_installer
