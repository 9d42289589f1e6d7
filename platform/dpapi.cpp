/*
 * Turns HRESULT values into errors with Windows-style text and picks the data protection this
 * process uses. hresult_error() wraps a value in a std::error_code whose category,
 * HresultCategory, produces the message on demand. user_data_protection() looks for a replacement
 * on every call and otherwise falls back to a key-file protection built once, at the path
 * default_key_file() derives from the environment.
 */
#include "platform/dpapi.h"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

class HresultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hresult"; }
  std::string message(int value) const override {
    // error_code stores an int, so failure values arrive negative; the cast back restores the bits
    // for the case labels and the hex output. 0x8007000D comes out as "The data is invalid.
    // (0x8007000D)".
    const auto hresult = static_cast<std::uint32_t>(value);
    std::string_view text = "Unknown error";
    switch (hresult) {
      case kHresultInvalidData: text = "The data is invalid."; break;
      case kHresultBadKeyState: text = "Key not valid for use in specified state."; break;
      case kHresultFail: text = "Unspecified error"; break;
      case 0x80004002: text = "No such interface supported"; break;
      case 0x80070057: text = "The parameter is incorrect."; break;
      case 0x8007000E: text = "Not enough memory resources are available to complete this operation."; break;
      case 0x80070005: text = "Access is denied."; break;
      case 0x8007007E: text = "The specified module could not be found."; break;
      case 0x887A0001: text = "The application made a call that is invalid."; break;
      case 0x887A0002: text = "The object was not found."; break;
      case 0x887A0004: text = "The requested functionality is not supported by the device or the driver."; break;
      case 0x887A0026: text = "The desktop duplication interface is invalid."; break;
      case 0x887A0027: text = "The time-out interval elapsed before the next desktop frame was available."; break;
      case 0x887A0022: text = "The resource or request is not currently available."; break;
      case 0x80004001: text = "Not implemented"; break;
      case 0x80070002: text = "The system cannot find the file specified."; break;
      case 0x80070032: text = "The request is not supported."; break;
      case 0x80070103: text = "No more data is available."; break;
      case 0x800704C7: text = "The operation was canceled by the user."; break;
      case 0xE0000207: text = "The device instance cannot be created because it already exists."; break;
      case 0xE000020B: text = "The device instance does not exist in the hardware tree."; break;
      case 0xE0000242: text = "The publisher of an Authenticode(tm) signed catalog has not yet been established as trusted."; break;
      case 0xE0000243: text = "The publisher of an Authenticode(tm) signed catalog was not established as trusted."; break;
      case 0xC00D36E6: text = "The requested attribute was not found."; break;
      case 0xC00D36B4: text = "The data specified for the media type is invalid, inconsistent, or not supported by this object."; break;
      case 0xC00D36B5: text = "The callee is currently not accepting further input."; break;
      case 0xC00D3E80: text = "There are no events available in the queue."; break;
      case 0xC00D6D72: text = "The transform cannot produce output until it gets more input samples."; break;
      case 0xC00D6D61: text = "The transform has changed its output format and needs a new output type."; break;
      case 0xC00D6D60: text = "A valid type has not been set for this stream or a stream that it depends on."; break;
      case 0xC00D3704: text = "The hardware transform failed to start streaming."; break;
      // Unlisted values keep "Unknown error", and the code appended below still identifies them.
      default: break;
    }
    return fmt::format("{} (0x{:08X})", text, hresult);
  }
};

std::atomic<DataProtection*> g_replacement{nullptr};

std::filesystem::path default_key_file() {
  std::filesystem::path base;
  // Only an absolute XDG_CONFIG_HOME counts; an unset, empty or relative one falls through to
  // HOME. With HOME=/home/u the key is /home/u/.config/corvane/dpapi.key.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "corvane" / "dpapi.key";
}

}  // namespace

const std::error_category& hresult_category() {
  // Error categories compare by address, so every code must refer to this one instance for
  // equality to hold.
  static HresultCategory category;
  return category;
}

Error hresult_error(std::uint32_t hresult) {
  return Error::from_code(std::error_code(static_cast<int>(hresult), hresult_category()));
}

DataProtection& user_data_protection() {
  // Checked before the static below, so a process that always runs with a replacement never builds
  // the key-file protection.
  if (DataProtection* r = g_replacement.load()) return *r;
  // Initialised once even when threads race here. The environment is read only at that moment, so
  // later changes to HOME or XDG_CONFIG_HOME don't move the key file.
  static std::unique_ptr<DataProtection> real = make_key_file_protection(default_key_file());
  return *real;
}

namespace testing {

ScopedDataProtection::ScopedDataProtection(DataProtection& replacement) {
  // Only the address is kept, so the replacement must outlive this scope and any call still using
  // it.
  g_replacement.store(&replacement);
}
// Resets to null rather than to an earlier replacement, which is why scopes can't nest: the inner
// one's end would uninstall the outer one's too.
ScopedDataProtection::~ScopedDataProtection() { g_replacement.store(nullptr); }

}  // namespace testing
}  // namespace corvane::platform
