// Session datagrams: the small unreliable messages of a session.
// `ControllerDatagram` goes from the controller to the host (acknowledgements,
// losses, video reports, pings and probe echoes), `HostDatagram` from the host
// to the controller (pongs and probes). Each is the CBOR body of a control
// datagram of the session-lane layer, after its 9-byte clear header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "proto/rules.h"

namespace corvane::proto {

// The most bytes a datagram's 9-byte header and CBOR body may take together;
// a writer doesn't send a larger one ("datagram payload too large").
inline constexpr std::size_t kMaxDatagramPayload = 976;

// The controller's counts of one video stream over a reporting period.
struct VideoReport {
  std::uint32_t frames = 0;
  std::uint32_t stalled = 0;
  static constexpr std::string_view kName = "VideoReport";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&VideoReport::frames, "frames"), cbor::field(&VideoReport::stalled, "stalled")};
  }
  bool operator==(const VideoReport&) const = default;
};

// `stream` (0 to 3) is left out on the wire while 0.
namespace controller_datagram {

// The controller's clock in microseconds; answered by `Pong` with the same `t`.
struct Ping {
  std::uint64_t t = 0;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "Ping";
  static constexpr auto fields() { return std::tuple{cbor::field(&Ping::t, "t")}; }
  bool operator==(const Ping&) const = default;
};

// Frame `seq` of stream `stream` was taken by the UI; `arrived` is what the
// receiver recorded when it arrived.
struct Ack {
  std::uint32_t seq = 0;
  std::uint64_t arrived = 0;
  std::uint8_t stream = 0;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Ack";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Ack::seq, "seq"), cbor::field(&Ack::arrived, "arrived"),
                      cbor::defaulted(&Ack::stream, "stream", cbor::kOmitAtDefault)};
  }
  bool operator==(const Ack&) const = default;
};

// The answer to a host's `Probe`, with its `t`.
struct Echo {
  std::uint64_t t = 0;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "Echo";
  static constexpr auto fields() { return std::tuple{cbor::field(&Echo::t, "t")}; }
  bool operator==(const Echo&) const = default;
};

// Video of stream `stream` was lost; the host recovers the stream.
struct Lost {
  std::uint32_t decoded = 0;
  std::uint8_t stream = 0;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Lost";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Lost::decoded, "decoded"),
                      cbor::defaulted(&Lost::stream, "stream", cbor::kOmitAtDefault)};
  }
  bool operator==(const Lost&) const = default;
};

struct Report {
  VideoReport report;
  std::uint8_t stream = 0;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Report";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Report::report, "report"),
                      cbor::defaulted(&Report::stream, "stream", cbor::kOmitAtDefault)};
  }
  bool operator==(const Report&) const = default;
};

}  // namespace controller_datagram

struct ControllerDatagram
    : std::variant<controller_datagram::Ping, controller_datagram::Ack, controller_datagram::Echo,
                   controller_datagram::Lost, controller_datagram::Report> {
  using variant::variant;
  static constexpr std::string_view kName = "ControllerDatagram";
};
CORVANE_CBOR_WIRE_EXTERN(ControllerDatagram);

namespace host_datagram {

// The answer to `Ping`, with its `t`.
struct Pong {
  std::uint64_t t = 0;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "Pong";
  static constexpr auto fields() { return std::tuple{cbor::field(&Pong::t, "t")}; }
  bool operator==(const Pong&) const = default;
};

// A value the host chooses; the controller answers at once with `Echo`.
struct Probe {
  std::uint64_t t = 0;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Probe";
  static constexpr auto fields() { return std::tuple{cbor::field(&Probe::t, "t")}; }
  bool operator==(const Probe&) const = default;
};

}  // namespace host_datagram

struct HostDatagram : std::variant<host_datagram::Pong, host_datagram::Probe> {
  using variant::variant;
  static constexpr std::string_view kName = "HostDatagram";
};
CORVANE_CBOR_WIRE_EXTERN(HostDatagram);

// Decode an opened datagram body. A datagram whose own variant number this
// version doesn't know comes back as a `TopLevel` without a message: the
// reader ignores it and the session goes on. Every other fault is an error.
cbor::DecodeResult<cbor::TopLevel<ControllerDatagram>> decode_controller_datagram(
    std::span<const std::uint8_t> body);
cbor::DecodeResult<cbor::TopLevel<HostDatagram>> decode_host_datagram(std::span<const std::uint8_t> body);

}  // namespace corvane::proto
