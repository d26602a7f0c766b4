#pragma once
// Runs a task to its end from synchronous code (tests, command-line tools).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/task.hpp"

namespace drevon_connector_core::runtime {

// Runs `io` until `task` has ended and answers its value (or rethrows).
template <class T>
T block_on(asio::io_context& io, Task<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.run_one() == 0) io.restart();
    }
    return future.get();
}

template <class T>
T block_on(Task<T> task) {
    asio::io_context io;
    return block_on(io, std::move(task));
}

}  // namespace drevon_connector_core::runtime
