// The end-to-end handshake over a session's lanes: host_handshake and the
// controller's start/finish on the two ends of one in-memory relay
// connection, each end with its own lane acceptor and LaneSet, under a
// manual clock.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "link/fake_lane_conn.h"
#include "link/lanes.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/fake_host_gate.h"
#include "link/secure/handshake_io.h"
#include "link/secure/host_handshake.h"
#include "link/wire.h"
#include "proto/handshake.h"

namespace corvane::link::secure {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using link::testing::FakeConn;
using link::testing::make_fake_conn_pair;

constexpr std::uint64_t kSession = 0x1122334455667788;
// The controller's side uses this code throughout; the host's can be changed through `host_code`.
constexpr std::uint32_t kCode = 482913;

// The intro is compared whole after a successful handshake, and the failure cases change single
// fields of it.
proto::ControllerIntro make_intro(std::string name = "pc-1") {
  proto::ControllerIntro intro;
  intro.name = std::move(name);
  intro.os = "Linux";
  intro.view = {proto::StreamView{0, 0}};
  return intro;
}

// A connection end whose opened streams stall their writes from the n-th
// write on (the lane header is write 1), to time writers out.
class StallingConn final : public LaneConn {
 public:
  // Calls other than opening a stream go straight to the wrapped end, so a handshake given this
  // connection still talks to the same peer.
  StallingConn(std::shared_ptr<FakeConn> inner, int stall_from)
      : inner_(std::move(inner)), stall_from_(stall_from) {}

  asio::awaitable<RelayClose> closed() override { return inner_->closed(); }
  // The probe for the new stream is taken from the back of the fake's list of opened streams,
  // right after the open has completed. It is what lets the wrapper stall that stream later.
  asio::awaitable<Result<SendStreamPtr>> open_uni() override {
    auto s = co_await inner_->open_uni();
    if (!s) co_return s;
    co_return SendStreamPtr(
        std::make_unique<Send>(std::move(*s), inner_->opened().back(), stall_from_));
  }
  asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() override {
    return inner_->accept_uni();
  }
  asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram() override {
    return inner_->read_datagram();
  }
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> b) override {
    return inner_->send_datagram(b);
  }
  asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> b) override {
    return inner_->send_datagram_wait(b);
  }
  std::size_t datagram_room() const override { return inner_->datagram_room(); }
  asio::awaitable<void> datagram_room_freed() override { return inner_->datagram_room_freed(); }

 private:
  // Forwards to the real stream and counts writes. The count belongs to one stream, so each lane
  // starts again at 1.
  class Send final : public LaneSendStream {
   public:
    Send(SendStreamPtr inner, link::testing::PipeProbe probe, int stall_from)
        : inner_(std::move(inner)), probe_(std::move(probe)), stall_from_(stall_from) {}
    std::expected<void, StreamWriteError> set_priority(std::int32_t p) override {
      return inner_->set_priority(p);
    }
    asio::awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override {
      // Goes through `write_all` so that both kinds of write share one count. It has to await here
      // rather than return the inner awaitable, because the span points into `bytes`, which lives
      // only as long as this coroutine's frame.
      co_return co_await write_all(bytes);
    }
    asio::awaitable<std::expected<void, StreamWriteError>> write_all(
        std::span<const std::uint8_t> bytes) override {
      // The stall is switched on before the write is passed on, so the n-th write itself hangs.
      // With `stall_from` 2 the lane header gets through and the first handshake message doesn't.
      if (++writes_ >= stall_from_) probe_.stall_writes(true);
      co_return co_await inner_->write_all(bytes);
    }
    std::expected<void, StreamWriteError> finish() override { return inner_->finish(); }
    std::expected<void, StreamWriteError> reset(std::uint32_t code) override {
      return inner_->reset(code);
    }

   private:
    SendStreamPtr inner_;
    link::testing::PipeProbe probe_;
    int stall_from_;
    int writes_ = 0;
  };

  std::shared_ptr<FakeConn> inner_;
  int stall_from_;
};

// Runs a task on `io` and stores its result in `out`, which stays empty while the task is running;
// the tests use that to tell pending from finished. The task and the reference are parameters of
// the lambda, not captures, because parameters are kept in the coroutine frame after the lambda
// object is gone. An exception is rethrown from the poll in `settle`, so it fails the test instead
// of vanishing. `out` must outlive the task.
template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(t));
      }(std::move(task), out),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

// Holds both ends of one session in a single thread: a connection end, a lane acceptor and a lane
// set per side, all on one `io_context`. Nothing runs until `settle` polls it, and time moves only
// when a test advances `clock`, so a test decides exactly what has happened before each check.
struct SessionHandshakeTest : ::testing::Test {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<FakeConn> host_end;
  std::shared_ptr<FakeConn> controller_end;
  std::shared_ptr<LaneRegistry> host_registry;
  std::shared_ptr<LaneRegistry> controller_registry;
  std::unique_ptr<AcceptorHandle> host_acceptor;
  std::unique_ptr<AcceptorHandle> controller_acceptor;
  std::unique_ptr<LaneSet> host_lanes;
  std::unique_ptr<LaneSet> controller_lanes;

  FakeHostGate gate;
  StaticKeypair controller_key = generate_static_keypair();
  // Separate from the constant so that a test can let the two ends disagree about the code.
  std::uint32_t host_code = kCode;

  // The outer optional is empty while the handshake is still running; the inner result tells how
  // it ended.
  std::optional<Result<HostHandshakeOutcome>> host;
  std::optional<Result<ControllerHandshakeOutcome>> controller;

  // The order follows the data: the pair gives each side its connection, the acceptor on that
  // connection gives the registry, and the lane set needs the registry. Both lane sets use the
  // same session id, since they are the two ends of one session.
  SessionHandshakeTest() {
    std::tie(host_end, controller_end) = make_fake_conn_pair(io.get_executor());
    std::tie(host_registry, host_acceptor) = spawn_lane_acceptor(io.get_executor(), host_end, clock);
    std::tie(controller_registry, controller_acceptor) =
        spawn_lane_acceptor(io.get_executor(), controller_end, clock);
    host_lanes = std::make_unique<LaneSet>(io.get_executor(), host_registry, kSession);
    controller_lanes = std::make_unique<LaneSet>(io.get_executor(), controller_registry, kSession);
  }
  // The outcomes go first because they hold lanes, then the lane sets, then the acceptors. The
  // final `settle` runs whatever handlers this made ready while the connections, the clock and the
  // `io_context` still exist.
  ~SessionHandshakeTest() override {
    host.reset();
    controller.reset();
    host_lanes.reset();
    controller_lanes.reset();
    host_acceptor.reset();
    controller_acceptor.reset();
    settle();
  }

