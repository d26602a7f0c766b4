#pragma once
// The listening socket every fake server of the tests starts from.
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace drevon_connector_core::testing {

// Opens `acceptor` on an ephemeral port of 127.0.0.1 and answers the port.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
    using boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

}  // namespace drevon_connector_core::testing
