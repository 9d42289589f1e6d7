// The candidate addresses a side offers for the direct path: its address as
// the relay server observed it, the local addresses that routes toward the
// relay and toward public resolvers leave from, and the addresses of its
// network interfaces, at most 8 in all, best first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace corvane::link::direct {

using boost::asio::ip::udp;

struct InterfaceInfo {
  std::string name;
  std::vector<boost::asio::ip::address> addresses;
  bool up = false;
  // A point-to-point or tunnel interface; its addresses come after every
  // other interface's.
  bool tunnel = false;
};

// The local address a datagram toward `destination` would leave from, found
// by connecting a UDP socket (nothing is sent); none for an unspecified,
// broadcast, multicast or link-local result and on any failure.
std::optional<boost::asio::ip::address> local_ip_toward(const udp::endpoint& destination);

// The system's interfaces and their unicast addresses.
Result<std::vector<InterfaceInfo>> enumerate_interfaces();

// Socket-address order: IPv4 before IPv6, then address bytes, then port.
bool address_less(const udp::endpoint& a, const udp::endpoint& b);

// Where the candidate list gets what it asks the system.
struct CandidateSources {
  std::function<std::optional<boost::asio::ip::address>(const udp::endpoint&)> route =
      local_ip_toward;
  std::function<Result<std::vector<InterfaceInfo>>()> interfaces = enumerate_interfaces;
};

// The candidate list of offer round `round` (1, 2, ...): `observed` first,
// then the route addresses toward the relay, 1.1.1.1:53 and
// [2606:4700:4700::1111]:53, then interface addresses (the first of each
// interface before the second of any), each with the port of `local`, the
// socket's own address. When more interface addresses are left than fit,
// successive rounds offer successive windows of them. Without `local` only
// `observed` is offered.
std::vector<udp::endpoint> gather_local_candidates(const udp::endpoint& observed, const udp::endpoint& relay,
                                                   std::optional<udp::endpoint> local, std::uint32_t round,
                                                   const CandidateSources& sources = {});

// The same on a thread of its own, started from the caller's thread (so in
// its network namespace): the enumeration and the route look-ups block, and
// the async threads don't wait for them.
boost::asio::awaitable<std::vector<udp::endpoint>> gather_local_candidates_off_thread(
    udp::endpoint observed, udp::endpoint relay, std::optional<udp::endpoint> local, std::uint32_t round,
    CandidateSources sources);

}  // namespace corvane::link::direct
