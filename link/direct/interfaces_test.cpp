/*
 * Checks the order, filtering and rotation of the candidate list against made-up routes and
 * interfaces, so the results don't depend on the machine. `fixed` builds those sources, and the
 * shared constants supply the observed, relay and local endpoints. The last test alone asks the
 * real system for a route.
 */
#include "link/direct/interfaces.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::link::direct {
namespace {

namespace ip = boost::asio::ip;

udp::endpoint ep(const char* a, unsigned short port) { return {ip::make_address(a), port}; }
ip::address addr(const char* a) { return ip::make_address(a); }

// Routes toward the relay and 1.1.1.1 answer `route_v4`; none toward IPv6.
CandidateSources fixed(std::optional<ip::address> route_v4, std::vector<InterfaceInfo> interfaces) {
  // Both functions capture their answers by value, so one set of sources can serve several calls
  // and outlive the arguments.
  CandidateSources s;
  s.route = [route_v4](const udp::endpoint& d) -> std::optional<ip::address> {
    if (d.address().is_v6()) return std::nullopt;
    if (d.address() == addr("1.1.1.1")) return addr("192.168.1.50");
    return route_v4;
  };
  s.interfaces = [interfaces] { return Result<std::vector<InterfaceInfo>>(interfaces); };
  return s;
}

const udp::endpoint kObserved = ep("198.51.100.9", 40000);
const udp::endpoint kRelay = ep("203.0.113.1", 443);
const udp::endpoint kLocal = ep("0.0.0.0", 5555);

TEST(GatherLocalCandidates, ObservedFirstThenRoutesThenInterfacesEachOnce) {
  // Both interface addresses repeat the two route answers, so the interface scan must add nothing.
  auto s = fixed(addr("10.0.0.2"), {{"eth0", {addr("10.0.0.2"), addr("192.168.1.50")}, true, false}});
  EXPECT_EQ(gather_local_candidates(kObserved, kRelay, kLocal, 1, s),
            (std::vector{kObserved, ep("10.0.0.2", 5555), ep("192.168.1.50", 5555)}));
  // Without a local endpoint there is no port to offer, so even the working routes are left out.
  EXPECT_EQ(gather_local_candidates(kObserved, kRelay, std::nullopt, 1, s), std::vector{kObserved});
}

TEST(GatherLocalCandidates, SkipsAddressesThatAreNeverOffered) {
  // Each interface tests another rule: lo is up but holds loopback addresses, down0 has a good
  // address but is not up, and eth0 mixes link-local and global ones.
  auto s = fixed(std::nullopt, {{"lo", {addr("127.0.0.1"), addr("::1")}, true, false},
                                {"down0", {addr("10.9.9.9")}, false, false},
                                {"eth0", {addr("fe80::1"), addr("2001:db8::5"), addr("169.254.3.3")}, true, false}});
  // On an IPv4 socket every IPv6 address goes; link-local IPv4 stays.
  EXPECT_EQ(gather_local_candidates(kObserved, kRelay, kLocal, 1, s),
            (std::vector{kObserved, ep("192.168.1.50", 5555), ep("169.254.3.3", 5555)}));
  // On an IPv6 socket the global IPv6 address is offered too, after IPv4.
  EXPECT_EQ(gather_local_candidates(kObserved, kRelay, ep("::", 5555), 1, s),
            (std::vector{kObserved, ep("192.168.1.50", 5555), ep("169.254.3.3", 5555), ep("2001:db8::5", 5555)}));
}

TEST(GatherLocalCandidates, TunnelsComeAfterEveryOtherInterfacesFirstAddress) {
  auto s = fixed(std::nullopt, {{"a-tun", {addr("1.0.0.1")}, true, true},
                                {"eth0", {addr("10.0.0.1"), addr("10.0.0.2")}, true, false},
                                {"wlan0", {addr("172.16.0.1")}, true, false}});
  EXPECT_EQ(gather_local_candidates(kObserved, kRelay, kLocal, 1, s),
            (std::vector{kObserved, ep("192.168.1.50", 5555), ep("10.0.0.1", 5555), ep("172.16.0.1", 5555),
                         ep("1.0.0.1", 5555), ep("10.0.0.2", 5555)}));
}

TEST(GatherLocalCandidates, RoundsOfferSuccessiveWindowsOfManyInterfaceAddresses) {
  // Twelve one-address interfaces and three fixed candidates: room for 5.
  std::vector<InterfaceInfo> many;
  // The addresses rise with i and each is the first of its interface, so this is the order they
  // are sorted into before any rotation.
  std::vector<udp::endpoint> in_order;
  for (int i = 0; i < 12; ++i) {
    const auto a = ip::make_address_v4("10.0.1." + std::to_string(10 + i));
    many.push_back({"if" + std::to_string(10 + i), {a}, true, false});
    in_order.emplace_back(a, 5555);
  }
  auto s = fixed(addr("10.0.0.2"), many);
  const auto offered = [&](std::uint32_t round) {
    auto all = gather_local_candidates(kObserved, kRelay, kLocal, round, s);
    EXPECT_EQ(all.size(), 8u);
    return std::vector(all.begin() + 3, all.end());
  };
  const auto pick = [&](std::initializer_list<int> idx) {
    std::vector<udp::endpoint> v;
    for (int i : idx) v.push_back(in_order[static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(offered(1), pick({0, 1, 2, 3, 4}));
  EXPECT_EQ(offered(2), pick({5, 6, 7, 8, 9}));
  // Round 3 shifts by 2 x 5 = 10, so the window takes the last two addresses and wraps to the
  // first three.
  EXPECT_EQ(offered(3), pick({10, 11, 0, 1, 2}));
  // (2^32 - 2) x 5 is 10 more than a multiple of 12; cut to 32 bits it
  // would be 6.
  EXPECT_EQ(offered(0xffffffffu), pick({10, 11, 0, 1, 2}));
}

TEST(GatherLocalCandidates, AFailedEnumerationOffersTheFixedCandidates) {
  auto s = fixed(addr("10.0.0.2"), {});
  // Replaces the working enumeration with a failing one; the observed and route addresses were
  // collected before it and must survive.
  s.interfaces = [] { return Result<std::vector<InterfaceInfo>>(fail("no")); };
  EXPECT_EQ(gather_local_candidates(kObserved, kRelay, kLocal, 1, s),
            (std::vector{kObserved, ep("10.0.0.2", 5555), ep("192.168.1.50", 5555)}));
}

TEST(GatherLocalCandidates, OffThreadGivesTheSameList) {
  auto s = fixed(addr("10.0.0.2"), {{"eth0", {addr("10.0.0.2"), addr("192.168.1.50")}, true, false}});
  boost::asio::io_context io;
  std::vector<udp::endpoint> got;
  // The exception argument is ignored: if the coroutine threw, `got` would be empty and the
  // comparison below would fail.
  boost::asio::co_spawn(io, gather_local_candidates_off_thread(kObserved, kRelay, kLocal, 1, s),
                        [&](std::exception_ptr, std::vector<udp::endpoint> list) { got = std::move(list); });
  // Returns once the coroutine has finished and its handler has filled `got`.
  io.run();
  EXPECT_EQ(got, gather_local_candidates(kObserved, kRelay, kLocal, 1, s));
}

TEST(LocalIpToward, LoopbackLeavesFromLoopback) {
  EXPECT_EQ(local_ip_toward(ep("127.0.0.1", 53)), addr("127.0.0.1"));
  // A machine may have no route to a multicast group. The fallback makes "no address" pass as
  // well, so only a multicast result fails.
  EXPECT_EQ(local_ip_toward(ep("224.0.0.1", 53)).value_or(addr("10.0.0.1")).is_multicast(), false);
}

}  // namespace
}  // namespace corvane::link::direct
