#include "payload_install.hpp"

namespace zelvo_installer::tool {
namespace bi = zelvo::bundle_install;

std::expected<void, std::string> install_payload(std::string_view package, const std::filesystem::path& target,
                                                 const bi::Renames& renames) {
    auto root = bi::open_root_owned_folder(target);
    if (!root) return std::unexpected("the target is not safe to install into: " + root.error());
    auto applications = bi::open_or_make_root_owned_folder(root->get(), "Applications");
    if (!applications) return std::unexpected("the target's Applications is not safe to install into: " + applications.error());

    // What a run that was stopped left behind goes first.
    bi::remove_stale(applications->get(), PRIVATE_PREFIX);
    auto staging = bi::make_private_folder(applications->get(), PRIVATE_PREFIX);
    if (!staging) return std::unexpected(staging.error());

    const bi::UnpackRules rules{.prefix = "Applications/", .strict_names = true};
    std::expected<void, std::string> result;
    auto items = bi::unpack(package, staging->fd.get(), rules);
    if (!items)
        result = std::unexpected(items.error());
    else if (items->empty())
        result = std::unexpected("the package holds no application");
    else
        result = bi::place_items(staging->fd.get(), applications->get(), *items, renames);
    // What is left in the private folder is the rejected new copy or the replaced old one.
    staging->fd = bi::UniqueFd();
    bi::remove_tree(applications->get(), staging->name);
    return result;
}

}  // namespace zelvo_installer::tool
