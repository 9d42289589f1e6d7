/*
 * Runs the controller's and the host's handshake state machines against each other in memory and
 * checks the keys, refusals and error texts that come out on both ends. A test sets up a Flow and
 * its FakeHostGate, calls run() once, and then reads the outcome from the Flow's optional fields.
 * Flow hands each message straight from one side to the other and takes a host refusal back to
 * whichever controller call is waiting. Two interop tests put a Python process on the host's side
 * and talk to it in lines of hex. The last tests feed random bytes to the host and to an opening
 * key.
 */
#include "link/secure/handshake.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "link/secure/fake_host_gate.h"
#include "link/secure/labels.h"
#include "link/secure/testing/python_peer.h"

namespace corvane::link::secure {
namespace {

// The host gets the decoded form separately, as the IntroSummary given to decide(), so these bytes
// and that summary needn't agree.
const std::vector<std::uint8_t> kIntro = {0x86, 0x01, 0x64, 'p', 'c', '-', '1'};  // opaque here
// A CBOR array with one item, version 1. Having no second item, a reason, is what makes it an
// acceptance.
const std::vector<std::uint8_t> kAccept = {0x81, 0x01};
constexpr std::uint32_t kCode = 482913;

const HandshakeProblem* problem_of(const Error& e) { return e.find_detail<HandshakeProblem>(); }

// Runs both state machines against each other, the way the links will over
// their lanes, and records how far they got.
struct Flow {
  FakeHostGate gate;
  StaticKeypair controller = generate_static_keypair();
  // With a key here the controller starts as Known, with `digits` set as Pairing, and with neither
  // as First.
  std::optional<Bytes32> stored_host_key;
  std::optional<std::string> digits;
  IntroSummary intro{.version = 1, .name = "pc-1", .mode = SessionMode::Desktop};
  // The controller dials kCode in every run; another value here makes the two ends disagree about
  // the control code.
  std::uint32_t host_code = kCode;
  // Changes the controller's first message before the host reads it.
  void (*tamper_init)(HandshakeInitFields&) = nullptr;

  // Set when the host stops with a failure. A rejection through the verdict leaves it empty and
  // shows in `decision->reason`.
  std::optional<HostFailure> host_failure;
  std::optional<Error> controller_error;
  // Holds a value for rejected controllers too, so a test must look at `reason` before taking it
  // for an admission.
  std::optional<HostDecision> decision;
  // Filled at the very end of run(), and so only when the controller accepted the verdict.
  std::optional<SessionKeys> controller_keys;
  std::vector<std::uint8_t> confirmation;
  std::vector<std::uint8_t> verdict_seen;
  // Tells refused() which of the controller's two calls is still waiting for a reply.
  bool first_reply_read = false;

