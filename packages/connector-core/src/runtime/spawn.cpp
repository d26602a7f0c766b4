/*
 * Logs the exception that ended a task by rethrowing it and sorting it by type.
 */
#include "runtime/spawn.hpp"

#include <spdlog/spdlog.h>

namespace drevon_connector_core::runtime::detail {

void report_task_exception(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        // An aborted task ends this way by design, so it leaves no log entry.
        if (failure.code() == asio::error::operation_aborted) return;
        spdlog::error("task ended with an error: {}", failure.what());
    } catch (const std::exception& failure) {
        spdlog::error("task ended with an exception: {}", failure.what());
    } catch (...) {
        spdlog::error("task ended with an unknown exception");
    }
}

}  // namespace drevon_connector_core::runtime::detail
