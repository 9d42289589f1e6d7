// The controller's connect: the checks of what was typed, the wait for the
// relay's answer against a published connection the test plays the relay
// for, and whole connects through the test relay to a scripted host built
// from the host's own handshake.
#include <algorithm>
#include "link/controller/connect.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/encoding.h"
#include "link/controller/scripted_host_test.h"
#include "link/controller/session.h"
#include "link/fake_lane_conn.h"
#include "link/relay/connect.h"
#include "link/secure/fake_host_gate.h"
#include "link/secure/host_handshake.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "proto/host_lanes.h"
#include "proto/relay.h"
#include "tools/relay/server.h"

namespace corvane::link::controller {
namespace {

using testing::ConnectThroughRelay;
using testing::SessionThroughRelay;

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- checks

std::expected<CheckedConnect, Problem> check(std::string_view code, ConnectOptions o = {}) {
  // Fixes the name and system that the intro should carry, so each test varies just the code and
  // the options.
  return check_connect(code, o, "laptop", "TestOS");
}

TEST(CheckConnect, TypedCodesAreNormalisedOrRefused) {
  for (std::string_view typed : {" 123-456 ", "123 456", "123456", "\t123\u00a0456"}) {
    auto c = check(typed);
    ASSERT_TRUE(c) << typed;
    EXPECT_EQ(c->code, 123456u);
  }
  // "012345" and "099999" have six digits but lie below 100,000. The letter in "12a456" makes the
  // code invalid and isn't skipped like a separator, which would leave five digits.
  for (std::string_view typed : {"012345", "12345", "1234567", "12a456", "", "099999"}) {
    auto c = check(typed);
    ASSERT_FALSE(c) << typed;
    EXPECT_EQ(c.error(), Problem::of(ProblemKind::invalidCode)) << typed;
  }
  // The lowest code accepted, one above the refused "099999".
  EXPECT_TRUE(check("100000"));
}

TEST(CheckConnect, PairingCodesAndHostKeysInTheirOrder) {
  const std::string key(64, 'a');
  struct Case {
    std::optional<std::string> pairing;
    std::optional<std::string> host_key;
    std::optional<Problem> problem;
    std::optional<std::string> digits;
  };
  const Problem bad_key = Problem::with_detail(ProblemKind::failed, "invalid saved host key");
  // Each row gives pairing, host key, expected problem and expected digits; no problem means the
  // check passes. Blanks alone count as no pairing code but as a bad host key, while an empty host
  // key counts as none. The last row shows that a key may have blanks around it and upper-case
  // digits.
  const Case cases[] = {
      {"12 34 56", std::nullopt, std::nullopt, "123456"},
      {"   ", std::nullopt, std::nullopt, std::nullopt},
      {"12345", std::nullopt, Problem::of(ProblemKind::pairingFailed), std::nullopt},
      {"12a456", key, Problem::of(ProblemKind::pairingFailed), std::nullopt},
      {std::nullopt, "", std::nullopt, std::nullopt},
      {std::nullopt, "   ", bad_key, std::nullopt},
      {"123456", std::string(63, 'a'), bad_key, std::nullopt},
      {"123456", std::string(65, 'a'), bad_key, std::nullopt},
      {"123456", key, std::nullopt, "123456"},
      {std::nullopt, " " + std::string(64, 'F') + " ", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ConnectOptions o;
    o.pairing = c.pairing;
    o.host_key = c.host_key;
    auto r = check("123456", o);
    SCOPED_TRACE(c.pairing.value_or("-") + " / " + c.host_key.value_or("-"));
    if (c.problem) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.problem);
      continue;
    }
    ASSERT_TRUE(r) << r.error().sentence();
    EXPECT_EQ(r->pairing_digits, c.digits);
    // An empty key passes the check but must not appear as a key in the result.
    EXPECT_EQ(r->host_key.has_value(), c.host_key && !c.host_key->empty());
  }
}

TEST(CheckConnect, TheIntroCarriesClampedSettingsAndOneMode) {
  ConnectOptions o;
  // Each value lies outside its range and is brought to a legal one instead of failing the
  // connect: 0 frames becomes 1, 50 kbps becomes 100, and the unknown codec becomes H264.
  o.settings.fps = 0;
  o.settings.bitrate_kbps = 50;
  o.settings.codec = static_cast<proto::Codec>(9);
  o.privacy = true;
  o.view = {{1, 720}};
  auto r = check("123456", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->intro.settings.fps, 1);
  EXPECT_EQ(r->intro.settings.bitrate_kbps, 100u);
  EXPECT_EQ(r->intro.settings.codec, proto::Codec::H264);
  EXPECT_TRUE(r->intro.privacy);
  EXPECT_EQ(r->intro.mode, proto::SessionMode::Desktop);
  EXPECT_EQ(r->intro.name, "laptop");
  EXPECT_EQ(r->intro.view, o.view);

  // The upper ends: 200 frames becomes 120 and 200,000 kbps becomes 100,000. `privacy` is still
  // set from above, so the intro shows that view-only overrides it.
  o.settings.fps = 200;
  o.settings.bitrate_kbps = 200000;
  o.view_only = true;
  r = check("123456", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->intro.settings.fps, 120);
  EXPECT_EQ(r->intro.settings.bitrate_kbps, 100000u);
  EXPECT_FALSE(r->intro.privacy);
  EXPECT_EQ(r->intro.mode, proto::SessionMode::ViewOnly);

  // `view_only` is still set, so two modes are now asked for at once.
  o.terminal = true;
  r = check("123456", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Problem::with_detail(ProblemKind::failed, "conflicting session modes"));
  // The code is checked before the modes.
  r = check("12345", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProblemKind::invalidCode);
}

// ------------------------------------------------- the wait for the relay

std::shared_ptr<const relay::RelaySettings> settings_for(std::string server, PinnedSha256 pin = {}) {
  return std::make_shared<const relay::RelaySettings>(
      relay::RelaySettings{std::move(server), "CtlPC", "TestOS", std::nullopt, ServerTrust{pin}});
}

// The test plays the relay: it publishes a connection of in-memory streams
// and answers the requests that arrive on its channel itself.
class ConnectWaitTest : public ws::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ClientEnv env;
    // The client measures its deadlines on the fixture's clock, so a wait of ten seconds passes
    // when a test advances it and takes no real time.
    env.clock = &clock;
    client = std::make_shared<ControllerClient>(io.get_executor(), settings_for("127.0.0.1:1"),
                                                secure::generate_static_keypair(), nullptr, env);
    auto [ours, theirs] = link::testing::make_fake_conn_pair(io.get_executor());
    conn = ours;
    peer = theirs;
    link = std::make_shared<ServerLink>();
    link->conn = conn;
    link->registry = std::make_shared<LaneRegistry>(clock);
    // Nothing drains this channel, so a request stays in it until `next_request` takes it, and a
    // test can fill it to its limit.
    link->requests = std::make_shared<Channel<proto::ClientMsg>>(io.get_executor(), kRequestDepth);
    link->pending = std::make_shared<PendingConnects>();
    client->publish(link);
  }
  // The client goes first and the loop is then settled, which lets its remaining work unwind while
  // the fixture's clock and loop still exist.
  void TearDown() override {
    client.reset();
    settle();
    LinkTest::TearDown();
  }

  // Returns while the connect is still waiting, which gives the test room to answer, advance the
  // clock or break the link before it collects the result.
  std::future<std::expected<ConnectReply, Problem>> start_connect() {
    return start(connect_controller_session(client, "123 456", {}));
  }
  // The request the connect sent.
  cm::Connect next_request() {
    // Once the request is visible, the slot is already in the pending table, because the connect
    // inserts it before sending. Tests can therefore answer by id straight away.
    run_until([&] { return link->requests->size() > 0; });
    auto m = link->requests->try_receive();
    return std::get<cm::Connect>(*m);
  }
  // Reports an unexpected success with ADD_FAILURE, since the fatal assertions can't be used in a
  // function that returns a value.
  Problem problem_of(std::future<std::expected<ConnectReply, Problem>>& f) {
    auto r = wait(f);
    if (r) {
      ADD_FAILURE() << "connected";
      return {};
    }
    return r.error();
  }

  std::shared_ptr<ControllerClient> client;
  std::shared_ptr<link::testing::FakeConn> conn, peer;
  std::shared_ptr<ServerLink> link;
};

