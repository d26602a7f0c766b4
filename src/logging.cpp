#include "logging.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app_context.hpp"
#include "platform/folders.hpp"
#include "util/log.hpp"

namespace drevon_connector_lib::logging {

namespace {
// Each record reaches the file at once, so a crash or a kill loses nothing.
class FlushingSink final : public spdlog::sinks::sink {
public:
    explicit FlushingSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}
    void log(const spdlog::details::log_msg& msg) override {
        inner_->log(msg);
        inner_->flush();
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    spdlog::sink_ptr inner_;
};

// The log names the user's servers and folders: only the user reads it, whatever
// the umask. The file is created 0600 before the sink opens it, and every later
// open (a rotation, a file removed meanwhile) is set back to 0600.
std::expected<void, std::string> create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    const bool made_private = ::fchmod(fd, 0600) == 0;
    const int saved = errno;
    ::close(fd);
    if (!made_private) return std::unexpected(std::string(std::strerror(saved)));
    return {};
}
}  // namespace

std::expected<void, std::string> configure(const std::filesystem::path& log_dir, std::size_t file_limit) {
    if (auto created = drevon_connector_core::platform::create_private_folder(log_dir); !created)
        return std::unexpected("cannot create the log folder: " + created.error().alternate());
    const auto path = log_dir / (std::string(PRODUCT_NAME) + ".log");
    if (auto created = create_private_file(path); !created)
        return std::unexpected("cannot open the log file: " + path.string() + ": " + created.error());
    try {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        spdlog::file_event_handlers events;
        events.after_open = [](const spdlog::filename_t&, std::FILE* stream) { ::fchmod(::fileno(stream), 0600); };
        // No numbered copies: a rotation starts the one file afresh.
        auto file = std::make_shared<FlushingSink>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            path.string(), file_limit, 0, false, events));
        out->set_formatter(drevon_connector_core::log::make_formatter());
        file->set_formatter(drevon_connector_core::log::make_formatter());
        drevon_connector_core::log::configure({out, file}, spdlog::level::info);
    } catch (const spdlog::spdlog_ex& failure) {
        return std::unexpected(std::string("cannot open the log file: ") + failure.what());
    }
    return {};
}

}  // namespace drevon_connector_lib::logging
