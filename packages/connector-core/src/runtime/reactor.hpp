#pragma once
// The engine thread: one io_context run by one thread until the reactor is
// destroyed. Everything asynchronous in the engine runs on it.
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

class Reactor {
public:
    Reactor();
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    Executor executor();
    asio::io_context& context() { return io_; }
    bool on_reactor_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace drevon_connector_core::runtime