TEST_F(ConnectWaitTest, NoConnectionMeansNotConnected) {
  // Takes the published link away again; the typed code is valid, so the missing connection is
  // what stops the connect.
  client->take_server_link();
  auto f = start_connect();
  EXPECT_EQ(problem_of(f), Problem::of(ProblemKind::notConnected));
}

TEST_F(ConnectWaitTest, ARefusalIsReturnedAndItsEntryIsGone) {
  auto f = start_connect();
  const cm::Connect request = next_request();
  EXPECT_EQ(request.code, 123456u);
  EXPECT_EQ(request.req_id, 0u);
  EXPECT_EQ(link->pending->size(), 1u);
  // Answering with a Problem in place of a grant is how the relay's refusal reaches the waiting
  // connect, which hands it on unchanged.
  link->pending->answer(request.req_id, Problem::of(ProblemKind::hostBusy));
  EXPECT_EQ(problem_of(f), Problem::of(ProblemKind::hostBusy));
  EXPECT_EQ(link->pending->size(), 0u);
  // Request ids count on, session ids don't move.
  auto g = start_connect();
  EXPECT_EQ(next_request().req_id, 1u);
  // Completes the waiting slot without an answer, which the connect reports as a lost server and
  // not as a refusal.
  link->pending->abandon_all();
  EXPECT_EQ(problem_of(g), Problem::with_detail(ProblemKind::serverLost, std::string(kAnswerLost)));
  // This call itself draws an id. Getting 1, the first one, shows that neither failed connect used
  // any.
  EXPECT_EQ(client->next_session_id(), 1u);
}