  // Plays one handshake to its end or to the first failure. The controller learns the outcome from
  // `verdict_bytes` and not from the host's decision, so a test that expects a rejection must pass
  // bytes with the matching reason. The results aren't reset, so each Flow serves one run.
  void run(std::vector<std::uint8_t> verdict_bytes = kAccept) {
    auto started = ControllerHandshake::start(controller, stored_host_key,
                                              digits ? std::optional<std::string_view>(*digits)
                                                     : std::nullopt,
                                              kCode, kIntro);
    ASSERT_TRUE(started) << started.error().chain();
    ControllerHandshake& ch = started->handshake;
    // Done after start(), so the controller's own state still rests on the message as it wrote it.
    if (tamper_init != nullptr) tamper_init(started->init);
    auto host = HostHandshake::begin(started->init, gate, host_code);
    if (!host) return refused(host.error(), ch);

    HandshakeReplyFields verdict_reply;
    // First and Pairing take three handshake messages before the verdict: init, first reply,
    // finish. Known has no finish, and there the host goes straight to its decision.
    if (host->expects_finish()) {
      auto finish = ch.on_first_reply(host->first_reply());
      first_reply_read = true;
      if (!finish) return void(controller_error = finish.error());
      ASSERT_TRUE(finish->has_value());
      if (auto r = host->read_finish(**finish); !r) return refused(r.error(), ch);
    }
    EXPECT_EQ(host->intro_payload().size(), kIntro.size());
    // Turning a controller down with a reason is still a successful result here, and the verdict
    // carries it. Only a failure goes through refused().
    auto d = host->decide(intro);
    if (!d) return refused(d.error(), ch);
    auto reply = host->verdict_reply(*d, verdict_bytes);
    ASSERT_TRUE(reply);
    // Moved only after verdict_reply() has used the decision, because the Flow keeps its keys for
    // the later checks.
    decision.emplace(std::move(*d));
    if (!host->expects_finish()) {
      // For Known a single reply does both jobs: this call completes the controller's handshake
      // with it, and open_verdict() below opens the verdict in the same reply. The empty result
      // says there is no finish to send.
      auto none = ch.on_first_reply(*reply);
      if (!none) return void(controller_error = none.error());
      EXPECT_FALSE(none->has_value());
    }
    auto opened = ch.open_verdict(*reply);
    if (!opened) return void(controller_error = opened.error());
    verdict_seen = opened->verdict;
    // The test's verdicts are [version] or [version, reason < 24].
    const std::uint16_t version = opened->verdict.at(1);
    std::optional<RejectReason> reason;
    // Reading single bytes works because CBOR puts integers below 24 in one byte. For {0x82, 0x01,
    // 0x02} the version is 1 and the reason 2, TerminalUnavailable.
    if (opened->verdict.size() > 2) reason = static_cast<RejectReason>(opened->verdict[2]);
    // The confirmation is sealed with the keys passed in, which uses up the control lane's counter
    // 0. The keys can therefore be moved out only afterwards.
    auto confirm = ch.accept_verdict(opened->keys, version, reason);
    if (!confirm) return void(controller_error = confirm.error());
    confirmation = *confirm;
    controller_keys.emplace(std::move(opened->keys));
  }

