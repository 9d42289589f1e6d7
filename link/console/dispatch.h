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

// What one session may have waiting in its console's queue: half of it, so
// a host that sends faster than the page reads loses its own output (or its
// session, for what must be delivered) and leaves the console, its replies
// and the other sessions their room. Each message counts at least
// 1/512 of the share, so a session has at most 512 of the 1024 places.
inline constexpr std::uint64_t kSessionShareBytes = kConsoleByteBudget / 2;
inline constexpr std::uint64_t kSessionShareMessages = kConsoleQueueCapacity / 2;

// A session's way to the web UI: its events as "event" messages of channel
// `ch`, its media packets as [u32 ch][packet] binary frames, within the
// session's share of the queue ("closed" goes out past it). Never waits;
// false when the outbox or the share refused (`behind` tells which).
controller::ConsoleSink make_console_sink(ConsoleOutbox outbox, std::uint32_t ch,
                                          std::uint64_t share_bytes = kSessionShareBytes);

// [u32 ch little-endian][packet], offered as one binary message.
OutboxSend forward_media_to_console(const ConsoleOutbox& outbox, std::uint32_t ch, std::span<const std::uint8_t> packet);
OutboxSend send_session_event_to_console(const ConsoleOutbox& outbox, std::uint32_t ch, SessionEvent event);

// The terminal token of a resume point: trimmed, then exactly 32 hex digits.
std::optional<proto::ResumeToken> parse_terminal_token(std::string_view text);
// fsUploadChunk data: ASCII white space removed, then strict base64.
std::optional<std::vector<std::uint8_t>> decode_upload_chunk(std::string_view text);

}  // namespace corvane::link::console
