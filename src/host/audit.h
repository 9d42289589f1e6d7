// The session audit log: one JSON line per session the relay announced,
// admitted or not, appended to "session-audit.jsonl" beside config.toml.
// Nothing in the program reads, rotates or truncates it.
//
// Log target "corvane_lib::host::audit".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace corvane::host {

inline constexpr std::string_view kAuditFileName = "session-audit.jsonl";

struct SessionAuditRecord {
  std::uint64_t session_id = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::uint64_t duration_secs = 0;
  std::string peer_name;
  std::string peer_ip;
  std::string transport;    // "quic" or "wss"
  std::string access_mode;  // "hybrid", "assisted" or "unattended"
  std::string outcome;      // "ok" or "error: " and the error's top-level message
};

// Wall-clock milliseconds since 1970, truncated; 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);
// Dotted decimal, compressed IPv6 (an IPv4-mapped one keeps its dotted tail).
std::string audit_ip_text(const boost::asio::ip::address& ip);
// "ok" without an error.
std::string audit_outcome(const std::optional<Error>& error);

// The compact JSON object of the record with its line feed; text that isn't
// valid UTF-8 has the bad bytes replaced rather than the line lost.
std::string audit_line(const SessionAuditRecord& record);

// The file beside config.toml; none without a configuration path.
std::optional<std::filesystem::path> audit_file_path();

// Appends the record's line with one write through a handle of its own (so
// concurrent sessions never mix their lines). Failures are logged ("failed to
// write session audit log: {}" with the path) and otherwise ignored.
// Blocking.
void append_session_audit(const SessionAuditRecord& record);

}  // namespace corvane::host