  // Delivers the host's refusal as a reply with nothing but `error` set, so the controller's error
  // comes from its own handling of it. With no refusal to send, the controller gets nothing and
  // `controller_error` stays empty.
  void refused(HostFailure failure, ControllerHandshake& ch) {
    if (failure.refusal) {
      HandshakeReplyFields refusal;
      refusal.error = failure.refusal;
      // A refusal replaces whichever reply the controller waits for.
      if (!first_reply_read) {
        auto r = ch.on_first_reply(refusal);
        if (!r) controller_error = r.error();
      } else {
        auto r = ch.open_verdict(refusal);
        if (!r) controller_error = r.error();
      }
    }
    // Comes last because the refusal is read from `failure` above.
    host_failure = std::move(failure);
  }
};

// Checks that both ends derived the same session by opening on one what the other sealed. It uses
// up counters and overwrites the confirmation, so it works once per Flow, after a run that was
// accepted.
void expect_matching_keys(Flow& f) {
  ASSERT_TRUE(f.decision && f.controller_keys);
  SessionKeys& h = f.decision->keys;
  SessionKeys& c = *f.controller_keys;
  EXPECT_EQ(h.safety, c.safety);
  // Each end must have learned the other's static key, also where it had no stored key to start
  // from.
  EXPECT_EQ(c.peer_key, public_key_of(f.gate.state->identity));
  EXPECT_EQ(h.peer_key, public_key_of(f.controller));
  // The confirmation is the controller's control counter 0 and opens on the host.
  ASSERT_EQ(f.confirmation.size(), 29u);
  // The first byte of the length prefix: 29 bytes less the 4 of the prefix. With a body of one
  // byte, sealing adds 24.
  EXPECT_EQ(f.confirmation[0], 25);
  // Opening starts after the prefix and decrypts in place.
  auto body = h.control.open.open_in_place(std::span(f.confirmation).subspan(4));
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 1u);
  EXPECT_EQ((*body)[0], 0xA0);
  // The next regular frame on each control lane carries counter 1.
  EXPECT_EQ(h.control.seal.next(), 1u);
  // The host spent its counter 0 on the verdict, the controller on the confirmation.
  EXPECT_EQ(c.control.seal.next(), 1u);
  // seal_frame() expects the body after four bytes kept free for the length prefix.
  std::vector<std::uint8_t> frame = {0, 0, 0, 0, 0xA0};
  ASSERT_TRUE(seal_frame(h.control.seal, frame));
  EXPECT_TRUE(c.control.open.open_in_place(std::span(frame).subspan(4)));
}

TEST(Handshake, KnownHostAndPairedController) {
  Flow f;
  f.stored_host_key = public_key_of(f.gate.state->identity);
  f.gate.state->paired.push_back(public_key_of(f.controller));
  f.run();
  ASSERT_FALSE(f.host_failure);
  ASSERT_FALSE(f.controller_error) << f.controller_error->chain();
  EXPECT_EQ(f.verdict_seen, kAccept);
  EXPECT_EQ(f.decision->admission, Admission::Paired);
  expect_matching_keys(f);
}

// The first message is encrypted to a key the host doesn't have, so the host fails in begin(),
// before any check of paired keys. The controller had a stored key and therefore reads UnknownKey
// as a changed host key.
TEST(Handshake, KnownWithAStaleHostKeyIsUnknownKeyAndHostKeyChanged) {
  Flow f;
  f.stored_host_key = public_key_of(generate_static_keypair());
  f.run();
  ASSERT_TRUE(f.host_failure);
  EXPECT_EQ(f.host_failure->refusal, HandshakeError::UnknownKey);
  EXPECT_EQ(f.host_failure->error.message(),
            "the controller's first handshake message failed authentication (UnknownKey)");
  ASSERT_TRUE(f.controller_error);
  ASSERT_TRUE(problem_of(*f.controller_error));
  EXPECT_EQ(problem_of(*f.controller_error)->kind, HandshakeProblemKind::HostKeyChanged);
}

// An unpaired controller gets through the handshake itself and is turned down in the sealed
// verdict, so there is a decision and no host failure. The second flow differs only in the paired
// key.
TEST(Handshake, FirstContactNeedsAPairedKey) {
  Flow f;
  f.run(std::vector<std::uint8_t>{0x82, 0x01, 0x01});
  ASSERT_FALSE(f.host_failure);
  ASSERT_TRUE(f.decision);
  EXPECT_EQ(f.decision->reason, RejectReason::PairingRequired);
  EXPECT_EQ(refusal_error(*f.decision->reason).message(),
            "refused the controller: PairingRequired");
  ASSERT_TRUE(f.controller_error);
  EXPECT_EQ(problem_of(*f.controller_error)->kind, HandshakeProblemKind::PairingRequired);

  Flow ok;
  ok.gate.state->paired.push_back(public_key_of(ok.controller));
  ok.run();
  ASSERT_FALSE(ok.controller_error) << ok.controller_error->chain();
  EXPECT_FALSE(ok.decision->reason);
  expect_matching_keys(ok);
}

TEST(Handshake, PairingWithTheRightCodePairsTheController) {
  // The capture has to exist before run() for the pairing's log line to land in it.
  log::Capture capture;
  Flow f;
  f.digits = "123456";
  f.gate.state->pairing_code = "123 456";  // normalised like a typed code
  f.run();
  ASSERT_FALSE(f.host_failure) << f.host_failure->error.chain();
  ASSERT_FALSE(f.controller_error) << f.controller_error->chain();
  EXPECT_EQ(f.decision->admission, Admission::PairedNow);
  EXPECT_EQ(f.gate.state->paired.size(), 1u);
  EXPECT_EQ(f.gate.state->paired_names.at(0), "pc-1");
  EXPECT_EQ(f.gate.state->attempts_failed, 0);
  expect_matching_keys(f);
  EXPECT_TRUE(capture.contains("corvane_link::secure", log::Level::info,
                               "a controller paired with this host name=pc-1 key="));
  // The pairing code must not reach the log, neither as typed nor as the gate stores it.
  EXPECT_FALSE(capture.any_contains("123456"));
  EXPECT_FALSE(capture.any_contains("123 456"));
}

// The host can tell a wrong code only from the controller's finish, after its own first reply went
// out. The refusal therefore reaches the controller in open_verdict().
TEST(Handshake, PairingWithAWrongCodeFailsAtMessageThreeAndCounts) {
  Flow f;
  f.digits = "654321";
  f.run();
  ASSERT_TRUE(f.host_failure);
  EXPECT_EQ(f.host_failure->refusal, HandshakeError::PairingFailed);
  EXPECT_EQ(f.host_failure->error.message(), "a controller entered a wrong pairing code");
  EXPECT_EQ(f.gate.state->attempts_failed, 1);
  ASSERT_TRUE(f.controller_error);
  EXPECT_EQ(problem_of(*f.controller_error)->kind, HandshakeProblemKind::PairingFailed);
}

TEST(Handshake, PairingUsesTheControlCode) {
  Flow f;
  f.digits = "123456";
  // The pairing password contains the control code, so 482914 against 482913 gives different
  // passwords even when the digits are equal.
  f.host_code = kCode + 1;  // the controller dialled another code
  f.run();
  ASSERT_TRUE(f.host_failure);
  EXPECT_EQ(f.host_failure->refusal, HandshakeError::PairingFailed);
}

// begin() already refuses here, so the controller gets the refusal in place of its first reply.
TEST(Handshake, PairingWhileOffIsRefusedBeforeAnyNoiseMessage) {
  Flow f;
  f.digits = "123456";
  f.gate.state->pairing_on = false;
  f.run();
  ASSERT_TRUE(f.host_failure);
  EXPECT_EQ(f.host_failure->refusal, HandshakeError::PairingUnavailable);
  EXPECT_EQ(f.host_failure->error.message(), "a controller tried to pair, but pairing is off");
  EXPECT_EQ(problem_of(*f.controller_error)->kind, HandshakeProblemKind::PairingUnavailable);
}

// The code itself is right, but the gate takes pairing back before it is completed. The controller
// must not be admitted then, and the attempt still counts as failed.
TEST(Handshake, PairingRevokedDuringTheHandshake) {
  Flow f;
  f.digits = "123456";
  f.gate.state->revoke_before_complete = true;
  f.run();
  ASSERT_TRUE(f.host_failure);
  EXPECT_EQ(f.host_failure->refusal, HandshakeError::PairingUnavailable);
  EXPECT_EQ(f.host_failure->error.message(), "pairing was revoked during the handshake");
  EXPECT_EQ(f.gate.state->attempts_failed, 1);
}

TEST(Handshake, BadPairingMessagesAreMalformed) {
  FakeHostGate gate;
  HandshakeInitFields init;
  init.pattern = HandshakePattern::Pairing;
  init.noise.assign(32, 9);
  // A pairing message is a side letter followed by 32 bytes. The first case is one byte short; the
  // second has the right length but doesn't start with 'A', the controller's letter.
  for (auto pairing : {std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(33, 1)}) {
    init.pairing = pairing;  // too short; side letter 0x01
    auto r = HostHandshake::begin(init, gate, kCode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refusal, HandshakeError::Malformed);
    EXPECT_EQ(r.error().error.message(), "bad pairing message");
  }
  // Both cases went to the same gate, and each used up an attempt although no code was ever
  // compared.
  EXPECT_EQ(gate.state->attempts_failed, 2);
}

// In the XX patterns the first message is the controller's ephemeral key
// in the clear. One of small order leaves no shared secret to reply with:
// the message is malformed and refused as such, whatever the key.
TEST(Handshake, SmallOrderEphemeralKeysAreMalformed) {
  using Tamper = void (*)(HandshakeInitFields&);
  // The lambdas capture nothing, so they convert to the plain function pointer that
  // Flow::tamper_init is.
  const Tamper small_order_keys[] = {
      [](HandshakeInitFields& init) { std::fill_n(init.noise.begin(), 32, 0); },
      [](HandshakeInitFields& init) {  // a point of order 8
        static constexpr std::uint8_t kPoint[32] = {
            0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
            0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
        // Only the key at the front is replaced. The message keeps its length, so it is the key
        // that gets it refused.
        std::copy_n(kPoint, 32, init.noise.begin());
      },
  };
  for (const bool pairing : {false, true}) {
    for (const Tamper tamper : small_order_keys) {
      SCOPED_TRACE(pairing ? "Pairing" : "First");
      Flow f;
      if (pairing) f.digits = "123456";
      f.tamper_init = tamper;
      f.run();
      ASSERT_TRUE(f.host_failure);
      EXPECT_EQ(f.host_failure->refusal, HandshakeError::Malformed);
      EXPECT_EQ(f.host_failure->error.message(),
                "the controller's first handshake message failed authentication (Malformed)");
      ASSERT_TRUE(f.controller_error);
      ASSERT_TRUE(problem_of(*f.controller_error));
      EXPECT_EQ(problem_of(*f.controller_error)->detail, "end-to-end handshake failed: Malformed");
      // A broken first message costs a pairing attempt, while a First handshake has no attempts to
      // count.
      EXPECT_EQ(f.gate.state->attempts_failed, pairing ? 1 : 0);
    }
  }
}

TEST(Handshake, HandshakeInitSizeLimit) {
  // The two checks answer in opposite ways. The host's returns a failure or nothing, so false
  // means the size is fine; the controller's returns a Result, where true does. For both, 16384 is
  // the largest size allowed.
  EXPECT_FALSE(HostHandshake::check_init_size(16384));
  auto refused = HostHandshake::check_init_size(16385);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refusal, HandshakeError::Malformed);
  EXPECT_EQ(refused->error.message(), "the controller's first handshake message is too large");
  EXPECT_TRUE(ControllerHandshake::check_init_size(16384));
  EXPECT_EQ(ControllerHandshake::check_init_size(16385).error().message(),
            "the handshake message is too large");
}

TEST(Handshake, UnknownPatternIsUnsupported) {
  FakeHostGate gate;
  HandshakeInitFields init;
  // The number after the last known pattern. The noise message is left empty, so the pattern has
  // to be judged before the message is read.
  init.pattern = static_cast<HandshakePattern>(3);
  auto r = HostHandshake::begin(init, gate, kCode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().refusal, HandshakeError::Unsupported);
  EXPECT_EQ(r.error().error.message(), "unsupported end-to-end handshake pattern Unknown(3)");
  EXPECT_EQ(noise_builder_for_pattern(init.pattern).error().message(),
            "unsupported handshake pattern Unknown(3)");
}

// Each flow pairs its key first, since otherwise the reason would be PairingRequired. The last
// byte of each verdict repeats the reason that the host is expected to choose.
TEST(Handshake, SessionModesTheHostCantServe) {
  Flow terminal;
  terminal.gate.state->paired.push_back(public_key_of(terminal.controller));
  terminal.gate.state->terminal_allowed = false;
  terminal.intro.mode = SessionMode::Terminal;
  terminal.run(std::vector<std::uint8_t>{0x82, 0x01, 0x02});
  EXPECT_EQ(terminal.decision->reason, RejectReason::TerminalUnavailable);
  EXPECT_EQ(problem_of(*terminal.controller_error)->kind, HandshakeProblemKind::TerminalUnavailable);

  Flow app;
  app.gate.state->paired.push_back(public_key_of(app.controller));
  app.gate.state->window_capture = false;
  app.intro.mode = SessionMode::Application;
  app.run(std::vector<std::uint8_t>{0x82, 0x01, 0x03});
  EXPECT_EQ(app.decision->reason, RejectReason::ApplicationUnavailable);

  Flow old;
  old.gate.state->paired.push_back(public_key_of(old.controller));
  // The version in the intro is what the host rejects. Its verdict still says version 1, so the
  // controller goes on to read the reason, 0 for Incompatible.
  old.intro.version = 2;
  old.run(std::vector<std::uint8_t>{0x82, 0x01, 0x00});
  EXPECT_EQ(old.decision->reason, RejectReason::Incompatible);
  EXPECT_EQ(old.controller_error->message(), "the host refused the connection (Incompatible)");
}

TEST(Handshake, AnotherVerdictVersionIsPeerIncompatibleWhateverTheReason) {
  Flow f;
  f.gate.state->paired.push_back(public_key_of(f.controller));
  // Reason 1 alone would mean PairingRequired. The version, 2 against our 1, has to be compared
  // first, because the reason numbers of another version may not mean the same.
  f.run(std::vector<std::uint8_t>{0x82, 0x02, 0x01});
  ASSERT_TRUE(f.controller_error);
  const HandshakeProblem* p = problem_of(*f.controller_error);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, HandshakeProblemKind::PeerIncompatible);
  EXPECT_EQ(p->peer, 2);
  EXPECT_EQ(p->ours, 1);
}

