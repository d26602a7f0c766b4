#include "admin_retry.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "bundle_install.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"

namespace drevon_connector_lib::updates {
namespace fs = std::filesystem;
namespace platform = drevon_connector_core::platform;
namespace bi = zelvo::bundle_install;

namespace {

// pkexec's own answers: the person dismissed the prompt, or it could not get
// administrator rights at all.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORIZED = 127;
// The most of the helper's standard error that reaches the log line.
constexpr std::size_t MAX_HELPER_ERROR_BYTES = 4096;
// How often the wait for pkexec looks whether the program is quitting.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{200};

std::string os_text(int error) { return std::generic_category().message(error); }

// A private folder of the user (mkdtemp makes it 0700), removed with what it holds.
struct PrivateFolder {
    fs::path path;
    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
    const auto failed = [](int error) { return std::unexpected("couldn't write the package for the helper: " + os_text(error)); };
    bi::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return failed(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        written += static_cast<std::size_t>(n);
    }
    if (::close(file.release()) != 0) return failed(errno);
    return {};
}

// At most `limit` bytes of a file, without the trailing line breaks.
std::string read_capped(const fs::path& path, std::size_t limit) {
    std::string text;
    const bi::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return text;
    text.resize(limit);
    std::size_t used = 0;
    while (used < limit) {
        const auto n = ::read(file.get(), text.data() + used, limit - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string with_helper_text(std::string text, const std::string& helper_error) {
    if (!helper_error.empty()) text += ": " + helper_error;
    return text;
}

}  // namespace

std::expected<void, std::string> install_with_admin_rights(const fs::path& pkexec, const fs::path& helper,
                                                           std::string_view package, std::string_view signature,
                                                           const std::atomic<bool>& stop) {
    std::error_code error;
    auto pattern = (fs::temp_directory_path(error) / "zelvo-update-XXXXXX").string();
    if (error) pattern = "/tmp/zelvo-update-XXXXXX";
    PrivateFolder folder;
    if (!::mkdtemp(pattern.data()))
        return std::unexpected("couldn't make a private folder for the helper: " + os_text(errno));
    folder.path = pattern;
    const auto package_file = folder.path / "update.tar.gz";
    if (auto written = write_private_file(package_file, package); !written) return std::unexpected(written.error());
    const auto error_file = folder.path / "helper-errors.txt";

    platform::ProcessOptions options{.program = pkexec.string(),
                                     .arguments = {helper.string(), "--package", package_file.string(), "--signature",
                                                   std::string(signature)},
                                     .working_folder = std::nullopt,
                                     .environment = {}};
    // posix_spawn with everything prepared beforehand; no pipe, so nothing of
    // the child needs a reactor: the wait below blocks this pool thread only.
    auto child = platform::ChildProcess::spawn(drevon_connector_core::runtime::blocking_pool().get_executor(), options,
                                               {.in = platform::Stdio::null(), .out = platform::Stdio::null(),
                                                .err = platform::Stdio::to_file(error_file)});
    if (!child) return std::unexpected("couldn't start pkexec: " + child.error().alternate());
    std::optional<platform::ExitStatus> status;
    // The person may take their time with the prompt; there is no limit to it,
    // but a program that quits meanwhile must not leave the package behind: the
    // dropped child is ended and the folder removed on the way out.
    while (!status) {
        if (stop.load()) return std::unexpected(std::string("the program quit during the administrator prompt"));
        auto waited = child->wait_for(STOP_CHECK_INTERVAL);
        if (!waited) return std::unexpected("couldn't wait for pkexec: " + waited.error().alternate());
        status = *waited;
    }
    const auto helper_error = read_capped(error_file, MAX_HELPER_ERROR_BYTES);
    if (status->success()) return {};
    if (status->code == PKEXEC_DISMISSED)
        return std::unexpected(with_helper_text("the administrator prompt was dismissed (pkexec exit status 126)", helper_error));
    if (status->code == PKEXEC_NOT_AUTHORIZED)
        return std::unexpected(
            with_helper_text("pkexec could not get administrator rights (exit status 127)", helper_error));
    return std::unexpected(with_helper_text("the administrator install failed (" + status->describe() + ")", helper_error));
}

}  // namespace drevon_connector_lib::updates
