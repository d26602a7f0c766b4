#pragma once
// Stand-in for the envelope widget while it is not part of the build: a plain
// 520 x 540 area that runs the same outline of the sequence without animation
// (install once shown; on closing, open the connector after a success, else fold).
#include <filesystem>
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "installation.hpp"

namespace zelvo_installer {

struct EnvelopeViewOptions {
    std::string brand;
    std::filesystem::path logo_file;
    std::function<void()> open_connector;
    std::function<void()> on_folded;
};

GtkWidget* envelope_view_new(Installation& installation, EnvelopeViewOptions options);

}  // namespace zelvo_installer
