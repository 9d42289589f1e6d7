/*
 * Tests the pairing state from outside: attempts are taken, completed or simply destroyed, and the
 * outcome is read from snapshots, from the persisted copies and from captured log lines. The
 * fixture supplies a clock set by hand and a persist callback that records what it is given. A
 * temporary attempt that is never completed counts as a failure at the end of its statement, and
 * the tests use this to build up failures. The last test puts three gates with different access
 * modes on one shared state.
 */
#include "link/host/pairing.h"

#include <gtest/gtest.h>

#include <set>

#include "base/clock.h"
#include "base/log.h"
#include "link/host/gate.h"

namespace corvane::link::host {
namespace {

using namespace std::chrono_literals;

// The repeated byte tells keys apart: different values of `b` give different keys.
secure::Bytes32 filled_key(std::uint8_t b) {
  secure::Bytes32 k{};
  k.fill(b);
  return k;
}

struct PairingTest : ::testing::Test {
  PairingTest() {
    clock.set_wall(std::chrono::system_clock::time_point(1'700'000'000'000ms));
    // The callback appends each persisted version, so the size of `saved` counts the persist calls
    // and its last entry is the newest stored state. Creating the state adds none.
    state = PairingState::create(PairingFields{"123456", {}, false},
                                 [this](const PairingFields& f) { saved.push_back(f); }, clock);
  }
  ManualClock clock;
  std::vector<PairingFields> saved;
  // Declared last and so released first, since the state refers to `clock` and its callback to
  // `saved`.
  std::shared_ptr<PairingState> state;
};

TEST(PairingCode, SixDigitsWithLeadingZeros) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = new_pairing_code();
    ASSERT_EQ(code.size(), 6u) << code;
    ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
    seen.insert(code);
  }
  // Repeats are expected by chance: 2000 draws make about 2,000,000 pairs, each equal once in a
  // million, so about two codes repeat. The bound of 1990 leaves room for more.
  EXPECT_GT(seen.size(), 1990u);  // drawn, not a fixed sequence
  EXPECT_EQ(to_hex_string(std::vector<std::uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
}

TEST_F(PairingTest, PairingAgainMovesTheEntryToTheEndWithTheNewNameAndTime) {
  // The temporary attempt lives to the end of the expression, so `complete` runs before its
  // destructor, which then has nothing to count.
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(1), "first"));
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(2), "second"));
  clock.advance(5s);
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(1), "renamed"));

  const auto s = state->snapshot();
  ASSERT_EQ(s.fields.paired.size(), 2u);
  EXPECT_EQ(s.fields.paired[0].key, to_hex_string(filled_key(2)));
  // The five seconds the clock advanced are 5,000 ms on top of the fixture's start time.
  EXPECT_EQ(s.fields.paired[1], (PairedController{to_hex_string(filled_key(1)), "renamed", 1'700'000'005'000}));
  EXPECT_EQ(s.in_progress, 0u);
  // Three completions, one persist call each.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved.back(), s.fields);
  EXPECT_TRUE(state->is_paired(filled_key(1), false));
  EXPECT_FALSE(state->is_paired(filled_key(1), true));  // assisted ignores the list
  EXPECT_FALSE(state->is_paired(filled_key(3), false));
}

TEST_F(PairingTest, TheListKeepsTheNewest64AndNamesAreCutByCharacters) {
  // Keys 0 to 63 fill the list exactly; the two pairings below push out keys 0 and 1, which leaves
  // key 2 in front.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(i), "x"));
  const std::string long_ascii(100, 'n');
  std::string wide;
  // 64 characters but 128 bytes: the name must survive whole, because the limit counts characters.
  // The ASCII name of 100 is cut to 64.
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";  // é
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(200), long_ascii));
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(201), wide));

  const auto paired = state->snapshot().fields.paired;
  ASSERT_EQ(paired.size(), 64u);
  EXPECT_EQ(paired.front().key, to_hex_string(filled_key(2)));
  EXPECT_EQ(paired[62].name, std::string(64, 'n'));
  EXPECT_EQ(paired[63].name, wide);
}

TEST_F(PairingTest, FiveUnfinishedAttemptsLockPairingUntilANewCode) {
  log::Capture capture;
  for (int i = 0; i < 5; ++i) {
    // Destroyed unfinished at the end of each pass. The fifth is still handed out, because 4
    // failures and none running stay below 5.
    auto attempt = state->take_attempt(false);
    ASSERT_TRUE(attempt) << i;
  }
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(capture.count("corvane_link::host::pairing", log::Level::warn,
                            fmt::format("a pairing attempt did not complete failures={}", i)),
              1u);
  }
  auto s = state->snapshot();
  EXPECT_TRUE(s.fields.pairing_locked);
  EXPECT_EQ(s.failures, 5u);
  // The first four failures change only a counter, which is not persisted.
  ASSERT_EQ(saved.size(), 1u);  // the lock is saved
  EXPECT_TRUE(saved.back().pairing_locked);
  EXPECT_FALSE(state->take_attempt(false));

  state->reset_code();
  s = state->snapshot();
  EXPECT_FALSE(s.fields.pairing_locked);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_NE(s.fields.code, "123456");
  EXPECT_TRUE(capture.contains("corvane_link::host::pairing", log::Level::info, "new pairing code"));
  // The log reports that there is a new code without showing it.
  EXPECT_FALSE(capture.any_contains(s.fields.code));
  EXPECT_TRUE(state->take_attempt(false));
}

