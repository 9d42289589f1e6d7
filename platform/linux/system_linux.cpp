// Linux answers: /proc/self/exe, the locale variables, the environment (with
// the host name as COMPUTERNAME) and /etc/os-release.
#include <sys/utsname.h>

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

// The number of UTF-16 units of UTF-8 text; none when it isn't valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      n = 1, cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      n = 2, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4, cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// A variable of /etc/os-release, unquoted; none when missing or empty.
std::optional<std::string> os_release_value(std::string_view key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  const std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) {
      std::string value = unquote(std::string_view(line).substr(prefix.size()));
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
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

std::optional<std::string> environment_variable(std::string_view name) {
  const auto overrides = detail::system_overrides();
  if (auto o = overrides.environment.find(name); o != overrides.environment.end()) return o->second;
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr) {
    if (!utf16_length(v)) return std::nullopt;
    return std::string(v);
  }
  if (name == "COMPUTERNAME") {
    utsname u{};
    if (uname(&u) == 0 && u.nodename[0] != '\0' && utf16_length(u.nodename)) return std::string(u.nodename);
  }
  return std::nullopt;
}

std::optional<std::string> windows_version_value(std::string_view name) {
  const auto overrides = detail::system_overrides();
  if (auto o = overrides.windows_version.find(name); o != overrides.windows_version.end()) return o->second;
  std::optional<std::string> value;
  if (name == "ProductName") {
    value = os_release_value("NAME");
    if (!value) {
      utsname u{};
      if (uname(&u) == 0) value = std::string(u.sysname);
    }
  } else if (name == "DisplayVersion") {
    value = os_release_value("VERSION_ID");
  }
  // What a 512-byte buffer holds: 255 UTF-16 units and the terminating zero.
  if (!value) return std::nullopt;
  const auto units = utf16_length(*value);
  if (!units || *units > 255) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> portable_operating_system() { return std::nullopt; }

}  // namespace corvane::platform