TEST_F(ConnectWaitTest, TheRelaySilentForTenSecondsIsATimeoutAndItsLateAnswerIsDropped) {
  auto f = start_connect();
  const cm::Connect request = next_request();
  // The deadline is computed from the clock's current time, so the clock may move only after the
  // connect has gone to sleep on it. Advanced earlier, the same steps would fall short of the
  // deadline.
  run_until([&] { return clock.sleepers() > 0; });
  // At 9.999 seconds the connect must still be waiting; the last millisecond below brings it to
  // exactly ten.
  clock.advance(10s - 1ms);
  settle();
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(problem_of(f), Problem::of(ProblemKind::serverTimeout));
  EXPECT_EQ(link->pending->size(), 0u);
  // False means that no waiter was found: the entry left the table with the timeout, so a late
  // grant can't start a session.
  EXPECT_FALSE(link->pending->answer(request.req_id, proto::SessionGrant{}));
}

TEST_F(ConnectWaitTest, AFullTableOrAFullChannelRefusesAtOnceWithoutSending) {
  std::vector<std::shared_ptr<ConnectReplySlot>> others;
  // These ids start at 1000 to keep clear of the client's own, which count up from 0. With the
  // table full, the connect must stop before its request reaches the channel.
  for (std::uint32_t id = 1000; id < 1000 + kMaxPendingConnects; ++id) {
    others.push_back(std::make_shared<ConnectReplySlot>(io.get_executor()));
    link->pending->insert(id, others.back());
  }
  auto f = start_connect();
  EXPECT_EQ(problem_of(f), Problem::with_detail(ProblemKind::failed, "too many pending connections"));
  EXPECT_EQ(link->requests->size(), 0u);
  // Empties the table so that the second connect gets past it and meets the full channel instead.
  // Its entry is inserted before the send fails, so the size of 0 at the end shows that the entry
  // was taken back.
  link->pending->abandon_all();

  for (std::size_t i = 0; i < kRequestDepth; ++i) link->requests->try_send(proto::ClientMsg{cm::Release{}});
  auto g = start_connect();
  EXPECT_EQ(problem_of(g), Problem::with_detail(ProblemKind::serverLost, std::string(kAnswerLost)));
  EXPECT_EQ(link->pending->size(), 0u);
}

