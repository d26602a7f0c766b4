/*
 * Installs a sealed package in two stages: items are unpacked into a private folder inside
 * Applications, then moved from there into place. Both folders are opened and checked before
 * anything is unpacked. Success and failure meet at one clean-up step, which removes the private
 * folder before the result is returned.
 */
#include "payload_install.hpp"

namespace zelvo_installer::tool {
namespace bi = zelvo::bundle_install;

std::expected<Installed, std::string> install_payload(const bi::SealedCopy& package,
                                                      const std::filesystem::path& target, const bi::Renames& renames,
                                                      const bi::UnpackStep& unpack) {
    auto root = bi::open_root_owned_folder(target);
    if (!root) return std::unexpected("the target is not safe to install into: " + root.error());
    auto applications = bi::open_or_make_root_owned_folder(root->get(), "Applications");
    if (!applications) return std::unexpected("the target's Applications is not safe to install into: " + applications.error());

    // What a run that was stopped left behind goes first.
    bi::remove_stale(applications->get(), PRIVATE_PREFIX);
    // Staging sits inside Applications itself because a rename cannot cross file systems.
    auto staging = bi::make_private_folder(applications->get(), PRIVATE_PREFIX);
    if (!staging) return std::unexpected(staging.error());

    const bi::UnpackRules rules{.prefix = "Applications/", .strict_names = true};
    std::expected<void, std::string> placed;
    // From here errors are kept in `placed` instead of returned at once, so the private folder is
    // removed on those paths too.
    auto items = unpack(package, staging->fd.get(), rules);
    if (!items)
        placed = std::unexpected(items.error());
    else if (items->empty())
        placed = std::unexpected("the package holds no application");
    else
        placed = bi::place_items(staging->fd.get(), applications->get(), *items, renames);
    // What is left in the private folder is the rejected new copy or the replaced old one.
    staging->fd = bi::UniqueFd();
    const bool removed = bi::remove_tree(applications->get(), staging->name);
    // A failed placement outranks a failed removal; after a good placement, a failed removal only
    // fills `leftover`.
    if (!placed) return std::unexpected(placed.error());
    Installed installed;
    if (!removed) installed.leftover = (target / "Applications" / staging->name).string();
    return installed;
}

}  // namespace zelvo_installer::tool
