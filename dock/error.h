// The dock's error: a kind (numbered from 1), a message and an optional
// operating-system error as its source. Its display is the message, then ": "
// and the source when there is one; its debug form names the structure
// "Error" with its fields.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"

namespace corvane::dock {

enum class DockErrorKind : std::uint8_t {
  InvalidArgument = 1,
  BackendUnavailable = 2,
  DriverIncompatible = 3,
  PermissionDenied = 4,
  AttachFailed = 5,
  Timeout = 6,
  Io = 7,
  NoFreeSlot = 8,
  Closed = 9,
  Unsupported = 10,
};
std::string_view kind_name(DockErrorKind kind);

struct DockError {
  DockErrorKind kind = DockErrorKind::Io;
  std::string message;
  std::optional<std::error_code> source;

  // An operating-system error on its own: permission denied is
  // PermissionDenied, would-block and timed-out are Timeout, the rest Io.
  static DockError from_os(std::string message, std::error_code code);
  static DockErrorKind classify(std::error_code code);

  std::string display() const;
  std::string debug() const;
  // As the tree's Error, the kind kept as its detail.
  Error to_error() const;
};

template <class T>
using DockResult = std::expected<T, DockError>;

inline std::unexpected<DockError> dock_fail(DockErrorKind kind, std::string message,
                                            std::optional<std::error_code> source = std::nullopt) {
  return std::unexpected(DockError{kind, std::move(message), source});
}

}  // namespace corvane::dock