TEST(Handshake, RejectionTable) {
  auto kind = [](HandshakeError e, HandshakePattern p) {
    return problem_of(handshake_rejection_error(e, p))->kind;
  };
  // UnknownKey means a changed host key only for Known, the pattern that starts from a stored key.
  // For First the same refusal is a plain failure.
  EXPECT_EQ(kind(HandshakeError::UnknownKey, HandshakePattern::Known),
            HandshakeProblemKind::HostKeyChanged);
  EXPECT_EQ(kind(HandshakeError::UnknownKey, HandshakePattern::First), HandshakeProblemKind::Failed);
  EXPECT_EQ(handshake_rejection_error(HandshakeError::Unsupported, HandshakePattern::First).message(),
            "end-to-end handshake failed: Unsupported");
  // A number this build has no name for stays readable in the error text.
  EXPECT_EQ(handshake_rejection_error(static_cast<HandshakeError>(9), HandshakePattern::First)
                .message(),
            "end-to-end handshake failed: Unknown(9)");
  EXPECT_EQ(debug_name(static_cast<RejectReason>(300)), "Unknown(300)");
}

// White space and hyphens are dropped, and anything else that isn't an ASCII digit rejects the
// whole input. The length isn't checked: an empty input gives an empty code and not nullopt, so a
// caller has to check that itself.
TEST(Handshake, NormalizeTypedCode) {
  EXPECT_EQ(normalize_typed_code("123 456"), "123456");
  EXPECT_EQ(normalize_typed_code("123-456"), "123456");
  EXPECT_EQ(normalize_typed_code("\t1 2\u30003-4\u00a056\n"), "123456");
  EXPECT_EQ(normalize_typed_code("12a456"), std::nullopt);
  EXPECT_EQ(normalize_typed_code("１２３"), std::nullopt);  // full-width digits are not ASCII
  EXPECT_EQ(normalize_typed_code(""), "");
  EXPECT_EQ(normalize_typed_code("\xff"), std::nullopt);
}

