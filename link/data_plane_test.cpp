// The session data plane end to end over in-memory connections: the host
// writes control-lane frames on the relay with copies on a direct lane, the
// controller's acceptors route both lanes to its control merge, and the
// transport hands each message out once, in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task_set.h"
#include "link/fake_lane_conn.h"
#include "link/lanes.h"
#include "link/merge.h"
#include "link/paths.h"
#include "link/transport.h"
#include "proto/host_lanes.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using testing::make_fake_conn_pair;

constexpr std::uint64_t kSession = 0x5e55;

const secure::AeadKey kDataPlaneKey = [] {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i ^ 0x5a);
  return k;
}();

TEST(DataPlane, ControlMessagesArriveOnceInOrderOverRelayAndDirectCopies) {
  asio::io_context io;
  ManualClock clock;
  auto ex = io.get_executor();
  auto [host_relay, ctl_relay] = make_fake_conn_pair(ex);
  auto [host_direct, ctl_direct] = make_fake_conn_pair(ex);

  // The controller: its relay acceptor, the session's lanes, the direct acceptor.
  auto [registry, acceptor] = spawn_lane_acceptor(ex, ctl_relay, clock);
  auto set = std::make_unique<LaneSet>(ex, registry, kSession);
  TaskSet tasks(ex, "test");
  tasks.spawn("direct acceptor",
              run_direct_lane_acceptor(ctl_direct, kSession, set->senders, nullptr, clock));
  Merge merge(ex, clock, LaneKind::control(), secure::OpenKey(kDataPlaneKey, secure::ReplayMode::Strict),
              std::move(set->control));

  // The host: its relay control lane, a direct control lane fed by the copy queue.
  MediaPaths paths(host_relay);
  std::vector<proto::HostMsg> received;
  std::optional<Error> failure;
  auto host = [&]() -> asio::awaitable<void> {
    auto relay_lane = co_await open_session_lane(*host_relay, clock, kSession, LaneKind::control());
    auto direct_lane = co_await open_session_lane(*host_direct, clock, kSession, LaneKind::control());
    EXPECT_TRUE(relay_lane && direct_lane);
    auto [tx, rx] = make_direct_lane_queue(ex);
    paths.set_direct(host_direct, std::move(tx));
    tasks.spawn("direct writer", run_direct_lane_writer(std::move(*direct_lane), std::move(rx)));
    secure::SealKey seal(kDataPlaneKey);
    for (int i = 0; i < 20; ++i) {
      auto queued = proto::encode_host_msg_frame(proto::HostMsg(proto::host_msg::MediaPath{i % 2 == 0}));
      Bytes frame(*queued.frame);
      frame.reserve(frame.size() + secure::kSealOverhead);
      EXPECT_TRUE(secure::seal_frame(seal, frame));
      auto sealed = std::make_shared<const Bytes>(std::move(frame));
      auto w = co_await write_control_lane_frame(paths, **relay_lane, clock, sealed);
      EXPECT_TRUE(w);
    }
    (void)(*relay_lane)->finish();
    paths.set_direct(nullptr, {});
  };
  auto controller = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await recv_host_message(merge);
      if (!m) {
        failure = m.error();
        co_return;
      }
      if (!*m) co_return;
      received.push_back(std::move(**m));
    }
  };
  // Named: the lambdas' coroutines outlive these statements only through io.
  auto host_task = host();
  auto controller_task = controller();
  asio::co_spawn(io, std::move(host_task), asio::detached);
  asio::co_spawn(io, std::move(controller_task), asio::detached);
  for (int i = 0; i < 200; ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_FALSE(failure) << (failure ? failure->chain() : "");
  ASSERT_EQ(received.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(received[i], proto::HostMsg(proto::host_msg::MediaPath{i % 2 == 0})) << i;
  }
  // The copies really went over the direct lane too.
  ASSERT_EQ(host_direct->opened().size(), 1u);
  EXPECT_EQ(host_direct->opened()[0].written().size(), host_relay->opened()[0].written().size());
  EXPECT_TRUE(host_direct->opened()[0].finished());
  tasks.stop();
  acceptor->abort();
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.poll();
  }
}

}  // namespace
}  // namespace corvane::link