TEST_F(ConnectWaitTest, ACancelledConnectLeavesNoEntry) {
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(io, connect_controller_session(client, "123456", {}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { finished = true; }));
  // Waits until the connect has sent its request and is suspended on the answer, so the
  // cancellation hits it there. The entry must then be removed by the unwinding alone, as no
  // answer or deadline comes.
  next_request();
  EXPECT_EQ(link->pending->size(), 1u);
  cancel.emit(asio::cancellation_type::all);
  run_until([&] { return finished; });
  EXPECT_EQ(link->pending->size(), 0u);
}

TEST_F(ConnectWaitTest, AHostThatNeverOpensItsLaneFailsTheConnectAfterTenSeconds) {
  auto f = start_connect();
  const cm::Connect request = next_request();
  proto::SessionGrant grant;
  grant.session_id = 42;
  link->pending->answer(request.req_id, grant);
  settle();  // the answer's deadline is gone, the lane's is set
  // Exactly one sleeper shows that the answer's timer was cancelled when the grant came and that
  // the wait for the host's lane now runs on its own ten seconds.
  ASSERT_EQ(clock.sleepers(), 1u);
  clock.advance(10s);
  EXPECT_EQ(problem_of(f), Problem::with_detail(ProblemKind::failed, "the peer didn't open its lane"));
  EXPECT_EQ(client->session_count(), 0u);
  // The session's routing went with the connect: a lane for it now waits
  // as one of an unknown session.
  auto pipe = link::testing::make_fake_pipe(io.get_executor());
  // If the failed connect had left its lane set registered for session 42, this lane would be
  // routed there. Counting as pending shows that the registration is gone.
  link->registry->route_lane(42, LaneKind::control(), std::move(pipe.recv));
  EXPECT_EQ(link->registry->pending_count(), 1u);
}

// ------------------------------------------ whole connects through the relay

TEST_F(ConnectThroughRelay, FirstContactPairingAndKnownKeyEachEstablishASession) {
  start_host();
  start_controller();
  ASSERT_EQ(states.front(), ServerState::connecting());
  ASSERT_EQ(states.at(1), ServerState::connected());
  auto gate = std::make_shared<secure::FakeHostGate>();
  // The gate holds the host's side of the decision: its identity, the pairing code in force and
  // which controllers it knows. One gate serves all three steps, so what the first changes carries
  // over to the next.
  gate->state->pairing_code = "246810";
  const std::string host_key = encode_hex(secure::public_key_of(gate->state->identity));

  struct Step {
    const char* name;
    std::optional<std::string> pairing;
    std::optional<std::string> host_key;
  };
  // First contact is refused until the controller pairs; then it is known.
  const Step steps[] = {{"pairing", "246 810", std::nullopt}, {"first", std::nullopt, std::nullopt},
                        {"known", std::nullopt, host_key}};
  std::uint32_t sid = 0;
  // Keeps the host's ends of the sessions alive. Dropped at the end of each round, they would end
  // their sessions and the expected count would not grow.
  std::vector<secure::HostHandshakeOutcome> host_ends;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ConnectOptions options;
    options.pairing = step.pairing;
    options.host_key = step.host_key;
    // The host's side is started first so that it is there to answer the connect, which doesn't
    // return until the handshake is done.
    auto hosted = start(serve_one(gate));
    auto reply = run(connect_controller_session(client, " 135-790 ", options));
    auto host_side = wait(hosted);
    ASSERT_TRUE(host_side) << host_side.error().chain();
    ASSERT_TRUE(reply) << reply.error().sentence();
    EXPECT_EQ(reply->sid, ++sid);
    EXPECT_EQ(reply->code, "135 790");
    EXPECT_EQ(reply->host_name, "HostPC");
    EXPECT_EQ(reply->host_os, "TestOS");
    EXPECT_EQ(reply->host_key, host_key);
    // Each side works out the safety number from its own handshake, so equal values show that both
    // ended with the same result.
    EXPECT_EQ(reply->safety, host_side->keys.safety);
    EXPECT_EQ(host_side->intro.name, "CtlPC");
    EXPECT_EQ(client->session_count(), sid);
    host_ends.push_back(std::move(*host_side));
  }
  // A session whose host goes away leaves the table by itself.
  host_ends.erase(host_ends.begin());
  run_until([&] { return client->session_count() == 2; });
  EXPECT_EQ(client->session(1), nullptr);
  EXPECT_NE(client->session(2), nullptr);
}

