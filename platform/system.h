// Facts about the process and the computer that the program asks Windows for:
// its own executable path, the user's UI language, environment variables and
// the operating system's version values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The running program file's full path (GetModuleFileNameW), or none when it
// can't be found.
std::optional<std::filesystem::path> program_path();

// The user's UI language as a Windows LANGID (GetUserDefaultUILanguage): the
// primary language in the low 10 bits (0x04 Chinese, 0x09 English, 0x16
// Portuguese ...), the sublanguage above them.
std::uint16_t user_ui_language();
inline std::uint16_t primary_language(std::uint16_t langid) { return langid & 0x3ff; }

// The environment variable `name` (GetEnvironmentVariableW): none when it is
// unset or not valid Unicode. Windows always sets COMPUTERNAME; on Linux,
// where it is normally unset, COMPUTERNAME falls back to the host name that
// uname reports.
std::optional<std::string> environment_variable(std::string_view name);

// A string value (REG_SZ only) of HKLM "SOFTWARE\Microsoft\Windows
// NT\CurrentVersion" ("ProductName", "CurrentBuild", "DisplayVersion") read
// into a buffer of 512 bytes: none when it is missing, of another type or
// longer than 255 UTF-16 units. On Linux from /etc/os-release: ProductName is
// NAME (else the kernel's name from uname), DisplayVersion is VERSION_ID, and
// there is no CurrentBuild.
std::optional<std::string> windows_version_value(std::string_view name);

// The REG_DWORD "PortableOperatingSystem" of HKLM\SYSTEM\CurrentControlSet\Control
// (set when Windows runs as Windows To Go), or none when it can't be read.
// Linux never runs as Windows To Go: always none.
std::optional<std::uint32_t> portable_operating_system();

namespace testing {

// Replaces some answers of this header for the whole process while it lives;
// the ones not set keep their real values. Not nestable.
class ScopedSystem {
 public:
  ScopedSystem();
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

  // `std::nullopt` makes the program's path unknown.
  ScopedSystem& program_path(std::optional<std::filesystem::path> path);
  ScopedSystem& ui_language(std::uint16_t langid);
  // `std::nullopt` makes the variable (or value) absent.
  ScopedSystem& environment(std::string name, std::optional<std::string> value);
  ScopedSystem& windows_version(std::string name, std::optional<std::string> value);
  // COMPUTERNAME set to `name`.
  ScopedSystem& computer_name(std::string name);
  // ProductName set to `text`, without CurrentBuild and DisplayVersion.
  ScopedSystem& os_description(std::string text);
};

}  // namespace testing
}  // namespace corvane::platform
