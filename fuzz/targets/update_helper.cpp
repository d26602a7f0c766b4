// The updater's root helper on what an unprivileged caller controls: its
// command line and the package's bytes. The input is NUL-separated command-line
// arguments, then (after an empty argument) the package. The command line is
// parsed; the signature it carries is checked against a key; the package is
// unpacked into a fresh private folder as the helper does after verifying it.
// Nothing may be left beside the folder afterwards, nothing unpacked may carry
// more than rwxr-xr-x, and an accepted package is exactly one bundle.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.hpp"
#include "fuzz_target.hpp"
#include "replace_bundle.hpp"

namespace fs = std::filesystem;
namespace helper = drevon_connector_lib::updates::root_helper;

namespace {

// Base64 of a minisign public-key file (a key no one holds the secret half of).
constexpr const char* KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUM4RjI1MjIwMTExQTk3ClJXU1hHaEVnVXZMSUR2Q1lGMDg4SCtWbzI2"
    "NzZDeUZYT2NNVlZveWR0RldjL0MyblQ1M0tEZzVhCg==";

void check_modes(const fs::path& folder) {
    std::error_code error;
    for (fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error), end;
         !error && walk != end; walk.increment(error)) {
        struct stat info {};
        if (::lstat(walk->path().c_str(), &info) != 0) continue;
        if (!S_ISLNK(info.st_mode) && (info.st_mode & 07022) != 0) std::abort();
    }
}

}  // namespace

FUZZ_TARGET(update_helper) {
    const auto input = zelvo_fuzz::as_text(data, size);
    std::vector<std::string_view> arguments;
    std::size_t at = 0;
    std::string_view package;
    while (at <= input.size()) {
        const auto end = std::min(input.find('\0', at), input.size());
        const auto argument = input.substr(at, end - at);
        at = end + 1;
        if (argument.empty()) {
            package = at < input.size() ? input.substr(at) : std::string_view();
            break;
        }
        arguments.push_back(argument);
    }
    const auto request = helper::parse_command_line(arguments);
    if (request && (request->package.empty() || !request->package.is_absolute() || request->signature.empty()))
        std::abort();
    if (request) (void)helper::signed_version(package, KEY, request->signature);

    std::string pattern = (fs::temp_directory_path() / "zelvo-fuzz-helper-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fs::path outer(pattern);
    const int parent = ::open(outer.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) std::abort();
    {
        // Unpacked in this process, so the fuzzer sees the parser's coverage.
        const auto copy = zelvo::bundle_install::sealed_copy_of_bytes(package);
        if (!copy) std::abort();
        auto staged = helper::stage_bundle(parent, *copy, "Zelvo Connector.app", zelvo::bundle_install::unpack_here);
        if (staged) {
            const auto folder = outer / staged->name();
            check_modes(folder);
            int items = 0;
            for (const auto& child : fs::directory_iterator(folder)) {
                if (child.path().filename() != "Zelvo Connector.app") std::abort();
                ++items;
            }
            if (items != 1) std::abort();
        }
    }
    // Whatever happened, the staged folder is gone with the attempt.
    if (!fs::is_empty(outer)) std::abort();
    ::close(parent);
    std::error_code ignored;
    fs::remove_all(outer, ignored);
}
