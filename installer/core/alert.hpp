#pragma once
// The error alert's two buttons. The alert shows while Installation::message
// holds a text; complete tells a failed install from a failed opening of the
// installed connector.
#include <functional>

#include "installation.hpp"

namespace zelvo_installer {

enum class AlertButton { try_again, close };

struct AlertActions {
    std::function<void()> open_connector;  // the opener's open()
    std::function<void()> on_folded;       // the window's fade and quit
};

// Clears the message first, then acts, so a refusal that the retried install()
// sets is kept and shown again:
// - "Try Again": open the connector after a success, else install() again,
//   unless closing has begun (the fold ends the program);
// - "Close": fade and quit at once after a success, else ask the envelope to fold.
void press_alert_button(AlertButton button, Installation& installation, const AlertActions& actions);

}  // namespace zelvo_installer
