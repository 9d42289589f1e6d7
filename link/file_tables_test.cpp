/*
 * Tests the session's file-transfer bookkeeping without a network: first the plain tables with
 * their counters and offers, then the engine that hands out listings, fetches and lanes over them.
 * The engine tests run its coroutines on an io_context that they poll by hand, so a fetch that has
 * to wait for a slot can be seen still waiting. The tests play both remaining roles themselves,
 * feeding in the peer's messages and the lane's chunks and reading what arrives at the other end
 * of each queue.
 */
#include "link/file_tables.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/secure/keys.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;

// Filled with 200, 199, 198 and so on, so that the bytes differ from one another and the key
// derived from them can be computed again inside a test.
const secure::Bytes32 kSecret = [] {
  secure::Bytes32 s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(200 - i);
  return s;
}();

TEST(FileTransferTables, StartsEmptyAndNumbersRequestsAndFetches) {
  auto t = FileTransferTables::create();
  EXPECT_TRUE(t.peer_offers.empty());
  EXPECT_FALSE(t.peer_offer_withdrawn);
  EXPECT_EQ(t.fetch_slots->available(), 4u);
  EXPECT_EQ(t.take_list_request_number(), 1u);
  EXPECT_EQ(t.take_list_request_number(), 2u);
  // The field holds the number given out last: from UINT32_MAX the next listing request wraps to
  // 0, while a fetch number stops at UINT32_MAX and is refused from then on.
  t.next_list_request = UINT32_MAX;
  EXPECT_EQ(t.take_list_request_number(), 0u);
  EXPECT_EQ(t.take_fetch_number(), 1u);
  EXPECT_EQ(t.take_fetch_number(), 2u);
  t.next_fetch = UINT32_MAX - 1;
  EXPECT_EQ(t.take_fetch_number(), UINT32_MAX);
  // No wrap: a fetch number that came back would bring its key and nonces back.
  EXPECT_FALSE(t.take_fetch_number());
  EXPECT_FALSE(t.take_fetch_number());
}

TEST(FileTransferTables, OnlyTheNewestStandingOfferIsCurrent) {
  auto t = FileTransferTables::create();
  // Only the two newest offers are kept, so 7 falls out when 9 arrives. Of those left only 9
  // counts as current, and passing true as the second argument rules out even that one.
  for (std::uint32_t c : {7u, 8u, 9u}) t.add_peer_offer(c);
  EXPECT_EQ(t.peer_offers, (std::deque<std::uint32_t>{8, 9}));
  EXPECT_FALSE(t.is_peer_offer_current(8, false));
  EXPECT_TRUE(t.is_peer_offer_current(9, false));
  EXPECT_FALSE(t.is_peer_offer_current(9, true));
  t.withdraw_peer_offer();
  EXPECT_FALSE(t.is_peer_offer_current(9, false));
  // A new offer lifts the withdrawal: 9 stayed refused after it, 10 is current at once.
  t.add_peer_offer(10);
  EXPECT_TRUE(t.is_peer_offer_current(10, false));
}

// The engine is built from the io_context's executor, so `io` has to stay declared before it.
// Nothing runs until a test calls `settle`.
struct EngineTest : ::testing::Test {
  asio::io_context io;
  FilesEngine engine{io.get_executor(), kSecret};
  void settle() {
    for (int i = 0; i < 10; ++i) {
      // An io_context that ran out of work counts as stopped, and poll would then return without
      // running anything, so each round restarts it first.
      io.restart();
      io.poll();
    }
  }
  // The result has two layers: an empty optional means the fetch still waits for a slot, a filled
  // one holds either the fetch or the error. It is shared because the coroutine may fill it long
  // after this function returned.
  std::shared_ptr<std::optional<Result<FilesEngine::Fetch>>> start_fetch(std::uint64_t bytes) {
    auto out = std::make_shared<std::optional<Result<FilesEngine::Fetch>>>();
    // The lambda captures nothing and takes parameters instead: those are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    asio::co_spawn(io, [](FilesEngine* e, std::uint64_t n, decltype(out) o) -> asio::awaitable<void> {
      *o = co_await e->register_fetch(n);
    }(&engine, bytes, out), asio::detached);
    settle();
    return out;
  }
};

