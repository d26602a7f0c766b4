/*
 * Runs one io_context on its own thread; a work guard keeps it running while idle, until
 * destruction stops and joins.
 */
#include "runtime/reactor.hpp"

namespace drevon_connector_core::runtime {

Reactor::Reactor() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Reactor::~Reactor() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

Executor Reactor::executor() { return io_.get_executor(); }

}  // namespace drevon_connector_core::runtime
