#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task_set.h"
#include "link/direct/choice.h"
#include "link/direct/controller.h"
#include "link/direct/host_session.h"
#include "link/fake_lane_conn.h"
#include "link/relay/conn.h"

namespace corvane::link::direct {
namespace {

namespace asio = boost::asio;

// A host and a controller on loopback, each with its own endpoint standing
// for its relay connection's, their session messages carried straight from
// one to the other, and in-memory relay connections.
class DirectPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = quic::Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, clock);
    auto c = quic::Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, clock);
    ASSERT_TRUE(h && c);
    host_endpoint = std::move(*h);
    controller_endpoint = std::move(*c);
    auto started = start_direct_host(host_endpoint, {asio::ip::make_address("127.0.0.1"), 9});
    ASSERT_TRUE(started) << started.error().chain();
    host = *started;
    auto [host_relay, controller_relay] = testing::make_fake_conn_pair(io.get_executor());
    host_paths = std::make_shared<MediaPaths>(host_relay);
    controller_paths = std::make_shared<MediaPaths>(controller_relay);
  }

  void TearDown() override {
    tasks.stop();
    io.run_for(std::chrono::milliseconds(100));
  }

  CandidateSources no_more_candidates() {
    CandidateSources s;
    s.route = [](const udp::endpoint&) { return std::optional<asio::ip::address>(); };
    s.interfaces = [] { return Result<std::vector<InterfaceInfo>>(std::vector<InterfaceInfo>{}); };
    return s;
  }

  void start() {
    DirectHostSession hs;
    hs.session_id = kSession;
    hs.observed = host_endpoint.local_endpoint();
    hs.host = host;
    hs.paths = host_paths;
    hs.sealer = std::make_shared<ControlDatagramSealer>(secure::SealKey(secure::AeadKey{}), kSession);
    hs.offers = host_offers;
    hs.echoes = echoes;
    hs.send = [this](const proto::HostMsg& m) {
      if (auto* d = std::get_if<proto::host_msg::Direct>(&m)) (void)controller_offers->try_send(d->offer);
      if (auto* p = std::get_if<proto::host_msg::MediaPath>(&m)) media_path_messages.push_back(p->direct);
      return true;
    };
    hs.switch_path = [this](PathKind to, bool lost) {
      switches.push_back({to, lost});
      host_paths->set_direct_active(to == PathKind::Direct);
    };
    hs.lanes = host_lanes.senders;
    hs.clock = host_clock;
    hs.sources = no_more_candidates();
    tasks.spawn("host", run_direct_host(std::move(hs)));
    tasks.spawn("accept", run_direct_accept_loop(host, [this] { return host_endpoint.accept(); }, *host_clock));

    DirectControllerSession cs;
    cs.session_id = kSession;
    cs.observed = controller_endpoint.local_endpoint();
    cs.relay = {asio::ip::make_address("127.0.0.1"), 9};
    cs.local = controller_endpoint.local_endpoint();
    cs.socket = PunchSocket::attach(controller_endpoint);
    cs.dial = [this](udp::endpoint to, quic::ClientConfig c) { return controller_endpoint.connect(to, std::move(c)); };
    cs.paths = controller_paths;
    cs.lanes = controller_lanes.senders;
    cs.offers = controller_offers;
    cs.send = [this](const proto::ControllerMsg& m) {
      if (auto* d = std::get_if<proto::controller_msg::Direct>(&m)) {
        answers.push_back(d->offer);
        if (hold_answers) {
          held_answers.push_back(d->offer);
        } else {
          (void)host_offers->try_send(d->offer);
        }
      }
    };
    cs.clock = &clock;
    cs.sources = no_more_candidates();
    tasks.spawn("controller", run_direct_controller(std::move(cs)));
  }

  // Runs until `done` holds; false after 10 s.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static constexpr std::uint64_t kSession = 0x1234;
  ManualClock manual_clock;  // outlives the coroutines still parked in the context
  asio::io_context io;
  // The endpoints' clock; the host's session may keep another.
  Clock& clock = Clock::system();
  Clock* host_clock = &clock;
  quic::Endpoint host_endpoint, controller_endpoint;
  std::shared_ptr<DirectHost> host;
  std::shared_ptr<MediaPaths> host_paths, controller_paths;
  std::shared_ptr<LaneRegistry> host_registry = std::make_shared<LaneRegistry>(clock);
  std::shared_ptr<LaneRegistry> controller_registry = std::make_shared<LaneRegistry>(clock);
  LaneSet host_lanes{io.get_executor(), host_registry, kSession};
  LaneSet controller_lanes{io.get_executor(), controller_registry, kSession};
  std::shared_ptr<Channel<proto::DirectOffer>> host_offers =
      std::make_shared<Channel<proto::DirectOffer>>(io.get_executor(), 4);
  std::shared_ptr<Channel<proto::DirectOffer>> controller_offers =
      std::make_shared<Channel<proto::DirectOffer>>(io.get_executor(), 4);
  std::shared_ptr<Channel<host::PathEcho>> echoes = std::make_shared<Channel<host::PathEcho>>(io.get_executor(), 8);
  std::vector<bool> media_path_messages;
  std::vector<PathSwitch> switches;
  std::vector<proto::DirectOffer> answers;
  // Answers kept from the host until the test lets them go.
  bool hold_answers = false;
  std::vector<proto::DirectOffer> held_answers;
  TaskSet tasks{io.get_executor(), "test"};
};

