/*
 * Reads the relay's framed messages from the control stream and passes each decoded one to a sink,
 * and renders such messages as log text. The reader is a single coroutine that handles one frame
 * completely before it reads the next. The text side picks a `text_of` overload by the variant's
 * current alternative, with small helpers for strings, addresses and peers. The two halves share
 * no state.
 */
#include "link/host/signalling.h"

#include <fmt/format.h>

#include "base/log.h"
#include "link/wire.h"

namespace corvane::link::host {

namespace asio = boost::asio;
namespace sm = proto::server_msg;

namespace {

constexpr std::string_view kSecret = "<secret>";

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

std::string addr_text(const proto::SocketAddr& a) {
  // IPv6 addresses get brackets so that their own colons can't be confused with the one before the
  // port.
  const auto ep = a.to_endpoint();
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string peer_text(const proto::Peer& p) {
  return fmt::format("Peer {{ name: {}, ip: {} }}", quoted(p.name), p.ip.to_string());
}

std::string text_of(const sm::Registered& m) {
  return fmt::format("Registered {{ code: {}, secret: {} }}", m.code, kSecret);
}
std::string text_of(const sm::ConnectResult& m) {
  std::string grant = "None";
  if (m.grant) {
    const auto& g = *m.grant;
    grant = fmt::format(
        "Some(SessionGrant {{ session_id: {}, host_name: {}, host_os: {}, resume: {}, observed: {} }})",
        g.session_id, quoted(g.host_name), quoted(g.host_os), kSecret, addr_text(g.observed));
  }
  const std::string error = m.reason ? fmt::format("Some({})", proto::connect_refusal_name(*m.reason)) : "None";
  return fmt::format("ConnectResult {{ req_id: {}, grant: {}, error: {} }}", m.req_id, grant, error);
}
std::string text_of(const sm::Incoming& m) {
  return fmt::format("Incoming {{ session_id: {}, peer: {}, observed: {}, init: <{} bytes> }}", m.session_id,
                     peer_text(m.peer), addr_text(m.observed), m.init.size());
}
std::string text_of(const sm::HostOnline& m) { return fmt::format("HostOnline {{ code: {} }}", m.code); }
std::string text_of(const sm::Rekeyed&) { return fmt::format("Rekeyed {{ secret: {} }}", kSecret); }

}  // namespace

std::string debug_text(const proto::ServerMsg& message) {
  // The cast names the variant base for the visit. An added alternative needs its own `text_of`
  // overload above.
  return std::visit([](const auto& m) { return text_of(m); },
                    static_cast<const proto::ServerMsg::variant&>(message));
}

// `control` is held by reference across suspensions, so the caller must keep the stream alive
// until the coroutine ends; the sink is owned by the coroutine.
asio::awaitable<void> read_server_messages(LaneRecvStream& control, ServerMsgSink sink) {
  std::vector<std::uint8_t> body;
  for (;;) {
    auto frame = co_await read_frame(control, body, kSignallingFrameLimit);
    // A failed read and an empty result, the end of the stream, both end the loop.
    if (!frame || !*frame) co_return;
    auto decoded = proto::decode_server_msg(body);
    if (!decoded) co_return;
    if (decoded->is_newer()) {
      log::get("corvane_link::wire")
          ->debug("skipping a message from a newer version variant={} len={}",
                  decoded->newer_variant.to_string(), body.size());
      continue;
    }
    // Waiting here holds back the next read, so a slow main loop slows the reader instead of
    // piling up messages.
    if (!co_await sink(std::move(*decoded->message))) co_return;
  }
}

}  // namespace corvane::link::host