TEST_F(EngineTest, ListingsAreAnsweredAbandonedOrClosedAtTheEnd) {
  auto a = engine.begin_listing();
  auto b = engine.begin_listing();
  auto c = engine.begin_listing();
  EXPECT_EQ(a.request, 1u);
  EXPECT_EQ(b.request, 2u);
  EXPECT_EQ(engine.pending_listing_count(), 3u);
  // The answer for request 1 also takes it off the waiting list, which is why the repeated answer
  // below changes nothing and one listing is left after `b` is abandoned.
  engine.on_listing(proto::file_msg::Listing{1, {}, 5u, {}});
  auto answer = a.reply.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->next, 5u);
  engine.on_listing(proto::file_msg::Listing{1, {}, {}, {}});  // no longer waited for
  engine.abandon_listing(b.request);
  EXPECT_TRUE(b.reply.ended());
  EXPECT_EQ(engine.pending_listing_count(), 1u);
  engine.end_session();
  EXPECT_TRUE(c.reply.ended());
  EXPECT_FALSE(c.reply.try_receive());
}

TEST_F(EngineTest, FetchesNumberFromOneAndTheirLanesTakeTheKeyOnce) {
  auto f1 = start_fetch(100);
  auto f2 = start_fetch(50);
  ASSERT_TRUE(*f1 && **f1);
  ASSERT_TRUE(*f2 && **f2);
  EXPECT_EQ((**f1)->number, 1u);
  EXPECT_EQ((**f2)->number, 2u);

  // The claim hands over the opening key and the 100 bytes the fetch was registered for; 9 was
  // never registered.
  auto lane = engine.claim_fetch_lane(1);
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->expected_bytes, 100u);
  EXPECT_FALSE(engine.claim_fetch_lane(1));  // a second lane finds no key
  EXPECT_FALSE(engine.claim_fetch_lane(9));

  // The key is the one the serving side derives for fetch 1.
  secure::SealKey seal(secure::derive_file_fetch_key(kSecret, 1));
  auto sealed = secure::seal_message(seal, Bytes{1, 2, 3});
  ASSERT_TRUE(sealed);
  auto opened = lane->key.open_in_place(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), (Bytes{1, 2, 3}));

  // The lane's end and the fetch's end belong to the same queue, so a chunk sent here comes out at
  // the reader.
  lane->chunks.try_send(FetchChunk(Bytes{1, 2, 3}));
  EXPECT_TRUE((**f1)->chunks.try_receive());
  EXPECT_TRUE(engine.end_fetch(1));
  // The second call returns false because the entry is gone. Callers use this to tell whether they
  // were the one that ended the fetch.
  EXPECT_FALSE(engine.end_fetch(1));
}

TEST_F(EngineTest, PeerFailureGoesIntoTheChunkQueueWhenThereIsRoom) {
  auto f = start_fetch(10);
  ASSERT_TRUE(*f && **f);
  auto& fetch = **f;
  auto lane = engine.claim_fetch_lane(fetch->number);
  // Fills the queue to its depth, so the failure finds no room: the fetch is dropped from the
  // tables anyway and the queued chunks stay readable.
  for (std::size_t i = 0; i < kFetchChunkQueueDepth; ++i) lane->chunks.try_send(FetchChunk(Bytes{1}));
  engine.on_fetch_failed(fetch->number, proto::FileError::Denied);  // full: not delivered
  EXPECT_EQ(engine.fetch_count(), 0u);
  EXPECT_EQ(fetch->chunks.size(), kFetchChunkQueueDepth);

  // With an empty queue the failure arrives as an ordinary item, and the queue ends behind it.
  auto g = start_fetch(10);
  engine.on_fetch_failed((**g)->number, proto::FileError::Denied);
  auto item = (**g)->chunks.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<proto::FileError>(*item), proto::FileError::Denied);
  EXPECT_TRUE((**g)->chunks.ended());
}

