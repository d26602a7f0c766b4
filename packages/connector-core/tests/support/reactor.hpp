#pragma once
// One reactor for a whole test program, as in the engine: a connection belongs
// to the reactor it was opened on, so tests that keep a connection between
// calls run every call on this one.
#include <boost/asio/io_context.hpp>

#include "runtime/block_on.hpp"

namespace drevon_connector_core::testing {

inline boost::asio::io_context& reactor() {
    static boost::asio::io_context io;
    return io;
}

template <class T>
T run(runtime::Task<T> task) {
    return runtime::block_on(reactor(), std::move(task));
}

}  // namespace drevon_connector_core::testing
