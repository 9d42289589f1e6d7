// Admission of a controller built from the program's own controller-side
// handshake, against the host's real gate and pairing state, over the two
// ends of an in-memory relay connection under a manual clock.
#include "link/host/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "link/fake_lane_conn.h"
#include "link/host/gate.h"
#include "link/host/pairing.h"
#include "link/lanes.h"
#include "link/secure/controller_handshake.h"
#include "proto/handshake.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
using link::testing::FakeConn;
using link::testing::make_fake_conn_pair;
using secure::HandshakeError;

// 0x77 shows up again as 119 in the expected log line and as the first byte of the bulk lane's
// header.
constexpr std::uint64_t kSession = 0x77;
constexpr std::uint32_t kCode = 310542;
// Text rather than a number, so that the leading zero counts.
constexpr std::string_view kPairing = "024680";

proto::ControllerIntro make_intro(std::string name = "laptop") {
  proto::ControllerIntro intro;
  intro.name = std::move(name);
  intro.os = "Linux";
  intro.settings.fps = 30;
  intro.settings.bitrate_kbps = 4000;
  intro.view = {proto::StreamView{0, 0}};
  return intro;
}

// Runs `task` on `io` and puts its result into `out`, which stays empty while the task is
// unfinished and must outlive it. The lambda takes its values as parameters because those are kept
// in the coroutine frame; captures would be gone with the closure at the first suspension.
template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(
      io, [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(t)); }(
              std::move(task), out),
      [](std::exception_ptr e) {
        // Rethrown out of the poll in settle(), so an unexpected exception fails the test instead
        // of vanishing.
        if (e) std::rethrow_exception(e);
      });
}

// Both ends run on one io_context in the test's own thread and advance only inside settle().
// `clock` and `io` are declared before what uses them, so they are destroyed after it.
struct AdmissionTest : ::testing::Test {
  AdmissionTest() {
    std::tie(host_end, controller_end) = make_fake_conn_pair(io.get_executor());
    std::tie(host_registry, host_acceptor) = spawn_lane_acceptor(io.get_executor(), host_end, clock);
    std::tie(controller_registry, controller_acceptor) =
        spawn_lane_acceptor(io.get_executor(), controller_end, clock);
    // Starts with a pairing code and nobody paired; `persisted` collects what the state would
    // write to storage.
    pairing = PairingState::create(PairingFields{std::string(kPairing), {}, false},
                                   [this](const PairingFields& f) { persisted.push_back(f); }, clock);
  }
  // Results and lanes go first, then the acceptors. The final settle() lets cancelled coroutines
  // finish while the context and the clock still exist.
  ~AdmissionTest() override {
    host.reset();
    controller.reset();
    controller_lanes.reset();
    host_acceptor.reset();
    controller_acceptor.reset();
    settle();
  }
  // Runs handlers until a pass finds none ready. The restart is needed because a context that ran
  // out of work is stopped, and poll() would then return 0 at once. The cap of 1000 passes ends
  // the loop if handlers keep queuing each other.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }

  // Pairs directly through the pairing state, without a handshake. `persisted` is cleared
  // afterwards, so a test sees only the writes that follow.
  void pair_controller() {
    ASSERT_TRUE(pairing->take_attempt(false)->complete(secure::public_key_of(controller_key), "laptop"));
    persisted.clear();
  }

  // One controller's connect: its handshake against a host gate of `mode`.
  void run(std::optional<secure::Bytes32> host_key, std::optional<std::string_view> digits,
           const proto::ControllerIntro& intro = make_intro(), AccessMode mode = AccessMode::Hybrid,
           std::optional<Bytes> init_override = std::nullopt) {
    // Each run reuses kSession, so the lanes of the run before must be released, and their
    // teardown settled, before the id is registered again.
    host.reset();
    controller.reset();
    controller_lanes.reset();
    settle();
    // Replaced only now, when the previous host task no longer refers to the old gate. The pairing
    // state is kept, so paired keys and failed attempts carry over from run to run.
    gate = std::make_unique<HostGate>(identity, pairing, GateRules{mode});
    // Without `host_key` the controller makes first contact; with it, it addresses a host it
    // knows. `init_override` changes only the bytes the host receives, not the controller's own
    // state.
    auto started = secure::start_controller_handshake(controller_key, host_key, digits, kCode,
                                                      proto::encode_controller_intro(intro));
    ASSERT_TRUE(started) << started.error().chain();
    controller_lanes = std::make_unique<LaneSet>(io.get_executor(), controller_registry, kSession);
    spawn_into(io,
               accept_controller_session(
                   io.get_executor(),
                   IncomingSession{kSession, init_override.value_or(started->init), host_end, host_registry, kCode},
                   *gate, clock),
               host);
    spawn_into(io,
               secure::finish_controller_handshake(
                   std::move(started->pending), secure::ControllerLanes{*controller_end, *controller_lanes, clock}),
               controller);
    settle();
  }

