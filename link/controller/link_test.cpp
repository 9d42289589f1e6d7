// The controller's control loop over in-memory streams (what the relay says
// and how the loop ends), the pending-connect table, and the relay link's
// back-off and state reports on the manual clock with a scripted connector.
#include "link/controller/link.h"

#include <gtest/gtest.h>

#include <deque>

#include "link/fake_lane_conn.h"
#include "link/ws/test_support.h"
#include "proto/cbor.h"

namespace corvane::link::controller {
namespace {

namespace asio = boost::asio;
namespace sm = proto::server_msg;
using namespace std::chrono_literals;
using link::testing::FakePipe;

// Both fixtures build their client on these settings; the tests reach no real relay, since streams
// and connector are fakes.
std::shared_ptr<const relay::RelaySettings> test_settings() {
  return std::make_shared<const relay::RelaySettings>(
      relay::RelaySettings{"127.0.0.1:1", "CtlPC", "TestOS", std::nullopt, PinnedSha256{}});
}

// Appends to an empty buffer, so the result is one whole frame with its length prefix, ready for
// relay_says().
Bytes frame_of(const proto::ServerMsg& m) {
  Bytes out;
  proto::encode_server_msg_frame(out, m);
  return out;
}

// A frame of a message variant no version assigns yet, its body `length`
// bytes long: [6, h'ab…'] with a 4-byte string length.
Bytes newer_variant_frame(std::size_t length) {
  // The body opens with 7 bytes of head: one for the array, one for the 6, one for the string type
  // and four for its length. A `length` of 100 leaves 93 bytes of payload; below 7 the unsigned
  // subtraction would wrap.
  const std::size_t payload = length - 7;
  Bytes out(4);
  // The frame's length prefix is little-endian, so 100 becomes 100, 0, 0, 0. The string length
  // inside the CBOR body below is big-endian, which is why the two shift in opposite directions.
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(length >> (8 * i));
  const Bytes head{0x82, 0x06, 0x5a, std::uint8_t(payload >> 24), std::uint8_t(payload >> 16),
                   std::uint8_t(payload >> 8), std::uint8_t(payload)};
  out.insert(out.end(), head.begin(), head.end());
  out.resize(out.size() + payload, 0xab);
  return out;
}

// Runs the real control loop between two fake pipes: the loop reads what the test writes to
// `from_relay` and writes its requests to `to_relay`. The pending table and the request channel
// belong to the fixture, so a test can look at them while the loop runs.
class ControlLoopTest : public ws::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // The loop gets `conn`; the test holds the other end and closes it to play a relay that hangs
    // up.
    std::tie(conn, relay_side) = link::testing::make_fake_conn_pair(io.get_executor());
    requests = std::make_shared<Channel<proto::ClientMsg>>(io.get_executor(), kRequestDepth);
    ClientEnv env;
    env.clock = &clock;
    // The codes of hosts that come online are collected in `online`, in the order of the frames.
    // Several tests use that entry as the sign that the loop has read this far.
    client = std::make_shared<ControllerClient>(io.get_executor(), test_settings(),
                                                secure::generate_static_keypair(),
                                                [this](std::uint32_t code) { online.push_back(code); }, env);
  }
  void TearDown() override {
    // The client is released first and settle() follows, so work left on `io` can run while the
    // members it may touch still exist.
    client.reset();
    settle();
    LinkTest::TearDown();
  }

  // The loop holds references into the fixture, so a pipe may be replaced only after the loop that
  // uses it has ended.
  std::future<Result<void>> start_loop() {
    return start(run_controller_control_loop(*to_relay.send, *from_relay.recv, *requests, pending, *conn, *client));
  }
  // A failed ASSERT in here returns from this helper only; the calling test records the failure
  // and runs on.
  void relay_says(const Bytes& frame) {
    ASSERT_TRUE(run(from_relay.send->write_all(frame)));
  }
  // Registers the slot before the relay's answer is written. An answer that arrives for an unknown
  // id is dropped, and the slot would then stay open.
  std::shared_ptr<ConnectReplySlot> wait_for(std::uint32_t id) {
    auto slot = std::make_shared<ConnectReplySlot>(io.get_executor());
    EXPECT_EQ(pending.insert(id, slot), PendingConnects::Insert::inserted);
    return slot;
  }