// Both ends must build these bytes alike, or their handshakes don't match, so the offsets are
// pinned one by one.
TEST(Handshake, PrologueAndPasswordLayouts) {
  auto p = noise_prologue(HandshakePattern::First);
  ASSERT_EQ(p.size(), 17u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 13), labels::kPrologue);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 13, p.end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0}));
  std::vector<std::uint8_t> msg(33, 7);
  auto q = noise_prologue(HandshakePattern::Pairing, ByteView(msg));
  // Pairing appends its message with a length in front: 17 bytes as above, 4 of length with the
  // low byte first (33 at offset 17), then the 33 bytes themselves.
  ASSERT_EQ(q.size(), 21u + 33u);
  EXPECT_EQ(q[17], 33);
  auto pw = pairing_password(0x01020304, "123456");
  ASSERT_EQ(pw.size(), 17u + 4u + 6u);
  // The control code follows the first 17 bytes, low byte first: 0x01020304 is stored as 4, 3, 2,
  // 1 at offsets 17 to 20. The six digits end the password.
  EXPECT_EQ(pw[17], 4);
  EXPECT_EQ(pw[20], 1);
  EXPECT_EQ(std::string(pw.end() - 6, pw.end()), "123456");
}

TEST(Handshake, ATamperedVerdictFailsToOpen) {
  FakeHostGate gate;
  const StaticKeypair controller = generate_static_keypair();
  gate.state->paired.push_back(public_key_of(controller));
  auto started = ControllerHandshake::start(controller, public_key_of(gate.state->identity),
                                            std::nullopt, kCode, kIntro);
  ASSERT_TRUE(started);
  auto host = HostHandshake::begin(started->init, gate, kCode);
  ASSERT_TRUE(host);
  auto d = host->decide({.version = 1, .name = "x", .mode = SessionMode::Desktop});
  ASSERT_TRUE(d);
  auto reply = host->verdict_reply(*d, kAccept);
  ASSERT_TRUE(reply);
  // The reply goes through the handshake step unharmed, so the bit flipped below can only be
  // noticed when the verdict is opened.
  ASSERT_TRUE(started->handshake.on_first_reply(*reply));
  reply->verdict->at(0) ^= 1;
  auto opened = started->handshake.open_verdict(*reply);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "a session frame failed authentication");
}

