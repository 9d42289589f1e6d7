// The command queue on the manual clock: coalescing inside a batch and with
// the newest entry, the settings slot, shedding into a release batch built
// from the pad states, the overflow that closes the queue, and splitting
// oversized batches on character boundaries within the lane budget.
#include "link/controller/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proto/controller_msg.h"

namespace corvane::link::controller {
namespace {

namespace ie = proto::input_event;
namespace cmsg = proto::controller_msg;
using namespace std::chrono_literals;
using Events = std::vector<proto::InputEvent>;

proto::ControllerMsg batch(Events events, std::uint64_t t = 1) { return cmsg::Input{t, std::move(events)}; }

// The message starts after the frame's 4-byte length prefix, hence the subspan. Only frames
// holding an Input can be passed, since std::get throws for another message; callers pick them by
// position or through is_input.
cmsg::Input decode_input(const Frame& frame) {
  auto m = proto::decode_controller_msg(std::span(*frame).subspan(4));
  EXPECT_TRUE(m && !m->is_newer());
  return std::get<cmsg::Input>(*m->message);
}

// The fixed 10 and 20 keep each state different from the neutral Gamepad{p}, even with no buttons.
// Varying `lx` alone gives states that differ but share their buttons, which is the case that
// coalesces.
ie::Gamepad pad(std::uint8_t p, std::uint16_t buttons, std::int16_t lx = 0) {
  return ie::Gamepad{p, buttons, 10, 20, lx, 0, 0, 0};
}

class QueueTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ManualClock clock;
  CommandQueue queue{io.get_executor(), clock};

