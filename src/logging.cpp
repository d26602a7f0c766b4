#include "logging.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app_context.hpp"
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
}  // namespace

std::expected<void, std::string> configure(const std::filesystem::path& log_dir, std::size_t file_limit) {
    std::error_code error;
    std::filesystem::create_directories(log_dir, error);
    if (error) return std::unexpected("cannot create the log folder " + log_dir.string() + ": " + error.message());
    try {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        // No numbered copies: a rotation starts the one file afresh.
        auto file = std::make_shared<FlushingSink>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (log_dir / (std::string(PRODUCT_NAME) + ".log")).string(), file_limit, 0));
        out->set_formatter(drevon_connector_core::log::make_formatter());
        file->set_formatter(drevon_connector_core::log::make_formatter());
        drevon_connector_core::log::configure({out, file}, spdlog::level::info);
    } catch (const spdlog::spdlog_ex& failure) {
        return std::unexpected(std::string("cannot open the log file: ") + failure.what());
    }
    return {};
}

}  // namespace drevon_connector_lib::logging
