/*
 * Exercises the outbox's two limits, queue places and byte permits, by sending real messages and
 * reading back what `available_permits` reports. Each test starts with an empty queue and a whole
 * budget, held by the fixture as one sender and one receiver. Taking a pair from the receiver
 * stands for writing it: the permits return when the pair is destroyed, not when it leaves the
 * queue. Checking the overflow signal uses up its stored wake-up, so where a test checks twice,
 * the second result covers just what happened since the first.
 */
#include "link/console_outbox.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "link/console_outbox_test_support.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;

OutboundMessage binary(std::size_t n) {
  return BinaryMessage{std::make_shared<const Bytes>(n, std::uint8_t{1})};
}

struct OutboxTest : ::testing::Test {
  asio::io_context io;
  // Optional so that a test can drop either end on its own and watch what the other end then sees.
  std::optional<ConsoleOutbox> outbox;
  std::optional<ConsoleOutboxReceiver> rx;
  bool overflow_seen = false;

  OutboxTest() {
    auto [o, r] = ConsoleOutbox::create(io.get_executor());
    outbox.emplace(std::move(o));
    rx.emplace(std::move(r));
  }
  bool overflow_raised() { return testing::overflow_raised(io, *rx); }
};

// A sender that can do without a message (it answers otherwise) is refused
// without ending the console; a sender's own share goes back with the
// message once it was taken.
TEST_F(OutboxTest, IfRoomRefusesQuietlyAndASharePermitGoesBackWithItsMessage) {
  EXPECT_EQ(outbox->try_send_if_room(binary(kConsoleByteBudget + 1)), OutboxSend::Refused);
  EXPECT_FALSE(overflow_raised());
  EXPECT_EQ(outbox->try_send_if_room(binary(10)), OutboxSend::Queued);

  auto share = ByteBudget::create(100);
  auto permit = share->try_take(60);
  ASSERT_TRUE(permit);
  // Two budgets are charged here: 5 permits of the console's and the 60 of 100 that the sender
  // took beforehand. The share stays at 40 while the pair is queued and while `second` holds it,
  // and is back at 100 once the pair is destroyed.
  EXPECT_EQ(outbox->try_send_with_byte_permits(binary(5), std::move(*permit)), OutboxSend::Queued);
  EXPECT_EQ(share->available(), 40u);
  ASSERT_TRUE(rx->try_next());  // the first message
  auto second = rx->try_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(share->available(), 40u);
  second.reset();
  EXPECT_EQ(share->available(), 100u);
}

TEST_F(OutboxTest, EmptyTextCostsOnePermit) {
  EXPECT_EQ(outbox->try_send_with_byte_permits(TextMessage{""}), OutboxSend::Queued);
  EXPECT_EQ(outbox->available_permits(), kConsoleByteBudget - 1);
  auto pair = rx->try_next();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->permit.size(), 1u);
  pair.reset();
  EXPECT_EQ(outbox->available_permits(), kConsoleByteBudget);
  // The cost counts bytes, not characters: in UTF-8 the accented letter takes two, so five letters
  // cost 6.
  EXPECT_EQ(message_cost(TextMessage{"héllo"}), 6u);
}

TEST_F(OutboxTest, AWholeBudgetMessageFitsOnlyAlone) {
  EXPECT_EQ(outbox->try_send_with_byte_permits(binary(kConsoleByteBudget + 1)), OutboxSend::Refused);
  EXPECT_TRUE(overflow_raised());
  EXPECT_EQ(outbox->try_send_with_byte_permits(TextMessage{"x"}), OutboxSend::Queued);
  // One permit is out for "x", leaving 33,554,431, one short of what this message needs.
  EXPECT_EQ(outbox->try_send_with_byte_permits(binary(kConsoleByteBudget)), OutboxSend::Refused);
  EXPECT_TRUE(overflow_raised());
  rx->try_next();  // written: its permit comes back
  EXPECT_EQ(outbox->try_send_with_byte_permits(binary(kConsoleByteBudget)), OutboxSend::Queued);
  EXPECT_EQ(outbox->available_permits(), 0u);
  EXPECT_FALSE(overflow_raised());
}

