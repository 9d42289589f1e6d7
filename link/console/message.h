// What the console service tells the web UI in text frames: replies to
// calls, the relay connection's state, session events, hosts coming online
// and the file bridge's requests. Each message is one compact JSON object
// whose first key "type" names it; it is serialised once and offered to the
// connection's outbox without waiting, from any task or thread.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/console/event.h"
#include "link/console_outbox.h"
#include "link/controller/link.h"
#include "link/problem.h"

namespace corvane::link::console {

inline constexpr std::string_view kLogTarget = "corvane_link::console";

namespace message {
// Exactly one of `ok` and `err` is set when built by `send_console_reply`.
// Objects inside `ok` are written with their keys in ascending byte order.
struct Reply {
  std::uint32_t id = 0;
  std::optional<nlohmann::json> ok;
  std::optional<Problem> err;
};
struct Server {
  controller::ServerState state;
};
struct Event {
  std::uint32_t ch = 0;
  SessionEvent event;
};
struct HostOnline {
  std::uint32_t code = 0;
};
struct FileList {
  std::uint32_t req = 0;
  std::vector<std::string> path;
};
struct FileRead {
  std::uint32_t req = 0;
  std::vector<std::string> path;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
};
}  // namespace message

using ConsoleMessage = std::variant<message::Reply, message::Server, message::Event, message::HostOnline,
                                    message::FileList, message::FileRead>;

// The message's JSON text.
std::string console_message_json(const ConsoleMessage& message);
void write_server_state_json(std::string& out, const controller::ServerState& state);

// Serialises and offers the message as one text frame. True when it was NOT
// queued (full, over budget or closed): the message is dropped.
bool write_console_message_json(const ConsoleOutbox& outbox, const ConsoleMessage& message);

// The result of a call: a JSON value, or the Problem that stopped it.
using CallResult = std::expected<nlohmann::json, Problem>;

// Answers a call that carried an id; without one the result is discarded.
void send_console_reply(const ConsoleOutbox& outbox, std::optional<std::uint32_t> id, CallResult result);

// Tells the web UI the relay connection's state, only when it changed (a
// different class, or a different Problem between two disconnected states).
// The last state sent starts as connecting, which the session loop writes
// first. Safe from any thread; reports leave in the order they were made.
class ServerStateReporter {
 public:
  ServerStateReporter(ConsoleOutbox outbox, controller::ServerStateObserver observer = {})
      : outbox_(std::move(outbox)), observer_(std::move(observer)) {}
  void report(const controller::ServerState& state);

 private:
  ConsoleOutbox outbox_;
  controller::ServerStateObserver observer_;
  std::mutex mutex_;
  controller::ServerState last_ = controller::ServerState::connecting();
};

// Tells the web UI that the host with `code` came online.
void report_host_online(const ConsoleOutbox& outbox, std::uint32_t code);

}  // namespace corvane::link::console
