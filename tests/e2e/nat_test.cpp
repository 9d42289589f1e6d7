// The direct path across real NATs: the test relay in a "public" network
// namespace, the real host (host link, session set-up, direct path) behind
// one NAT and the console's controller client behind another, each side on
// a thread of its own inside its namespace. Six situations: port-keeping
// NATs, a symmetric NAT on the host's side, symmetric NATs on both, one
// LAN, a direct path that breaks and heals, and the refusals of the host's
// direct endpoint. They need root and skip without it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "base/task_set.h"
#include "link/direct/cert.h"
#include "link/direct/host.h"
#include "tests/e2e/nat_test_support.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::NamespaceThread;
using testing::Topology;
using testing::wait_until;

constexpr std::string_view kHostTarget = "corvane_link::direct::host";
constexpr std::string_view kControllerTarget = "corvane_link::direct::controller";
const auto kRelayAddress = asio::ip::make_address(testing::kNatRelayAddress);

class DirectAcrossNats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::nat_skip_reason()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : capture.lines()) {
        if (line.target.starts_with("corvane_link::direct")) std::fprintf(stderr, "%s: %s\n", line.target.c_str(), line.text.c_str());
      }
    }
    session.reset();
    controller.reset();
    host_thread.reset();
    topology.reset();
  }

  // The namespaces, the relay in the public one and the host behind its
  // NAT, registered with a code.
  void start(const std::string& host_nat, const std::string& controller_nat,
             link::direct::DirectTimings timings = {}) {
    auto s = testing::NatSession::start(host_nat, controller_nat, timings);
    ASSERT_TRUE(s) << s.error().chain();
    session = std::move(*s);
  }

  // Pairs the controller with the host.
  void connect() {
    auto r = session->connect();
    ASSERT_TRUE(r) << r.error().chain();
  }

  bool has_direct() { return session->has_direct(); }
  bool media_on_direct() { return session->media_on_direct(); }
  std::uint64_t counter(const std::string& name) {
    auto c = session->topology().counters();
    EXPECT_TRUE(c) << c.error().chain();
    return c ? (*c)[name] : 0;
  }

  log::Capture capture;
  std::unique_ptr<testing::NatSession> session;
  // The direct endpoint's own test: the namespaces and two sides alone.
  std::unique_ptr<Topology> topology;
  std::unique_ptr<NamespaceThread> host_thread, controller;
};

// Short round waits: three failed rounds take seconds, not 75.
link::direct::DirectTimings quick_rounds() {
  link::direct::DirectTimings t;
  t.offer_wait = 5s;
  t.punch_window = 3s;
  t.round_retry_delays = {1s, 1s};
  t.reoffer_delay = 1s;
  return t;
}

TEST_F(DirectAcrossNats, PortKeepingNatsGetADirectPathAndTheMediaLeavesTheRelay) {
  start("keep", "keep");
  connect();
  const auto offered = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return media_on_direct(); }, 20s)) << "the media never moved to the direct path";
  const auto took = std::chrono::steady_clock::now() - offered;
  RecordProperty("offer_to_direct_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(capture.contains(kHostTarget, log::Level::debug, "offering a direct path"));
  EXPECT_TRUE(capture.contains(kHostTarget, log::Level::debug, "punching"));
  EXPECT_TRUE(capture.contains(kHostTarget, log::Level::info, "to=Direct lost=false"));
  // Both NATs keep ports: the offered public addresses are dialled as they are.
  EXPECT_FALSE(capture.contains(kControllerTarget, log::Level::debug, "trying the observed direct peer port"));
  // What crosses between the sides is the direct path's.
  const auto direct_before = counter("direct");
  ASSERT_TRUE(wait_until([&] { return counter("direct") > direct_before; }, 5s));
}

TEST_F(DirectAcrossNats, BehindASymmetricNatTheHostsProbesTeachTheControllerItsPort) {
  start("random", "none");
  connect();
  ASSERT_TRUE(wait_until([&] { return media_on_direct(); }, 30s)) << "the media never moved to the direct path";
  EXPECT_TRUE(capture.contains(kControllerTarget, log::Level::debug, "trying the observed direct peer port"));
}

TEST_F(DirectAcrossNats, BehindTwoSymmetricNatsThreeRoundsFailAndTheMediaStaysOnTheRelay) {
  start("random", "random", quick_rounds());
  connect();
  ASSERT_TRUE(wait_until(
      [&] {
        return capture.contains(kHostTarget, log::Level::info,
                                "no direct path (symmetric NAT or a firewall?), staying on the relay");
      },
      40s))
      << "the host didn't give up";
  EXPECT_EQ(capture.count(kHostTarget, log::Level::debug, "offering a direct path"), 3u);
  EXPECT_FALSE(has_direct());
  EXPECT_FALSE(media_on_direct());
}

