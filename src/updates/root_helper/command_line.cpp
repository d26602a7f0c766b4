#include "command_line.hpp"

namespace drevon_connector_lib::updates::root_helper {

std::expected<Request, std::string> parse_command_line(std::span<const std::string_view> arguments) {
    if (arguments.size() != 4 || arguments[0] != "--package" || arguments[2] != "--signature")
        return std::unexpected(std::string(USAGE));
    const auto package = arguments[1];
    const auto signature = arguments[3];
    // pkexec starts us in a folder of its choosing: only an absolute name is meaningful.
    if (package.empty() || package.front() != '/' || package.find('\0') != std::string_view::npos)
        return std::unexpected("the package must be named by an absolute path");
    if (signature.empty()) return std::unexpected("the signature is empty");
    return Request{std::filesystem::path(package), std::string(signature)};
}

}  // namespace drevon_connector_lib::updates::root_helper