TEST_F(ConnectThroughRelay, TheHostsRefusalsAndAWrongPairingCodeAreTheirProblems) {
  start_host();
  start_controller();
  auto gate = std::make_shared<secure::FakeHostGate>();
  gate->state->pairing_code = "246810";
  struct Case {
    const char* name;
    ConnectOptions options;
    Problem expected;
  };
  ConnectOptions wrong_pairing;
  wrong_pairing.pairing = "111111";
  ConnectOptions unknown_key;
  // A well-formed key, so it passes the local checks and the mismatch comes to light in the
  // handshake with the host.
  unknown_key.host_key = std::string(64, '1');
  ConnectOptions first;
  const Case cases[] = {
      {"first contact of an unpaired controller", first, Problem::of(ProblemKind::pairingRequired)},
      {"a wrong pairing code", wrong_pairing, Problem::of(ProblemKind::pairingFailed)},
      {"a key the host doesn't hold", unknown_key, Problem::of(ProblemKind::hostKeyChanged)},
  };
  // One gate serves all cases. None of them pairs the controller, so each meets a host that still
  // doesn't know it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hosted = start(serve_one(gate));
    auto reply = run(connect_controller_session(client, "135790", c.options));
    (void)wait(hosted);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected) << reply.error().sentence();
  }
  EXPECT_EQ(client->session_count(), 0u);
  // The refusals come after the relay's grant, during the handshake, and still use up no session
  // id.
  EXPECT_EQ(client->next_session_id(), 1u);
}

TEST_F(ConnectThroughRelay, ARelayRefusalIsItsProblem) {
  tools::relay::TestRelayConfig config;
  // The relay itself refuses, so no host is started and the handshake never gets past its first
  // message.
  config.options.refuse = proto::ConnectRefusal::Offline;
  start_relay(config);
  start_controller();
  auto reply = run(connect_controller_session(client, "135790", {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Problem::of(ProblemKind::hostOffline));
}

TEST_F(ConnectThroughRelay, ALostRelayAbandonsTheWaitingConnectAtOnceAndIsReported) {
  start_controller();
  auto link = client->server_link();
  ASSERT_TRUE(link);
  // A request nobody answers, waiting in the table.
  auto slot = std::make_shared<ConnectReplySlot>(io.get_executor());
  // Put into the table directly, with an id the client hasn't reached, so that nothing but the
  // loss of the connection can complete it.
  link->pending->insert(999, slot);
  test_relay->stop();
  run_until([&] { return slot->completed(); });
  // Completed yet empty: the waiter is woken at once but finds neither a grant nor a problem.
  EXPECT_FALSE(slot->take());
  // The first two states are connecting and connected, so the loss is the third, at index 2.
  run_until([&] { return states.size() >= 3; });
  EXPECT_EQ(states[2].kind, ServerState::Kind::Disconnected);
  EXPECT_EQ(states[2].problem.kind, ProblemKind::serverLost);
  EXPECT_EQ(client->server_link(), nullptr);
}

// A relay restarted in place comes back with a certificate of its own: the
// link tries again after its back-off and refuses it as not the pinned one.
TEST_F(ConnectThroughRelay, ALostRelayIsRetriedAfterItsBackOffAndAnotherCertificateRefused) {
  start_controller();
  // Remembered so that the second relay can listen where the client will try again.
  const auto port = test_relay->wss_endpoint().port();
  test_relay->stop();
  // Besides the reported loss, waits for the back-off timer to be set; advancing the clock before
  // that would not count towards it.
  run_until([&] { return states.size() >= 3 && clock.sleepers() > 0; });
  EXPECT_EQ(states[2].problem.kind, ProblemKind::serverLost);
  tools::relay::TestRelayConfig config;
  config.wss_port = port;
  start_relay(config);
  // The first wait is 0.5 s and at most a quarter more.
  clock.advance(499ms);
  settle();
  EXPECT_EQ(states.size(), 3u);
  // Brings the total to 625 ms, which is 500 ms plus a quarter, so the retry is due whatever extra
  // the back-off picked.
  clock.advance(126ms);
  run_until([&] { return states.size() >= 5; });
  EXPECT_EQ(states[3], ServerState::connecting());
  EXPECT_EQ(states[4], ServerState::disconnected(Problem::of(ProblemKind::certMismatch)));
  EXPECT_EQ(client->server_link(), nullptr);
}

TEST_F(ConnectThroughRelay, ReleasingTheConsolesHandleCancelsEverySessionAndTheLink) {
  start_host();
  start_controller();
  auto gate = std::make_shared<secure::FakeHostGate>();
  gate->state->pairing_code = "246810";
  ConnectOptions options;
  options.pairing = "246810";
  std::vector<secure::HostHandshakeOutcome> host_ends;
  for (int i = 0; i < 3; ++i) {
    auto hosted = start(serve_one(gate));
    auto reply = run(connect_controller_session(client, "135790", options));
    auto host_side = wait(hosted);
    ASSERT_TRUE(host_side);
    ASSERT_TRUE(reply) << reply.error().sentence();
    host_ends.push_back(std::move(*host_side));
  }
  // The test holds the session objects but not their client, so it can watch their tasks end after
  // the client is gone. One task each is running at this point.
  std::vector<std::shared_ptr<ControllerSession>> sessions;
  for (std::uint32_t sid = 1; sid <= 3; ++sid) {
    sessions.push_back(client->session(sid));
    ASSERT_NE(sessions.back(), nullptr);
    EXPECT_EQ(sessions.back()->task->size(), 1u);
  }
  // A weak reference shows whether the client was really destroyed. A session task that kept it
  // alive would leave this unexpired after both strong handles below are dropped.
  std::weak_ptr<ControllerClient> weak = client;
  client.reset();
  handle.reset();
  // The sessions' tasks unwind through loopback I/O, which may take a while on
  // a busy machine.
  run_until([&] {
    return weak.expired() && std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->task->size() == 0; });
  });
  for (auto& s : sessions) EXPECT_EQ(s->task->size(), 0u);
  EXPECT_TRUE(weak.expired());
}

