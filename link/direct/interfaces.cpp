/*
 * Merges the observed address, route look-ups and an interface scan into one duplicate-free list
 * of at most kMaxCandidates endpoints. gather_local_candidates does the merging and reaches the
 * system through the two functions in CandidateSources, so a caller can replace them;
 * local_ip_toward and enumerate_interfaces are the defaults. The observed and route addresses are
 * placed first, and interface addresses fill the room that is left. Nothing is remembered between
 * calls: which interface addresses a round gets follows from the round number alone. The
 * off-thread variant runs the same function on a temporary one-thread pool.
 */
#include "link/direct/interfaces.h"

#include <ifaddrs.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <linux/if_arp.h>

#include "base/log.h"
#include "base/run_on.h"
#include "link/direct/socket.h"

namespace corvane::link::direct {
namespace {

namespace ip = boost::asio::ip;

std::shared_ptr<spdlog::logger> interfaces_logger() {
  static auto l = log::get("corvane_link::direct::interfaces");
  return l;
}

bool bad_v4(const ip::address_v4& a) {
  return a.is_unspecified() || a == ip::address_v4::broadcast() || a.is_multicast();
}

// The address as an interface candidate, or none when it is never offered.
std::optional<ip::address> interface_candidate(ip::address a, bool v4_socket) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    if (v4.is_loopback() || bad_v4(v4)) return std::nullopt;
    return a;
  }
  const auto v6 = a.to_v6();
  // An IPv4 socket can't send from an IPv6 address, so there every IPv6 address is dropped, global
  // ones too.
  if (v6.is_loopback() || v6.is_unspecified() || v4_socket || v6.is_multicast() || v6.is_link_local()) {
    return std::nullopt;
  }
  // Rebuilding from the bytes drops the scope id, which would otherwise make equal addresses
  // compare as different.
  return ip::address(ip::address_v6(v6.to_bytes()));
}

// Tunnels that are not point-to-point: IP-in-IP, SIT, GRE and the devices
// without a link layer (TUN, WireGuard).
bool tunnel_type(const std::string& name) {
  // The kernel shows the device's ARPHRD number here as decimal text. When it can't be read, for
  // instance because the interface has just gone, the interface counts as no tunnel.
  std::ifstream in("/sys/class/net/" + name + "/type");
  int type = 0;
  if (!(in >> type)) return false;
  return type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT || type == ARPHRD_IPGRE ||
         type == ARPHRD_IP6GRE || type == ARPHRD_NONE;
}

}  // namespace

bool address_less(const udp::endpoint& a, const udp::endpoint& b) {
  const auto key = [](const udp::endpoint& e) {
    const auto ip = e.address();
    std::vector<std::uint8_t> bytes;
    if (ip.is_v4()) {
      const auto b4 = ip.to_v4().to_bytes();
      bytes.assign(b4.begin(), b4.end());
    } else {
      const auto b6 = ip.to_v6().to_bytes();
      bytes.assign(b6.begin(), b6.end());
    }
    return std::tuple(ip.is_v6(), bytes, e.port());
  };
  return key(a) < key(b);
}

