#pragma once
// A file carried in the program byte for byte (see cmake/EmbedFiles.cmake).
#include <string_view>

namespace drevon_connector_core::util {

struct EmbeddedFile {
    std::string_view bytes;
    // False when the file was missing when the program was built.
    bool found = false;
};

}  // namespace drevon_connector_core::util
