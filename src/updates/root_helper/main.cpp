// zelvo-update-helper --package <file> --signature <signature>
// The updater's root helper, run through pkexec when replacing the installed
// bundle was refused for lack of permission. It installs only a package signed
// with the release key built into it, only in place of the bundle it lives in.
#include "replace_bundle.hpp"

int main(int argc, char** argv) {
    return drevon_connector_lib::updates::root_helper::run(argc, argv, ZELVO_UPDATE_PUBKEY);
}
