// update-helper-testbed --public-key <base64 public-key file> --package <file> --signature <signature>
// The root helper built for tests: the same work as zelvo-update-helper, with
// the verification key given on its command line (tests sign with keys they
// generate). Never shipped.
#include <cstdio>
#include <cstring>

#include "replace_bundle.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--public-key") != 0) {
        std::fprintf(stderr, "usage: update-helper-testbed --public-key <key> --package <file> --signature <signature>\n");
        return 2;
    }
    const char* key = argv[2];
    argv[2] = argv[0];
    return drevon_connector_lib::updates::root_helper::run(argc - 2, argv + 2, key);
}
