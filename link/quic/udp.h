// The UDP socket under a QUIC endpoint: large buffers asked for from 8 MiB
// down to 256 KiB, a dual-stack IPv6 socket where the system has one.
#pragma once

#include <array>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace corvane::link::quic {

// Socket buffer sizes tried in order, separately for receiving and sending;
// the first the system accepts is kept.
inline constexpr std::array<int, 6> kSocketBufferLadder = {
    8388608, 4194304, 2097152, 1048576, 524288, 262144};
// Below this the process warns once that high bit rates may drop packets.
inline constexpr int kSocketBufferWarnBelow = 4194304;

// A bound, non-blocking UDP socket on `local`. With `dual_stack` an IPv6
// socket also serves IPv4 through mapped addresses. Logs the buffer sizes it
// got ("corvane_link::udp").
Result<boost::asio::ip::udp::socket> bind_udp_socket(boost::asio::any_io_executor executor,
                                                     const boost::asio::ip::udp::endpoint& local,
                                                     bool dual_stack);

// The socket for a QUIC endpoint talking to `target`'s address family:
// [::]:0 dual stack, else the unspecified address of that family.
Result<boost::asio::ip::udp::socket> create_quic_udp_socket(
    boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& target);

}  // namespace corvane::link::quic