TEST_F(EngineTest, AFifthFetchWaitsForASlotAndFailsWhenTheSessionEnds) {
  std::vector<decltype(start_fetch(0))> running;
  // These four take every slot, so the fifth has no result yet after its `settle`.
  for (int i = 0; i < 4; ++i) running.push_back(start_fetch(1));
  auto fifth = start_fetch(1);
  EXPECT_FALSE(*fifth);
  EXPECT_EQ(engine.fetch_slots()->waiting(), 1u);
  // One of the four ends: its reader drops the slot, the fifth starts.
  engine.end_fetch((**running[0])->number);
  // Resetting the optional destroys the fetch and the slot it holds; `settle` then lets the
  // waiting coroutine run.
  running[0]->reset();
  settle();
  ASSERT_TRUE(*fifth && **fifth);
  EXPECT_EQ((**fifth)->number, 5u);

  auto sixth = start_fetch(1);
  EXPECT_FALSE(*sixth);
  // Wakes the sixth, still waiting for a slot, with an error instead of leaving it suspended.
  engine.end_session();
  settle();
  ASSERT_TRUE(*sixth);
  ASSERT_FALSE(**sixth);
  EXPECT_EQ((*sixth)->error().chain(), "can't start a fetch: the session's file transfer has ended");
  // Every fetch still registered heard "closed".
  auto item = (**running[1])->chunks.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<proto::FileError>(*item), proto::FileError::Closed);
  EXPECT_EQ(engine.fetch_count(), 0u);
  EXPECT_FALSE(engine.is_peer_offer_current(0));
}

TEST_F(EngineTest, FetchesAreRefusedOnceTheNumbersAreUsedUp) {
  engine.set_next_fetch_for_test(UINT32_MAX - 1);
  auto last = start_fetch(1);
  ASSERT_TRUE(*last && **last);
  EXPECT_EQ((**last)->number, UINT32_MAX);
  auto next = start_fetch(1);
  ASSERT_TRUE(*next);
  ASSERT_FALSE(**next);
  EXPECT_EQ((*next)->error().message(), "can't start a fetch: the session's fetch numbers are used up");
  EXPECT_EQ(engine.fetch_count(), 1u);
  // The refused fetch gave its slot back.
  EXPECT_EQ(engine.fetch_slots()->available(), 3u);
}

TEST_F(EngineTest, PeerFileMessagesReachTheTables) {
  using namespace proto::file_msg;
  EXPECT_TRUE(engine.handle_file_message(proto::FileMsg(Offer{12, {}, false})));
  EXPECT_TRUE(engine.is_peer_offer_current(12));
  auto listing = engine.begin_listing();
  EXPECT_TRUE(engine.handle_file_message(proto::FileMsg(Listing{listing.request, {}, {}, proto::FileError::Denied})));
  auto answer = listing.reply.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, proto::FileError::Denied);
  auto f = start_fetch(5);
  EXPECT_TRUE(engine.handle_file_message(proto::FileMsg(Failed{(**f)->number, proto::FileError::NotFound})));
  EXPECT_EQ(engine.fetch_count(), 0u);
  // False tells the caller that the engine did not take the message.
  EXPECT_FALSE(engine.handle_file_message(proto::FileMsg(Cancel{1})));
}

TEST_F(EngineTest, OffersThroughTheEngine) {
  engine.on_peer_offer(3);
  EXPECT_TRUE(engine.is_peer_offer_current(3));
  engine.withdraw_peer_offer();
  EXPECT_FALSE(engine.is_peer_offer_current(3));
  engine.on_peer_offer(4);
  engine.end_session();
  EXPECT_FALSE(engine.is_peer_offer_current(4));
}

}  // namespace
}  // namespace corvane::link