// ------------------------------------------------ running sessions

TEST_F(SessionThroughRelay, TheHostsGoodbyeEndsTheSessionWithoutRetry) {
  for (proto::ByeReason reason : {proto::ByeReason::Kicked, proto::ByeReason::CodeChanged}) {
    // Both reasons run through one fixture, so the events of the first round are cleared or the
    // count of one would fail in the second.
    events.clear();
    open_session();
    host_sends(proto::host_msg::Bye{reason});
    // The closing event and the removal from the table are separate steps, so the test waits for
    // both before it looks.
    run_until([&] { return !closed_events().empty() && client->session(sid) == nullptr; });
    const auto closed = closed_events();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, Problem::of(reason == proto::ByeReason::Kicked ? ProblemKind::kicked
                                                                                : ProblemKind::codeChanged));
    EXPECT_FALSE(closed[0].retry);
  }
}

TEST_F(SessionThroughRelay, CommandsReachTheHostAndADisconnectReleasesEverythingFirst) {
  open_session();
  // Keeps the queue past the session's removal from the table, so the end of the test can check
  // that it takes no more commands.
  auto queue = client->session(sid)->queue;
  const proto::ControllerMsg key = proto::controller_msg::Input{5, {proto::input_event::Key{"KeyA", true}}};
  const proto::ControllerMsg chat = proto::controller_msg::Chat{"hi"};
  ASSERT_TRUE(queue_controller_command(*queue, key));
  ASSERT_TRUE(queue_controller_command(*queue, chat));
  EXPECT_EQ(host_reads(), key);
  EXPECT_EQ(host_reads(), chat);

  // The session leaves the table at once, but its task runs on for the grace period. That time
  // lets the release of all held input reach the host, so the key pressed above doesn't stay down
  // there.
  disconnect_session(*client, sid);
  EXPECT_EQ(client->session(sid), nullptr);
  auto release = host_reads();
  ASSERT_TRUE(release);
  EXPECT_EQ(std::get<proto::controller_msg::Input>(*release).events,
            std::vector<proto::InputEvent>{proto::input_event::ReleaseAll{}});
  // Makes sure the grace timer is set before the clock moves past it.
  run_until([&] { return clock.sleepers() > 0; });
  clock.advance(kDisconnectGrace);
  // The lane ends with the task; a cancelled task says nothing to the console.
  EXPECT_EQ(host_reads(), std::nullopt);
  EXPECT_TRUE(closed_events().empty());
  EXPECT_FALSE(queue_controller_command(*queue, chat));
}