  // Polls until a round finds nothing ready. The restart is needed because an `io_context` that
  // ran out of work is stopped, and polling it then returns 0 at once. The limit of 1000 rounds
  // keeps handlers that go on waking each other from hanging the test for good.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }

  // Starts the controller's handshake; its init goes to the host as the relay
  // would deliver it (or `init_override` in its place).
  void run(std::optional<Bytes32> host_key, std::optional<std::string> digits,
           const proto::ControllerIntro& intro = make_intro(),
           std::optional<Bytes> init_override = std::nullopt,
           std::shared_ptr<LaneConn> controller_conn = nullptr,
           std::shared_ptr<LaneConn> host_conn = nullptr) {
    const auto encoded_intro = proto::encode_controller_intro(intro);
    // The digits are passed as a view into the caller's optional, and an absent optional stays
    // absent. Which pattern the controller uses follows from the arguments: a host key means
    // Known, digits mean Pairing, neither means First.
    auto started = start_controller_handshake(
        controller_key, host_key, digits ? std::optional<std::string_view>(*digits) : std::nullopt,
        kCode, encoded_intro);
    // An ASSERT in a helper only returns from the helper. The test goes on, so it has to check
    // `host` and `controller` itself.
    ASSERT_TRUE(started) << started.error().chain();
    // Stored in the fixture, like the connections below, because the handshakes can still be
    // running after this function has returned, as in the tests that stall a writer.
    init_bytes = init_override.value_or(started->init);
    host_conn_used = host_conn ? host_conn : host_end;
    controller_conn_used = controller_conn ? controller_conn : controller_end;
    // Spawning only queues the two tasks. Neither starts before `settle`, which then runs both as
    // far as they get without time passing.
    spawn_into(io,
               host_handshake(HostHandshakeRequest{init_bytes, *host_conn_used, *host_lanes, gate,
                                                   host_code, clock}),
               host);
    spawn_into(io,
               finish_controller_handshake(std::move(started->pending),
                                           ControllerLanes{*controller_conn_used,
                                                           *controller_lanes, clock}),
               controller);
    settle();
  }

  std::string host_error() const { return host && !*host ? host->error().chain() : "<none>"; }
  Problem controller_problem() const {
    return controller && !*controller ? error_to_connect_problem(controller->error())
                                      : Problem::with_detail(ProblemKind::failed, "<none>");
  }

  // The refusal the host wrote, if its last frame on its control lane was one.
  std::optional<HandshakeError> host_refusal() {
    // Walks over everything the host wrote on the first lane it opened. Behind the lane header
    // come frames, each a 4-byte little-endian length and then a CBOR reply.
    const auto lanes = host_end->opened();
    if (lanes.empty()) return std::nullopt;
    Bytes written = lanes.front().written();
    std::optional<HandshakeError> last;
    std::size_t at = kLaneHeaderSize;
    while (at + 4 <= written.size()) {
      // A prefix of 19 00 00 00 gives 25. The top byte is cast before the shift because a promoted
      // int would shift into its sign bit.
      const std::uint32_t n = written[at] | written[at + 1] << 8 | written[at + 2] << 16 |
                              static_cast<std::uint32_t>(written[at + 3]) << 24;
      auto reply = proto::cbor::decode<proto::HandshakeReply>(
          std::span(written).subspan(at + 4, n));
      // Cleared for every frame, so only the last one decides: an error followed by a normal reply
      // doesn't count as a refusal.
      last.reset();
      if (reply && reply->error) last = static_cast<HandshakeError>(*reply->error);
      at += 4 + n;
    }
    return last;
  }

  Bytes init_bytes;
  std::shared_ptr<LaneConn> host_conn_used;
  std::shared_ptr<LaneConn> controller_conn_used;
};

// ---- success ---------------------------------------------------------------

struct SuccessCase {
  // Used as the test's name and also as the pattern name expected in the log line.
  const char* name;
  HandshakePattern pattern;
  Admission admission;
};

class HandshakeSucceeds : public SessionHandshakeTest,
                          public ::testing::WithParamInterface<SuccessCase> {};

