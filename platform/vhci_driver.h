// The Windows interfaces the dock's driver back end uses to reach the
// usbip-win2 virtual host controller, in the shape of the calls it makes:
// the configuration manager's interface list (CM_Get_Device_Interface_List_SizeW,
// CM_Get_Device_Interface_ListW), CreateFileW on an interface path, and
// overlapped DeviceIoControl with its wait, CancelIoEx and GetOverlappedResult.
//
// Linux has no such driver: the process's own implementation lists no
// interface, so callers see the driver as not installed. The simulated
// driver (platform/sim/vhci_driver_sim.h) answers the control codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace corvane::platform::vhci {

// Win32 error codes as the calls return them.
inline constexpr long kErrorInvalidFunction = 1;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidParameter = 87;
inline constexpr long kErrorInsufficientBuffer = 122;
inline constexpr long kErrorOperationAborted = 995;
inline constexpr long kErrorIoPending = 997;
inline constexpr long kErrorDeviceNotConnected = 1167;
inline constexpr long kErrorInvalidUserBuffer = 1784;

// The configuration manager's results.
using ConfigRet = std::uint32_t;
inline constexpr ConfigRet kCrSuccess = 0;
inline constexpr ConfigRet kCrBufferSmall = 0x1A;
inline constexpr ConfigRet kCrNoSuchDeviceInterface = 0x37;

// Windows errors as std::error_code; the message names the code.
const std::error_category& win32_category();
inline std::error_code win32_error_code(long code) { return {static_cast<int>(code), win32_category()}; }

// One overlapped DeviceIoControl in flight. The block it was started over
// belongs to the driver until the request completes; the caller keeps it
// alive (for good when the request never completes).
class VhciOperation {
 public:
  virtual ~VhciOperation() = default;
  // WaitForSingleObject on the request's event: true once it completed.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // CancelIoEx of this request; it may still complete normally, or never.
  virtual void cancel() = 0;
  // GetOverlappedResult of a completed request: the bytes received, or the
  // request's Windows error.
  virtual std::expected<std::size_t, long> result() = 0;
};

// An open interface (a handle opened for overlapped I/O).
class VhciDevice {
 public:
  virtual ~VhciDevice() = default;
  // DeviceIoControl with the first `sent` bytes of `block` as input and the
  // whole block as output. A failure at once is its Windows error (never
  // ERROR_IO_PENDING); else the request in flight, possibly completed already.
  virtual std::expected<std::unique_ptr<VhciOperation>, long> device_io_control(std::uint32_t code,
                                                                               std::span<std::uint8_t> block,
                                                                               std::size_t sent) = 0;
};

class VhciDriver {
 public:
  virtual ~VhciDriver() = default;
  // CM_Get_Device_Interface_List_SizeW for the present interfaces of the
  // host controller's class: the list's size in UTF-16 units, terminators
  // included.
  virtual std::expected<std::size_t, ConfigRet> interface_list_size() = 0;
  // CM_Get_Device_Interface_ListW into `buffer` (NUL-separated paths, an
  // empty one last); CR_BUFFER_SMALL when the list grew since the size.
  virtual ConfigRet interface_list(std::span<char16_t> buffer) = 0;
  // CreateFileW(path, read and write, shared, OPEN_EXISTING, overlapped).
  virtual std::expected<std::unique_ptr<VhciDevice>, long> open(const std::u16string& path) = 0;
};

// The process's driver interfaces (replaceable for tests).
VhciDriver& vhci_driver();

}  // namespace corvane::platform::vhci