// Each case starts a new controller handshake, so no call meets a state that an earlier failure
// left behind.
TEST(Handshake, MissingFieldsInReplies) {
  Flow f;
  auto started = ControllerHandshake::start(f.controller, std::nullopt, std::string_view("123456"),
                                            kCode, kIntro);
  ASSERT_TRUE(started);
  HandshakeReplyFields empty;
  EXPECT_EQ(started->handshake.on_first_reply(empty).error().message(),
            "the host didn't answer the pairing");
  auto first = ControllerHandshake::start(f.controller, std::nullopt, std::nullopt, kCode, kIntro);
  EXPECT_EQ(first->handshake.on_first_reply(empty).error().message(),
            "the host sent no handshake message");
  auto pairing = ControllerHandshake::start(f.controller, std::nullopt, std::string_view("123456"),
                                            kCode, kIntro);
  HandshakeReplyFields bad;
  // The length and the host's side letter 'B' are right, so the message is refused for the 32 zero
  // bytes after the letter.
  bad.pairing = std::vector<std::uint8_t>(33, 0);
  bad.pairing->at(0) = 'B';
  EXPECT_EQ(pairing->handshake.on_first_reply(bad).error().message(),
            "bad pairing message from the host");
}

}  // namespace
}  // namespace corvane::link::secure

