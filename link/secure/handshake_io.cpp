/*
 * Carries handshake messages over a lane under deadlines and converts between the handshake's
 * field structs and their CBOR records. An outgoing reply becomes a record, then CBOR, then a
 * length-prefixed frame, and is written against a timer; an incoming one takes the reverse path.
 * Each write or read sets its own deadline when it starts, so time spent in one step doesn't
 * shorten the next. Timeouts, stream errors and decode errors all come back as the Result's error.
 */
#include "link/secure/handshake_io.h"

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link/wire.h"
#include "proto/frame_read.h"

namespace corvane::link::secure {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Races the write against a timer; whichever finishes first cancels the other. A failed write
// comes back as a value, so it ends the race too and is told apart afterwards. After a timeout
// part of the bytes may already be sent. The bytes and the text are only viewed, so both must
// outlive the await.
asio::awaitable<Result<void>> write_all_within(LaneSendStream& stream, Clock& clock,
                                               std::span<const std::uint8_t> bytes,
                                               Clock::duration timeout,
                                               std::string_view timeout_text) {
  auto written = co_await (stream.write_all(bytes) || clock.sleep_until(clock.now() + timeout));
  if (written.index() == 1) co_return fail(Error(std::string(timeout_text)));
  if (auto& w = std::get<0>(written); !w) co_return std::unexpected(w.error().to_error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_handshake_frame(LaneSendStream& stream, Clock& clock,
                                                    std::span<const std::uint8_t> frame) {
  co_return co_await write_all_within(stream, clock, frame, kHandshakeStepTimeout,
                                      "the end-to-end handshake writer timed out");
}

asio::awaitable<Result<void>> write_handshake_message(LaneSendStream& stream, Clock& clock,
                                                      const HandshakeReplyFields& reply) {
  // Held in a local because the writer takes only a span; awaiting before returning keeps it alive
  // until the write ends.
  const auto frame = frame_of(proto::cbor::encode_to_vec(to_record(reply)));
  co_return co_await write_handshake_frame(stream, clock, frame);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_handshake_frame(LaneRecvStream& stream, Clock& clock) {
  // One deadline covers the whole frame, however many pieces it arrives in.
  auto read = co_await (read_frame(stream, kMaxHandshakeMessage) ||
                        clock.sleep_until(clock.now() + kHandshakeStepTimeout));
  if (read.index() == 1) co_return fail("the end-to-end handshake timed out");
  auto& frame = std::get<0>(read);
  if (!frame) co_return std::unexpected(frame.error().to_error());
  // An empty optional is a stream that ended without a frame, which is an error while a message is
  // still due.
  if (!*frame) co_return fail("the session closed during the end-to-end handshake");
  co_return std::move(**frame);
}

asio::awaitable<Result<HandshakeReplyFields>> read_handshake_reply(LaneRecvStream& stream,
                                                                   Clock& clock) {
  auto body = co_await read_handshake_frame(stream, clock);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto reply = proto::cbor::decode<proto::HandshakeReply>(*body);
  if (!reply) co_return std::unexpected(reply.error().to_error());
  co_return from_record(*reply);
}

std::vector<std::uint8_t> frame_of(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  // Low byte first, counting the body alone: 300 bytes give 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

proto::HandshakeInit to_record(const HandshakeInitFields& fields) {
  proto::HandshakeInit record;
  record.pattern = static_cast<proto::HandshakePattern>(fields.pattern);
  record.pairing = fields.pairing;
  record.noise = fields.noise;
  return record;
}

HandshakeInitFields from_record(const proto::HandshakeInit& record) {
  HandshakeInitFields fields;
  // The number is carried over unchecked, so an unknown pattern reaches HostHandshake::begin,
  // which refuses it.
  fields.pattern = static_cast<HandshakePattern>(record.pattern);
  fields.pairing = record.pairing;
  fields.noise = record.noise;
  return fields;
}

proto::HandshakeReply to_record(const HandshakeReplyFields& fields) {
  proto::HandshakeReply record;
  // Tests presence, not the number, since Unsupported is 0.
  if (fields.error) record.error = static_cast<proto::HandshakeError>(*fields.error);
  record.pairing = fields.pairing;
  record.noise = fields.noise;
  record.verdict = fields.verdict;
  return record;
}

HandshakeReplyFields from_record(const proto::HandshakeReply& record) {
  HandshakeReplyFields fields;
  if (record.error) fields.error = static_cast<HandshakeError>(*record.error);
  fields.pairing = record.pairing;
  fields.noise = record.noise;
  fields.verdict = record.verdict;
  return fields;
}

IntroSummary summarize(const proto::ControllerIntro& intro) {
  IntroSummary summary;
  summary.version = intro.version;
  summary.name = intro.name;
  // Mapped case by case, so the two enums needn't share numbers; a value outside these four keeps
  // the default, Desktop.
  switch (intro.mode) {
    case proto::SessionMode::Desktop: summary.mode = SessionMode::Desktop; break;
    case proto::SessionMode::Terminal: summary.mode = SessionMode::Terminal; break;
    case proto::SessionMode::Application: summary.mode = SessionMode::Application; break;
    case proto::SessionMode::ViewOnly: summary.mode = SessionMode::ViewOnly; break;
  }
  return summary;
}

}  // namespace corvane::link::secure