  // Goes through queue_controller_command, so a batch may be merged into an earlier entry or split
  // into several before it shows up in entries(). A failed ASSERT here returns from this helper
  // only; the test body carries on.
  void push(proto::ControllerMsg m) { ASSERT_TRUE(queue_controller_command(queue, std::move(m))); }
  // Messages such as Chat or Audio are skipped because decode_input cannot read them, so indexes
  // into the result count input batches, not queue positions.
  std::vector<cmsg::Input> input_entries() {
    std::vector<cmsg::Input> out;
    for (const auto& e : queue.entries()) {
      if (is_input(e.kind)) out.push_back(decode_input(e.frame));
    }
    return out;
  }
};

TEST(CoalesceEvents, KeepsOnlyWhatAnOrderedReplayNeeds) {
  struct Case {
    const char* name;
    Events in;
    Events out;
  };
  const ie::MouseButton down{proto::MouseButton::Left, true};
  // In the delta case x would reach 4,000,000,000 and stops at the int32 maximum, while y still
  // adds up to -2: each axis saturates on its own. In the pad case pad(0, 3) must survive next to
  // pad(0, 1, 6), since merging states with different buttons would lose a press or release.
  const Case cases[] = {
      {"moves around a button",
       {ie::MouseMove{0.1f, 0.1f}, ie::MouseMove{0.2f, 0.2f}, down, ie::MouseMove{0.3f, 0.3f}, ie::MouseMove{0.4f, 0.4f}},
       {ie::MouseMove{0.2f, 0.2f}, down, ie::MouseMove{0.4f, 0.4f}}},
      {"deltas sum and saturate",
       {ie::MouseDelta{2'000'000'000, -5}, ie::MouseDelta{2'000'000'000, 3}},
       {ie::MouseDelta{2'147'483'647, -2}}},
      {"pad states replace only with the same pad and buttons",
       {pad(0, 1, 5), pad(0, 1, 6), pad(0, 3), pad(1, 3)},
       {pad(0, 1, 6), pad(0, 3), pad(1, 3)}},
      {"a key keeps moves apart", {ie::MouseMove{0, 0}, ie::Key{"KeyA", true}, ie::MouseMove{1, 1}},
       {ie::MouseMove{0, 0}, ie::Key{"KeyA", true}, ie::MouseMove{1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coalesce_events(c.in), c.out) << c.name;
  }
}

TEST_F(QueueTest, SingleEventsCoalesceWithTheNewestEntryOfTheirClass) {
  push(batch({ie::MouseDelta{10, 0}}, 100));
  const auto first_at = clock.now();
  clock.advance(5ms);
  push(batch({ie::MouseDelta{5, -3}}, 200));
  auto entries = queue.entries();
  ASSERT_EQ(entries.size(), 1u);
  // The merged delta keeps the time and `t` of the first one, although its motion is the sum of
  // both. Its age therefore counts from the oldest motion in it, and a steady stream of deltas
  // cannot keep renewing it past the stale limit.
  EXPECT_EQ(entries[0].queued_at, first_at);
  EXPECT_EQ(entries[0].t, 100u);
  EXPECT_EQ(decode_input(entries[0].frame).events, (Events{ie::MouseDelta{15, -3}}));

  // Settings go to their slot and don't keep two moves apart.
  push(batch({ie::MouseMove{0.1f, 0.1f}}));
  push(cmsg::Settings{});
  push(batch({ie::MouseMove{0.5f, 0.5f}}));
  push(batch({pad(0, 1)}));
  push(batch({pad(0, 1, 9)}));
  push(batch({pad(0, 3)}));
  push(batch({pad(1, 3)}));
  const auto inputs = input_entries();
  // Eight input pushes leave five entries: the summed delta, the newer move, and three pad states.
  // Only pad(0, 1) was replaced, because the later states change the buttons or the pad.
  ASSERT_EQ(inputs.size(), 5u);
  EXPECT_EQ(inputs[1].events, (Events{ie::MouseMove{0.5f, 0.5f}}));
  EXPECT_EQ(inputs[2].events, Events{pad(0, 1, 9)});
  EXPECT_EQ(inputs[3].events, Events{pad(0, 3)});
  EXPECT_EQ(inputs[4].events, Events{pad(1, 3)});
  EXPECT_TRUE(queue.latest(0));

  // The settings frame waits in its own slot outside entries(), so it is not part of queued_bytes.
  std::uint64_t bytes = 0;
  for (const auto& e : queue.entries()) bytes += e.frame->size();
  EXPECT_EQ(queue.queued_bytes(), bytes);
  // The sending side takes the settings first, then the entries in order.
  const Frame settings = *queue.latest(0);
  std::vector<Frame> taken;
  while (auto frame = queue.take_next(clock.now()).frame) taken.push_back(*frame);
  // One settings frame plus the five input entries.
  ASSERT_EQ(taken.size(), 6u);
  EXPECT_EQ(taken.front(), settings);
  EXPECT_EQ(queue.queued_bytes(), 0u);
  EXPECT_FALSE(queue.latest(0));
}

TEST_F(QueueTest, AFullQueueShedsItsInputIntoOneReleaseBatch) {
  // Pads 0 and 2 connected; pad 1 removed in input that is shed.
  push(batch({pad(0, 1, 100), pad(2, 4, 200)}));
  push(batch({ie::GamepadRemoved{1}, ie::Key{"KeyA", true}}));
  push(cmsg::Audio{true});
  // With the three entries above this makes exactly 128, the shed limit. Key events never merge,
  // so each push adds an entry. Reaching the limit sheds nothing yet; the next push finds the
  // queue full and triggers it.
  for (int i = 0; i < 125; ++i) push(batch({ie::Key{"KeyB", i % 2 == 0}}));
  ASSERT_EQ(queue.entries().size(), 128u);
  push(batch({ie::Key{"KeyC", true}}));
  const auto entries = queue.entries();
  ASSERT_EQ(entries.size(), 3u);
  // The release batch first, the other message kept, the new entry last.
  EXPECT_EQ(entries[0].kind, CommandClass::Input);
  // The pad states come from the queue's own record of the last state per pad, not from the
  // entries, so they outlive the shedding. Releases come first, then removals, then the restated
  // pads; a ReleaseAll placed after the pads would undo them.
  EXPECT_EQ(decode_input(entries[0].frame).events,
            (Events{ie::ReleaseAll{}, ie::GamepadRemoved{1}, pad(0, 1, 100), pad(2, 4, 200)}));
  EXPECT_EQ(entries[1].kind, CommandClass::Other);
  EXPECT_EQ(decode_input(entries[2].frame).events, (Events{ie::Key{"KeyC", true}}));

  // After a ReleaseAll the pads are restated as neutral; the shed release
  // batch passes its removal on.
  push(batch({ie::ReleaseAll{}}));
  // The three are the earlier release batch, KeyC and the ReleaseAll. The Audio message stays
  // queued and is not counted.
  EXPECT_EQ(queue.shed_input(), 3u);
  EXPECT_EQ(decode_input(queue.entries()[0].frame).events,
            (Events{ie::ReleaseAll{}, ie::GamepadRemoved{1}, ie::Gamepad{0}, ie::Gamepad{2}}));
  EXPECT_FALSE(queue.overflowed());
}

TEST_F(QueueTest, OnlyNonInputQueuedOverflowsAndClosesTheQueue) {
  // Shedding can only discard input, so 128 chat messages leave nothing to make room with, and the
  // next push fails even though it is a small move.
  for (int i = 0; i < 128; ++i) push(cmsg::Chat{"hello"});
  auto r = queue_controller_command(queue, batch({ie::MouseMove{0, 0}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Problem::with_detail(ProblemKind::failed, std::string(kOverflowText)));
  EXPECT_TRUE(queue.overflowed());
  EXPECT_TRUE(queue.entries().empty());
  EXPECT_EQ(queue.queued_bytes(), 0u);
  // Only the push that overflowed reports the overflow; from then on the queue is closed and
  // answers sessionEnded.
  r = queue_controller_command(queue, cmsg::Chat{"again"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Problem::of(ProblemKind::sessionEnded));
}

TEST_F(QueueTest, BulkLaneMessagesAndOversizedFramesAreRefused) {
  const Problem budget = Problem::with_detail(ProblemKind::failed, std::string(kLaneBudgetText));
  // Clipboard is refused for its kind, however short, because it belongs to the bulk lane. The
  // chat below is refused for its size: 70,000 bytes exceed the 65,516 of a frame. Both give the
  // same error.
  auto r = queue_controller_command(queue, cmsg::Clipboard{"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), budget);
  r = queue_controller_command(queue, cmsg::Chat{std::string(70'000, 'a')});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), budget);
  EXPECT_TRUE(queue.entries().empty());
}

TEST_F(QueueTest, LongTextIsCutIntoPiecesOnCharacterBoundaries) {
  push(batch({ie::Text{std::string(200'000, 'a')}}, 7));
  auto inputs = input_entries();
  ASSERT_EQ(inputs.size(), 4u);
  // 3 × 65,344 + 3,968 = 200,000. A full piece plus the 64-byte event estimate is 65,408, exactly
  // the batch limit, so each such piece fills a batch alone.
  const std::size_t expected[] = {65'344, 65'344, 65'344, 3'968};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(inputs[i].events.size(), 1u);
    EXPECT_EQ(std::get<ie::Text>(inputs[i].events[0]).text.size(), expected[i]);
    EXPECT_EQ(inputs[i].t, 7u);
  }
  for (const auto& e : queue.entries()) EXPECT_LE(e.frame->size(), kMaxControlFrame);

  // A three-byte character straddling the limit goes whole into the next piece.
  while (queue.take_next(clock.now()).frame) {
  }
  // The first euro sign would end at byte 65,346, past the 65,344 limit, so the cut falls back to
  // 65,343 and all 300 bytes of euro signs go into the second piece.
  std::string text(65'343, 'a');
  for (int i = 0; i < 100; ++i) text += "\u20ac";
  push(batch({ie::Text{text}}));
  inputs = input_entries();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(std::get<ie::Text>(inputs[0].events[0]).text.size(), 65'343u);
  EXPECT_EQ(std::get<ie::Text>(inputs[0].events[0]).text + std::get<ie::Text>(inputs[1].events[0]).text, text);

  // The code is one byte over: 65,345 + 64 = 65,409 against a limit of 65,408. Unlike Text, a Key
  // cannot be cut, so the call fails.
  auto r = queue_controller_command(queue, batch({ie::Key{std::string(65'345, 'k'), true}, ie::Text{std::string(10, 'a')}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Problem::with_detail(ProblemKind::failed, std::string(kEventBudgetText)));
}

TEST_F(QueueTest, ManyEventsSplitIntoBatchesThatFitTheLane) {
  Events keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(ie::Key{std::string(40, 'k'), i % 2 == 0});
  push(batch(keys, 9));
  const auto inputs = input_entries();
  // The estimate is 3000 × (64 + 40) = 312,000 bytes, far beyond one batch. The exact number of
  // batches is left open; what must hold is that joining them gives back every key in order.
  ASSERT_GE(inputs.size(), 2u);
  Events joined;
  for (const auto& b : inputs) joined.insert(joined.end(), b.events.begin(), b.events.end());
  EXPECT_EQ(joined, keys);
  for (const auto& e : queue.entries()) EXPECT_LE(e.frame->size(), kMaxControlFrame);
}

TEST_F(QueueTest, InputWaitingMoreThanTwoSecondsIsShedWhenTheSenderLooks) {
  push(cmsg::Chat{"old"});
  push(batch({ie::MouseMove{0.5f, 0.5f}}));
  clock.advance(2s);
  // Exactly 2 s is not stale; the chat message's age never counts.
  auto turn = queue.take_next(clock.now());
  EXPECT_EQ(turn.shed, 0u);
  push(batch({ie::Key{"KeyA", true}}));
  clock.advance(1ms);
  // The move is now 2.001 s old: all queued input goes, one release replaces it.
  turn = queue.take_next(clock.now());
  // The key is only 1 ms old but is shed with the move: one stale entry condemns all queued input.
  // No pad was ever reported, so the release batch holds ReleaseAll alone.
  EXPECT_EQ(turn.shed, 2u);
  ASSERT_TRUE(turn.frame);
  EXPECT_EQ(decode_input(*turn.frame).events, (Events{ie::ReleaseAll{}}));
  EXPECT_FALSE(queue.take_next(clock.now()).frame);
  queue.close();
  EXPECT_TRUE(queue.take_next(clock.now()).closed);
  EXPECT_FALSE(queue.overflowed());
}

// The splitting rule trusts the estimate; the real encoding of each event at
// its largest must stay within it.
TEST(EventEstimate, CoversTheLargestEncodingOfEveryEvent) {
  const std::string code(300, 'c');
  // The list is written by hand, so a new event type needs its own entry here. The estimate allows
  // 64 bytes beyond the text, so the 300-byte key code may take at most 364.
  const Events largest = {
      ie::MouseMove{-1e30f, 1e30f, 255},
      ie::MouseDelta{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
      ie::MouseButton{static_cast<proto::MouseButton>(0xffffffffu), true},
      ie::Wheel{std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::min()},
      ie::Key{code, true},
      ie::Text{std::string(70'000, 't')},
      ie::ReleaseAll{},
      ie::Touch{255, static_cast<proto::TouchPhase>(0xffffffffu), -1e30f, 1e30f},
      ie::System{static_cast<proto::SystemAction>(0xffffffffu)},
      ie::Gamepad{255, 0xffff, 255, 255, -32768, -32768, -32768, -32768},
      ie::GamepadRemoved{255},
  };
  for (const auto& e : largest) {
    EXPECT_LE(encoded_event_size(e), estimate_event(e)) << e.index();
  }
}

}  // namespace
}  // namespace corvane::link::controller