namespace corvane::link::secure {
namespace {

// The whole pairing flow against an independent host written from the Python
// packages: SPAKE2 (python3-spake2), Noise XXpsk3 (dissononce) with our
// prologue, and the key schedule and sealing (hmac, AES-GCM) from their
// definitions. Only the label values are handed over.
struct PythonPairing {
  // What the Python host expects. The digits the controller uses are given to run(), so a test can
  // make them differ.
  std::string host_code_digits;
  std::optional<Error> error;
  // The first word of the host's latest answer: "verdict" in passing, and "confirmed" or "error"
  // at the end.
  std::string host_says;
  std::string safety;
  std::string controller_safety;

  // Exchanges one line per step: pairing and noise out, "reply" with both fields back, the finish
  // out, "verdict" with the sealed verdict, intro and safety string back, then the confirmation
  // out and a last word back. Both ends use kCode, so only the digits can make them disagree.
  void run(std::string_view controller_digits) {
    const StaticKeypair controller = generate_static_keypair();
    const StaticKeypair host = generate_static_keypair();
    using testing::to_hex;
    // The six labels travel in one argument joined by commas, so the script can tell them apart
    // only by their order.
    std::string labels_hex = to_hex(labels::kPrologue) + "," + to_hex(labels::kPairingPassword) +
                             "," + to_hex(labels::kSpake2IdController) + "," +
                             to_hex(labels::kSpake2IdHost) + "," + to_hex(labels::kControlLane) +
                             "," + to_hex(labels::kSafetyCode);
    testing::PythonPeer py("pairing_host_peer.py",
                           {labels_hex, std::to_string(kCode), host_code_digits,
                            to_hex(std::span(host.data(), 32))});
    auto started = ControllerHandshake::start(controller, std::nullopt, controller_digits, kCode,
                                              kIntro);
    ASSERT_TRUE(started);
    py.send_line(to_hex(*started->init.pairing) + " " + to_hex(started->init.noise));
    auto reply_line = testing::words(py.read_line());
    ASSERT_EQ(reply_line.at(0), "reply");
    HandshakeReplyFields reply;
    reply.pairing = testing::from_hex(reply_line.at(1));
    reply.noise = testing::from_hex(reply_line.at(2));
    auto finish = started->handshake.on_first_reply(reply);
    if (!finish) return void(error = finish.error());
    py.send_line(to_hex(**finish));
    auto verdict_line = testing::words(py.read_line());
    host_says = verdict_line.at(0);
    // A host that couldn't verify the finish says something else, and there are no further fields
    // to read. The word is kept for the test.
    if (host_says != "verdict") return;
    // The intro travelled encrypted, so getting it back whole shows that the independent host
    // derived the same handshake keys.
    EXPECT_EQ(verdict_line.at(2), to_hex(kIntro));
    safety = verdict_line.at(3);
    HandshakeReplyFields second;
    second.verdict = testing::from_hex(verdict_line.at(1));
    auto opened = started->handshake.open_verdict(second);
    if (!opened) return void(error = opened.error());
    EXPECT_EQ(opened->verdict, kAccept);
    controller_safety = opened->keys.safety;
    auto confirmation = started->handshake.accept_verdict(opened->keys, 1, std::nullopt);
    ASSERT_TRUE(confirmation);
    py.send_line(to_hex(*confirmation));
    // Replaces "verdict" with the host's judgement of the confirmation, which it has to open with
    // its own session keys.
    host_says = py.read_line();
  }
};

TEST(HandshakeInterop, PairingAgainstAnIndependentHost) {
  PythonPairing p;
  p.host_code_digits = "123456";
  p.run("123456");
  ASSERT_FALSE(p.error) << p.error->chain();
  EXPECT_EQ(p.host_says, "confirmed");
  EXPECT_EQ(p.safety, p.controller_safety);
  EXPECT_EQ(p.safety.size(), 7u);
}

TEST(HandshakeInterop, AWrongPairingCodeFailsAtTheIndependentHost) {
  PythonPairing p;
  p.host_code_digits = "123456";
  p.run("123457");
  // The controller can't notice the wrong digits itself. It sends its finish as usual, and the
  // error shows only in what the host says.
  ASSERT_FALSE(p.error) << p.error->chain();
  EXPECT_EQ(p.host_says, "error");
}

}  // namespace
}  // namespace corvane::link::secure