  // Also answers "<admitted>" while the host task is unfinished, so tests check `host` itself
  // before relying on this text.
  std::string host_error() const { return host && !*host ? host->error().chain() : "<admitted>"; }
  Problem controller_problem() const {
    return controller && !*controller ? secure::error_to_connect_problem(controller->error())
                                      : Problem::with_detail(ProblemKind::failed, "<connected>");
  }

  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<FakeConn> host_end;
  std::shared_ptr<FakeConn> controller_end;
  std::shared_ptr<LaneRegistry> host_registry;
  std::shared_ptr<LaneRegistry> controller_registry;
  std::unique_ptr<AcceptorHandle> host_acceptor;
  std::unique_ptr<AcceptorHandle> controller_acceptor;
  std::unique_ptr<LaneSet> controller_lanes;

  secure::StaticKeypair identity = secure::generate_static_keypair();
  secure::StaticKeypair controller_key = secure::generate_static_keypair();
  std::shared_ptr<PairingState> pairing;
  std::vector<PairingFields> persisted;
  std::unique_ptr<HostGate> gate;

  std::optional<Result<AdmittedSession>> host;
  std::optional<Result<secure::ControllerHandshakeOutcome>> controller;
};

TEST_F(AdmissionTest, APairedControllerIsAdmittedByItsKey) {
  log::Capture capture;
  pair_controller();
  run(secure::public_key_of(identity), std::nullopt);
  ASSERT_TRUE(host && *host) << host_error();
  ASSERT_TRUE(controller && *controller) << controller->error().chain();
  const AdmittedSession& s = **host;
  EXPECT_EQ(s.admission, Admission::Known);
  EXPECT_EQ(s.controller_key, secure::public_key_of(controller_key));
  EXPECT_EQ(s.safety, (*controller)->keys.safety);
  // IK: the controller's control lane comes after the verdict, to the
  // session's merge, with the confirmation as its first frame.
  EXPECT_TRUE(s.control_out && !s.control_in && s.bulk_out && s.lanes);
  EXPECT_TRUE(capture.contains(
      "corvane_link::host::streams", log::Level::info,
      fmt::format("end-to-end session established session_id=119 admission=Known controller={} safety={}",
                  to_hex_string(s.controller_key), s.safety)));
  // The host opened its control lane, then its bulk lane.
  ASSERT_EQ(host_end->opened().size(), 2u);
  // The lane header: the session id as eight bytes, lowest first, then 1 for the bulk lane.
  EXPECT_EQ(host_end->opened()[1].written(), Bytes({0x77, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Admitting a known key writes nothing to the pairing state.
  EXPECT_TRUE(persisted.empty());
}

TEST_F(AdmissionTest, PairingWithTheRightCodeStoresTheController) {
  run(std::nullopt, kPairing, make_intro("desk"));
  ASSERT_TRUE(host && *host) << host_error();
  EXPECT_EQ((*host)->admission, Admission::Paired);
  ASSERT_EQ(persisted.size(), 1u);
  ASSERT_EQ(persisted[0].paired.size(), 1u);
  EXPECT_EQ(persisted[0].paired[0].key, to_hex_string(secure::public_key_of(controller_key)));
  EXPECT_EQ(persisted[0].paired[0].name, "desk");
  // Next time the key alone is enough.
  run(secure::public_key_of(identity), std::nullopt);
  ASSERT_TRUE(host && *host) << host_error();
  EXPECT_EQ((*host)->admission, Admission::Known);
}

// One way to be refused. `arrange` starts from no host key, no digits and Hybrid mode, and changes
// only what its case needs.
struct Refusal {
  const char* name;
  void (*arrange)(AdmissionTest&, std::optional<secure::Bytes32>& host_key,
                  std::optional<std::string_view>& digits, AccessMode& mode);
  std::string host_error;
  ProblemKind controller;
  std::uint32_t failures;  // pairing failures counted afterwards
};

const Refusal kRefusals[] = {
    {"OldHostKey",
     [](AdmissionTest& t, auto& host_key, auto&, auto&) {
       t.pair_controller();
       // A fresh key that isn't this host's: the first message is made for another host and fails
       // authentication, so being paired doesn't help. The controller sees this as a changed host
       // key.
       host_key = secure::public_key_of(secure::generate_static_keypair());
     },
     "the controller's first handshake message failed authentication (UnknownKey)",
     ProblemKind::hostKeyChanged, 0},
    {"FirstContactUnpaired", [](AdmissionTest&, auto&, auto&, auto&) {},
     "refused the controller: PairingRequired", ProblemKind::pairingRequired, 0},
    {"KnownKeyUnpaired",
     [](AdmissionTest& t, auto& host_key, auto&, auto&) { host_key = secure::public_key_of(t.identity); },
     "refused the controller: PairingRequired", ProblemKind::pairingRequired, 0},
    {"AssistedIgnoresThePairedList",
     [](AdmissionTest& t, auto& host_key, auto&, auto& mode) {
       t.pair_controller();
       host_key = secure::public_key_of(t.identity);
       // Key and pairing are both in order here, so the mode alone causes the refusal.
       mode = AccessMode::Assisted;
     },
     "refused the controller: PairingRequired", ProblemKind::pairingRequired, 0},
    {"WrongPairingCode", [](AdmissionTest&, auto&, auto& digits, auto&) { digits = "111111"; },
     "a controller entered a wrong pairing code", ProblemKind::pairingFailed, 1},
    {"UnattendedHasNoPairing",
     [](AdmissionTest&, auto&, auto& digits, auto& mode) {
       // The code is the right one, so the refusal comes from the mode and doesn't count as a
       // failed attempt.
       digits = kPairing;
       mode = AccessMode::Unattended;
     },
     "a controller tried to pair, but pairing is off", ProblemKind::pairingUnavailable, 0},
};

class AdmissionRefuses : public AdmissionTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AdmissionRefuses, WithTheTextOfItsStep) {
  const Refusal& c = GetParam();
  std::optional<secure::Bytes32> host_key;
  std::optional<std::string_view> digits;
  AccessMode mode = AccessMode::Hybrid;
  c.arrange(*this, host_key, digits, mode);
  run(host_key, digits, make_intro(), mode);
  ASSERT_TRUE(host && !*host);
  EXPECT_EQ(host->error().chain(), c.host_error);
  EXPECT_EQ(controller_problem().kind, c.controller) << problem_kind_name(controller_problem().kind);
  EXPECT_EQ(pairing->snapshot().failures, c.failures);
  // Whichever step refused, the pairing attempt must have been given back; one left open would
  // still be counted here.
  EXPECT_EQ(pairing->snapshot().in_progress, 0u);
}

// The case's own name becomes part of the test name, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, AdmissionRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, FiveWrongCodesLockPairingAndTheRightOneNoLongerHelps) {
  for (int i = 0; i < 5; ++i) {
    run(std::nullopt, "999999");
    ASSERT_TRUE(host && !*host);
    EXPECT_EQ(host->error().chain(), "a controller entered a wrong pairing code");
  }
  // The lock is set in memory and also in the last fields written, so it would survive a restart
  // that loads them.
  EXPECT_TRUE(pairing->snapshot().fields.pairing_locked);
  ASSERT_FALSE(persisted.empty());
  EXPECT_TRUE(persisted.back().pairing_locked);
  // The right code now gets the same answer as a host with pairing switched off, not the
  // wrong-code text.
  run(std::nullopt, kPairing);
  ASSERT_TRUE(host && !*host);
  EXPECT_EQ(host->error().chain(), "a controller tried to pair, but pairing is off");
  EXPECT_EQ(controller_problem().kind, ProblemKind::pairingUnavailable);
}

TEST_F(AdmissionTest, AnOversizedInitIsMalformed) {
  // One byte over the limit. The zeros are never read as a handshake, since the size alone decides
  // the error.
  Bytes init(secure::kMaxHandshakeMessage + 1, 0);
  run(std::nullopt, std::nullopt, make_intro(), AccessMode::Hybrid, init);
  ASSERT_TRUE(host && !*host);
  EXPECT_EQ(host->error().chain(), "the controller's first handshake message is too large");
  // The refusal went out on the host's control lane: [len][{0: 4}].
  ASSERT_EQ(host_end->opened().size(), 1u);
  const Bytes written = host_end->opened()[0].written();
  ASSERT_GE(written.size(), kLaneHeaderSize + 4);
  // The reply starts after the lane header and the four length bytes; the size check above keeps
  // subspan within range.
  auto reply = proto::cbor::decode<proto::HandshakeReply>(std::span(written).subspan(kLaneHeaderSize + 4));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->error);
  EXPECT_EQ(static_cast<std::uint32_t>(*reply->error), static_cast<std::uint32_t>(HandshakeError::Malformed));
}

