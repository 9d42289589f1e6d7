/*
 * Turns the UI's state records into compact JSON by appending text to a string the caller owns.
 * Each write_json overload leaves one complete value behind, so records nest by calling one
 * another: the host record writes the server record, which writes its problem. The small helpers
 * write single values, and key puts the comma before a member, so a value has to follow each key.
 * String escaping is left to nlohmann's library, while braces, commas and member order are kept by
 * hand.
 */
#include "src/shell/status_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::shell {
namespace {

// The json value's dump adds the quotes and escapes quotes, backslashes and control characters. It
// throws on text that isn't valid UTF-8, and whatever was appended before stays in the caller's
// string.
void str(std::string& out, std::string_view text) { out += nlohmann::json(std::string(text)).dump(); }
void opt_str(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    str(out, *text);
  } else {
    out += "null";
  }
}
void boolean(std::string& out, bool b) { out += b ? "true" : "false"; }
// Keeps three answers apart: an unset value becomes null, not false.
void opt_bool(std::string& out, const std::optional<bool>& b) {
  if (b) {
    boolean(out, *b);
  } else {
    out += "null";
  }
}
// An object's first member passes first = true to leave out the comma. The name goes in unescaped,
// so it has to be plain text: key(out, "ip") appends ,"ip": and the caller adds the value.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

std::string_view runtime_name(HostRuntime r) {
  switch (r) {
    case HostRuntime::Running: return "running";
    case HostRuntime::Stopped: return "stopped";
    case HostRuntime::Elsewhere: return "elsewhere";
    case HostRuntime::Starting: return "starting";
  }
  // Reached only by a value without a case above, so an enumerator added without one would be
  // reported as stopped.
  return "stopped";
}

std::string_view status_name(UpdateState::Status s) {
  using S = UpdateState::Status;
  switch (s) {
    case S::Idle: return "idle";
    case S::Checking: return "checking";
    case S::UpToDate: return "upToDate";
    case S::Available: return "available";
    case S::Downloading: return "downloading";
    case S::Installing: return "installing";
    case S::Failed: return "failed";
  }
  return "idle";
}

void write_update_problem(std::string& out, const UpdateProblem& p) {
  using K = UpdateProblem::Kind;
  // The kind's numeric value is the index, so the names must stand in the order of
  // UpdateProblem::Kind, and a kind added there needs an entry here or the read goes past the
  // table.
  static constexpr std::string_view names[] = {"network", "corrupted", "declined", "noPermission", "install"};
  out += "{\"kind\":";
  str(out, names[static_cast<int>(p.kind)]);
  // Only these two kinds carry a detail; the others end after the kind, as in {"kind":"declined"}.
  if (p.kind == K::Network || p.kind == K::Install) {
    key(out, "detail");
    str(out, p.detail);
  }
  out += '}';
}

void write_release_or_null(std::string& out, const std::optional<UpdateRelease>& r) {
  if (r) {
    write_json(out, *r);
  } else {
    out += "null";
  }
}

}  // namespace

// Pads to six digits but doesn't cut: 7 gives 000007, and 1234567 keeps its seven digits.
std::string code_digits(std::uint32_t code) { return fmt::format("{:06}", code); }

void write_json(std::string& out, const Problem& problem) { out += link::problem_to_json(problem).dump(); }

void write_json(std::string& out, const ServerState& server) {
  using K = ServerState::Kind;
  switch (server.kind) {
    case K::Connecting: out += R"({"state":"connecting"})"; return;
    case K::Connected: out += R"({"state":"connected"})"; return;
    case K::Disconnected:
      // The literal leaves the object open after the reason key, so the problem's value and the
      // closing brace have to follow.
      out += R"({"state":"disconnected","reason":)";
      write_json(out, server.problem);
      out += '}';
      return;
  }
}

void write_json(std::string& out, const UpdateRelease& r) {
  out += "{\"version\":";
  str(out, r.version);
  key(out, "prerelease");
  boolean(out, r.prerelease);
  key(out, "page");
  str(out, r.page);
  out += '}';
}