TEST_F(PairingTest, ASuccessClearsTheFailures) {
  // Four failures leave room for one more attempt, and that one succeeds.
  for (int i = 0; i < 4; ++i) state->take_attempt(false);
  EXPECT_EQ(state->snapshot().failures, 4u);
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(9), "ok"));
  EXPECT_EQ(state->snapshot().failures, 0u);
  std::vector<std::unique_ptr<secure::PairingAttempt>> held;
  // Getting all five at once needs both counters at 0 after the success.
  for (int i = 0; i < 5; ++i) held.push_back(state->take_attempt(false));
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& a) { return a != nullptr; }));
}

TEST_F(PairingTest, AttemptsInFlightCountTowardsTheLimit) {
  // Three failures and the two attempts held below make 5, so a sixth is refused although pairing
  // is not locked yet.
  for (int i = 0; i < 3; ++i) state->take_attempt(false);
  auto a = state->take_attempt(false);
  auto b = state->take_attempt(false);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(state->take_attempt(false));
  // Moves one attempt from running to failed: 4 failed and 1 running. The lock waits for five real
  // failures.
  a.reset();
  EXPECT_FALSE(state->snapshot().fields.pairing_locked);
  b.reset();
  EXPECT_EQ(state->snapshot().failures, 5u);
  EXPECT_TRUE(state->snapshot().fields.pairing_locked);
}

TEST_F(PairingTest, AResetDuringAnAttemptMakesItStaleAndUncounted) {
  auto attempt = state->take_attempt(false);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->pairing_code(), "123456");
  state->reset_code();
  // The reset raised the generation, so the completion is refused, and the destruction that
  // follows is ignored as well.
  EXPECT_FALSE(attempt->complete(filled_key(1), "late"));
  attempt.reset();
  const auto s = state->snapshot();
  EXPECT_EQ(s.failures, 0u);
  // Still 0: subtracting the stale attempt would have wrapped the counter.
  EXPECT_EQ(s.in_progress, 0u);
  EXPECT_TRUE(s.fields.paired.empty());
}

TEST_F(PairingTest, ForgettingKeepsTheLockAndTheCode) {
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(1), "a"));
  // The earlier success cleared the count, so it takes five fresh failures to lock.
  for (int i = 0; i < 5; ++i) state->take_attempt(false);
  ASSERT_TRUE(state->snapshot().fields.pairing_locked);
  state->forget_paired();
  const auto s = state->snapshot();
  EXPECT_TRUE(s.fields.paired.empty());
  EXPECT_TRUE(s.fields.pairing_locked);
  EXPECT_EQ(s.fields.code, "123456");
  EXPECT_EQ(saved.back(), s.fields);
}

TEST_F(PairingTest, RenewalDoesBoth) {
  log::Capture capture;
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(1), "a"));
  for (int i = 0; i < 5; ++i) state->take_attempt(false);
  state->renew();
  const auto s = state->snapshot();
  EXPECT_TRUE(s.fields.paired.empty());
  EXPECT_FALSE(s.fields.pairing_locked);
  EXPECT_NE(s.fields.code, "123456");
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(saved.back(), s.fields);
  EXPECT_TRUE(capture.contains("corvane_link::host::pairing", log::Level::info,
                               "new pairing code, forgot all paired controllers"));
}

TEST_F(PairingTest, AClockBefore1970StoresZero) {
  // Five seconds before 1970, a count of -5000, which is clamped.
  clock.set_wall(std::chrono::system_clock::time_point(-5000ms));
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(1), "old"));
  EXPECT_EQ(state->snapshot().fields.paired[0].since_ms, 0);
}

TEST_F(PairingTest, TheGateAppliesTheAccessMode) {
  const auto identity = secure::generate_static_keypair();
  ASSERT_TRUE(state->take_attempt(false)->complete(filled_key(1), "a"));
  // The three gates share one state, so they differ by access mode alone: unattended gives no
  // attempt but consults the list, assisted does the reverse, and hybrid consults the list.
  HostGate unattended(identity, state, GateRules{AccessMode::Unattended});
  HostGate assisted(identity, state, GateRules{AccessMode::Assisted});
  HostGate hybrid(identity, state, GateRules{AccessMode::Hybrid});
  EXPECT_FALSE(unattended.take_pairing_attempt());
  EXPECT_TRUE(unattended.is_paired_controller(filled_key(1)));
  EXPECT_TRUE(assisted.take_pairing_attempt());
  EXPECT_FALSE(assisted.is_paired_controller(filled_key(1)));
  EXPECT_TRUE(hybrid.is_paired_controller(filled_key(1)));
  EXPECT_EQ(hybrid.host_identity_keypair(), identity);
  EXPECT_EQ(state->snapshot().failures, 1u);  // the assisted attempt was dropped
}

}  // namespace
}  // namespace corvane::link::host
