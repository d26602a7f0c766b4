#pragma once
// The installer window's content: a 520 x 540 drawing area showing the envelope,
// which opens by itself, starts the install, shows its progress, turns rose after
// a success and folds up again when the installation is closing.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

#include "installation.hpp"

namespace zelvo_installer {

struct EnvelopeViewOptions {
    std::string brand;                     // accessibility label of the logo
    std::filesystem::path logo_file;       // Resources/installer-logo.<ext>; missing or bad: no logo
    std::function<void()> open_connector;  // the success sequence's end
    std::function<void()> on_folded;       // the envelope has closed without a success
};

// The widget keeps a reference to `installation`, which must outlive it. Its
// sequence starts the first time it is mapped.
GtkWidget* envelope_view_new(Installation& installation, EnvelopeViewOptions options);

}  // namespace zelvo_installer
