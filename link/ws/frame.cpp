#include "link/ws/frame.h"

namespace corvane::link::ws {
namespace {

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

Bytes tagged(WssFrameTag tag, std::size_t payload) {
  Bytes out;
  out.reserve(1 + payload);
  out.push_back(static_cast<std::uint8_t>(tag));
  return out;
}

}  // namespace

Bytes wss_control_data_frame(std::span<const std::uint8_t> bytes) {
  Bytes out = tagged(WssFrameTag::ControlData, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes wss_control_end_frame() { return tagged(WssFrameTag::ControlEnd, 0); }

Bytes wss_open_stream_frame(std::uint32_t id) {
  Bytes out = tagged(WssFrameTag::Open, 8);
  put_u32(out, id);
  put_u32(out, 0);
  return out;
}

Bytes wss_data_frame(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  Bytes out = tagged(WssFrameTag::Data, 4 + bytes.size());
  put_u32(out, id);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes wss_fin_frame(std::uint32_t id) {
  Bytes out = tagged(WssFrameTag::Fin, 4);
  put_u32(out, id);
  return out;
}

Bytes wss_reset_frame(std::uint32_t id, std::uint32_t code) {
  Bytes out = tagged(WssFrameTag::Reset, 8);
  put_u32(out, id);
  put_u32(out, code);
  return out;
}

Bytes wss_stop_frame(std::uint32_t id, std::uint32_t code) {
  Bytes out = tagged(WssFrameTag::StopSending, 8);
  put_u32(out, id);
  put_u32(out, code);
  return out;
}

Bytes wss_datagram_frame(std::span<const std::uint8_t> bytes) {
  Bytes out = tagged(WssFrameTag::Datagram, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes wss_close_frame(std::uint32_t code, std::string_view reason) {
  Bytes out = tagged(WssFrameTag::Close, 4 + reason.size());
  put_u32(out, code);
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

std::optional<WssFrame> parse_wss_frame(std::span<const std::uint8_t> message) {
  if (message.empty()) return std::nullopt;
  const std::uint8_t tag = message[0];
  const auto p = message.subspan(1);
  switch (tag) {
    case 1: return frame::ControlData{p};
    case 2: return frame::ControlEnd{};
    case 3:
      if (p.size() < 8) return std::nullopt;
      return frame::Open{get_u32(p)};
    case 4:
      if (p.size() < 4) return std::nullopt;
      return frame::Data{get_u32(p), p.subspan(4)};
    case 5:
      if (p.size() < 4) return std::nullopt;
      return frame::Fin{get_u32(p)};
    case 6:
      if (p.size() < 8) return std::nullopt;
      return frame::Reset{get_u32(p), get_u32(p.subspan(4))};
    case 7:
      if (p.size() < 8) return std::nullopt;
      return frame::StopSending{get_u32(p), get_u32(p.subspan(4))};
    case 8: return frame::Datagram{p};
    case 9:
      if (p.size() < 4) return frame::Close{0, {}};
      return frame::Close{get_u32(p), p.subspan(4)};
    default: return frame::Unknown{tag};
  }
}

}  // namespace corvane::link::ws