// Runs each pattern to the end, compares what the two sides learned, then sends one session frame
// each way over the lanes the handshake left behind. The second half shows that keys, counters and
// stream positions are all handed over in a usable state.
TEST_P(HandshakeSucceeds, BothSidesAgreeAndTheLanesCarryOn) {
  const SuccessCase& c = GetParam();
  // Set up before the run, since the log line it looks for is written during the handshake.
  log::Capture capture;
  const Bytes32 host_public = public_key_of(gate.state->identity);
  std::optional<Bytes32> host_key;
  std::optional<std::string> digits;
  // Only what the controller is given differs between the patterns. For Known and First its key is
  // already paired on the host; for Pairing it is left out, so that the check further down shows
  // the handshake added it.
  if (c.pattern == HandshakePattern::Known) host_key = host_public;
  if (c.pattern == HandshakePattern::Pairing) {
    digits = "123456";
  } else {
    gate.state->paired.push_back(public_key_of(controller_key));
  }
  run(host_key, digits, make_intro("desk-7"));

  ASSERT_TRUE(host && *host) << host_error();
  ASSERT_TRUE(controller && *controller) << controller->error().chain();
  HostHandshakeOutcome& h = **host;
  ControllerHandshakeOutcome& k = **controller;
  EXPECT_EQ(k.pattern, c.pattern);
  EXPECT_EQ(k.host_version, 1);
  EXPECT_EQ(h.admission, c.admission);
  EXPECT_EQ(h.intro, make_intro("desk-7"));
  // Both sides work this value out for themselves, so equality shows that they ended with the same
  // view of the handshake.
  EXPECT_EQ(h.keys.safety, k.keys.safety);
  EXPECT_EQ(h.keys.safety.size(), 7u);
  EXPECT_EQ(h.keys.peer_key, public_key_of(controller_key));
  EXPECT_EQ(k.keys.peer_key, host_public);
  // One side's sending secret has to be the other's receiving secret. Comparing them crosswise
  // catches a mix-up of the two directions, which comparing like with like would not.
  EXPECT_EQ(h.keys.files_send_secret, k.keys.files_receive_secret);
  EXPECT_EQ(h.keys.files_receive_secret, k.keys.files_send_secret);
  if (c.pattern == HandshakePattern::Pairing) {
    ASSERT_EQ(gate.state->paired.size(), 1u);
    EXPECT_EQ(gate.state->paired_names, std::vector<std::string>{"desk-7"});
  }
  EXPECT_EQ(gate.state->attempts_failed, 0);
  EXPECT_TRUE(capture.contains(
      "corvane_link::secure", log::Level::debug,
      fmt::format("end-to-end handshake done pattern={} version=1 safety={}", c.name, k.keys.safety)));
  // The pairing digits must not show up in any captured line, whatever its level or target.
  EXPECT_FALSE(capture.any_contains("123456"));

  // The host's handshake ends at the verdict: the controller's lane (taken
  // by the handshake for XX, still waiting in the lane set for IK) holds the
  // confirmation, sealed with counter 0, then the session's first frame.
  // The host's session frames start at counter 1.
  EXPECT_EQ(h.control_in == nullptr, c.pattern == HandshakePattern::Known);
  // Stays empty if the coroutine below hangs or throws, as `detached` discards exceptions, so the
  // comparison with true after `settle` covers those cases too.
  std::optional<bool> both_opened;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The four zeros are room for the length prefix, which sealing fills in. The last byte, 7
    // towards the controller and 8 towards the host, tells the two directions apart when they are
    // opened.
    auto to_controller = encode_and_seal_frame(
        [](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0, 0x81, 0x07}); }, h.keys.control.seal);
    auto to_host = encode_and_seal_frame(
        [](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0, 0x81, 0x08}); }, k.keys.control.seal);
    co_await h.control_out->write_all(**to_controller);
    co_await k.control_out->write_all(**to_host);
    RecvStreamPtr in = std::move(h.control_in);
    // For Known the handshake never took the controller's lane, so it's fetched from the lane set
    // now. For the other patterns `control_in` already holds it.
    if (!in) in = std::move(*co_await wait_for_peer_lane(host_lanes->control, clock, 10s));
    auto at_controller = co_await read_frame(*k.control_in, 65536);
    auto confirmation = co_await read_frame(*in, 65536);
    auto at_host = co_await read_frame(*in, 65536);
    auto a = k.keys.control.open.open_in_place(**at_controller);
    // The confirmation has counter 0 and the frame behind it counter 1, and the key accepts only
    // the next counter. Opening them the other way round would refuse the session frame as
    // reordered.
    auto confirmed = h.keys.control.open.open_in_place(**confirmation);
    auto b = h.keys.control.open.open_in_place(**at_host);
    const bool confirmation_first = confirmed && Bytes(confirmed->begin(), confirmed->end()) == Bytes{0xA0};
    both_opened = a && b && confirmation_first && (*a)[1] == 0x07 && (*b)[1] == 0x08;
  }, asio::detached);
  settle();
  EXPECT_EQ(both_opened, true);
  // The host has opened the confirmation (0) and one frame (1). On the controller's side counter 0
  // was used up within the handshake and the session frame was 1, so it arrives at 2 as well.
  EXPECT_EQ(h.keys.control.open.replay().next, 2u);
  EXPECT_EQ(k.keys.control.open.replay().next, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, HandshakeSucceeds,
    ::testing::Values(SuccessCase{"Known", HandshakePattern::Known, Admission::Paired},
                      SuccessCase{"First", HandshakePattern::First, Admission::Paired},
                      SuccessCase{"Pairing", HandshakePattern::Pairing, Admission::PairedNow}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's code is stored with a space while the controller sends bare digits. The two only
// match if separators are left out before the code goes into the handshake.
TEST_F(SessionHandshakeTest, PairingWithSpacesAndHyphensInTheHostsCode) {
  gate.state->pairing_code = "123 456";
  run(std::nullopt, "123456");
  ASSERT_TRUE(host && *host) << host_error();
  ASSERT_TRUE(controller && *controller);
  EXPECT_EQ((*host)->keys.safety, (*controller)->keys.safety);
}

TEST(ControllerHandshakeStart, PairingDigitsMustBeSix) {
  const StaticKeypair key = generate_static_keypair();
  const auto intro = proto::encode_controller_intro(make_intro());
  // Too short, too long, a letter in the middle, and empty. The empty string is still a present
  // value, so it counts as an invalid code and must not fall back to a handshake without pairing.
  for (std::string_view digits : {"12345", "1234567", "12a456", ""}) {
    auto s = start_controller_handshake(key, std::nullopt, digits, kCode, intro);
    ASSERT_FALSE(s) << digits;
    EXPECT_EQ(error_to_connect_problem(s.error()), Problem::of(ProblemKind::pairingFailed));
  }
  // Leading zeros are part of the code: "000000" has six digits and is accepted.
  auto s = start_controller_handshake(key, std::nullopt, "000000", kCode, intro);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pending.pattern(), HandshakePattern::Pairing);
  auto init = proto::cbor::decode<proto::HandshakeInit>(s->init);
  ASSERT_TRUE(init);
  ASSERT_TRUE(init->pairing);
  EXPECT_EQ(init->pairing->size(), 33u);
  EXPECT_EQ(init->pairing->front(), 'A');
}

// A plain text error becomes `failed` with its whole chain, the latest context first. An error
// made from a `Problem` gives that same problem back, and the context "x" added on top doesn't get
// in the way.
TEST(ControllerHandshakeProblems, TextErrorsBecomeFailedWithTheirChain) {
  const Error e = Error("the peer didn't open its lane").context("can't connect");
  EXPECT_EQ(error_to_connect_problem(e),
            Problem::with_detail(ProblemKind::failed, "can't connect: the peer didn't open its lane"));
  EXPECT_EQ(error_to_connect_problem(Problem::of(ProblemKind::hostKeyChanged).to_error().context("x")),
            Problem::of(ProblemKind::hostKeyChanged));
}

// ---- refusals and their outcomes ---------------------------------------------

struct FailureCase {
  const char* name;
  // Set-up on the fixture before the run.
  void (*arrange)(SessionHandshakeTest&, std::optional<Bytes32>& host_key,
                  std::optional<std::string>& digits, proto::ControllerIntro& intro);
  // The host's complete error chain, compared exactly.
  std::string host_error;
  std::optional<HandshakeError> refusal;  // the reply holding only an error
  // What the controller reports for the same run, which is often less specific than the host's own
  // error.
  Problem controller;
  // How many pairing attempts the gate must have counted as failed by the end.
  int attempts_failed = 0;
};

// Gives the controller the host's real key and pairs it, so that whatever the case changes
// afterwards is the only reason left to refuse.
void known_and_paired(SessionHandshakeTest& t, std::optional<Bytes32>& host_key) {
  host_key = public_key_of(t.gate.state->identity);
  t.gate.state->paired.push_back(public_key_of(t.controller_key));
}

// The cases fall into two groups. Where `refusal` is set, the host stops early and answers with a
// bare error. Where it's empty, the host got as far as a decision, and the "refused the
// controller" reason reaches the controller in the verdict instead.
const FailureCase kFailures[] = {
    {"StaleHostKey",
     [](SessionHandshakeTest& t, auto& host_key, auto&, auto&) {
       // The controller is paired, so only the outdated host key can be at fault.
       t.gate.state->paired.push_back(public_key_of(t.controller_key));
       // A freshly generated key can't be the gate's identity. The host fails to authenticate the
       // first message, and the controller, which had expected a known host, reports a changed
       // key.
       host_key = public_key_of(generate_static_keypair());
     },
     "the controller's first handshake message failed authentication (UnknownKey)",
     HandshakeError::UnknownKey, Problem::of(ProblemKind::hostKeyChanged)},
    {"WrongPairingCode",
     [](SessionHandshakeTest&, auto&, auto& digits, auto&) { digits = "654321"; },
     "a controller entered a wrong pairing code", HandshakeError::PairingFailed,
     Problem::of(ProblemKind::pairingFailed), 1},
    {"PairingCodeForAnotherControlCode",
     [](SessionHandshakeTest& t, auto&, auto& digits, auto&) {
       digits = "123456";
       // The digits are right and only the control code differs by one, yet the result is the same
       // as for a wrong pairing code. So the control code is part of what both sides must agree
       // on.
       t.host_code = kCode + 1;
     },
     "a controller entered a wrong pairing code", HandshakeError::PairingFailed,
     Problem::of(ProblemKind::pairingFailed), 1},
    {"PairingOff",
     [](SessionHandshakeTest& t, auto&, auto& digits, auto&) {
       digits = "123456";
       // With pairing off the host refuses before it takes an attempt, so none is counted, as the
       // test checks separately.
       t.gate.state->pairing_on = false;
     },
     "a controller tried to pair, but pairing is off", HandshakeError::PairingUnavailable,
     Problem::of(ProblemKind::pairingUnavailable)},
    {"PairingRevokedMeanwhile",
     [](SessionHandshakeTest& t, auto&, auto& digits, auto&) {
       digits = "123456";
       // The digits are right, but the gate withdraws the pairing before it's completed. The
       // controller sees the same refusal as with pairing off, while the attempt had been taken
       // and counts as failed.
       t.gate.state->revoke_before_complete = true;
     },
     "pairing was revoked during the handshake", HandshakeError::PairingUnavailable,
     Problem::of(ProblemKind::pairingUnavailable), 1},
    {"FirstContactNotPaired", [](SessionHandshakeTest&, auto&, auto&, auto&) {},
     "refused the controller: PairingRequired", std::nullopt,
     Problem::of(ProblemKind::pairingRequired)},
    {"KnownHostNotPaired",
     [](SessionHandshakeTest& t, auto& host_key, auto&, auto&) {
       // Knowing the host's key isn't enough: the handshake runs through, but the host never
       // paired this controller and says so in its verdict.
       host_key = public_key_of(t.gate.state->identity);
     },
     "refused the controller: PairingRequired", std::nullopt,
     Problem::of(ProblemKind::pairingRequired)},
    {"IntroOfAnotherVersion",
     [](SessionHandshakeTest& t, auto& host_key, auto&, auto& intro) {
       known_and_paired(t, host_key);
       // Everything else is in order, so the host reads the intro and refuses it only for its
       // version. The controller has no problem kind of its own for this and names the reason in
       // the detail.
       intro.version = 2;
     },
     "refused the controller: Incompatible", std::nullopt,
     Problem::with_detail(ProblemKind::failed, "the host refused the connection (Incompatible)")},
    {"TerminalNotAllowed",
     [](SessionHandshakeTest& t, auto& host_key, auto&, auto& intro) {
       known_and_paired(t, host_key);
       // Both lines are needed: the gate forbids terminals, and the intro asks for one. The
       // controller is paired, so the mode alone decides.
       t.gate.state->terminal_allowed = false;
       intro.mode = proto::SessionMode::Terminal;
     },
     "refused the controller: TerminalUnavailable", std::nullopt,
     Problem::of(ProblemKind::terminalUnavailable)},
    {"NoWindowCapture",
     [](SessionHandshakeTest& t, auto&, auto& digits, auto& intro) {
       // The right digits, so pairing isn't what fails here. The refusal is for the mode, and the
       // attempt therefore isn't counted as failed.
       digits = "123456";
       t.gate.state->window_capture = false;
       intro.mode = proto::SessionMode::Application;
     },
     "refused the controller: ApplicationUnavailable", std::nullopt,
     Problem::of(ProblemKind::applicationUnavailable)},
};

class HandshakeFails : public SessionHandshakeTest,
                       public ::testing::WithParamInterface<FailureCase> {};

// Runs one row of the table and checks it from both sides: the host's error, the refusal on the
// wire, the controller's problem and the gate's attempt count.
TEST_P(HandshakeFails, WithTheOutcomeOfItsStep) {
  const FailureCase& c = GetParam();
  std::optional<Bytes32> host_key;
  std::optional<std::string> digits;
  proto::ControllerIntro intro = make_intro();
  // Has to come before `run`, which plays the handshake through with whatever the gate, the key
  // and the intro hold by then.
  c.arrange(*this, host_key, digits, intro);
  run(host_key, digits, intro);

  // The clock hasn't moved, so both results come from the exchange itself and not from a deadline.
  ASSERT_TRUE(host && !*host);
  ASSERT_TRUE(controller && !*controller) << "the controller got through";
  EXPECT_EQ(host->error().chain(), c.host_error);
  EXPECT_EQ(host_refusal(), c.refusal);
  EXPECT_EQ(controller_problem(), c.controller) << controller->error().chain();
  EXPECT_EQ(gate.state->attempts_failed, c.attempts_failed);
  // This picks out the case with pairing off. The revoked pairing has the same refusal, but its
  // failed attempt is 1.
  if (c.refusal == HandshakeError::PairingUnavailable && c.attempts_failed == 0) {
    EXPECT_EQ(gate.state->attempts_taken, 0);
  }
  // A refused controller sends no confirmation: whatever it wrote on its
  // control lane was the handshake's (HandshakeFinish at most).
  for (const auto& lane : controller_end->opened()) {
    const Bytes written = lane.written();
    if (written.size() <= kLaneHeaderSize) continue;
    auto finish = proto::cbor::decode<proto::HandshakeFinish>(
        std::span(written).subspan(kLaneHeaderSize + 4));
    EXPECT_TRUE(finish);
    // Encoding the finish again gives its exact length. If anything had been written behind it,
    // such as a confirmation, the lane would hold more than header, prefix and finish.
    EXPECT_EQ(written.size(), kLaneHeaderSize + 4 + proto::cbor::encode_to_vec(*finish).size());
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, HandshakeFails, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- HandshakeInit the host can't use -----------------------------------------

struct InitCase {
  const char* name;
  // Gets a genuine init to alter; the cases that build theirs from scratch ignore it.
  Bytes (*make)(const Bytes& genuine);
  // Left empty where the text isn't checked, as with the two CBOR cases.
  std::string host_error;
  HandshakeError refusal;
  std::string controller_detail;
};

const InitCase kInits[] = {
    {"UnknownPattern",
     [](const Bytes&) {
       // Pattern 3 isn't one the host knows. The init is otherwise well formed, so it decodes and
       // is answered with Unsupported, not Malformed.
       return proto::cbor::encode_to_vec(
           proto::HandshakeInit{proto::HandshakePattern{3}, std::nullopt, {1, 2, 3}});
     },
     "unsupported end-to-end handshake pattern Unknown(3)", HandshakeError::Unsupported,
     "end-to-end handshake failed: Unsupported"},
    {"NotCbor", [](const Bytes&) { return Bytes{0xFF, 0x00}; }, "", HandshakeError::Malformed,
     "end-to-end handshake failed: Malformed"},
    {"NoNoiseMessage", [](const Bytes&) { return Bytes{0xA1, 0x00, 0x01}; }, "",
     HandshakeError::Malformed, "end-to-end handshake failed: Malformed"},
    {"OneByteTooLarge",
     [](const Bytes& genuine) {
       Bytes b = genuine;
       // Starts from a genuine init and pads it to one byte over the limit, so the size is refused
       // before the padding could matter.
       b.resize(kMaxHandshakeMessage + 1, 0);
       return b;
     },
     "the controller's first handshake message is too large", HandshakeError::Malformed,
     "end-to-end handshake failed: Malformed"},
    {"ShortNoiseMessage",
     [](const Bytes&) {
       // A Noise first message for this pattern starts with a 32-byte ephemeral key, and 10 bytes
       // can't hold one.
       return proto::cbor::encode_to_vec(
           proto::HandshakeInit{proto::HandshakePattern::First, std::nullopt, Bytes(10, 7)});
     },
     "the controller's first handshake message failed authentication (Malformed)",
     HandshakeError::Malformed, "end-to-end handshake failed: Malformed"},
    {"SmallOrderEphemeralKey",
     [](const Bytes&) {
       return proto::cbor::encode_to_vec(
           proto::HandshakeInit{proto::HandshakePattern::First, std::nullopt, Bytes(32, 0)});
     },
     "the controller's first handshake message failed authentication (Malformed)",
     HandshakeError::Malformed, "end-to-end handshake failed: Malformed"},
};

class HandshakeInitRefused : public SessionHandshakeTest,
                             public ::testing::WithParamInterface<InitCase> {};

// The host gets the bad init while the controller waits with the state of its own, genuine one.
// That shows the refusal reaches a controller that has done nothing wrong, as a `failed` problem
// with the reason in its detail.
TEST_P(HandshakeInitRefused, BeforeAnythingElse) {
  const InitCase& c = GetParam();
  // Paired in advance, so that a refusal can only be about the init.
  gate.state->paired.push_back(public_key_of(controller_key));
  const auto intro = proto::encode_controller_intro(make_intro());
  // Made just as material for the case. `run` starts a second handshake of its own and replaces
  // the init of that one.
  auto genuine = start_controller_handshake(controller_key, std::nullopt, std::nullopt, kCode, intro);
  ASSERT_TRUE(genuine);
  run(std::nullopt, std::nullopt, make_intro(), c.make(genuine->init));

  ASSERT_TRUE(host && !*host);
  if (!c.host_error.empty()) {
    EXPECT_EQ(host->error().chain(), c.host_error);
  }
  EXPECT_EQ(host_refusal(), c.refusal);
  ASSERT_TRUE(controller && !*controller);
  EXPECT_EQ(controller_problem(), Problem::with_detail(ProblemKind::failed, c.controller_detail));
  // The host opened its lane first and wrote the refusal alone on it.
  ASSERT_EQ(host_end->opened().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Inits, HandshakeInitRefused, ::testing::ValuesIn(kInits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionHandshakeTest, AHandshakeInitOfExactlyTheLimitIsAccepted) {
  gate.state->paired.push_back(public_key_of(controller_key));
  const auto host_key = public_key_of(gate.state->identity);
  // The init grows by one byte per byte of the intro's name.
  auto init_size = [&](std::size_t name_length) {
    // Gives 0 when the handshake can't be started, which the check of the computed length would
    // then expose.
    const auto intro = proto::encode_controller_intro(make_intro(std::string(name_length, 'n')));
    auto s = start_controller_handshake(controller_key, host_key, std::nullopt, kCode, intro);
    return s ? s->init.size() : 0;
  };
  // Measures an init with a 15000-byte name and adds what is missing up to the limit. CBOR uses
  // the same 3-byte head for string lengths from 256 to 65535, so around this length each further
  // byte of name adds exactly one byte.
  const std::size_t name_length = 15000 + (kMaxHandshakeMessage - init_size(15000));
  ASSERT_EQ(init_size(name_length), kMaxHandshakeMessage);
  // One byte more is refused by the controller itself, before anything goes out.
  const auto over = proto::encode_controller_intro(make_intro(std::string(name_length + 1, 'n')));
  auto too_large = start_controller_handshake(controller_key, host_key, std::nullopt, kCode, over);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "the handshake message is too large");

  run(host_key, std::nullopt, make_intro(std::string(name_length, 'n')));
  // `run` builds its own init from the same name; this makes sure that one has the limit's size
  // too, so the success below means what it says.
  ASSERT_EQ(init_bytes.size(), kMaxHandshakeMessage);
  ASSERT_TRUE(host && *host) << host_error();
  ASSERT_TRUE(controller && *controller);
}

// ---- a host that answers on its own terms ----------------------------------------

// Plays a Known host over the lanes with the state machine, answering
// `verdict` (as CBOR) and writing `after` behind the verdict in the same
// write, as a host's first session frame would follow.
struct ScriptedKnownHost {
  // The fixture and the script itself must outlive `run`, a member coroutine that keeps using
  // both.
  SessionHandshakeTest& t;
  Bytes verdict;
  bool send_session_frame = false;
  std::optional<HostDecision> decision{};

  // Goes through the host's steps without its checks: opens the control lane, feeds the
  // controller's init to the state machine and lets the gate decide. It then seals the test's own
  // verdict bytes in place of that decision. It assumes that each step works, because the init
  // comes from a genuine, paired controller.
  asio::awaitable<void> run() {
    auto out = co_await open_session_lane(*t.host_end, t.clock, kSession, LaneKind::control());
    auto init = proto::cbor::decode<proto::HandshakeInit>(t.init_bytes);
    auto hs = HostHandshake::begin(from_record(*init), t.gate, kCode);
    auto intro = proto::decode_controller_intro(hs->intro_payload());
    auto d = hs->decide(summarize(*intro));
    auto reply = hs->verdict_reply(*d, verdict);
    Bytes bytes = frame_of(proto::cbor::encode_to_vec(to_record(*reply)));
    // The extra frame is sealed after the verdict and joined to it, so both arrive in one write. A
    // reader that takes more than the verdict off the stream would swallow the start of this
    // frame.
    if (send_session_frame) {
      auto extra = encode_and_seal_frame([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0, 0x81, 0x09}); },
                                         d->keys.control.seal);
      bytes.insert(bytes.end(), (*extra)->begin(), (*extra)->end());
    }
    co_await (*out)->write_all(bytes);
    decision.emplace(std::move(*d));
    // Keeps the stream open after this coroutine ends. Otherwise the controller might see the lane
    // close while it's still reading.
    lane = std::move(*out);
  }
  SendStreamPtr lane{};
};

// Starts only the real controller and leaves the host's part to the script. It doesn't settle, so
// the test can spawn the script before either side runs.
void start_known_controller(SessionHandshakeTest& t) {
  t.gate.state->paired.push_back(public_key_of(t.controller_key));
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = start_controller_handshake(t.controller_key, public_key_of(t.gate.state->identity),
                                      std::nullopt, kCode, intro);
  ASSERT_TRUE(s);
  t.init_bytes = s->init;
  spawn_into(t.io,
             finish_controller_handshake(std::move(s->pending),
                                         ControllerLanes{*t.controller_end, *t.controller_lanes,
                                                         t.clock}),
             t.controller);
}

TEST_F(SessionHandshakeTest, ANewerVerdictVersionIsPeerIncompatibleEvenWithAReason) {
  start_known_controller(*this);
  // In CBOR this is an array of two, version 2 and reason 1. The version is looked at first, so
  // the controller reports an incompatible peer (2 against its own 1) and not the reason.
  ScriptedKnownHost script{*this, {0x82, 0x02, 0x01}};
  asio::co_spawn(io, script.run(), asio::detached);
  settle();
  ASSERT_TRUE(controller && !*controller);
  EXPECT_EQ(controller_problem(), Problem::peer_incompatible(2, 1));
  // No confirmation follows a refused verdict.
  ASSERT_EQ(controller_end->opened().size(), 1u);
  EXPECT_EQ(controller_end->opened()[0].written().size(), kLaneHeaderSize);
}

TEST_F(SessionHandshakeTest, AnUnknownRejectReasonIsAFailureNamingIt) {
  start_known_controller(*this);
  // An array of version 1 and the number 42, which CBOR writes as 18 2A. The version fits, so this
  // time the reason counts, and an unknown one is named by its number.
  ScriptedKnownHost script{*this, {0x82, 0x01, 0x18, 0x2A}};
  asio::co_spawn(io, script.run(), asio::detached);
  settle();
  ASSERT_TRUE(controller && !*controller);
  EXPECT_EQ(controller_problem(),
            Problem::with_detail(ProblemKind::failed, "the host refused the connection (Unknown(42))"));
}

TEST_F(SessionHandshakeTest, TheControllersReaderStopsAtTheVerdict) {
  start_known_controller(*this);
  // Version 1 without a reason, which accepts the controller. The flag adds a session frame in the
  // same write.
  ScriptedKnownHost script{*this, {0x81, 0x01}, true};
  asio::co_spawn(io, script.run(), asio::detached);
  settle();
  ASSERT_TRUE(controller && *controller) << controller->error().chain();
  ControllerHandshakeOutcome& k = **controller;
  std::optional<Bytes> next;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Reads on from where the handshake stopped. Getting a whole frame that opens shows that
    // neither its bytes nor its counter were used up along with the verdict.
    auto f = co_await read_frame(*k.control_in, 65536);
    if (f && *f) next = std::move(**f);
  }, asio::detached);
  settle();
  ASSERT_TRUE(next);
  auto plain = k.keys.control.open.open_in_place(*next);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[1], 0x09);
}

