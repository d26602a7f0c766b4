#include "alert.hpp"

namespace zelvo_installer {

void press_alert_button(AlertButton button, Installation& installation, const AlertActions& actions) {
    installation.set_message(std::nullopt);
    const bool complete = installation.complete();
    if (button == AlertButton::try_again) {
        if (complete) {
            if (actions.open_connector) actions.open_connector();
        } else {
            installation.install();
        }
        return;
    }
    if (complete) {
        if (actions.on_folded) actions.on_folded();
    } else {
        installation.set_closing(true);
    }
}

}  // namespace zelvo_installer
