// The registry of the signed-in user (HKEY_CURRENT_USER) and of the machine
// (HKEY_LOCAL_MACHINE) as key stores kept in files: the user's below
// $XDG_CONFIG_HOME/corvane/registry (else ~/.config/corvane/registry), the
// machine's below /var/lib/corvane/registry. The records of a per-user
// installation and the Run values live here; the service reuses it.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/virtual_display.h"

namespace corvane::platform {

using Registry = vdd::Registry;
using RegValue = vdd::RegValue;
using RegType = vdd::RegType;

enum class RegistryRoot : std::uint8_t { CurrentUser, LocalMachine };

// The process's key store of `root`; safe from any thread.
Registry& registry(RegistryRoot root);

// True for the "not found" failure of a key or value (ERROR_FILE_NOT_FOUND).
bool registry_not_found(const Error& error);

// A string value as REG_SZ: UTF-16LE with its terminating NUL.
RegValue registry_string(std::u16string_view text);
// The text of a REG_SZ or REG_EXPAND_SZ value; an error for another type.
Result<std::u16string> registry_string_of(const RegValue& value);

namespace testing {
// Keeps both roots below `folder` while it lives. Not nestable.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(const std::filesystem::path& folder);
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
};
}  // namespace testing

}  // namespace corvane::platform
