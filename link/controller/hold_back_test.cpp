// Input held back behind the controller's unconfirmed clipboard files, on
// the manual clock: released in order by the host's confirmation or after
// 1 s, passed straight through otherwise, and dropped with a closed queue.
#include "link/controller/hold_back.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/controller/dispatch.h"

namespace corvane::link::controller {
namespace {

namespace cmsg = proto::controller_msg;
namespace ie = proto::input_event;
using namespace std::chrono_literals;

proto::ControllerMsg key(std::uint64_t t) { return cmsg::Input{t, {ie::Key{"KeyV", true}}}; }

class HoldBackTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ManualClock clock;
  CommandQueue queue{io.get_executor(), clock};
  UnconfirmedOffer unconfirmed{std::nullopt};
  InputBacklog backlog;
  bool released = false;

  void input(std::uint64_t t) {
    auto start = hold_or_queue_input(backlog, unconfirmed, queue, key(t));
    ASSERT_TRUE(start);
    if (*start) {
      boost::asio::co_spawn(io, release_held_input(unconfirmed, backlog, queue, clock),
                            [this](std::exception_ptr) { released = true; });
    }
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  // The input times of the queued commands, oldest first.
  std::vector<std::uint64_t> queued() {
    std::vector<std::uint64_t> out;
    for (const auto& e : queue.entries()) out.push_back(e.t);
    return out;
  }
};

TEST_F(HoldBackTest, WithoutAnUnconfirmedOfferInputGoesStraightToTheQueue) {
  input(1);
  EXPECT_EQ(queued(), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(backlog.holding());
}

TEST_F(HoldBackTest, TheHostsConfirmationReleasesHeldInputInOrder) {
  unconfirmed.set(7);
  input(1);
  input(2);
  EXPECT_TRUE(queued().empty());
  // Another offer's confirmation changes nothing.
  HostMessageDispatch dispatch(DispatchContext{1, {}, nullptr, nullptr, nullptr, nullptr, nullptr, &unconfirmed, nullptr});
  ASSERT_TRUE(dispatch.dispatch(proto::host_msg::File{proto::FileMsg{proto::file_msg::Ready{6}}}));
  settle();
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(dispatch.dispatch(proto::host_msg::File{proto::FileMsg{proto::file_msg::Ready{7}}}));
  settle();
  EXPECT_TRUE(released);
  EXPECT_EQ(queued(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(backlog.holding());
  input(3);  // nothing held any more: straight through
  EXPECT_EQ(queued(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(HoldBackTest, WithoutAConfirmationHeldInputLeavesAfterOneSecond) {
  unconfirmed.set(7);
  input(1);
  clock.advance(999ms);
  settle();
  input(2);
  EXPECT_TRUE(queued().empty());
  clock.advance(1ms);
  settle();
  EXPECT_EQ(queued(), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(HoldBackTest, AClosedQueueDropsEverythingHeld) {
  unconfirmed.set(7);
  input(1);
  input(2);
  queue.close();
  unconfirmed.set(std::nullopt);
  settle();
  EXPECT_TRUE(released);
  EXPECT_FALSE(backlog.holding());
  EXPECT_FALSE(backlog.take_first());
}

}  // namespace
}  // namespace corvane::link::controller