// ---- a controller that answers on its own terms ----------------------------------

// Plays a Known controller over the lanes with the state machine and writes
// `confirmation_body` (sealed with control counter 0) as its first frame,
// followed in the same write by a sealed session frame when asked.
struct ScriptedKnownController {
  SessionHandshakeTest& t;
  Bytes confirmation_body;
  // As on the scripted host, the extra frame goes out in the same write as the confirmation.
  bool send_session_frame = false;
  SendStreamPtr lane{};

  // The handshake is taken by value and so lives in the coroutine's frame until the end. It waits
  // for the host's lane, opens its own, reads the one reply a Known handshake needs and gets its
  // keys by opening the verdict.
  asio::awaitable<void> run(ControllerHandshake hs) {
    auto in = co_await wait_for_peer_lane(t.controller_lanes->control, t.clock, 10s);
    auto out = co_await open_session_lane(*t.controller_end, t.clock, kSession, LaneKind::control());
    auto reply = co_await read_handshake_reply(**in, t.clock);
    (void)hs.on_first_reply(*reply);
    auto opened = hs.open_verdict(std::move(*reply));
    // Four bytes for the length prefix, which `seal_frame` overwrites. The confirmation has to be
    // sealed before the extra frame, since the counters must follow the order on the wire.
    Bytes frame = {0, 0, 0, 0};
    frame.insert(frame.end(), confirmation_body.begin(), confirmation_body.end());
    (void)seal_frame(opened->keys.control.seal, frame);
    if (send_session_frame) {
      auto extra = encode_and_seal_frame([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0, 0x81, 0x0A}); },
                                         opened->keys.control.seal);
      frame.insert(frame.end(), (*extra)->begin(), (*extra)->end());
    }
    co_await (*out)->write_all(frame);
    // Holds the stream open beyond this coroutine, as the test reads from it only later.
    lane = std::move(*out);
  }
};

