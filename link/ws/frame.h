// The tagged frames of the WebSocket relay link: every binary WebSocket
// message is one frame, a tag byte and a payload; integers are u32
// little-endian. The frames are the same in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::link::ws {

using Bytes = std::vector<std::uint8_t>;

enum class WssFrameTag : std::uint8_t {
  ControlData = 1,
  ControlEnd = 2,
  Open = 3,
  Data = 4,
  Fin = 5,
  Reset = 6,
  StopSending = 7,
  Datagram = 8,
  Close = 9,
};

inline constexpr std::size_t kMaxDataPerFrame = 65536;
inline constexpr std::size_t kMaxDatagram = 65535;

Bytes wss_control_data_frame(std::span<const std::uint8_t> bytes);
Bytes wss_control_end_frame();
Bytes wss_open_stream_frame(std::uint32_t id);
// `bytes` holds at most kMaxDataPerFrame bytes.
Bytes wss_data_frame(std::uint32_t id, std::span<const std::uint8_t> bytes);
Bytes wss_fin_frame(std::uint32_t id);
Bytes wss_reset_frame(std::uint32_t id, std::uint32_t code);
Bytes wss_stop_frame(std::uint32_t id, std::uint32_t code);
// `bytes` holds at most kMaxDatagram bytes.
Bytes wss_datagram_frame(std::span<const std::uint8_t> bytes);
Bytes wss_close_frame(std::uint32_t code, std::string_view reason);

// A received frame, decoded. Content spans point into the received message.
namespace frame {
struct ControlData { std::span<const std::uint8_t> bytes; };
struct ControlEnd {};
struct Open { std::uint32_t id; };
struct Data { std::uint32_t id; std::span<const std::uint8_t> bytes; };
struct Fin { std::uint32_t id; };
struct Reset { std::uint32_t id; std::uint32_t code; };
struct StopSending { std::uint32_t id; std::uint32_t code; };
struct Datagram { std::span<const std::uint8_t> bytes; };
struct Close { std::uint32_t code; std::span<const std::uint8_t> reason; };
struct Unknown { std::uint8_t tag; };
}  // namespace frame

using WssFrame = std::variant<frame::ControlData, frame::ControlEnd, frame::Open, frame::Data,
                              frame::Fin, frame::Reset, frame::StopSending, frame::Datagram,
                              frame::Close, frame::Unknown>;

// Nothing for an empty message or a payload too short for its tag (such
// frames are dropped without a reply). Bytes beyond a tag's fields are
// ignored, except for the content of ControlData, Data and Datagram. A Close
// shorter than its code reads as code 0 with an empty reason.
std::optional<WssFrame> parse_wss_frame(std::span<const std::uint8_t> message);

}  // namespace corvane::link::ws
