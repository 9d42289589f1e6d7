/*
 * Converts, sorts and encodes the controller's session messages and the records they carry. For
 * sending, controller_msg_lane() picks the lane from the message's active alternative and
 * encode_controller_msg_frame() builds the frame; on arrival decode_controller_msg() turns a
 * frame's body back into a message. The functions keep no state between calls. The wire shapes
 * come from the field lists in the header, so the encoders and decoders here only forward to the
 * generic cbor functions.
 */
#include "proto/controller_msg.h"

#include <algorithm>

#include "proto/frame.h"

namespace corvane::proto {

std::string codec_name(Codec c) { return cbor::open_kind_name(c, kCodecNames); }

QualitySettings clamp_quality_settings(QualitySettings s) {
  // The type is spelled out because the literals are int and would not match the field's type in
  // deduction. An fps of 0 becomes 1 and 200 becomes 120.
  s.fps = std::clamp<std::uint8_t>(s.fps, 1, 120);
  s.bitrate_kbps = std::clamp<std::uint32_t>(s.bitrate_kbps, 100, 100000);
  if (!is_known(s.codec)) s.codec = Codec::H264;
  return s;
}

std::uint16_t effective_max_short(const QualitySettings& settings, const StreamView& view) {
  // Zero means no limit, so it must be sorted out before std::min, which would otherwise let 0 win
  // over a real limit such as 1080.
  if (settings.max_short == 0) return view.max_short;
  if (view.max_short == 0) return settings.max_short;
  return std::min(settings.max_short, view.max_short);
}

SocketAddr SocketAddr::from_endpoint(const boost::asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return SocketAddrV4{address.to_v4().to_bytes(), endpoint.port()};
  // Reached only for IPv6, where to_v6() is valid. An IPv4-mapped address also stays IPv6, and a
  // scope id is dropped.
  return SocketAddrV6{address.to_v6().to_bytes(), endpoint.port()};
}

boost::asio::ip::udp::endpoint SocketAddr::to_endpoint() const {
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, SocketAddrV4>) {
          return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(a.ip), a.port);
        } else {
          return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(a.ip), a.port);
        }
      },
      cbor::variant_base(*this));
}

cbor::DecodeResult<QualitySettings> decode_quality_settings(cbor::Reader& r) {
  return cbor::decode_value<QualitySettings>(r);
}
cbor::DecodeResult<StreamView> decode_stream_view(cbor::Reader& r) {
  return cbor::decode_value<StreamView>(r);
}
cbor::DecodeResult<DirectOffer> decode_direct_offer(cbor::Reader& r) {
  return cbor::decode_value<DirectOffer>(r);
}
cbor::DecodeResult<SocketAddr> decode_socket_addr(cbor::Reader& r) {
  return cbor::decode_value<SocketAddr>(r);
}
void encode_direct_offer(cbor::Writer& w, const DirectOffer& offer) { cbor::encode_value(w, offer); }

Lane controller_msg_lane(const ControllerMsg& msg) {
  if (std::holds_alternative<controller_msg::Clipboard>(msg) || std::holds_alternative<controller_msg::Fs>(msg))
    return Lane::Bulk;
  // `msg` is tested before it is dereferenced: a File whose sub-message was not understood holds
  // none, and it counts as a control message.
  if (const auto* file = std::get_if<controller_msg::File>(&msg); file != nullptr && file->msg &&
                                                                  file_msg_is_bulk(*file->msg))
    return Lane::Bulk;
  return Lane::Control;
}

std::string_view controller_msg_name(const ControllerMsg& msg) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kName; }, cbor::variant_base(msg));
}

void encode_controller_msg(std::vector<std::uint8_t>& buffer, const ControllerMsg& msg) { cbor::encode(buffer, msg); }

std::vector<std::uint8_t> encode_controller_msg_frame(const ControllerMsg& msg) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(88);
  encode_frame(buffer, msg);
  return buffer;
}

cbor::DecodeResult<cbor::TopLevel<ControllerMsg>> decode_controller_msg(std::span<const std::uint8_t> body) {
  return cbor::decode_top_level<ControllerMsg>(body);
}

// These match the CORVANE_CBOR_WIRE_EXTERN lines in the header one for one; a type added there
// belongs here too.
CORVANE_CBOR_WIRE_DEFINE(SocketAddr)
CORVANE_CBOR_WIRE_DEFINE(ControllerMsg)
CORVANE_CBOR_WIRE_DEFINE(DirectOffer)
CORVANE_CBOR_WIRE_DEFINE(QualitySettings)
CORVANE_CBOR_WIRE_DEFINE(StreamView)

}  // namespace corvane::proto
