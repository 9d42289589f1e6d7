/*
 * Drives PunchSocket by handing made-up packets straight to inspect and checks what a listener's
 * queue then holds; the io_context is never run, so no result depends on timing or on a network.
 * The listener tests register a token with the peer's known address, feed probes from chosen
 * sources and drain the handle, and the outcome depends on the order of those calls. The last test
 * stands apart and runs usable_peer_candidates over a table of address lists.
 */
#include "link/direct/socket.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::link::direct {
namespace {

namespace asio = boost::asio;

udp::endpoint endpoint_at(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

const PunchToken kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Takes what is queued right now without waiting, so a second drain shows just what arrived after
// the first.
std::vector<udp::endpoint> drain(ListenerHandle& h) {
  std::vector<udp::endpoint> out;
  while (auto a = h.learned().try_receive()) out.push_back(*a);
  return out;
}

struct PunchSocketTest : ::testing::Test {
  // Passes the probe's full length as the segment size, so inspect sees a read that holds a single
  // packet.
  void probe_from(const udp::endpoint& from, const PunchToken& token = kToken) {
    const auto p = punch_probe(token);
    socket->inspect(from, p, p.size());
  }
  asio::io_context io;
  std::shared_ptr<PunchSocket> socket = std::make_shared<PunchSocket>(io.get_executor());
};

TEST_F(PunchSocketTest, ReportsNewPortsOfAKnownAddressWithinItsQuota) {
  auto h = socket->add_listener(kToken, {endpoint_at("203.0.113.7", 4433)}, 2, 2);
  probe_from(endpoint_at("203.0.113.7", 50000));
  probe_from(endpoint_at("203.0.113.7", 50000));   // already reported
  probe_from(endpoint_at("198.51.100.1", 50002));  // not a known address
  probe_from(endpoint_at("203.0.113.7", 0));       // no port
  probe_from(endpoint_at("203.0.113.7", 50003), PunchToken{});  // another token
  probe_from(endpoint_at("::ffff:203.0.113.7", 50001));
  probe_from(endpoint_at("203.0.113.7", 50004));  // quota used up
  EXPECT_EQ(drain(h), (std::vector{endpoint_at("203.0.113.7", 50000), endpoint_at("203.0.113.7", 50001)}));
}

TEST_F(PunchSocketTest, AddressesBeyondTheQueueAreKnownButNotDelivered) {
  auto h = socket->add_listener(kToken, {endpoint_at("203.0.113.7", 4433)}, 3, 2);
  // With a quota of 3 and a queue of 2, ports 50000 and 50001 are delivered, while 50002 is
  // counted but finds the queue full. Its repeat adds nothing.
  for (unsigned short port : {50000, 50001, 50002, 50002}) probe_from(endpoint_at("203.0.113.7", port));
  EXPECT_EQ(drain(h).size(), 2u);
  probe_from(endpoint_at("203.0.113.7", 50003));  // remaining is 0 now
  EXPECT_TRUE(drain(h).empty());
}

TEST_F(PunchSocketTest, OnlyTwentyBytePacketsWithTheMagicAreProbes) {
  auto h = socket->add_listener(kToken, {endpoint_at("203.0.113.7", 4433)}, 2, 2);
  const auto p = punch_probe(kToken);
  // Each case from here on has its own source port, so a wrongly accepted packet can't be hidden
  // as a repeat of an earlier one.
  socket->inspect(endpoint_at("203.0.113.7", 1), std::span(p).first(4), 4);  // the opener
  std::vector<std::uint8_t> longer(p.begin(), p.end());
  longer.push_back(0);
  socket->inspect(endpoint_at("203.0.113.7", 2), longer, longer.size());
  auto wrong = p;
  wrong[1] = 'x';
  socket->inspect(endpoint_at("203.0.113.7", 3), wrong, wrong.size());
  EXPECT_TRUE(drain(h).empty());
  // Three probes coalesced into one read report their source once.
  std::vector<std::uint8_t> batch;
  for (int i = 0; i < 3; ++i) batch.insert(batch.end(), p.begin(), p.end());
  socket->inspect(endpoint_at("203.0.113.7", 4), batch, kProbeSize);
  EXPECT_EQ(drain(h), std::vector{endpoint_at("203.0.113.7", 4)});
  // A coalesced run of other sizes with a probe as its last, shorter part.
  std::vector<std::uint8_t> run(1200, 0x40);
  run.insert(run.end(), p.begin(), p.end());
  // Cutting 1,220 bytes at 1,200 leaves a 20-byte tail, which has to be examined as a packet of
  // its own.
  socket->inspect(endpoint_at("203.0.113.7", 5), run, 1200);
  EXPECT_EQ(drain(h), std::vector{endpoint_at("203.0.113.7", 5)});
}

TEST_F(PunchSocketTest, DroppingTheHandleRemovesTheListener) {
  {
    auto h = socket->add_listener(kToken, {endpoint_at("203.0.113.7", 4433)}, 2, 2);
    EXPECT_EQ(socket->listener_count(), 1u);
  }
  EXPECT_EQ(socket->listener_count(), 0u);
  probe_from(endpoint_at("203.0.113.7", 50000));
  // A replaced registration is removed by the old handle's drop as well.
  auto first = socket->add_listener(kToken, {endpoint_at("203.0.113.7", 4433)}, 2, 2);
  // The token is the same, so this registration takes the place of the first one, and the first
  // handle's queue ends.
  auto second = socket->add_listener(kToken, {endpoint_at("203.0.113.7", 4433)}, 2, 2);
  probe_from(endpoint_at("203.0.113.7", 50000));
  EXPECT_TRUE(first.learned().ended());
  EXPECT_EQ(drain(second).size(), 1u);
  // The count falls to 0 even though `second` is still held.
  first = ListenerHandle();
  EXPECT_EQ(socket->listener_count(), 0u);
}

TEST(UsablePeerCandidates, KeepsDiallableAddressesInOfferOrder) {
  struct Case {
    const char* name;
    std::vector<udp::endpoint> offered;
    udp::endpoint local;
    std::vector<udp::endpoint> want;
  };
  const auto v4 = endpoint_at("0.0.0.0", 5000);
  const auto v6 = endpoint_at("::", 5000);
  const std::vector<Case> cases = {
      {"loopback and private kept",
       {endpoint_at("127.0.0.1", 9000), endpoint_at("10.0.0.1", 9000), endpoint_at("169.254.1.1", 9000)}, v4,
       {endpoint_at("127.0.0.1", 9000), endpoint_at("10.0.0.1", 9000), endpoint_at("169.254.1.1", 9000)}},
      {"unusable v4 dropped",
       {endpoint_at("0.0.0.0", 9000), endpoint_at("10.0.0.1", 0), endpoint_at("224.0.0.5", 9000), endpoint_at("255.255.255.255", 9000)}, v4, {}},
      {"v6 dropped on a v4 socket", {endpoint_at("2001:db8::1", 9000)}, v4, {}},
      {"v6 on a v6 socket",
       {endpoint_at("2001:db8::1", 9000), endpoint_at("fe80::1", 9000), endpoint_at("ff02::1", 9000), endpoint_at("::", 9000)}, v6,
       {endpoint_at("2001:db8::1", 9000)}},
      {"mapped as v4, once",
       {endpoint_at("192.0.2.1", 9000), endpoint_at("::ffff:192.0.2.1", 9000)}, v4, {endpoint_at("192.0.2.1", 9000)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_peer_candidates(c.offered, c.local), c.want) << c.name;
  }
  std::vector<udp::endpoint> ten;
  for (unsigned short i = 0; i < 10; ++i) ten.push_back(endpoint_at("192.0.2.1", static_cast<unsigned short>(9000 + i)));
  // The ten offers differ in port alone and so are no duplicates; the cap of 8 keeps ports 9000 to
  // 9007.
  EXPECT_EQ(usable_peer_candidates(ten, v4), std::vector(ten.begin(), ten.begin() + 8));
  EXPECT_TRUE(usable_peer_candidates(ten, std::nullopt).empty());
}

}  // namespace
}  // namespace corvane::link::direct
