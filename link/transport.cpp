/*
 * Applies the generic receive loop to the two message directions and writes session frames under a
 * time limit. Each receive function hands the loop a decoder and a lane rule; the host's decoder
 * first sorts errors into the form the loop expects. Writing races the stream against the clock,
 * and the side that finishes first decides the result.
 */
#include "link/transport.h"

#include "proto/host_lanes.h"

namespace corvane::link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A newer peer's message comes back as a success without a message, which makes the loop skip it.
// Other errors pass through forbid_unknown_variant, so an unknown variant nested inside a message
// ends the read instead of being skipped.
proto::cbor::DecodeResult<proto::cbor::TopLevel<proto::HostMsg>> decode_host_top_level(
    std::span<const std::uint8_t> body) {
  using proto::cbor::TopLevel;
  auto msg = proto::decode_host_msg(body);
  if (msg) return TopLevel<proto::HostMsg>{std::move(*msg), {}};
  if (proto::is_newer_message(msg.error(), body)) {
    return TopLevel<proto::HostMsg>{
        std::nullopt, proto::cbor::cbor_peek_variant_index(body).value_or(proto::cbor::Int{})};
  }
  return std::unexpected(proto::cbor::forbid_unknown_variant(msg.error()));
}

}  // namespace

asio::awaitable<Result<std::optional<proto::ControllerMsg>>> recv_controller_message(Merge& receiver) {
  co_return co_await recv_session_message<proto::ControllerMsg>(
      receiver, [](std::span<const std::uint8_t> b) { return proto::decode_controller_msg(b); },
      [](const proto::ControllerMsg& m) { return proto::controller_msg_lane(m); });
}

asio::awaitable<Result<std::optional<proto::HostMsg>>> recv_host_message(Merge& receiver) {
  co_return co_await recv_session_message<proto::HostMsg>(
      receiver, decode_host_top_level, [](const proto::HostMsg& m) { return proto::host_msg_lane(m); });
}

asio::awaitable<Result<void>> write_session_frame(LaneSendStream& stream, Clock& clock, Bytes frame) {
  const auto deadline = clock.now() + kSessionWriteStallLimit;
  // Named first: GCC 12 mishandles temporaries with destructors inside a
  // co_await expression.
  auto write = stream.write_chunk(std::move(frame));
  auto timer = clock.sleep_until(deadline);
  // The operator cancels the side that loses; index 0 is the write and index 1 the timer.
  auto done = co_await (std::move(write) || std::move(timer));
  if (done.index() == 1) co_return fail("session writer stalled");
  if (auto& w = std::get<0>(done); !w) co_return std::unexpected(w.error().to_error());
  co_return Result<void>{};
}

// The copy is made when this coroutine first runs, not at the call, so the span must stay valid
// until then.
asio::awaitable<Result<void>> write_session_frame(LaneSendStream& stream, Clock& clock,
                                                  std::span<const std::uint8_t> frame) {
  co_return co_await write_session_frame(stream, clock, Bytes(frame.begin(), frame.end()));
}

}  // namespace corvane::link
