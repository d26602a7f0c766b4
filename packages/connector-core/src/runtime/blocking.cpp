#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace drevon_connector_core::runtime {

asio::thread_pool& blocking_pool() {
    // Never destroyed: work still running at exit must not be joined from a
    // static destructor.
    static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace drevon_connector_core::runtime