TEST_F(DirectAcrossNats, OnOneLanAnInterfaceAddressWins) {
  start("keep", "lan");
  connect();
  ASSERT_TRUE(wait_until([&] { return media_on_direct(); }, 20s)) << "the media never moved to the direct path";
  EXPECT_TRUE(capture.contains(kControllerTarget, log::Level::info, "peer=10.1.0.2:"));
}

TEST_F(DirectAcrossNats, ABrokenDirectPathSendsTheMediaBackToTheRelayAndAHealedOneBringsItBack) {
  start("keep", "keep");
  connect();
  ASSERT_TRUE(wait_until([&] { return media_on_direct(); }, 20s)) << "the media never moved to the direct path";
  ASSERT_TRUE(session->topology().block_direct());
  // Silent for a second (the freshness floor) and the next probe tick.
  ASSERT_TRUE(wait_until([&] { return !media_on_direct(); }, 5s)) << "the media stayed on the broken path";
  EXPECT_TRUE(capture.contains(kHostTarget, log::Level::info, "to=Relay lost=true"));
  ASSERT_TRUE(session->topology().unblock_direct());
  // Barred for 5 s after the loss, then good for 2 s.
  ASSERT_TRUE(wait_until([&] { return media_on_direct(); }, 20s)) << "the media never came back to the direct path";
}

// The host's direct endpoint alone (both sides public): an attempt while no
// session expects one is refused at once; a certificate nobody registered
// is closed 8 s after it arrived.
TEST_F(DirectAcrossNats, TheDirectEndpointRefusesWhatNoSessionExpects) {
  auto t = Topology::up("none", "none");
  ASSERT_TRUE(t) << t.error().chain();
  topology = std::move(*t);
  auto h = NamespaceThread::start(topology->ns("host"));
  ASSERT_TRUE(h) << h.error().chain();
  host_thread = std::move(*h);
  auto c = NamespaceThread::start(topology->ns("ctl"));
  ASSERT_TRUE(c) << c.error().chain();
  controller = std::move(*c);

  struct HostEnd {
    link::quic::Endpoint endpoint;
    std::shared_ptr<link::direct::DirectHost> host;
    std::unique_ptr<TaskSet> accept;
    std::optional<link::direct::DirectHost::Slot> slot;
  };
  std::unique_ptr<HostEnd> end;
  asio::ip::udp::endpoint address;
  link::Fingerprint fingerprint{};
  auto made = host_thread->call([&]() -> Result<void> {
    auto e = link::quic::Endpoint::bind(host_thread->io().get_executor(), {asio::ip::make_address("192.0.2.2"), 0},
                                  Clock::system());
    if (!e) return std::unexpected(e.error());
    end = std::make_unique<HostEnd>();
    end->endpoint = std::move(*e);
    auto host = link::direct::start_direct_host(end->endpoint, {kRelayAddress, 443});
    if (!host) return std::unexpected(host.error());
    end->host = *host;
    end->accept = std::make_unique<TaskSet>(host_thread->io().get_executor(), "test");
    end->accept->spawn("accept", link::direct::run_direct_accept_loop(
                                     end->host, [&ep = end->endpoint] { return ep.accept(); }, Clock::system()));
    address = end->endpoint.local_endpoint();
    fingerprint = end->host->fingerprint();
    return {};
  });
  ASSERT_TRUE(made) << made.error().chain();

  link::quic::Endpoint dialer;
  std::optional<link::direct::DirectCertificate> own;
  const auto dial = [&] {
    return controller->call([&] {
      if (!dialer) {
        auto e = link::quic::Endpoint::bind(controller->io().get_executor(), {asio::ip::make_address("192.0.2.6"), 0},
                                      Clock::system());
        dialer = std::move(*e);
        own = *link::direct::make_direct_path_certificate();
      }
      return asio::co_spawn(controller->io(), dialer.connect(address, link::direct::direct_client_config(*own, fingerprint)),
                            asio::use_future);
    });
  };
  auto refused = dial();
  ASSERT_EQ(refused.wait_for(15s), std::future_status::ready);
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("connection refused"), std::string::npos) << r.error().chain();

  // A session now expects a connection, but not this certificate.
  host_thread->call([&] { end->slot.emplace(end->host); });
  auto accepted = dial();
  ASSERT_EQ(accepted.wait_for(15s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().chain();
  auto closed = controller->call([&] { return asio::co_spawn(controller->io(), conn->closed(), asio::use_future); });
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready) << "the unexpected connection stayed open";
  (void)closed.get();
  EXPECT_TRUE(wait_until(
      [&] { return capture.contains(kHostTarget, log::Level::debug, "a direct connection isn't expected by any session"); },
      5s));

  controller->call([&] {
    conn = fail("done");
    dialer = {};
  });
  host_thread->call([&] { end.reset(); });
}

}  // namespace
}  // namespace corvane