  FakePipe to_relay = link::testing::make_fake_pipe(io.get_executor());
  FakePipe from_relay = link::testing::make_fake_pipe(io.get_executor());
  std::shared_ptr<link::testing::FakeConn> conn, relay_side;
  std::shared_ptr<Channel<proto::ClientMsg>> requests;
  PendingConnects pending;
  std::vector<std::uint32_t> online;
  std::shared_ptr<ControllerClient> client;
};

// Sends one refusal after another through a single loop, under the ids 10 to 16, so it also shows
// that a refused request leaves the loop running for the next one.
TEST_F(ControlLoopTest, EachRefusalReachesItsRequestAsItsProblem) {
  struct Case {
    std::optional<std::uint32_t> reason;
    Problem expected;
  };
  // Reasons 0 to 4 have a problem of their own. Reason 7 falls through to the general text with
  // its number, and a refusal without a reason is reported the same way, as 4294967295, the
  // largest 32-bit value.
  const Case cases[] = {
      {0, Problem::of(ProblemKind::codeNotFound)},
      {1, Problem::of(ProblemKind::rateLimited)},
      {2, Problem::of(ProblemKind::hostBusy)},
      {3, Problem::of(ProblemKind::hostOffline)},
      {4, Problem::of(ProblemKind::kicked)},
      {7, Problem::with_detail(ProblemKind::failed, "the server refused the connection (reason 7)")},
      {std::nullopt, Problem::with_detail(ProblemKind::failed, "the server refused the connection (reason 4294967295)")},
  };
  auto loop = start_loop();
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    auto slot = wait_for(id);
    std::optional<proto::ConnectRefusal> reason;
    // The cast from a plain number lets the table hold values such as 7 beside the reasons that
    // have their own problem.
    if (c.reason) reason = static_cast<proto::ConnectRefusal>(*c.reason);
    relay_says(frame_of(sm::ConnectResult{id, std::nullopt, reason}));
    run_until([&] { return slot->completed(); });
    auto answer = slot->take();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<Problem>(*answer));
    EXPECT_EQ(std::get<Problem>(*answer), c.expected) << std::get<Problem>(*answer).sentence();
    ++id;
  }
  // Answering a request also takes it out of the table.
  EXPECT_EQ(pending.size(), 0u);
  ASSERT_TRUE(to_relay.send->finish());
  // The end of the stream falls between two frames, so the loop ends without an error.
  ASSERT_TRUE(from_relay.send->finish());
  EXPECT_TRUE(wait(loop));
}

TEST_F(ControlLoopTest, AGrantCompletesItsRequestOnceAndAnAnswerNobodyWaitsForIsDropped) {
  auto loop = start_loop();
  auto slot = wait_for(3);
  proto::SessionGrant grant;
  grant.session_id = 77;
  grant.host_name = "HostPC";
  relay_says(frame_of(sm::ConnectResult{3, grant, std::nullopt}));
  // The first answer took id 3 out of the table, so this refusal finds no request and must not
  // replace the grant already in the slot. Id 9 was never registered.
  relay_says(frame_of(sm::ConnectResult{3, std::nullopt, proto::ConnectRefusal::Busy}));
  relay_says(frame_of(sm::ConnectResult{9, grant, std::nullopt}));
  // A waiter that gave up has its answer dropped too.
  auto gone = wait_for(4);
  // The slot is closed but still listed under id 4. The answer removes the entry, and take() then
  // has nothing to give.
  gone->close_by_waiter();
  relay_says(frame_of(sm::ConnectResult{4, grant, std::nullopt}));
  // Frames are handled in order, so once this code shows up in `online` the four answers before it
  // have been dealt with.
  relay_says(frame_of(sm::HostOnline{123456}));
  run_until([&] { return online.size() == 1; });
  auto answer = slot->take();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<proto::SessionGrant>(*answer));
  EXPECT_EQ(std::get<proto::SessionGrant>(*answer), grant);
  EXPECT_TRUE(gone->completed());
  EXPECT_FALSE(gone->take());
  EXPECT_EQ(online, std::vector<std::uint32_t>{123456});
  EXPECT_EQ(pending.size(), 0u);
  // Still running: an answer without a waiter is not an error of the stream.
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
  // Ends the loop while the objects it refers to are alive. Its outcome is not the subject here.
  conn->close(RelayClose{0, "done"});
  (void)wait(loop);
}