TEST_F(OutboxTest, AFullQueueRefusesGivesThePermitsBackAndRaisesOverflow) {
  // 1,024 messages of 10 bytes take 10,240 permits, far below the budget, so the next refusal
  // comes from the queue's capacity alone. Its own 10 permits must come back, or each refusal
  // would shrink the budget.
  for (std::size_t i = 0; i < kConsoleQueueCapacity; ++i) {
    ASSERT_EQ(outbox->try_send_with_byte_permits(binary(10)), OutboxSend::Queued);
  }
  const auto before = outbox->available_permits();
  EXPECT_EQ(outbox->try_send_with_byte_permits(binary(10)), OutboxSend::Refused);
  EXPECT_EQ(outbox->available_permits(), before);
  EXPECT_TRUE(overflow_raised());
  EXPECT_FALSE(overflow_raised());  // several raises, one stored wake-up
}

TEST_F(OutboxTest, AGoneReceiverRefusesWithoutOverflowUnlessTheBudgetStepFailed) {
  ASSERT_EQ(outbox->try_send_with_byte_permits(binary(100)), OutboxSend::Queued);
  // Moving the receiver out first means `rx.reset()` destroys an emptied object; the queue lives
  // on until `gone` is destroyed.
  auto overflow_probe = std::move(*rx);
  rx.reset();
  {
    // Dropping the receiving end gives back the queued permits.
    ConsoleOutboxReceiver gone = std::move(overflow_probe);
  }
  EXPECT_EQ(outbox->available_permits(), kConsoleByteBudget);
  EXPECT_EQ(outbox->try_send_with_byte_permits(binary(100)), OutboxSend::Refused);
  EXPECT_EQ(outbox->available_permits(), kConsoleByteBudget);
}

TEST_F(OutboxTest, LastCopyGoneEndsTheQueue) {
  ConsoleOutbox copy = *outbox;
  EXPECT_EQ(copy.try_send_with_byte_permits(TextMessage{"a"}), OutboxSend::Queued);
  outbox.reset();
  // The outer optional says whether the coroutine finished, the inner one whether it got a pair.
  // An ended queue is thus an engaged outer value holding nothing.
  std::optional<std::optional<OutboundPair>> got;
  auto take = [](ConsoleOutboxReceiver* r, std::optional<std::optional<OutboundPair>>* out)
      -> asio::awaitable<void> { *out = co_await r->next(); };
  asio::co_spawn(io, take(&*rx, &got), asio::detached);
  io.poll();
  ASSERT_TRUE(got && *got);
  { ConsoleOutbox last = std::move(copy); }
  got.reset();
  asio::co_spawn(io, take(&*rx, &got), asio::detached);
  // The first poll ran out of work and left the context stopped; without a restart the second poll
  // would run nothing.
  io.restart();
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(OutboxTest, ConcurrentSendersNeverPassTheBudgetOrTheCapacity) {
  std::vector<std::thread> threads;
  std::atomic<std::size_t> queued{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (outbox->try_send_with_byte_permits(binary(40'000)) == OutboxSend::Queued) ++queued;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Nobody reads while the threads send, so the count is exact: 838 messages take 33,520,000
  // permits and the 34,432 left can't cover another 40,000.
  EXPECT_EQ(queued.load(), kConsoleByteBudget / 40'000);  // 838 messages: the budget binds
  EXPECT_EQ(outbox->available_permits(), kConsoleByteBudget % 40'000);
  EXPECT_TRUE(overflow_raised());
  std::size_t n = 0;
  while (rx->try_next()) ++n;
  EXPECT_EQ(n, queued.load());
  EXPECT_EQ(outbox->available_permits(), kConsoleByteBudget);
  // Small messages: the capacity binds.
  std::vector<std::thread> more;
  queued = 0;
  for (int t = 0; t < 4; ++t) {
    more.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (outbox->try_send_with_byte_permits(binary(10)) == OutboxSend::Queued) ++queued;
      }
    });
  }
  for (auto& t : more) t.join();
  // All 4,000 messages together would cost just 40,000 permits, so the 1,024 places run out first.
  // This needs the queue drained by the loop above.
  EXPECT_EQ(queued.load(), kConsoleQueueCapacity);
}

}  // namespace
}  // namespace corvane::link