TEST_F(SessionThroughRelay, AHostSilentForMoreThanTwentySecondsIsUnresponsive) {
  open_session();
  // Advances in one-second steps and polls after each, so timers that fall due on the way run at
  // their own time. After exactly 20 seconds the session must still be open; the next second goes
  // over the limit.
  for (int i = 0; i < 20; ++i) {
    clock.advance(1s);
    io.restart();
    io.poll();
  }
  EXPECT_TRUE(closed_events().empty());
  clock.advance(1s);
  run_until([&] { return client->session(sid) == nullptr; });
  const auto closed = closed_events();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, Problem::of(ProblemKind::hostUnresponsive));
  // Silence may pass, so the console is told that a retry makes sense, unlike after a host's
  // goodbye.
  EXPECT_TRUE(closed[0].retry);
}

TEST_F(SessionThroughRelay, AGoneConsoleEndsTheSessionWhichStillCleansUp) {
  open_session();
  // From here the console's side counts as closed. The session finds out once time moves on and it
  // next has something to deliver, hence the one-second step.
  console_open = false;
  clock.advance(1s);
  run_until([&] { return client->session(sid) == nullptr; });
  const auto closed = closed_events();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, Problem::with_detail(ProblemKind::failed, "the console was closed"));
  // The host sees the controller's lanes end.
  EXPECT_EQ(host_reads(), std::nullopt);
}

TEST_F(SessionThroughRelay, VideoReachesTheConsoleAndItsAcknowledgementIsMatched) {
  open_session();
  // The host's video lane 0 with one keyframe behind its media header.
  Bytes plain(24, 0);
  plain[0] = 1;  // video
  plain[1] = 1;  // keyframe
  plain[3] = 24;
  plain[4] = 7;  // seq 7
  plain.push_back(0xAB);
  auto lane = run(open_session_lane(*host_conn, clock, client->session(sid)->session_id, LaneKind::video(0)));
  ASSERT_TRUE(lane) << lane.error().chain();
  // The header and payload follow four leading bytes, and the whole buffer is sealed in place
  // before it is written. The console must receive just `plain`, without those four bytes and
  // unsealed.
  Bytes frame{0, 0, 0, 0};
  frame.insert(frame.end(), plain.begin(), plain.end());
  ASSERT_TRUE(secure::seal_frame(host->keys.video[0].seal, frame));
  ASSERT_TRUE(run((*lane)->write_all(frame)));
  run_until([&] { return !media.empty(); });
  EXPECT_EQ(media.front(), plain);

  auto shared = client->session(sid)->shared;
  // Each delivered frame is remembered until the console acknowledges it. An acknowledgement for
  // frame 99 succeeds but matches nothing and leaves both lists alone; the one for frame 7 takes
  // it out of `arrivals` and puts it in `acks`.
  EXPECT_EQ(shared->arrivals.size(0), 1u);
  EXPECT_TRUE(ack_console_frame(*client, sid, 0, 99));  // unknown frame: ignored
  EXPECT_TRUE(shared->acks.newest().empty());
  EXPECT_TRUE(ack_console_frame(*client, sid, 0, 7));
  ASSERT_EQ(shared->acks.newest().size(), 1u);
  EXPECT_EQ(shared->acks.newest()[0].seq, 7u);
  EXPECT_EQ(shared->arrivals.size(0), 0u);
  // An unknown frame is ignored, but an unknown session is an error the caller gets back.
  auto unknown = ack_console_frame(*client, sid + 1, 0, 7);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Problem::of(ProblemKind::noSession));
}

}  // namespace
}  // namespace corvane::link::controller
