// The audit session ids of the kernel and the active sign-in of logind.
#include <charconv>
#include <fstream>
#include <optional>
#include <string>

#include "platform/session.h"

namespace corvane::platform {
namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The value of `key` in a logind state file (KEY=value lines).
std::optional<std::string> state_value(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

class LinuxSessions final : public SessionProvider {
 public:
  Result<std::uint32_t> process_session(int pid) override {
    const auto path = "/proc/" + std::to_string(pid) + "/sessionid";
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return fail("can't read {}: no such process", path);
    auto id = parse_u32(text);
    if (!id) return fail("can't read {}: not a session id", path);
    return *id;
  }

  std::uint32_t active_console_session() override {
    auto active = state_value("/run/systemd/seats/seat0", "ACTIVE");
    if (!active || active->empty()) return kNoSession;
    auto leader = state_value(std::filesystem::path("/run/systemd/sessions") / *active, "LEADER");
    if (leader) {
      if (auto pid = parse_u32(*leader)) {
        if (auto id = process_session(static_cast<int>(*pid)); id && *id != kNoSession) return *id;
      }
    }
    // logind names sessions by their audit id when the kernel has one.
    return parse_u32(*active).value_or(kNoSession);
  }

  Result<void> assign_session(int, std::uint32_t) override {
    return fail("can't move a process to another session: the audit session is fixed at sign-in");
  }
};

}  // namespace

std::unique_ptr<SessionProvider> make_linux_session_provider() { return std::make_unique<LinuxSessions>(); }

}  // namespace corvane::platform
