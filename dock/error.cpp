#include "dock/error.h"

namespace corvane::dock {

std::string_view kind_name(DockErrorKind kind) {
  switch (kind) {
    case DockErrorKind::InvalidArgument: return "InvalidArgument";
    case DockErrorKind::BackendUnavailable: return "BackendUnavailable";
    case DockErrorKind::DriverIncompatible: return "DriverIncompatible";
    case DockErrorKind::PermissionDenied: return "PermissionDenied";
    case DockErrorKind::AttachFailed: return "AttachFailed";
    case DockErrorKind::Timeout: return "Timeout";
    case DockErrorKind::Io: return "Io";
    case DockErrorKind::NoFreeSlot: return "NoFreeSlot";
    case DockErrorKind::Closed: return "Closed";
    case DockErrorKind::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

DockErrorKind DockError::classify(std::error_code code) {
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return DockErrorKind::PermissionDenied;
  }
  if (code == std::errc::timed_out || code == std::errc::operation_would_block ||
      code == std::errc::resource_unavailable_try_again) {
    return DockErrorKind::Timeout;
  }
  return DockErrorKind::Io;
}

DockError DockError::from_os(std::string message, std::error_code code) {
  return DockError{classify(code), std::move(message), code};
}

std::string DockError::display() const {
  if (!source) return message;
  return fmt::format("{}: {}", message, source->message());
}

std::string DockError::debug() const {
  return fmt::format("Error {{ kind: {}, message: {:?}, source: {} }}", kind_name(kind), message,
                     source ? fmt::format("Some({})", source->message()) : std::string("None"));
}

Error DockError::to_error() const { return Error(display()).with_detail(kind); }

}  // namespace corvane::dock