TEST_F(ControlLoopTest, HostSideMessagesAndNewerVariantsAreSkipped) {
  auto loop = start_loop();
  relay_says(frame_of(sm::Registered{111111, {}}));
  relay_says(frame_of(sm::Rekeyed{}));
  relay_says(newer_variant_frame(100));
  // Exactly the limit is read.
  relay_says(newer_variant_frame(kControlFrameLimit));
  // Reaching this message proves that the loop went past everything before it, the frame of
  // exactly the limit included.
  relay_says(frame_of(sm::HostOnline{222222}));
  run_until([&] { return online.size() == 1; });
  EXPECT_EQ(online.front(), 222222u);
  // One byte more ends the loop.
  relay_says(newer_variant_frame(kControlFrameLimit + 1));
  // The error names the refused length. 65537 is the limit of 65536 plus one, so the text checked
  // below has to change together with kControlFrameLimit.
  auto ended = wait(loop);
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().chain().find("65537"), std::string::npos) << ended.error().chain();
}

TEST_F(ControlLoopTest, RequestsAreWrittenAsFramesInOrder) {
  auto loop = start_loop();
  const proto::ClientMsg first{proto::client_msg::Connect{1, 123456, std::nullopt, {1, 2, 3}}};
  const proto::ClientMsg second{proto::client_msg::Connect{2, 654321, proto::ResumeTokenBytes{}, {4}}};
  ASSERT_EQ(requests->try_send(first), Channel<proto::ClientMsg>::TrySend::sent);
  ASSERT_EQ(requests->try_send(second), Channel<proto::ClientMsg>::TrySend::sent);
  // Both frames are appended to one buffer, as the stream carries them back to back with nothing
  // in between.
  Bytes expected;
  proto::encode_client_msg_frame(expected, first);
  proto::encode_client_msg_frame(expected, second);
  // Waits for the number of bytes only; the comparison after it is what shows the order of the two
  // requests.
  run_until([&] { return to_relay.probe.written().size() == expected.size(); });
  EXPECT_EQ(to_relay.probe.written(), expected);
  // A closed and drained channel ends the loop without an error.
  requests->close();
  EXPECT_TRUE(wait(loop));
}