// Drives the state machine directly, because the script needs the handshake object itself and not
// the pending form. For the same reason the init is encoded by hand. Unlike
// `start_known_controller` it also settles, so the host's result is there when it returns.
void start_scripted_controller(SessionHandshakeTest& t, ScriptedKnownController& script) {
  t.gate.state->paired.push_back(public_key_of(t.controller_key));
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = ControllerHandshake::start(t.controller_key, public_key_of(t.gate.state->identity),
                                      std::nullopt, kCode, intro);
  ASSERT_TRUE(s);
  t.init_bytes = proto::cbor::encode_to_vec(to_record(s->init));
  asio::co_spawn(t.io, script.run(std::move(s->handshake)), asio::detached);
  spawn_into(t.io,
             host_handshake(HostHandshakeRequest{t.init_bytes, *t.host_end, *t.host_lanes, t.gate,
                                                 kCode, t.clock}),
             t.host);
  t.settle();
}

TEST_F(SessionHandshakeTest, TheHostStopsAtTheVerdictAndLeavesTheConfirmationToTheSession) {
  // The body 0x80 differs from the 0xA0 a real controller sends. The host still succeeds, which
  // shows that the handshake didn't look at it.
  ScriptedKnownController script{*this, {0x80}, true};
  start_scripted_controller(*this, script);
  // Whatever the controller sends after the verdict is the session's: the
  // handshake succeeded without reading it.
  ASSERT_TRUE(host && *host) << host_error();
  HostHandshakeOutcome& h = **host;
  // Null means the controller's lane was never taken, so it still waits in the lane set with both
  // frames unread.
  ASSERT_EQ(h.control_in, nullptr);
  std::vector<Bytes> frames;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto in = co_await wait_for_peer_lane(host_lanes->control, clock, 10s);
    // Reads the confirmation and then the session frame, counters 0 and 1. A missing or unopenable
    // frame leaves fewer than two entries, which the size check catches.
    for (int i = 0; i < 2; ++i) {
      auto f = co_await read_frame(**in, 65536);
      if (!f || !*f) co_return;
      auto plain = h.keys.control.open.open_in_place(**f);
      if (plain) frames.emplace_back(plain->begin(), plain->end());
    }
  }, asio::detached);
  settle();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Bytes{0x80});
  EXPECT_EQ(frames[1][1], 0x0A);
}