TEST(NormalizeIntro, CutsAndClamps) {
  proto::ControllerIntro intro = make_intro(std::string(100, 'a'));
  intro.os = std::string(70, 'o');
  // Values below the limits are raised to them: 0 fps becomes 1 and 50 kbit/s becomes 100. The
  // undefined codec 9 falls back to H.264.
  intro.settings.fps = 0;
  intro.settings.bitrate_kbps = 50;
  intro.settings.codec = static_cast<proto::Codec>(9);
  intro.view.assign(6, proto::StreamView{1, 720});
  const auto n = normalize_intro(intro);
  EXPECT_EQ(n.name, std::string(64, 'a'));
  EXPECT_EQ(n.os, std::string(64, 'o'));
  EXPECT_EQ(n.settings.fps, 1);
  EXPECT_EQ(n.settings.bitrate_kbps, 100u);
  EXPECT_EQ(n.settings.codec, proto::Codec::H264);
  EXPECT_EQ(n.view.size(), 4u);
  intro = make_intro();
  // The upper limits: 200 fps is cut to 120 and 250000 kbit/s to 100000.
  intro.settings.fps = 200;
  intro.settings.bitrate_kbps = 250000;
  EXPECT_EQ(normalize_intro(intro).settings.fps, 120);
  EXPECT_EQ(normalize_intro(intro).settings.bitrate_kbps, 100000u);
}

}  // namespace
}  // namespace corvane::link::host