namespace corvane::link::secure {
namespace {

// Whatever a peer sends, the host refuses it cleanly: no crash, no admission.
TEST(HandshakeRobustness, GarbageFirstMessagesAreRefused) {
  FakeHostGate gate;
  std::vector<std::uint8_t> noise(200);
  for (int round = 0; round < 200; ++round) {
    HandshakeInitFields init;
    init.pattern = static_cast<HandshakePattern>(round % 3);
    // 7 and 200 have no common factor, so the 200 rounds use each length from 0 to 199 once; round
    // 29, for example, gives 203 % 200 = 3.
    noise.resize(static_cast<std::size_t>(round * 7 % 200));
    random_bytes(noise);
    init.noise = noise;
    if (init.pattern == HandshakePattern::Pairing) {
      // Right length and side letter get the message past the checks on its form, so the random
      // bytes themselves are put to the test.
      init.pairing = std::vector<std::uint8_t>(33);
      random_bytes(*init.pairing);
      (*init.pairing)[0] = 'A';
    }
    auto host = HostHandshake::begin(init, gate, kCode);
    if (!host) {
      // Each failure has to name a refusal, because that is what the controller is told.
      EXPECT_TRUE(host.error().refusal);
      continue;
    }
    // XX message 1 is clear: any 32 bytes read as an ephemeral key. The
    // handshake still can't finish without a real message 3.
    ASSERT_NE(init.pattern, HandshakePattern::Known);
    std::vector<std::uint8_t> m3(64);
    random_bytes(m3);
    EXPECT_FALSE(host->read_finish(m3));
  }
}

// Lengths from 0 to 299 take in units shorter than the 24 bytes that sealing adds, which must fail
// without a read past their end.
TEST(HandshakeRobustness, GarbageUnitsNeverOpen) {
  AeadKey key{};
  random_bytes(key);
  OpenKey open(key, ReplayMode::Window);
  std::vector<std::uint8_t> unit;
  for (std::size_t n = 0; n < 300; ++n) {
    unit.resize(n);
    random_bytes(unit);
    EXPECT_FALSE(open.open_in_place(unit));
  }
  // A unit that fails to open must not move the replay window. If it did, one forged high counter
  // would make the genuine frames after it look too old.
  EXPECT_EQ(open.replay().top, 0u);
}

}  // namespace
}  // namespace corvane::link::secure