// ---- deadlines -------------------------------------------------------------

TEST_F(SessionHandshakeTest, ControllerWaitsTenSecondsForTheHostsLane) {
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = start_controller_handshake(controller_key, std::nullopt, std::nullopt, kCode, intro);
  ASSERT_TRUE(s);
  spawn_into(io,
             finish_controller_handshake(std::move(s->pending),
                                         ControllerLanes{*controller_end, *controller_lanes, clock}),
             controller);
  // Lets the controller reach its wait before the clock moves, so that its ten seconds start at
  // zero. The checks at 9 and 10 seconds then put the deadline after the first and no later than
  // the second.
  settle();
  clock.advance(9s);
  settle();
  EXPECT_FALSE(controller);
  clock.advance(1s);
  settle();
  ASSERT_TRUE(controller && !*controller);
  EXPECT_EQ(controller->error().chain(), "the peer didn't open its lane");
}

TEST_F(SessionHandshakeTest, ControllerWaitsTenSecondsForAReply) {
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = start_controller_handshake(controller_key, std::nullopt, std::nullopt, kCode, intro);
  ASSERT_TRUE(s);
  // A lane that is opened but carries nothing except its header. It's kept here so that it stays
  // open, and the controller gets past waiting for the lane and times out on the reply instead,
  // with a different error.
  std::optional<Result<SendStreamPtr>> quiet_host_lane;
  spawn_into(io, open_session_lane(*host_end, clock, kSession, LaneKind::control()), quiet_host_lane);
  spawn_into(io,
             finish_controller_handshake(std::move(s->pending),
                                         ControllerLanes{*controller_end, *controller_lanes, clock}),
             controller);
  settle();
  clock.advance(9s);
  settle();
  EXPECT_FALSE(controller);
  clock.advance(1s);
  settle();
  ASSERT_TRUE(controller && !*controller);
  EXPECT_EQ(controller->error().chain(), "the end-to-end handshake timed out");
}

