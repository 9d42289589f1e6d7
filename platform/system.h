// Facts about the process and the computer that the program asks Windows for:
// its own executable path, the user's UI language, the computer's name and
// the operating system's description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::platform {

// The running program file's full path (GetModuleFileNameW), or none when it
// can't be found.
std::optional<std::filesystem::path> program_path();

// The user's UI language as a Windows LANGID (GetUserDefaultUILanguage): the
// primary language in the low 10 bits (0x04 Chinese, 0x09 English, 0x16
// Portuguese ...), the sublanguage above them.
std::uint16_t user_ui_language();
inline std::uint16_t primary_language(std::uint16_t langid) { return langid & 0x3ff; }

// The computer's name.
std::string computer_name();

// A one-line description of the operating system.
std::string os_description();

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
  ScopedSystem& computer_name(std::string name);
  ScopedSystem& os_description(std::string text);
};

}  // namespace testing
}  // namespace corvane::platform
