// Moving the end-to-end handshake's messages over the two control lanes:
// frames written whole within a deadline, frames read with the handshake's
// body limit within a deadline, and the conversions between the CBOR records
// and the fields the handshake state machines work with.
//
// Every wait has its own deadline on the caller's Clock; nothing here holds an
// overall deadline. Readers never read past the frame they were asked for, so
// the stream can go on to the session's frame reader afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/lane_conn.h"
#include "link/secure/handshake.h"
#include "proto/handshake.h"

namespace corvane::link::secure {

// Every handshake wait: a peer's lane, a frame read, a frame write.
inline constexpr auto kHandshakeStepTimeout = std::chrono::seconds(10);

// Writes `bytes` whole on `stream` before `timeout` passes; after it the
// error is `timeout_text`, a failed write gives the stream's own error.
boost::asio::awaitable<Result<void>> write_all_within(LaneSendStream& stream, Clock& clock,
                                                      std::span<const std::uint8_t> bytes,
                                                      Clock::duration timeout,
                                                      std::string_view timeout_text);

// "the end-to-end handshake writer timed out" after 10 s.
boost::asio::awaitable<Result<void>> write_handshake_frame(LaneSendStream& stream, Clock& clock,
                                                           std::span<const std::uint8_t> frame);

// Encodes one HandshakeReply as a frame and writes it within 10 s.
boost::asio::awaitable<Result<void>> write_handshake_message(LaneSendStream& stream,
                                                             Clock& clock,
                                                             const HandshakeReplyFields& reply);

// One frame body of at most 16384 bytes within 10 s: "the end-to-end
// handshake timed out"; the stream ending before a frame: "the session
// closed during the end-to-end handshake"; other read errors (a frame over
// the limit, a truncated one) pass through.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_handshake_frame(LaneRecvStream& stream,
                                                                               Clock& clock);

// One HandshakeReply frame (16,384 bytes, 10 s), decoded.
boost::asio::awaitable<Result<HandshakeReplyFields>> read_handshake_reply(LaneRecvStream& stream,
                                                                          Clock& clock);

// A length-prefixed frame around one CBOR body.
std::vector<std::uint8_t> frame_of(std::span<const std::uint8_t> body);

// Between the CBOR records and the state machines' fields (the pattern, error
// and reason numbers are the same on both sides, unknown ones included).
proto::HandshakeInit to_record(const HandshakeInitFields& fields);
HandshakeInitFields from_record(const proto::HandshakeInit& record);
proto::HandshakeReply to_record(const HandshakeReplyFields& fields);
HandshakeReplyFields from_record(const proto::HandshakeReply& record);
IntroSummary summarize(const proto::ControllerIntro& intro);

}  // namespace corvane::link::secure
