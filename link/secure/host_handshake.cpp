#include "link/secure/host_handshake.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "link/secure/handshake_io.h"
#include "proto/cbor.h"

namespace corvane::link::secure {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHostHandshakeLogTarget = "corvane_link::secure";

// Sends the refusal and answers the error the session ends with: the
// step's, or the write's when the refusal could not go out.
asio::awaitable<Error> refuse(LaneSendStream& out, Clock& clock, HostFailure& failure) {
  if (!failure.refusal) co_return std::move(failure.error);
  log::get(kHostHandshakeLogTarget)->debug("refusing a controller's end-to-end handshake ({}): {:#}",
                              debug_name(*failure.refusal), failure.error);
  HandshakeReplyFields reply;
  reply.error = failure.refusal;
  if (auto written = co_await write_handshake_message(out, clock, reply); !written) {
    co_return std::move(written.error());
  }
  co_return std::move(failure.error);
}

// The steps after the host's control lane is open. A failure with a
// refusal is answered by the caller.
asio::awaitable<std::expected<HostHandshakeOutcome, HostFailure>> run_host_steps(
    HostHandshakeRequest& request, LaneSendStream& out) {
  Clock& clock = request.clock;
  auto plain = [](Error e) { return std::unexpected(HostFailure{std::nullopt, std::move(e)}); };

  if (auto too_large = HostHandshake::check_init_size(request.init.size())) {
    co_return std::unexpected(std::move(*too_large));
  }
  auto init = proto::cbor::decode<proto::HandshakeInit>(request.init);
  if (!init) co_return std::unexpected(HostHandshake::malformed(init.error().to_error()));

  auto begun = HostHandshake::begin(from_record(*init), request.gate, request.control_code);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  HostHandshake& handshake = *begun;

  RecvStreamPtr in;
  if (handshake.expects_finish()) {
    const HandshakeReplyFields first = handshake.first_reply();
    if (auto w = co_await write_handshake_message(out, clock, first); !w) {
      co_return plain(std::move(w.error()));
    }
    auto lane = co_await wait_for_peer_lane(request.lanes.control, clock, kHandshakeStepTimeout);
    if (!lane) co_return plain(std::move(lane.error()));
    in = std::move(*lane);
    // A finish that can't be read (oversized, truncated, late) or decoded
    // gets no refusal: the controller broke off or isn't one.
    auto body = co_await read_handshake_frame(*in, clock);
    if (!body) co_return plain(std::move(body.error()));
    auto finish = proto::cbor::decode<proto::HandshakeFinish>(*body);
    if (!finish) co_return plain(finish.error().to_error());
    if (auto r = handshake.read_finish(finish->noise); !r) co_return std::unexpected(std::move(r.error()));
  }

  auto intro = proto::decode_controller_intro(handshake.intro_payload());
  if (!intro) co_return std::unexpected(HostHandshake::malformed(intro.error().to_error()));
  auto decided = handshake.decide(summarize(*intro));
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  HostDecision& decision = *decided;

  proto::HostVerdict verdict{.version = kSessionProtocolVersion, .reason = std::nullopt};
  if (decision.reason) verdict.reason = static_cast<proto::RejectReason>(*decision.reason);
  const auto encoded_verdict = proto::encode_host_verdict(verdict);
  auto reply = handshake.verdict_reply(decision, encoded_verdict);
  if (!reply) co_return plain(std::move(reply.error()));
  if (auto w = co_await write_handshake_message(out, clock, *reply); !w) {
    co_return plain(std::move(w.error()));
  }
  if (decision.reason) {
    log::get(kHostHandshakeLogTarget)->debug("refused a controller after its end-to-end handshake ({})",
                                debug_name(*decision.reason));
    co_return plain(refusal_error(*decision.reason));
  }

  // The controller's confirmation comes next on its control lane (for
  // Known, on the lane it opens once it has read the verdict): the session
  // reads it, with its own deadline.
  log::get(kHostHandshakeLogTarget)->debug("admitted a controller pattern={} safety={}",
                              debug_name(handshake.pattern()), decision.keys.safety);
  co_return HostHandshakeOutcome{std::move(decision.keys), std::move(*intro), decision.admission,
                                 nullptr, std::move(in)};
}

}  // namespace

asio::awaitable<Result<HostHandshakeOutcome>> host_handshake(HostHandshakeRequest request) {
  Clock& clock = request.clock;
  auto opened = co_await open_session_lane(request.conn, clock, request.lanes.session_id(),
                                           LaneKind::control());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  SendStreamPtr out = std::move(*opened);

  auto done = co_await run_host_steps(request, *out);
  if (!done) {
    HostFailure& failure = done.error();
    Error error = co_await refuse(*out, clock, failure);
    co_return std::unexpected(std::move(error));
  }
  done->control_out = std::move(out);
  co_return std::move(*done);
}

}  // namespace corvane::link::secure
