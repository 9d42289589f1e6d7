/*
 * Drives the controller's handshake over the session's lanes and turns its failures into the
 * Problems that users see. `start_controller_handshake` yields the encoded first message and the
 * pending state; `finish_controller_handshake` takes that state over, waits for the host's lane,
 * opens its own, reads one reply or two, checks the verdict and writes the sealed confirmation.
 * The message logic lives in `ControllerHandshake`, while the code here moves bytes and stops at
 * the first error. Keys and lanes leave together in the outcome because their counters have
 * already advanced together.
 */
#include "link/secure/controller_handshake.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "link/secure/handshake_io.h"
#include "proto/handshake.h"

namespace corvane::link::secure {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_link::secure";

// Borrows both arguments across suspensions, so the caller has to keep them alive until this
// finishes. Known takes a single reply before the confirmation; First and Pairing add a
// HandshakeFinish and a second reply.
asio::awaitable<Result<ControllerHandshakeOutcome>> run_controller_steps(
    ControllerHandshake& handshake, ControllerLanes& lanes) {
  Clock& clock = lanes.clock;
  auto host_lane = co_await wait_for_peer_lane(lanes.lanes.control, clock, kHandshakeStepTimeout);
  if (!host_lane) co_return std::unexpected(std::move(host_lane.error()));
  RecvStreamPtr in = std::move(*host_lane);
  auto opened =
      co_await open_session_lane(lanes.conn, clock, lanes.lanes.session_id(), LaneKind::control());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  SendStreamPtr out = std::move(*opened);

  auto first = co_await read_handshake_reply(*in, clock);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto message3 = handshake.on_first_reply(*first);
  if (!message3) co_return std::unexpected(std::move(message3.error()));

  // In Known the first reply already carries the verdict, so it stands unless a second reply
  // replaces it below. Moving from `first` is fine here because `on_first_reply` only read it.
  HandshakeReplyFields verdict_reply = std::move(*first);
  if (*message3) {
    // First and Pairing: the verdict comes in a second reply, after our
    // HandshakeFinish; a verdict in the first one is ignored.
    const auto finish = proto::cbor::encode_to_vec(proto::HandshakeFinish{std::move(**message3)});
    const auto frame = frame_of(finish);
    if (auto w = co_await write_handshake_frame(*out, clock, frame); !w) {
      co_return std::unexpected(std::move(w.error()));
    }
    auto second = co_await read_handshake_reply(*in, clock);
    if (!second) co_return std::unexpected(std::move(second.error()));
    verdict_reply = std::move(*second);
  }

  auto opened_verdict = handshake.open_verdict(std::move(verdict_reply));
  if (!opened_verdict) co_return std::unexpected(std::move(opened_verdict.error()));
  // A reference, not a copy: `accept_verdict` seals with these keys, and the outcome must carry on
  // from the same counter, or the next control frame would reuse the confirmation's.
  SessionKeys& keys = opened_verdict->keys;
  auto verdict = proto::decode_host_verdict(opened_verdict->verdict);
  if (!verdict) co_return std::unexpected(verdict.error().to_error());
  std::optional<RejectReason> reason;
  // The number comes from the host and may match no enumerator; `accept_verdict` then takes its
  // default branch and the text ends in "(Unknown(n))".
  if (verdict->reason) reason = static_cast<RejectReason>(*verdict->reason);
  // A wrong version or a refusal ends here, so the confirmation is written only after an accepting
  // verdict.
  auto confirmation = handshake.accept_verdict(keys, verdict->version, reason);
  if (!confirmation) co_return std::unexpected(std::move(confirmation.error()));
  if (auto w = co_await write_all_within(*out, clock, *confirmation, kHandshakeStepTimeout,
                                         "the handshake confirmation writer timed out");
      !w) {
    co_return std::unexpected(std::move(w.error()));
  }

  log::get(kLogTarget)->debug("end-to-end handshake done pattern={} version={} safety={}",
                              debug_name(handshake.pattern()), verdict->version, keys.safety);
  co_return ControllerHandshakeOutcome{std::move(keys), verdict->version, handshake.pattern(),
                                       std::move(out), std::move(in)};
}

}  // namespace

Result<ControllerHandshakeStart> start_controller_handshake(
    const StaticKeypair& own, std::optional<Bytes32> host_key,
    std::optional<std::string_view> pairing_digits, std::uint32_t dialled_code,
    std::span<const std::uint8_t> encoded_intro) {
  // The controller link normalises what the user typed; anything but six
  // digits can't be the host's code.
  if (pairing_digits && (pairing_digits->size() != kPairingCodeDigits ||
                         !std::all_of(pairing_digits->begin(), pairing_digits->end(),
                                      [](char c) { return c >= '0' && c <= '9'; }))) {
    return std::unexpected(Problem::of(ProblemKind::pairingFailed).to_error());
  }
  auto started =
      ControllerHandshake::start(own, host_key, pairing_digits, dialled_code, encoded_intro);
  if (!started) return std::unexpected(std::move(started.error()));
  // In Known the intro is encrypted inside the first Noise message, so a large intro shows up in
  // this size. The check runs on the encoded record because those are the bytes handed to the
  // caller.
  auto init = proto::cbor::encode_to_vec(to_record(started->init));
  if (auto r = ControllerHandshake::check_init_size(init.size()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return ControllerHandshakeStart{PendingControllerHandshake(std::move(started->handshake)),
                                  std::move(init)};
}

// Both parameters are taken by value so that the handshake and the lane references live in this
// coroutine's frame while `run_controller_steps` works on them.
asio::awaitable<Result<ControllerHandshakeOutcome>> finish_controller_handshake(
    PendingControllerHandshake pending, ControllerLanes lanes) {
  auto done = co_await run_controller_steps(pending.handshake_, lanes);
  if (!done) {
    // The Problem kinds travel as the controller link's own Problem.
    if (const auto* problem = done.error().find_detail<HandshakeProblem>()) {
      co_return std::unexpected(to_problem(*problem).to_error());
    }
  }
  co_return done;
}

Problem to_problem(const HandshakeProblem& problem) {
  switch (problem.kind) {
    case HandshakeProblemKind::Failed:
      return Problem::with_detail(ProblemKind::failed, problem.detail);
    case HandshakeProblemKind::HostKeyChanged: return Problem::of(ProblemKind::hostKeyChanged);
    case HandshakeProblemKind::PairingRequired: return Problem::of(ProblemKind::pairingRequired);
    case HandshakeProblemKind::PairingFailed: return Problem::of(ProblemKind::pairingFailed);
    case HandshakeProblemKind::PairingUnavailable:
      return Problem::of(ProblemKind::pairingUnavailable);
    case HandshakeProblemKind::PeerIncompatible:
      return Problem::peer_incompatible(problem.peer, problem.ours);
    case HandshakeProblemKind::TerminalUnavailable:
      return Problem::of(ProblemKind::terminalUnavailable);
    case HandshakeProblemKind::ApplicationUnavailable:
      return Problem::of(ProblemKind::applicationUnavailable);
  }
  return Problem::with_detail(ProblemKind::failed, problem.detail);
}

// Errors straight from `ControllerHandshake` carry a HandshakeProblem, while
// `finish_controller_handshake` has already swapped it for a Problem, so both kinds of detail are
// looked for.
Problem error_to_connect_problem(const Error& error) {
  if (const auto* problem = error.find_detail<Problem>()) return *problem;
  if (const auto* problem = error.find_detail<HandshakeProblem>()) return to_problem(*problem);
  return Problem::with_detail(ProblemKind::failed, error.chain());
}

}  // namespace corvane::link::secure
