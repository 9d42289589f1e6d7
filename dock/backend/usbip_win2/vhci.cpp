/*
 * Talks to usbip-win2's host controller through its control codes. open_vhci finds the device and
 * learns the layout family by trying the list request with each record size; later calls build
 * their requests from that family. Every request goes through vhci_request, which works on a
 * private copy of the buffer, so a driver that ignores cancellation can't write into the caller's
 * memory. Which stop layout works, and whether stop requests work at all, is remembered in the
 * shared Vhci.
 */
#include "dock/backend/usbip_win2/vhci.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/utf16.h"

namespace corvane::dock::backend {

namespace vhci = platform::vhci;

namespace {

auto vhci_log() { return log::get("corvane_dock::backend::usbip_win2::vhci"); }

// The three texts stand one after another in records and requests alike: busid at 0, service at 32
// and host at 64, together 1089 bytes.
constexpr std::size_t kShortField = 32, kHostField = 1025;
constexpr std::size_t kListedRecords = 256;
constexpr auto kCancelWait = std::chrono::milliseconds(5000);
// One below 0xFFFFFFFF, which Win32 waits take as INFINITE, so a very long timeout stays finite.
constexpr std::int64_t kWaitCap = 0xFFFFFFFE;

constexpr std::string_view kNotInstalled =
    "usbip-win2 is not installed (its virtual host controller was not found); install it from "
    "https://github.com/vadimgrn/usbip-win2/releases";

// One request's memory: the copy of the buffer the driver writes into and
// the request in flight. Abandoned blocks stay here for the rest of the
// process, since the driver may still write into them.
struct Block {
  // The block is held by pointer, so these bytes keep their address when it moves to the abandoned
  // list.
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<vhci::VhciOperation> operation;
};
struct Abandoned {
  std::mutex mutex;
  std::vector<std::unique_ptr<Block>> blocks;
};
Abandoned& abandoned() {
  static auto* a = new Abandoned;  // never destroyed: a driver may write into a block at exit
  return *a;
}


// A field's text: up to its first NUL, invalid UTF-8 replaced.
std::string text_field(std::span<const std::uint8_t> record, std::size_t offset, std::size_t width) {
  const auto* begin = reinterpret_cast<const char*>(record.data() + offset);
  const std::string_view raw(begin, width);
  // Without a NUL, find gives npos and the whole field is taken. The trip through UTF-16 is what
  // replaces invalid bytes.
  return utf16_to_utf8(utf8_to_utf16(raw.substr(0, raw.find('\0'))));
}

void put_texts(std::span<std::uint8_t> record, std::size_t offset, const std::string& busid, const std::string& service,
               const std::string& host) {
  put_text_field(record, offset, kShortField, busid);
  put_text_field(record, offset + 32, kShortField, service);
  put_text_field(record, offset + 64, kHostField, host);
}

// These two errors mean that the driver did not accept the request's size, so another layout is
// worth trying. Other errors are final.
bool is_layout_refusal(const VhciRequestError& e) {
  return e.os == vhci::kErrorInsufficientBuffer || e.os == vhci::kErrorInvalidUserBuffer;
}

std::expected<std::vector<ImportedDevice>, VhciRequestError> list_with(Vhci& v, const LayoutFamily& family) {
  std::vector<std::uint8_t> buffer(4 + kListedRecords * family.record_size, 0);
  // Only these 4 bytes are sent, and they name the record size: 1136 for 1132-byte records. This
  // lets open_vhci tell the families apart.
  write_u32_le(buffer, 0, static_cast<std::uint32_t>(family.record_size + 4));
  auto got = vhci_request(v, kIoctlList, buffer, 4, kRequestTimeout);
  if (!got) return std::unexpected(got.error());
  // The reply must be the 4-byte header plus whole records. With 1132-byte records, 1136 bytes
  // hold one device, while 1135 are refused.
  if (*got < 4 || (*got - 4) % family.record_size != 0) return std::unexpected(VhciRequestError{vhci::kErrorInvalidUserBuffer});
  std::vector<ImportedDevice> devices;
  const std::span<const std::uint8_t> reply(buffer.data(), *got);
  for (std::size_t at = 4; at < *got; at += family.record_size) {
    const auto record = reply.subspan(at, family.record_size);
    ImportedDevice d;
    d.port = static_cast<std::int32_t>(read_u32_le(record, 0));
    // Ports count from 1, so a record below that is not an attached device.
    if (d.port < 1) continue;
    d.busid = text_field(record, family.record_text_offset, kShortField);
    d.service = text_field(record, family.record_text_offset + 32, kShortField);
    d.host = text_field(record, family.record_text_offset + 64, kHostField);
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace

const std::array<LayoutFamily, 3>& layout_families() {
  // Static, because Vhci keeps a pointer to its family. Within a family the order matters as well:
  // requests are tried from the first layout on, and the working index is remembered.
  static const std::array<LayoutFamily, 3> families{{
      {1132, 8, {{"0.9.8.1", 1120, 1124, 12, 1108, 12}, {"0.9.8.2+", 1117, 1120, 12, 1100, 8}}},
      {1128, 4, {{"0.9.8.0", 1116, 1120, 8, 1104, 8}, {"0.9.7.8", std::nullopt, 1116, 8, 1104, 8}}},
      {1108, 4, {{"0.9.7.0-0.9.7.7", std::nullopt, 1100, 8, 1104, 8}}},
  }};
  return families;
}

std::string VhciRequestError::debug() const { return os ? fmt::format("Os({})", *os) : std::string("TimedOut"); }

DockError VhciRequestError::to_dock_error(std::string_view operation) const {
  // An empty `os` stands for a timeout, the one failure without a system error code.
  if (!os) return DockError{DockErrorKind::Timeout, fmt::format("{}: timed out", operation), std::nullopt};
  return DockError{DockErrorKind::AttachFailed, std::string(operation), vhci::win32_error_code(*os)};
}

std::string Vhci::layout_names() const {
  const std::size_t index = attach_index.load(std::memory_order_relaxed);
  // Index 0 is also the starting value, so with several layouts it doesn't prove that the first
  // one works; then all names are given. A higher index is reached only after a refusal and is
  // certain.
  if (family->layouts.size() == 1 || index != 0) return std::string(family->layouts[index].name);
  std::string names;
  for (const auto& l : family->layouts) names += (names.empty() ? "" : " or ") + std::string(l.name);
  return names;
}

bool Vhci::speaks_0981() const { return family->layouts[attach_index.load(std::memory_order_relaxed)].name == "0.9.8.1"; }

std::uint32_t read_u32_le(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so 6C 04 00 00 gives 0x46C, which is 1132. The caller must
  // make sure that 4 bytes are there.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
void write_u32_le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_text_field(std::span<std::uint8_t> record, std::size_t offset, std::size_t width, std::string_view text) {
  // Keeps one byte for the NUL, so width must be at least 1. The bytes after the NUL are left as
  // they were.
  const std::size_t n = std::min(text.size(), width - 1);
  std::memcpy(record.data() + offset, text.data(), n);
  record[offset + n] = 0;
}

std::size_t abandoned_requests() {
  std::lock_guard lock(abandoned().mutex);
  return abandoned().blocks.size();
}

DockResult<std::shared_ptr<Vhci>> open_vhci(vhci::VhciDriver& driver, Clock& clock) {
  std::vector<char16_t> list;
  for (;;) {
    auto size = driver.interface_list_size();
    // A size of 1 is just the closing NUL of an empty list.
    if (!size || *size < 2) return dock_fail(DockErrorKind::BackendUnavailable, std::string(kNotInstalled));
    list.assign(*size, u'\0');
    const vhci::ConfigRet r = driver.interface_list(list);
    // The list grew between the two calls, so the size is asked for again.
    if (r == vhci::kCrBufferSmall) continue;
    if (r != vhci::kCrSuccess || list[0] == u'\0') return dock_fail(DockErrorKind::BackendUnavailable, std::string(kNotInstalled));
    break;
  }
  // The list holds NUL-separated paths; this takes the first.
  const std::u16string path(list.data());
  auto device = driver.open(path);
  if (!device) {
    return dock_fail(DockErrorKind::BackendUnavailable, "cannot open usbip-win2's host controller",
                     vhci::win32_error_code(device.error()));
  }
  auto v = std::make_shared<Vhci>();
  v->device = std::move(*device);
  v->clock = &clock;
  for (const auto& family : layout_families()) {
    // Any error, not just a size refusal, moves on to the next family.
    if (list_with(*v, family)) {
      v->family = &family;
      break;
    }
  }
  if (!v->family) {
    return dock_fail(DockErrorKind::DriverIncompatible, "the installed usbip-win2 uses a request layout this build does not know");
  }
  vhci_log()->debug("usbip-win2 speaks the {} request layout", v->layout_names());
  return v;
}

std::expected<std::size_t, VhciRequestError> vhci_request(Vhci& v, std::uint32_t code, std::span<std::uint8_t> buffer,
                                                          std::size_t sent, std::chrono::milliseconds timeout) {
  auto block = std::make_unique<Block>();
  block->bytes.assign(buffer.begin(), buffer.end());
  auto started = v.device->device_io_control(code, block->bytes, sent);
  if (!started) return std::unexpected(VhciRequestError{started.error()});
  block->operation = std::move(*started);
  const auto capped = std::chrono::milliseconds(std::min<std::int64_t>(timeout.count(), kWaitCap));
  bool timed_out = false;
  if (!block->operation->wait(capped)) {
    timed_out = true;
    block->operation->cancel();
    // The block can be freed only once the driver is done with it, so cancelling alone is not
    // enough.
    if (!block->operation->wait(kCancelWait)) {
      vhci_log()->warn("usbip-win2 request {:#x} ignored cancellation; abandoning it", code);
      std::lock_guard lock(abandoned().mutex);
      abandoned().blocks.push_back(std::move(block));
      return std::unexpected(VhciRequestError::timed_out());
    }
  }
  auto result = block->operation->result();
  if (!result) {
    // The request may have finished just before the cancel took effect. Its real result is then
    // used, and only an aborted one is reported as a timeout.
    if (timed_out && result.error() == vhci::kErrorOperationAborted) return std::unexpected(VhciRequestError::timed_out());
    return std::unexpected(VhciRequestError{result.error()});
  }
  const std::size_t n = std::min(*result, buffer.size());
  std::copy_n(block->bytes.begin(), n, buffer.begin());
  return *result;
}

std::expected<std::vector<ImportedDevice>, VhciRequestError> list_imported_devices(Vhci& v) { return list_with(v, *v.family); }

std::int32_t stop_attach_attempts(Vhci& v, const std::string& busid, const std::string& service, const std::string& host) {
  if (!v.stop_supported.load(std::memory_order_relaxed)) return 0;
  const auto& layouts = v.family->layouts;
  for (std::size_t i = v.stop_index.load(std::memory_order_relaxed); i < layouts.size(); ++i) {
    const RequestLayout& l = layouts[i];
    std::vector<std::uint8_t> request(l.stop_size, 0);
    write_u32_le(request, 0, static_cast<std::uint32_t>(l.stop_size));
    put_texts(request, l.stop_text_offset, busid, service, host);
    auto got = vhci_request(v, kIoctlStopAttachAttempts, request, request.size(), kRequestTimeout);
    if (!got) {
      // A refusal of the last layout is not retried; it is logged below and gives 0.
      if (is_layout_refusal(got.error()) && i + 1 < layouts.size()) continue;
      // The driver doesn't know this code at all, so later calls return at once without sending
      // anything.
      if (got.error().os == vhci::kErrorInvalidFunction) {
        v.stop_supported.store(false, std::memory_order_relaxed);
        return 0;
      }
      vhci_log()->debug("STOP_ATTACH_ATTEMPTS failed: {}", got.error().debug());
      return 0;
    }
    v.stop_index.store(i, std::memory_order_relaxed);
    // The count sits before texts that start at 8, hence at 4. With texts at 12 it comes last:
    // 1104 in a 1108-byte request.
    const std::size_t at = l.stop_text_offset == 8 ? 4 : l.stop_size - 4;
    // The reply was copied back over `request`, so the count is read from there.
    return std::max<std::int32_t>(0, static_cast<std::int32_t>(read_u32_le(request, at)));
  }
  return 0;
}

}  // namespace corvane::dock::backend
