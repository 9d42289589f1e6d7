// What the console does with each frame from the web UI: a text frame is
// decoded and carried out against the connection's context and the session
// table of its controller client, and answered when it carried an "id"; a
// binary frame is an acknowledgement, a microphone packet or a file-data
// answer. Nothing here waits: work that must wait (a connect) runs as a
// background task in the context's task set and answers by itself.
//
// Runs on the connection's task, one frame at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "link/console/context.h"
#include "link/console/request.h"

namespace corvane::link::console {

inline constexpr std::string_view kTooManyPending = "too many pending connections";

void dispatch_console_text(ConsoleContext& context, std::string_view text);
void route_console_binary(ConsoleContext& context, std::span<const std::uint8_t> frame);

// Carries out one decoded request; the reply, when one is due, is queued.
void carry_out(ConsoleContext& context, Request request);

// A session's way to the web UI: its events as "event" messages of channel
// `ch`, its media packets as [u32 ch][packet] binary frames. Never waits;
// false when the outbox refused.
controller::ConsoleSink make_console_sink(ConsoleOutbox outbox, std::uint32_t ch);

// [u32 ch little-endian][packet], offered as one binary message.
OutboxSend forward_media_to_console(const ConsoleOutbox& outbox, std::uint32_t ch, std::span<const std::uint8_t> packet);
OutboxSend send_session_event_to_console(const ConsoleOutbox& outbox, std::uint32_t ch, SessionEvent event);

// The terminal token of a resume point: trimmed, then exactly 32 hex digits.
std::optional<proto::ResumeToken> parse_terminal_token(std::string_view text);
// fsUploadChunk data: ASCII white space removed, then strict base64.
std::optional<std::vector<std::uint8_t>> decode_upload_chunk(std::string_view text);

}  // namespace corvane::link::console
