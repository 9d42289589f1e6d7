/*
 * Turns a session record into one line of JSON and appends it to a file in the configuration
 * folder. The appending function finds the path, creates the folder, builds the line and writes it
 * through a descriptor opened for that record alone. Without a path it does nothing; a line that
 * can't be built or written is logged as a warning, and the caller isn't told.
 */
#include "src/host/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "src/config/store.h"

namespace corvane::host {

namespace {

constexpr std::string_view kAuditLogTarget = "corvane_lib::host::audit";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// O_APPEND puts each write at the file's current end, whoever else has written. Opening by path
// each time also recreates a deleted file.
Result<void> append_all(const std::filesystem::path& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (f.fd < 0) return fail(errno_error(errno));
  // A short write continues with the rest: if 200 of 300 bytes went out, the next round writes the
  // last 100. An interrupted write is simply repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A negative count cast to unsigned would become an enormous time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string audit_ip_text(const boost::asio::ip::address& ip) { return ip.to_string(); }

std::string audit_outcome(const std::optional<Error>& error) {
  return error ? "error: " + error->message() : "ok";
}

std::string audit_line(const SessionAuditRecord& r) {
  // The ordered variant keeps the keys as inserted; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["sessionId"] = r.session_id;
  j["startedAtMs"] = r.started_at_ms;
  j["endedAtMs"] = r.ended_at_ms;
  j["durationSecs"] = r.duration_secs;
  j["peerName"] = r.peer_name;
  j["peerIp"] = r.peer_ip;
  j["transport"] = r.transport;
  j["accessMode"] = r.access_mode;
  j["outcome"] = r.outcome;
  // An indent of -1 gives the compact form. The default error handler would throw on invalid
  // UTF-8. Line feeds inside a text are escaped, so a record stays on one line.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::optional<std::filesystem::path> audit_file_path() {
  auto config = config::config_file_path();
  if (!config || !config->has_parent_path()) return std::nullopt;
  return config->parent_path() / kAuditFileName;
}

void append_session_audit(const SessionAuditRecord& record) {
  const auto path = audit_file_path();
  if (!path) return;
  // Ignored because a missing folder makes the open below fail, and that is logged.
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  std::string line;
  try {
    line = audit_line(record);
  } catch (const std::exception& e) {
    log::get(kAuditLogTarget)->warn("failed to write session audit log: {} path={}", e.what(), path->string());
    return;
  }
  if (auto r = append_all(*path, line); !r) {
    log::get(kAuditLogTarget)->warn("failed to write session audit log: {} path={}", r.error(), path->string());
  }
}

}  // namespace corvane::host
