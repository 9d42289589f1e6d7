// Linux answers: /proc/self/exe, the locale variables, the host name and
// /etc/os-release.
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/system.h"
#include "platform/system_overrides.h"

namespace corvane::platform {
namespace {

// The locale that messages are shown in, as the C library would choose it.
std::string message_locale() {
  if (const char* v = std::getenv("LANGUAGE"); v != nullptr && *v != '\0') {
    std::string_view list(v);
    return std::string(list.substr(0, list.find(':')));
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "C";
}

std::uint16_t langid_of_locale(std::string_view locale) {
  const std::string_view lang = locale.substr(0, locale.find_first_of("_.@-"));
  struct Entry {
    std::string_view code;
    std::uint16_t langid;
  };
  static constexpr std::array<Entry, 12> table{{
      {"zh", 0x0804}, {"pt", 0x0416}, {"en", 0x0409}, {"de", 0x0407},
      {"fr", 0x040c}, {"es", 0x0c0a}, {"it", 0x0410}, {"ja", 0x0411},
      {"ko", 0x0412}, {"ru", 0x0419}, {"nl", 0x0413}, {"pl", 0x0415},
  }};
  for (const auto& e : table) {
    if (lang == e.code) {
      // Portugal's Portuguese has its own sublanguage; the primary stays 0x16.
      if (e.code == "pt" && locale.substr(0, 5) == "pt_PT") return 0x0816;
      return e.langid;
    }
  }
  return 0x0409;
}

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> program_path() {
  if (auto o = detail::system_overrides().program_path) return *o;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::uint16_t user_ui_language() {
  if (auto o = detail::system_overrides().ui_language) return *o;
  return langid_of_locale(message_locale());
}

std::string computer_name() {
  if (auto o = detail::system_overrides().computer_name) return *o;
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "localhost";
  return buf.data();
}

std::string os_description() {
  if (auto o = detail::system_overrides().os_description) return *o;
  utsname u{};
  const bool have_uname = uname(&u) == 0;
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("PRETTY_NAME=")) {
      std::string name = unquote(std::string_view(line).substr(12));
      if (!name.empty()) {
        return have_uname ? name + " (Linux " + u.release + ")" : name;
      }
    }
  }
  return have_uname ? std::string("Linux ") + u.release : "Linux";
}

std::optional<std::uint32_t> portable_operating_system() { return std::nullopt; }

}  // namespace corvane::platform