TEST_F(SessionHandshakeTest, ControllerSeesTheHostLaneEndBeforeAReply) {
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = start_controller_handshake(controller_key, std::nullopt, std::nullopt, kCode, intro);
  ASSERT_TRUE(s);
  // Ends the lane cleanly without a reply. The controller must notice at once: the clock doesn't
  // move in this test.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto lane = co_await open_session_lane(*host_end, clock, kSession, LaneKind::control());
    (void)(*lane)->finish();
  }, asio::detached);
  spawn_into(io,
             finish_controller_handshake(std::move(s->pending),
                                         ControllerLanes{*controller_end, *controller_lanes, clock}),
             controller);
  settle();
  ASSERT_TRUE(controller && !*controller);
  EXPECT_EQ(controller->error().chain(), "the session closed during the end-to-end handshake");
}

// Uses the First pattern because a Known host finishes without the controller's lane and would
// have nothing to wait for.
TEST_F(SessionHandshakeTest, HostWaitsTenSecondsForTheControllersLane) {
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = start_controller_handshake(controller_key, std::nullopt, std::nullopt, kCode, intro);
  ASSERT_TRUE(s);
  init_bytes = s->init;
  spawn_into(io, host_handshake(HostHandshakeRequest{init_bytes, *host_end, *host_lanes, gate, kCode, clock}),
             host);
  settle();
  clock.advance(9s);
  settle();
  EXPECT_FALSE(host);
  clock.advance(1s);
  settle();
  ASSERT_TRUE(host && !*host);
  EXPECT_EQ(host->error().chain(), "the peer didn't open its lane");
}

TEST_F(SessionHandshakeTest, HostWaitsTenSecondsForHandshakeFinish) {
  const auto intro = proto::encode_controller_intro(make_intro());
  // Digits make this a pairing handshake, so the host holds a pairing attempt while it waits.
  auto s = start_controller_handshake(controller_key, std::nullopt, "123456", kCode, intro);
  ASSERT_TRUE(s);
  init_bytes = s->init;
  // Kept so that the lane stays open and silent. The host has the lane but never gets the finish,
  // which is the second of its waits.
  std::optional<Result<SendStreamPtr>> quiet_controller_lane;
  spawn_into(io, host_handshake(HostHandshakeRequest{init_bytes, *host_end, *host_lanes, gate, kCode, clock}),
             host);
  spawn_into(io, open_session_lane(*controller_end, clock, kSession, LaneKind::control()),
             quiet_controller_lane);
  settle();
  clock.advance(10s);
  settle();
  ASSERT_TRUE(host && !*host);
  EXPECT_EQ(host->error().chain(), "the end-to-end handshake timed out");
  // The pairing attempt it held counts as failed.
  EXPECT_EQ(gate.state->attempts_taken, 1);
  EXPECT_EQ(gate.state->attempts_failed, 1);
}

