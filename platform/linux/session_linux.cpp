// Sessions on Linux: logind's through sd-login where logind keeps its state,
// else the kernel's audit session ids.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/linux/entry_watch.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/session_user_files.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The value of `key` in a logind state file (KEY=value lines).
std::optional<std::string> state_value(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

const fs::path kLogindState = "/run/systemd";

class AuditSessions final : public SessionProvider {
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

  std::uint32_t active_console_session() override { return kNoSession; }

  Result<void> assign_session(int, std::uint32_t) override {
    return fail("can't move a process to another session: the audit session is fixed at sign-in");
  }
};

// ---- logind ----

constexpr std::uint32_t kNamedSession = 0x80000000;

// "7" is 7, "c3" is 0x80000003; other names have no number.
std::optional<std::uint32_t> id_of(std::string_view name) {
  if (name.size() > 1 && name.front() == 'c') {
    auto n = parse_u32(name.substr(1));
    if (n && *n < kNamedSession) return kNamedSession | *n;
    return std::nullopt;
  }
  auto n = parse_u32(name);
  if (n && *n < kNamedSession) return *n;
  return std::nullopt;
}

std::string name_of(std::uint32_t id) {
  return (id & kNamedSession) != 0 ? "c" + std::to_string(id & ~kNamedSession) : std::to_string(id);
}

// A string sd-login allocated.
struct Owned {
  char* text = nullptr;
  ~Owned() { std::free(text); }
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

Error sd_error(std::string what, int r) { return errno_error(std::move(what), -r); }

// The control group path of a slice: "user-1000.slice" is
// /user.slice/user-1000.slice, each dash one level deeper.
std::string slice_path(std::string_view slice) {
  constexpr std::string_view suffix = ".slice";
  if (!slice.ends_with(suffix) || slice == "-.slice") return "";
  const auto base = slice.substr(0, slice.size() - suffix.size());
  std::string path;
  for (std::size_t dash = base.find('-'); dash != std::string_view::npos; dash = base.find('-', dash + 1)) {
    path += "/" + std::string(base.substr(0, dash)) + std::string(suffix);
  }
  return path + "/" + std::string(slice);
}

bool is_fs(const char* path, long magic) {
  struct statfs st {};
  return ::statfs(path, &st) == 0 && st.f_type == magic;
}

// Where the hierarchy sd-login reads a process's session from is mounted,
// found as sd-login finds it: cgroup2 at /sys/fs/cgroup, cgroup2 beside the
// legacy controllers at /sys/fs/cgroup/unified, else the legacy
// name=systemd hierarchy.
fs::path systemd_hierarchy() {
  if (is_fs("/sys/fs/cgroup/", CGROUP2_SUPER_MAGIC)) return "/sys/fs/cgroup";
  if (is_fs("/sys/fs/cgroup/unified/", CGROUP2_SUPER_MAGIC)) return "/sys/fs/cgroup/unified";
  return "/sys/fs/cgroup/systemd";
}

class LogindSessions final : public SessionProvider {
 public:
  Result<std::uint32_t> process_session(int pid) override {
    Owned name;
    if (const int r = sd_pid_get_session(pid, &name.text); r < 0) {
      // A systemd desktop starts programs in app scopes under the user's
      // user@<uid>.service, outside every session: a process of the console
      // session's user counts as in that user's display session, as logind
      // itself takes it; a process of anybody else has no session.
      if (auto display = display_session_of_console_user(pid)) return *display;
      return fail(sd_error(fmt::format("can't find the session of process {}", pid), r));
    }
    auto id = id_of(name.text);
    if (!id) return fail("can't find the session of process {}: logind's session \"{}\" has no number", pid, name.text);
    return *id;
  }

  std::uint32_t active_console_session() override {
    Owned name;
    if (sd_seat_get_active("seat0", &name.text, nullptr) < 0 || name.text == nullptr) return kNoSession;
    return id_of(name.text).value_or(kNoSession);
  }

  Result<void> assign_session(int pid, std::uint32_t session) override {
    auto procs = open_cgroup_procs(session);
    if (!procs) return std::unexpected(procs.error());
    const std::string text = std::to_string(pid);
    if (::write(procs->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return fail(errno_error(errno).context(fmt::format("can't move process {} into session {}", pid, name_of(session))));
    }
    return {};
  }

  Result<SessionStart> prepare_start(std::uint32_t session) override {
    const std::string name = name_of(session);
    uid_t uid = 0;
    if (const int r = sd_session_get_uid(name.c_str(), &uid); r < 0) {
      return fail(sd_error(fmt::format("can't read logind's session {}", name), r));
    }
    auto procs = open_cgroup_procs(session);
    if (!procs) return std::unexpected(procs.error());
    SessionStart start;
    start.cgroup_procs = std::move(*procs);
    start.env.push_back("XDG_SESSION_ID=" + name);
    const auto runtime = state_value(kLogindState / "users" / std::to_string(uid), "RUNTIME").value_or("");
    Owned display;
    if (sd_session_get_display(name.c_str(), &display.text) >= 0 && display.text != nullptr && *display.text != '\0') {
      start.env.push_back(std::string("DISPLAY=") + display.text);
    }
    // The session's user and runtime folder, whose authority and sound
    // server the process takes with that user's rights (session_user_files.h);
    // no library reads these names.
    start.env.push_back(fmt::format("{}={}", kSessionUidVariable, uid));
    if (!runtime.empty()) start.env.push_back(fmt::format("{}={}", kSessionRuntimeVariable, runtime));
    return start;
  }

 private:
  // The display session of the console session's user, when process `pid`
  // is theirs (its control group lies below their user slice).
  static std::optional<std::uint32_t> display_session_of_console_user(int pid) {
    uid_t owner = 0;
    if (sd_pid_get_owner_uid(pid, &owner) < 0) return std::nullopt;
    Owned console;
    uid_t console_uid = 0;
    if (sd_seat_get_active("seat0", &console.text, &console_uid) < 0 || console_uid != owner) return std::nullopt;
    Owned display;
    if (sd_uid_get_display(owner, &display.text) < 0 || display.text == nullptr) return std::nullopt;
    return id_of(display.text);
  }

  // The session's control group: its scope below its user's slice, as logind
  // records them.
  Result<UniqueFd> open_cgroup_procs(std::uint32_t session) {
    const std::string name = name_of(session);
    const auto file = kLogindState / "sessions" / name;
    const auto scope = state_value(file, "SCOPE");
    const auto uid = state_value(file, "UID");
    if (!scope || !uid) return fail("can't find logind's session {}", name);
    const auto slice = slice_path(state_value(kLogindState / "users" / *uid, "SLICE").value_or(""));
    if (slice.empty()) return fail("can't find the slice of logind's session {}", name);
    const auto procs = systemd_hierarchy() / (slice.substr(1) + "/" + *scope) / "cgroup.procs";
    UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return fail(errno_error(errno).context("can't open " + procs.string()));
    return fd;
  }
};

// The first uid useradd gives a person (UID_MIN of /etc/login.defs, 1000
// where it says nothing); below it are the system's accounts (a display
// manager's among them), and so is the overflow uid "nobody".
bool is_system_account(uid_t uid) {
  constexpr uid_t kNobody = 65534;
  uid_t first_person = 1000;
  std::ifstream defs("/etc/login.defs");
  for (std::string line; std::getline(defs, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "UID_MIN") continue;
    if (auto v = parse_u32(value)) first_person = *v;
  }
  return uid < first_person || uid == kNobody;
}

}  // namespace

std::optional<UserAccount> session_user(std::uint32_t session) {
  const std::string name = name_of(session);
  uid_t uid = 0;
  if (sd_session_get_uid(name.c_str(), &uid) < 0) return std::nullopt;
  // A greeter's, a lock screen's or a background session is nobody's desk.
  Owned session_class;
  if (sd_session_get_class(name.c_str(), &session_class.text) < 0 || session_class.text == nullptr ||
      std::string_view(session_class.text) != "user") {
    return std::nullopt;
  }
  // A session being closed has been signed out of.
  Owned state;
  if (sd_session_get_state(name.c_str(), &state.text) >= 0 && state.text != nullptr &&
      std::string_view(state.text) == "closing") {
    return std::nullopt;
  }
  if (is_system_account(uid)) return std::nullopt;
  auto user = lookup_user(static_cast<std::uint32_t>(uid));
  if (!user) return std::nullopt;
  return *user;
}

namespace {

// Who is signed in to this process's own session, read again only when
// what session_user decides from has changed: logind's record of the
// session (its user, class and state; logind rewrites it whenever one of
// them changes) or the account files (the user's entry and groups, and where
// people's accounts start). The session is taken once it is found: a
// process can't leave its session's control group (the service starts its
// agent there and never moves it). An account kept elsewhere (a directory
// service) is read again with the session's record.
class OwnSessionUser {
 public:
  std::optional<UserAccount> get() {
    std::lock_guard lock(mutex_);
    if (!record_) {
      auto session = session_provider().process_session(static_cast<int>(::getpid()));
      if (!session || *session == kNoSession) return std::nullopt;
      session_ = *session;
      record_.emplace(kLogindState / "sessions", std::vector<std::string>{name_of(session_)});
    }
    // Both asked before reading (and both always asked, so neither keeps
    // old events): a change made while they are read is told at the next
    // call.
    const bool record_changed = record_->changed();
    const bool accounts_changed = accounts_.changed();
    if (record_changed || accounts_changed) user_ = session_user(session_);
    return user_;
  }

 private:
  std::mutex mutex_;
  std::uint32_t session_ = kNoSession;
  std::optional<EntryWatch> record_;
  EntryWatch accounts_{"/etc", {"passwd", "group", "login.defs"}};
  std::optional<UserAccount> user_;
};

}  // namespace

std::optional<UserAccount> own_session_user() {
  static OwnSessionUser own;
  return own.get();
}

std::unique_ptr<SessionProvider> make_linux_session_provider() {
  // logind makes seat0 when it starts and keeps it while it runs.
  std::error_code ec;
  if (fs::exists(kLogindState / "seats" / "seat0", ec)) return std::make_unique<LogindSessions>();
  return std::make_unique<AuditSessions>();
}

}  // namespace corvane::platform
