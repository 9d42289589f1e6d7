// `UiState`: the one watched record through which the host side of the
// process tells its user interface what goes on: the host's status, what the
// tray knows of the host agent, the update state, the console switch and the
// per-user autostart. Many write it; the UI-sync task and the console's
// connections watch it.
//
// Writes: `modify` always advances the version; `modify_if_changed` only when
// a field really changed; `touch` advances it without a change. Watchers wake
// once for any number of writes made while they were busy and read the
// newest value. When the last handle goes, waiting watchers end with
// "closed". Lock order: `AppState::host_lock` may be held while a write is
// made here, never the other way round; the write lock is held only to copy
// or to apply one write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/watch.h"
#include "link/host/status.h"
#include "link/problem.h"
#include "src/config/settings.h"

namespace corvane::shell {

using link::Problem;
using link::ProblemKind;
using ServerState = link::host::ServerState;

struct Peer {
  std::string name;
  std::string ip;  // standard text form
  bool operator==(const Peer&) const = default;
};

struct Controller {
  std::uint64_t session_id = 0;
  Peer peer{};
  std::optional<std::string> safety = std::nullopt;
  bool terminal = false;
  bool application = false;
  bool view_only = false;
  bool operator==(const Controller&) const = default;
};

struct HostStatus {
  ServerState server = ServerState::connecting();
  std::optional<std::uint32_t> code;
  std::vector<Controller> controllers;
  std::optional<std::string> pairing;
  bool pairing_locked = false;
  std::uint64_t paired = 0;
  std::optional<bool> lock_on_end;
  std::optional<bool> prevent_sleep;
  std::optional<bool> remote_terminal;
  bool operator==(const HostStatus&) const = default;
};

struct AgentLink {
  bool connected = false;
  bool service_running = false;
  bool other_session = false;
  bool autostart = false;
  bool operator==(const AgentLink&) const = default;
};

using config::UpdateChannel;

struct UpdateRelease {
  std::string version{};
  bool prerelease = false;
  std::string page{};
  // Fields the JSON leaves out; they take part in equality.
  std::string notes{};
  std::string asset_url{};
  std::optional<std::string> signature_url = std::nullopt;
  std::uint64_t size = 0;
  std::optional<std::array<std::uint8_t, 32>> sha256 = std::nullopt;
  bool operator==(const UpdateRelease&) const = default;
};

struct UpdateProblem {
  enum class Kind : std::uint8_t { Network, Corrupted, Declined, NoPermission, Install };
  Kind kind = Kind::Network;
  std::string detail;  // Network, Install
  friend bool operator==(const UpdateProblem& a, const UpdateProblem& b) {
    if (a.kind != b.kind) return false;
    return (a.kind != Kind::Network && a.kind != Kind::Install) || a.detail == b.detail;
  }
};

struct UpdateState {
  enum class Status : std::uint8_t { Idle, Checking, UpToDate, Available, Downloading, Installing, Failed };
  Status status = Status::Idle;
  std::optional<UpdateRelease> release;  // Available, Downloading, Installing; Failed: maybe
  std::uint64_t received = 0;            // Downloading
  std::uint64_t total = 0;               // Downloading
  UpdateProblem problem;                 // Failed
  std::string current;
  bool enabled = false;
  UpdateChannel channel = UpdateChannel::Stable;
  bool auto_check = false;
  bool can_install = false;
  friend bool operator==(const UpdateState& a, const UpdateState& b);
};

struct UiValue {
  UpdateState update;
  HostStatus host;
  std::optional<AgentLink> agent;
  bool console_enabled = false;
  std::optional<bool> autostart;
  bool operator==(const UiValue&) const = default;
};

class UiState {
 public:
  struct Snapshot {
    std::shared_ptr<const UiValue> value;
    std::uint64_t version = 0;
  };

  // A new value: host connecting, nothing known, update idle.
  static std::shared_ptr<UiState> create();
  ~UiState();
  UiState(const UiState&) = delete;
  UiState& operator=(const UiState&) = delete;

  struct Inner {
    Watch<UiValue> watch{UiValue{}};
    std::atomic<bool> closed{false};
  };

  Snapshot read() const {
    auto s = inner_->watch.snapshot();
    return {s.value, s.version};
  }
  std::uint64_t version() const { return inner_->watch.version(); }

  template <class F>
  void modify(F&& change) {
    inner_->watch.update([&](const UiValue& v) -> std::optional<UiValue> {
      UiValue next = v;
      change(next);
      return next;
    });
  }
  template <class F>
  bool modify_if_changed(F&& change) {
    return inner_->watch.update([&](const UiValue& v) -> std::optional<UiValue> {
      UiValue next = v;
      change(next);
      if (next == v) return std::nullopt;
      return next;
    });
  }
  void touch() { modify([](UiValue&) {}); }

  class Watcher {
   public:
    // The newest snapshot once its version differs from the last one seen
    // (at once when it already does); none once the state is closed.
    boost::asio::awaitable<std::optional<Snapshot>> changed();
    // Marks `version` as seen.
    void seen(std::uint64_t version) { seen_ = version; }

   private:
    friend class UiState;
    Watcher(std::shared_ptr<UiState::Inner> inner, std::uint64_t seen) : inner_(std::move(inner)), seen_(seen) {}
    std::shared_ptr<UiState::Inner> inner_;
    std::uint64_t seen_;
  };
  // A watcher for which the current version counts as seen.
  Watcher watch() const { return Watcher(inner_, version()); }

 private:
  UiState() : inner_(std::make_shared<Inner>()) {}
  std::shared_ptr<Inner> inner_;
};

using UiHandle = std::shared_ptr<UiState>;

// The process-wide UI language (config/ui_language.h) in this subsystem's words.
using config::UiLanguage;
using config::language_code;

}  // namespace corvane::shell