std::optional<ip::address> local_ip_toward(const udp::endpoint& destination) {
  boost::asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(destination.protocol(), ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket makes the kernel pick a route and bind the source address, which
  // local_endpoint then reads back.
  s.connect(destination, ec);
  if (ec) return std::nullopt;
  const auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto a = local.address();
  // Loopback passes here, unlike in interface_candidate: a destination on this machine is reached
  // from 127.0.0.1.
  if (a.is_v4() ? bad_v4(a.to_v4())
                : (a.to_v6().is_unspecified() || a.to_v6().is_multicast() || a.to_v6().is_link_local())) {
    return std::nullopt;
  }
  return a;
}

Result<std::vector<InterfaceInfo>> enumerate_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("can't list the network interfaces: {}", std::strerror(errno));
  // getifaddrs returns an entry per address, so entries of one name are merged here; the map also
  // makes the result come out in name order.
  std::map<std::string, InterfaceInfo> by_name;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto& info = by_name[i->ifa_name];
    info.name = i->ifa_name;
    info.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
    info.tunnel = (i->ifa_flags & IFF_POINTOPOINT) != 0;
    // An entry can lack an address; its interface is still listed, with name and flags.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network byte order, while the address_v4 constructor takes a number in host
      // order.
      info.addresses.push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      info.addresses.push_back(ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  std::vector<InterfaceInfo> out;
  for (auto& [name, info] : by_name) {
    // The flag from the scan is enough when set; sysfs is read just for the remaining interfaces.
    if (!info.tunnel) info.tunnel = tunnel_type(name);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<udp::endpoint> gather_local_candidates(const udp::endpoint& observed, const udp::endpoint& relay,
                                                   std::optional<udp::endpoint> local, std::uint32_t round,
                                                   const CandidateSources& sources) {
  // Canonical from the start, because `contains` compares whole endpoints and would miss an
  // IPv4-mapped twin.
  std::vector<udp::endpoint> list{canonical_address(observed)};
  if (!local) return list;
  const bool v4_socket = local->address().is_v4();
  const auto contains = [&](const udp::endpoint& e) { return std::find(list.begin(), list.end(), e) != list.end(); };
  for (const auto& destination : {canonical_address(relay), udp::endpoint(ip::make_address("1.1.1.1"), 53),
                                  udp::endpoint(ip::make_address("2606:4700:4700::1111"), 53)}) {
    if (destination.address().is_v6() && v4_socket) continue;
    if (auto a = sources.route(destination)) {
      // The look-up used a throwaway socket, so its port means nothing; the port offered is that
      // of the socket the peer has to reach.
      udp::endpoint e(*a, local->port());
      if (!contains(e)) list.push_back(e);
    }
  }
  // Keeps the subtraction that computes `room` from wrapping below zero.
  if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);

  auto interfaces = sources.interfaces();
  if (!interfaces) {
    interfaces_logger()->debug("couldn't enumerate network interfaces for the direct path e={}", interfaces.error().chain());
    return list;
  }
  const auto less = [](const udp::endpoint& a, const udp::endpoint& b) { return address_less(a, b); };
  // Filed by (tunnel, name), each set sorted and free of repeats, so an address's place in its set
  // is its rank within the interface.
  std::map<std::pair<bool, std::string>, std::set<udp::endpoint, decltype(less)>> filed;
  for (const auto& i : *interfaces) {
    if (!i.up) continue;
    for (const auto& a : i.addresses) {
      if (auto c = interface_candidate(a, v4_socket)) {
        filed.try_emplace({i.tunnel, i.name}, less).first->second.insert(udp::endpoint(*c, local->port()));
      }
    }
  }
  std::vector<std::tuple<std::size_t, bool, udp::endpoint>> flat;
  for (const auto& [key, set] : filed) {
    std::size_t i = 0;
    for (const auto& c : set) flat.emplace_back(i++, key.first, c);
  }
  // Rank decides before the tunnel flag, so a tunnel's first address still precedes another
  // interface's second. Names no longer matter from here on: equal rank and flag are ordered by
  // address.
  std::stable_sort(flat.begin(), flat.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return address_less(std::get<2>(a), std::get<2>(b));
  });
  std::vector<udp::endpoint> extra;
  // An address found on two interfaces, or already listed as a route, stays once, at its earliest
  // place.
  for (const auto& [i, tunnel, c] : flat) {
    if (!contains(c) && std::find(extra.begin(), extra.end(), c) == extra.end()) extra.push_back(c);
  }
  const std::size_t room = kMaxCandidates - list.size();
  const std::size_t t = extra.size();
  // When everything fits, the order stays the same in every round. Inside the branch t is above
  // room and so not zero, as the modulo needs.
  if (t > room && round > 0) {
    // In 64 bits: (round - 1) x room overflows 32 bits in a long session.
    const std::uint64_t shift = (std::uint64_t{round} - 1) * std::uint64_t{room} % std::uint64_t{t};
    std::rotate(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(shift), extra.end());
  }
  list.insert(list.end(), extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(std::min(t, room)));
  return list;
}

boost::asio::awaitable<std::vector<udp::endpoint>> gather_local_candidates_off_thread(
    udp::endpoint observed, udp::endpoint relay, std::optional<udp::endpoint> local, std::uint32_t round,
    CandidateSources sources) {
  boost::asio::thread_pool own(1);
  // The lambda can hold the parameters by reference because they were passed by value and live in
  // the coroutine frame across the wait.
  auto list = co_await call_on(own.get_executor(), [&] {
    return gather_local_candidates(observed, relay, local, round, sources);
  });
  // The list is complete by now, so this waits just for the thread to end.
  own.join();
  co_return list;
}

}  // namespace corvane::link::direct
