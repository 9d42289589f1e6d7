// The errors of relay connection streams and datagrams, the same over QUIC and
// over the WebSocket emulation, and why a relay connection ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/error.h"

namespace corvane::link {

// Why a relay connection ended: an application close code (absent for
// transport failures such as "websocket idle timeout") and a reason.
struct RelayClose {
  std::optional<std::uint32_t> code;
  std::string reason;

  // "application closed (7): bye", "application closed (7)" or the reason alone.
  std::string text() const {
    if (!code) return reason;
    if (reason.empty()) return fmt::format("application closed ({})", *code);
    return fmt::format("application closed ({}): {}", *code, reason);
  }
  Error to_error() const { return Error(text()); }
  friend bool operator==(const RelayClose&, const RelayClose&) = default;
};

// What a receiving stream reports.
struct StreamError {
  enum class Kind { Reset, ConnectionLost, ClosedStream, TooLarge };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;  // Reset: the peer's reset code
  std::string detail;      // ConnectionLost: the connection error's text

  static StreamError reset(std::uint64_t c) { return {Kind::Reset, c, {}}; }
  static StreamError connection_lost(std::string text) {
    return {Kind::ConnectionLost, 0, std::move(text)};
  }
  static StreamError closed_stream() { return {Kind::ClosedStream, 0, {}}; }
  static StreamError too_large() { return {Kind::TooLarge, 0, {}}; }

  std::string text() const {
    switch (kind) {
      case Kind::Reset: return fmt::format("stream reset by peer (code {})", code);
      case Kind::ConnectionLost: return fmt::format("connection lost: {}", detail);
      case Kind::ClosedStream: return "stream closed";
      case Kind::TooLarge: return "stream payload exceeded limit";
    }
    return "stream closed";
  }
  // The variant and what it carries: "Reset(9)", "ConnectionLost(timed out)",
  // "ClosedStream", "TooLarge".
  std::string debug() const {
    switch (kind) {
      case Kind::Reset: return debug_form("Reset", code);
      case Kind::ConnectionLost: return debug_form("ConnectionLost", detail);
      case Kind::ClosedStream: return debug_form("ClosedStream");
      case Kind::TooLarge: return debug_form("TooLarge");
    }
    return debug_form("ClosedStream");
  }
  Error to_error() const { return Error(text()); }
  friend bool operator==(const StreamError&, const StreamError&) = default;
};
using StreamReadError = StreamError;

// What a sending stream reports.
struct StreamWriteError {
  enum class Kind { Stopped, ConnectionLost, ClosedStream };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;  // Stopped: the peer's stop-sending code
  std::string detail;      // ConnectionLost: the connection error's text

  static StreamWriteError stopped(std::uint64_t c) { return {Kind::Stopped, c, {}}; }
  static StreamWriteError connection_lost(std::string text) {
    return {Kind::ConnectionLost, 0, std::move(text)};
  }
  static StreamWriteError closed_stream() { return {Kind::ClosedStream, 0, {}}; }

  std::string text() const {
    switch (kind) {
      case Kind::Stopped: return fmt::format("stream stopped by peer (code {})", code);
      case Kind::ConnectionLost: return fmt::format("connection lost: {}", detail);
      case Kind::ClosedStream: return "stream closed";
    }
    return "stream closed";
  }
  // The variant and what it carries: "Stopped(9)",
  // "ConnectionLost(timed out)", "ClosedStream".
  std::string debug() const {
    switch (kind) {
      case Kind::Stopped: return debug_form("Stopped", code);
      case Kind::ConnectionLost: return debug_form("ConnectionLost", detail);
      case Kind::ClosedStream: return debug_form("ClosedStream");
    }
    return debug_form("ClosedStream");
  }
  Error to_error() const { return Error(text()); }
  friend bool operator==(const StreamWriteError&, const StreamWriteError&) = default;
};

// What sending a datagram reports.
struct DatagramSendError {
  enum class Kind { TooLarge, Disabled, ConnectionLost };
  Kind kind = Kind::ConnectionLost;
  std::string detail;  // ConnectionLost: the connection error's text

  static DatagramSendError too_large() { return {Kind::TooLarge, {}}; }
  static DatagramSendError disabled() { return {Kind::Disabled, {}}; }
  static DatagramSendError connection_lost(std::string text) {
    return {Kind::ConnectionLost, std::move(text)};
  }

  std::string text() const {
    switch (kind) {
      case Kind::TooLarge: return "datagram too large";
      case Kind::Disabled: return "datagrams disabled";
      case Kind::ConnectionLost: return fmt::format("connection lost: {}", detail);
    }
    return "datagram too large";
  }
  Error to_error() const { return Error(text()); }
  friend bool operator==(const DatagramSendError&, const DatagramSendError&) = default;
};

// QUIC codes are 62-bit; where they become a 32-bit code they saturate.
constexpr std::uint32_t clamp_code(std::uint64_t code) {
  return code > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(code);
}

}  // namespace corvane::link

template <>
struct fmt::formatter<corvane::link::RelayClose> : fmt::formatter<std::string> {
  auto format(const corvane::link::RelayClose& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.text(), ctx);
  }
};
// `{}` the text, `{:?}` the debug form.
template <>
struct fmt::formatter<corvane::link::StreamError> : corvane::TextOrDebugFormatter<corvane::link::StreamError> {};
template <>
struct fmt::formatter<corvane::link::StreamWriteError>
    : corvane::TextOrDebugFormatter<corvane::link::StreamWriteError> {};
template <>
struct fmt::formatter<corvane::link::DatagramSendError> : fmt::formatter<std::string> {
  auto format(const corvane::link::DatagramSendError& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.text(), ctx);
  }
};
