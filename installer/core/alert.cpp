#include "alert.hpp"

namespace zelvo_installer {

void press_alert_button(AlertButton button, Installation& installation, const AlertActions& actions) {
    installation.set_message(std::nullopt);
    const bool complete = installation.complete();
    if (button == AlertButton::try_again) {
        if (complete) {
            if (actions.open_connector) actions.open_connector();
        } else if (!installation.closing()) {
            // Once the envelope folds, the program ends with the fold: an install
            // started now would be left running with nobody to show its outcome.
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