void write_json(std::string& out, const UpdateState& u) {
  // The += runs first and yields the same string, so the brace is in place before key writes, and
  // true leaves out the comma.
  key(out += '{', "enabled", true);
  boolean(out, u.enabled);
  key(out, "current");
  str(out, u.current);
  key(out, "channel");
  str(out, config::update_channel_name(u.channel));
  key(out, "autoCheck");
  boolean(out, u.auto_check);
  key(out, "canInstall");
  boolean(out, u.can_install);
  key(out, "state");
  str(out, status_name(u.status));
  using S = UpdateState::Status;
  // Which members follow depends on the state just written. Idle, Checking and UpToDate add none,
  // and the byte counts come only with Downloading, so a reader has to look at state first.
  switch (u.status) {
    case S::Available:
    case S::Installing:
      key(out, "release");
      write_release_or_null(out, u.release);
      break;
    case S::Downloading:
      key(out, "release");
      write_release_or_null(out, u.release);
      key(out, "received");
      out += std::to_string(u.received);
      key(out, "total");
      out += std::to_string(u.total);
      break;
    case S::Failed:
      key(out, "problem");
      write_update_problem(out, u.problem);
      key(out, "release");
      write_release_or_null(out, u.release);
      break;
    default:
      break;
  }
  out += '}';
}

void write_json(std::string& out, const HostState& h) {
  key(out += '{', "available", true);
  boolean(out, h.available);
  key(out, "runtime");
  str(out, runtime_name(h.runtime));
  key(out, "server");
  write_json(out, h.server);
  key(out, "code");
  opt_str(out, h.code);
  key(out, "pairing");
  opt_str(out, h.pairing);
  key(out, "pairingLocked");
  boolean(out, h.pairing_locked);
  key(out, "paired");
  out += std::to_string(h.paired);
  key(out, "controllers");
  out += '[';
  // Array elements have no key to bring their comma, so the loop adds it before each controller
  // but the first; an empty list gives [].
  for (std::size_t i = 0; i < h.controllers.size(); ++i) {
    const auto& c = h.controllers[i];
    if (i != 0) out += ',';
    key(out += '{', "id", true);
    out += std::to_string(c.session_id);
    key(out, "name");
    str(out, c.peer.name);
    key(out, "ip");
    str(out, c.peer.ip);
    key(out, "safety");
    opt_str(out, c.safety);
    key(out, "terminal");
    boolean(out, c.terminal);
    key(out, "application");
    boolean(out, c.application);
    key(out, "viewOnly");
    boolean(out, c.view_only);
    out += '}';
  }
  out += ']';
  key(out, "autostart");
  // An unset view is written as null, not as an object of false values, so the reader can tell a
  // missing setting from one that is off.
  if (h.autostart) {
    key(out += '{', "on", true);
    boolean(out, h.autostart->on);
    key(out, "enabled");
    boolean(out, h.autostart->enabled);
    key(out, "note");
    opt_str(out, h.autostart->note);
    out += '}';
  } else {
    out += "null";
  }
  key(out, "lockOnEnd");
  opt_bool(out, h.lock_on_end);
  key(out, "remoteTerminal");
  opt_bool(out, h.remote_terminal);
  key(out, "preventSleep");
  opt_bool(out, h.prevent_sleep);
  key(out, "pauseAwdl");
  if (h.pause_awdl) {
    key(out += '{', "on", true);
    boolean(out, h.pause_awdl->on);
    key(out, "busy");
    boolean(out, h.pause_awdl->busy);
    key(out, "paused");
    boolean(out, h.pause_awdl->paused);
    key(out, "problem");
    opt_str(out, h.pause_awdl->problem);
    out += '}';
  } else {
    out += "null";
  }
  key(out, "permissions");
  if (h.permissions) {
    key(out += '{', "screen", true);
    boolean(out, h.permissions->screen);
    key(out, "input");
    boolean(out, h.permissions->input);
    out += '}';
  } else {
    out += "null";
  }
  key(out, "windowsToGo");
  boolean(out, h.windows_to_go);
  key(out, "userInstall");
  boolean(out, h.user_install);
  key(out, "canUninstall");
  boolean(out, h.can_uninstall);
  out += '}';
}

}  // namespace corvane::shell
