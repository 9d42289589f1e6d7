// The usbip-win2 virtual host controller as the dock speaks to it: finding
// and opening it, learning which request layout the installed driver
// version speaks, and its control requests with their records, time-outs
// and errors.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "dock/error.h"
#include "platform/vhci_driver.h"

namespace corvane::dock::backend {

inline constexpr std::uint32_t kIoctlAttachOlder = 0x22E000;
inline constexpr std::uint32_t kIoctlDetach = 0x22E004;
inline constexpr std::uint32_t kIoctlList = 0x22E008;
inline constexpr std::uint32_t kIoctlStopAttachAttempts = 0x22E014;
inline constexpr std::uint32_t kIoctlAttachNewer = 0x22E018;

inline constexpr auto kAttachTimeout = std::chrono::seconds(10);
inline constexpr auto kRequestTimeout = std::chrono::seconds(5);

// Where one driver version puts the fields of its attach and stop requests.
struct RequestLayout {
  std::string_view name;
  std::optional<std::size_t> option_offset;
  std::size_t attach_size, attach_text_offset;
  std::size_t stop_size, stop_text_offset;
};

// Driver versions that share one imported-device record.
struct LayoutFamily {
  std::size_t record_size, record_text_offset;
  std::vector<RequestLayout> layouts;  // in trial order
};
// The three families, in probing order.
const std::array<LayoutFamily, 3>& layout_families();

// A request that did not succeed: it timed out, or Windows failed it.
struct VhciRequestError {
  std::optional<long> os;  // none: TimedOut
  static VhciRequestError timed_out() { return {}; }
  bool is_timed_out() const { return !os; }
  // "TimedOut", "Os(1784)".
  std::string debug() const;
  // As the dock's error for `operation` ("usbip-win2 could not attach the device").
  DockError to_dock_error(std::string_view operation) const;
};

struct ImportedDevice {
  std::int32_t port = 0;
  std::string host, service, busid;
};

// The open host controller; shared by the back end and the server's hook.
struct Vhci {
  std::unique_ptr<platform::vhci::VhciDevice> device;
  const LayoutFamily* family = nullptr;
  Clock* clock = &Clock::system();
  std::atomic<std::size_t> attach_index{0};
  std::atomic<std::size_t> stop_index{0};
  std::atomic<bool> newer_attach_code{true};
  std::atomic<bool> stop_supported{true};

  // The layout names for a log or a probe: the one that attached, else all
  // of the family's joined with " or ".
  std::string layout_names() const;
  bool speaks_0981() const;
};

// BackendUnavailable when the driver is missing or cannot be opened,
// DriverIncompatible when no family answers the listing probe.
DockResult<std::shared_ptr<Vhci>> open_vhci(platform::vhci::VhciDriver& driver = platform::vhci::vhci_driver(),
                                            Clock& clock = Clock::system());

// Sends one request over `buffer` (the first `sent` bytes go in, the reply
// is copied back); answers the bytes received. A request that ignores its
// cancellation is abandoned with its memory. Blocking; any thread.
std::expected<std::size_t, VhciRequestError> vhci_request(Vhci& vhci, std::uint32_t code, std::span<std::uint8_t> buffer,
                                                          std::size_t sent, std::chrono::milliseconds timeout);

std::expected<std::vector<ImportedDevice>, VhciRequestError> list_imported_devices(Vhci& vhci);

// The count of cancelled re-attach attempts; 0 on any failure.
std::int32_t stop_attach_attempts(Vhci& vhci, const std::string& busid, const std::string& service, const std::string& host);

// The records' little-endian u32 fields.
std::uint32_t read_u32_le(std::span<const std::uint8_t> record, std::size_t offset);
void write_u32_le(std::span<std::uint8_t> record, std::size_t offset, std::uint32_t value);

// Copies `text` into a field of `width` bytes, cut to leave its NUL.
void put_text_field(std::span<std::uint8_t> record, std::size_t offset, std::size_t width, std::string_view text);

// How many requests were abandoned (they ignored their cancellation).
std::size_t abandoned_requests();

}  // namespace corvane::dock::backend