TEST_F(DirectPathTest, MediaMovesToTheDirectConnectionAndBackWhenItDies) {
  start();
  ASSERT_TRUE(run_until([&] { return host_paths->current_direct_connection() && controller_paths->current_direct_connection(); }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].round, 1u);
  EXPECT_TRUE(answers[0].token.has_value());
  EXPECT_EQ(host->waiting(), 0u);  // the slot is released once adopted
  // Adopted with media still on the relay.
  ASSERT_TRUE(run_until([&] { return !media_path_messages.empty(); }));
  EXPECT_FALSE(media_path_messages[0]);
  EXPECT_EQ(*host_paths->media().get(), nullptr);

  // Echoes over the direct path only: the relay never holds media back.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(echoes->try_send({PathKind::Direct, 0}), Channel<host::PathEcho>::TrySend::sent);
  ASSERT_TRUE(run_until([&] { return !switches.empty(); }));
  EXPECT_EQ(switches[0], (PathSwitch{PathKind::Direct, false}));
  EXPECT_EQ(*host_paths->media().get(), host_paths->current_direct_connection());

  // The controller's end of the direct connection goes away.
  auto* direct = dynamic_cast<relay::QuicTransport*>(controller_paths->current_direct_connection().get());
  ASSERT_NE(direct, nullptr);
  direct->close(0, "gone");
  ASSERT_TRUE(run_until([&] { return switches.size() >= 2 && !host_paths->current_direct_connection(); }));
  EXPECT_EQ(switches[1], (PathSwitch{PathKind::Relay, true}));
  EXPECT_EQ(*host_paths->media().get(), nullptr);
}

// The QUIC endpoints keep the system's time while the host's session keeps
// its own clock (a manual one in tests, far from the system's here): a
// controller's 8 s to be taken counts from its arrival on the session's
// clock, instead of being over, or never ending, by the difference between
// the two clocks.
TEST_F(DirectPathTest, TheAcceptDeadlineCountsFromTheArrivalWhateverClockTheEndpointKeeps) {
  manual_clock.advance(std::chrono::hours(24 * 365 * 10));
  host_clock = &manual_clock;
  // The controller's connection arrives before the host has its answer, so
  // it waits for the registration (the session's clock stands still).
  hold_answers = true;
  start();
  ASSERT_TRUE(run_until([&] { return host->accepting.load() > 0 && !held_answers.empty(); }));
  ASSERT_EQ(host_offers->try_send(held_answers.front()), Channel<proto::DirectOffer>::TrySend::sent);
  ASSERT_TRUE(run_until([&] { return host_paths->current_direct_connection() && controller_paths->current_direct_connection(); }));
  EXPECT_EQ(host->waiting(), 0u);
}

}  // namespace
}  // namespace corvane::link::direct