TEST_F(SessionHandshakeTest, CancellingTheHostsTaskDropsItsPairingAttemptAndLane) {
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = start_controller_handshake(controller_key, std::nullopt, "123456", kCode, intro);
  ASSERT_TRUE(s);
  init_bytes = s->init;
  // Ends the host's coroutine from outside, as a session being torn down would, with no deadline
  // and no message from the peer involved.
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io,
                 [](asio::awaitable<Result<HostHandshakeOutcome>> t) -> asio::awaitable<void> {
                   (void)co_await std::move(t);
                 }(host_handshake(HostHandshakeRequest{init_bytes, *host_end, *host_lanes, gate, kCode, clock})),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  settle();
  // Before the cancellation the attempt is taken but still undecided. Afterwards it must count as
  // failed, so that breaking off a handshake doesn't give a free guess at the code.
  EXPECT_EQ(gate.state->attempts_taken, 1);
  EXPECT_EQ(gate.state->attempts_failed, 0);
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(gate.state->attempts_failed, 1);
  ASSERT_EQ(host_end->opened().size(), 1u);
  // Dropping the coroutine also ended the control lane it had opened, so the peer isn't left with
  // an open stream.
  EXPECT_TRUE(host_end->opened()[0].finished());
}

// An unreadable finish ends the handshake with the read's error and no
// refusal, like one that is truncated or late.
TEST_F(SessionHandshakeTest, AnOversizedHandshakeFinishGetsNoRefusal) {
  const auto intro = proto::encode_controller_intro(make_intro());
  auto s = start_controller_handshake(controller_key, std::nullopt, std::nullopt, kCode, intro);
  ASSERT_TRUE(s);
  init_bytes = s->init;
  std::optional<bool> written;
  SendStreamPtr keep;
  spawn_into(io, host_handshake(HostHandshakeRequest{init_bytes, *host_end, *host_lanes, gate, kCode, clock}),
             host);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto lane = co_await open_session_lane(*controller_end, clock, kSession, LaneKind::control());
    const Bytes prefix = {0x01, 0x40, 0x00, 0x00};  // 16,385
    // Only the prefix is sent. The host refuses the announced length without waiting for a body.
    written = bool(co_await (*lane)->write_all(prefix));
    // Keeps the lane open, so the host's error comes from the length and not from the stream
    // ending.
    keep = std::move(*lane);
  }, asio::detached);
  settle();
  ASSERT_TRUE(host && !*host);
  EXPECT_EQ(host->error().chain(), "message too large: 16385 bytes");
  // The last frame on the host's lane is its normal first reply, which holds no error.
  EXPECT_EQ(host_refusal(), std::nullopt);
}

struct WriterCase {
  const char* name;
  HandshakePattern pattern;
  bool stall_host;  // else the controller's writes stall
  int stall_from;   // write number, the lane header being 1
  // Error of the end whose own write hangs; the other end's error below comes from waiting for
  // what was never delivered.
  std::string stalled_side_error;
  std::string other_side_error;  // empty: the other side finished its handshake
};

// The write numbers follow from each side's messages after the lane header. The host writes its
// first reply (2) and verdict (3), but for Known the verdict is already write 2. The controller
// writes its finish (2) and confirmation (3), and for Known, where there is no finish, the
// confirmation is write 2.
const WriterCase kWriters[] = {
    {"HostFirstReply", HandshakePattern::First, true, 2,
     "the end-to-end handshake writer timed out", "the end-to-end handshake timed out"},
    {"HostVerdictKnown", HandshakePattern::Known, true, 2,
     "the end-to-end handshake writer timed out", "the end-to-end handshake timed out"},
    {"HostVerdictPairing", HandshakePattern::Pairing, true, 3,
     "the end-to-end handshake writer timed out", "the end-to-end handshake timed out"},
    {"ControllerFinish", HandshakePattern::Pairing, false, 2,
     "the end-to-end handshake writer timed out", "the end-to-end handshake timed out"},
    // The host's handshake ends at the verdict: the confirmation is the
    // session's to wait for.
    {"ControllerConfirmation", HandshakePattern::First, false, 3,
     "the handshake confirmation writer timed out", ""},
    {"ControllerConfirmationKnown", HandshakePattern::Known, false, 2,
     "the handshake confirmation writer timed out", ""},
};

class HandshakeWriterStalls : public SessionHandshakeTest,
                              public ::testing::WithParamInterface<WriterCase> {};

// Hangs one chosen write and checks that neither side waits for longer than ten seconds, including
// the side that did nothing wrong.
TEST_P(HandshakeWriterStalls, AfterTenSeconds) {
  const WriterCase& c = GetParam();
  std::optional<Bytes32> host_key;
  std::optional<std::string> digits;
  if (c.pattern == HandshakePattern::Known) host_key = public_key_of(gate.state->identity);
  if (c.pattern == HandshakePattern::Pairing) digits = "123456";
  // Paired for every pattern, so that no verdict turns into a refusal and the stalled write is the
  // only thing that goes wrong.
  gate.state->paired.push_back(public_key_of(controller_key));
  // Wraps only the end that is to hang; the other handshake uses its plain connection.
  auto stalling = std::make_shared<StallingConn>(c.stall_host ? host_end : controller_end, c.stall_from);
  if (c.stall_host) {
    run(host_key, digits, make_intro(), std::nullopt, nullptr, stalling);
  } else {
    run(host_key, digits, make_intro(), std::nullopt, stalling, nullptr);
  }
  // An empty error for the other side marks the two confirmation cases, where the host is done
  // before the stalled write starts.
  const bool host_finishes = c.other_side_error.empty();
  clock.advance(9s);
  settle();
  // At nine seconds a host that could finish has done so, and otherwise it's still waiting. The
  // controller is pending in each case, because it either hangs itself or waits for the host.
  EXPECT_EQ(host.has_value(), host_finishes);
  EXPECT_FALSE(controller);
  clock.advance(1s);
  settle();
  // Both limits started at time zero, so one more second ends the stalled writer and the waiting
  // reader together.
  ASSERT_TRUE(host && controller);
  if (host_finishes) {
    EXPECT_TRUE(*host) << host_error();
  } else {
    ASSERT_FALSE(*host);
  }
  ASSERT_FALSE(*controller);
  if (c.stall_host) {
    EXPECT_EQ(host->error().chain(), c.stalled_side_error);
    EXPECT_EQ(controller->error().chain(), c.other_side_error);
  } else {
    EXPECT_EQ(controller->error().chain(), c.stalled_side_error);
    // Where the host finished, it has no error to compare, and its success was checked above.
    if (!host_finishes) {
      EXPECT_EQ(host->error().chain(), c.other_side_error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, HandshakeWriterStalls, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::link::secure