// The four endings differ in where the bytes stop: between frames, inside the 4-byte length,
// inside the body, or after a complete body that does not decode.
TEST_F(ControlLoopTest, HowTheStreamEndsDecidesTheLoopsOutcome) {
  struct Case {
    const char* name;
    Bytes bytes;
    // An error of "*" accepts any text: the loop has to fail, but the decoder's wording is left
    // open.
    std::optional<std::string> error;  // none: a clean end
  };
  const Case cases[] = {
      {"clean end between frames", frame_of(sm::HostOnline{100000}), std::nullopt},
      {"two bytes into a length", {5, 0}, "io: unexpected end of file"},
      {"ten bytes into a 100-byte body", {100, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "io: early eof"},
      {"not a message", {2, 0, 0, 0, 0x82, 0xff}, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // finish() ended the stream of the case before, so each case needs a new pipe. The earlier
    // loop has been waited for, and nothing reads from the old one.
    from_relay = link::testing::make_fake_pipe(io.get_executor());
    auto loop = start_loop();
    relay_says(c.bytes);
    ASSERT_TRUE(from_relay.send->finish());
    auto ended = wait(loop);
    if (!c.error) {
      EXPECT_TRUE(ended) << ended.error().chain();
    } else {
      ASSERT_FALSE(ended);
      if (*c.error != "*") {
        EXPECT_EQ(ended.error().chain(), *c.error);
      }
    }
  }
}

TEST_F(ControlLoopTest, AClosedConnectionEndsTheLoopWithItsReasonAndCode) {
  auto loop = start_loop();
  // The close comes from the far end with both streams still open, so the error can only stem from
  // the connection. Just the reason and the code are looked for, which leaves the wording around
  // them free.
  relay_side->close(RelayClose{7, "maintenance"});
  auto ended = wait(loop);
  ASSERT_FALSE(ended);
  const std::string text = ended.error().chain();
  EXPECT_NE(text.find("maintenance"), std::string::npos) << text;
  EXPECT_NE(text.find("7"), std::string::npos) << text;
}

TEST(PendingConnects, HoldsAtMost64AndRemovingCompletesWithoutAnAnswer) {
  // This context is never run: completed() and take() have to be right as soon as the table's
  // calls return.
  asio::io_context io;
  PendingConnects pending;
  std::vector<std::shared_ptr<ConnectReplySlot>> slots;
  for (std::uint32_t id = 0; id < kMaxPendingConnects; ++id) {
    slots.push_back(std::make_shared<ConnectReplySlot>(io.get_executor()));
    ASSERT_EQ(pending.insert(id, slots.back()), PendingConnects::Insert::inserted);
  }
  // Ids 0 to 63 fill the table. 64 is an id not yet used, so the refusal comes from the size and
  // not from a duplicate.
  EXPECT_EQ(pending.insert(64, std::make_shared<ConnectReplySlot>(io.get_executor())), PendingConnects::Insert::full);
  remove_pending_connect(pending, 5);
  remove_pending_connect(pending, 5);  // no longer there: nothing happens
  remove_pending_connect(pending, 1000);
  EXPECT_TRUE(slots[5]->completed());
  EXPECT_FALSE(slots[5]->take());
  EXPECT_FALSE(slots[6]->completed());
  // 63 entries are left: of the three removals only the first found something.
  EXPECT_EQ(pending.size(), kMaxPendingConnects - 1);
  // An answer for an id that was removed reports false, so the caller can tell that nobody got it.
  EXPECT_FALSE(pending.answer(5, Problem::of(ProblemKind::kicked)));
  pending.abandon_all();
  EXPECT_EQ(pending.size(), 0u);
  for (auto& s : slots) EXPECT_TRUE(s->completed());
}

// The relay link with a scripted connector: each attempt takes the next
// outcome (an error, or a hang of some length before an error).
class ServerLinkTest : public ws::testing::LinkTest {
 protected:
  // As it stands, an attempt fails at once with "connection refused". `mismatch` raises the flag
  // handed to the connector before the error is returned.
  struct Attempt {
    Clock::duration hang{0};
    Error error{"connection refused"};
    bool mismatch = false;
  };

  void make_client() {
    ClientEnv env;
    env.clock = &clock;
    // With a fixed seed, what the client draws from it repeats from run to run. The tests still
    // check ranges and not the drawn values.
    env.seed = 1234;
    // The captured `this` lives in the function object and not in the coroutine's frame, so that
    // object has to outlive an attempt that is still hanging.
    env.connect_relay = [this](std::shared_ptr<const relay::RelaySettings>,
                               CertMismatchFlag flag) -> asio::awaitable<Result<relay::ConnectedRelay>> {
      started.push_back(clock.now());
      // After the last scripted outcome the default one repeats, so a test needs to list only the
      // attempts that matter to it.
      Attempt a = script.empty() ? Attempt{} : script.front();
      if (!script.empty()) script.pop_front();
      // The hang is measured on the manual clock, so it lasts until the test advances it.
      if (a.hang > Clock::duration::zero()) co_await clock.sleep_for(a.hang);
      if (a.mismatch) flag->store(true);
      ended.push_back(clock.now());
      co_return std::unexpected(a.error);
    };
    client = std::make_shared<ControllerClient>(io.get_executor(), test_settings(),
                                                secure::generate_static_keypair(), nullptr, env);
    handle = std::make_unique<ControllerClientHandle>(client, [this](const ServerState& s) { states.push_back(s); });
  }
  void TearDown() override {
    handle.reset();
    client.reset();
    settle();
    LinkTest::TearDown();
  }

  // Moves the clock until attempt `n` (counted from 0) has started: first by
  // `at_least`, then in steps of 1 ms. Returns the wait before it.
  Clock::duration wait_before(std::size_t n, Clock::duration at_least) {
    // `n` attempts have ended and something sleeps on the clock, so the back-off has begun.
    // Advancing before that would add the skipped time to the measured wait.
    run_until([&] { return ended.size() == n && clock.sleepers() > 0; });
    const auto from = ended.back();
    // Stops 1 ms short, at 499 ms for a base of 500, so that a wait of exactly `at_least` is met
    // by the first single step and an early start shows up as a shorter wait.
    clock.advance(at_least - 1ms);
    settle_quick();
    while (started.size() <= n) {
      clock.advance(1ms);
      settle_quick();
    }
    return started[n] - from;
  }
  void settle_quick() {
    // A context that ran out of work stays stopped until restart(). poll() then runs only what is
    // ready and does not block.
    io.restart();
    io.poll();
  }

  std::deque<Attempt> script;
  std::vector<Clock::time_point> started, ended;
  std::vector<ServerState> states;
  std::shared_ptr<ControllerClient> client;
  std::unique_ptr<ControllerClientHandle> handle;
};

TEST_F(ServerLinkTest, QuickFailuresWaitHalfASecondDoublingToTenWithAQuarterAtMostOnTop) {
  make_client();
  // The delay doubles from 500 to 8000 ms; the next step would be 16000 and is held at 10000. With
  // a quarter on top, the longest wait allowed is 12500 ms.
  const std::int64_t bases[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(wait_before(i + 1, std::chrono::milliseconds(bases[i]))).count();
    EXPECT_GE(waited, bases[i]) << i;
    EXPECT_LE(waited, bases[i] + bases[i] / 4) << i;
  }
  // Every attempt is announced, even when all fail alike.
  ASSERT_GE(states.size(), 14u);
  // Seven finished attempts give 14 states, a "connecting" and a "disconnected" each. What the
  // eighth attempt adds is not looked at.
  for (std::size_t i = 0; i + 1 < 14; i += 2) {
    EXPECT_EQ(states[i], ServerState::connecting());
    EXPECT_EQ(states[i + 1], ServerState::disconnected(Problem::with_detail(ProblemKind::serverUnreachable,
                                                                             "connection refused")));
  }
}

TEST_F(ServerLinkTest, AVersionRefusalWaitsExactlySixtySecondsAndLeavesTheDelayAlone) {
  script = {Attempt{}, Attempt{0s, Problem::incompatible_versions(11, 10).to_error()}, Attempt{}};
  make_client();
  const auto first = wait_before(1, 500ms);
  EXPECT_LE(first, 625ms);
  // Exactly 60 s: no random part is added to this wait.
  EXPECT_EQ(wait_before(2, 60s), 60s);
  // The next wait belongs to the second step, 1 s and at most 250 ms more. Had the version refusal
  // doubled the delay, it would be at least 2 s.
  const auto third = wait_before(3, 1s);
  EXPECT_LE(third, 1250ms);
  // Each attempt reports two states, so index 3 is how the second attempt ended.
  EXPECT_EQ(states[3], ServerState::disconnected(Problem::incompatible_versions(11, 10)));
}

TEST_F(ServerLinkTest, AnAttemptThatHungPastTwentySecondsStartsOverFromHalfASecond) {
  // Quick failures push the delay to 2 s; then one attempt hangs 25 s.
  script = {Attempt{}, Attempt{}, Attempt{25s, Error("timed out")}, Attempt{}};
  make_client();
  wait_before(1, 500ms);
  wait_before(2, 1s);
  // wait_before() cannot be used for this attempt, because it has started but not ended. The
  // sleeper is the scripted hang itself.
  run_until([&] { return started.size() == 3 && clock.sleepers() > 0; });
  clock.advance(25s);
  // Counted from the end of the hang. Without the reset this wait would be 2 s or more.
  const auto after_hang = wait_before(3, 500ms);
  EXPECT_LE(after_hang, 625ms);
  // And the delay doubled from 0.5 s.
  const auto next = wait_before(4, 1s);
  EXPECT_LE(next, 1250ms);
}

TEST_F(ServerLinkTest, APinMismatchIsReportedAsSuchWhateverTheConnectSaid) {
  script = {Attempt{0s, Error("tls handshake failed"), true}};
  make_client();
  run_until([&] { return states.size() >= 2; });
  // The first attempt's outcome: the raised flag wins over the "tls handshake failed" text of the
  // error.
  EXPECT_EQ(states[1], ServerState::disconnected(Problem::of(ProblemKind::certMismatch)));
}

}  // namespace
}  // namespace corvane::link::controller
