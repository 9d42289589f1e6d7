#include "platform/vhci_driver.h"

#include <string>

#include <fmt/format.h>

#include "platform/replaceable.h"

namespace corvane::platform::vhci {

namespace {

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    switch (code) {
      case kErrorInvalidFunction: return "Incorrect function. (os error 1)";
      case kErrorFileNotFound: return "The system cannot find the file specified. (os error 2)";
      case kErrorAccessDenied: return "Access is denied. (os error 5)";
      case kErrorInvalidParameter: return "The parameter is incorrect. (os error 87)";
      case kErrorInsufficientBuffer: return "The data area passed to a system call is too small. (os error 122)";
      case kErrorOperationAborted:
        return "The I/O operation has been aborted because of either a thread exit or an application request. (os error 995)";
      case kErrorDeviceNotConnected: return "The device is not connected. (os error 1167)";
      case kErrorInvalidUserBuffer: return "The supplied user buffer is not valid for the requested operation. (os error 1784)";
      default: return fmt::format("os error {}", code);
    }
  }
};

// Linux has no usbip-win2: no interface of its class is present.
class AbsentDriver final : public VhciDriver {
 public:
  std::expected<std::size_t, ConfigRet> interface_list_size() override { return 1; }
  ConfigRet interface_list(std::span<char16_t> buffer) override {
    if (buffer.empty()) return kCrBufferSmall;
    buffer[0] = u'\0';
    return kCrSuccess;
  }
  std::expected<std::unique_ptr<VhciDevice>, long> open(const std::u16string&) override {
    return std::unexpected(kErrorFileNotFound);
  }
};

VhciDriver& own_driver() {
  static AbsentDriver driver;
  return driver;
}

}  // namespace

const std::error_category& win32_category() {
  static const Win32Category category;
  return category;
}

VhciDriver& vhci_driver() { return replaceable<VhciDriver>(own_driver); }

}  // namespace corvane::platform::vhci
