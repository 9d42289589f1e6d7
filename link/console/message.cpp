/*
 * Turns console messages into JSON text and offers them to the outbox. The variant's index picks
 * the "type" name and a visit picks the matching body writer, both filling the same object.
 * Replies, server states and hosts coming online are built here and leave through one shared send
 * function.
 */
#include "link/console/message.h"

#include "link/console/json_writer.h"

namespace corvane::link::console {

namespace {

void write_path(std::string& out, const std::vector<std::string>& path) {
  out.push_back('[');
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(out, path[i]);
  }
  out.push_back(']');
}

void write_body(JsonObjectWriter& o, const message::Reply& m) {
  o.u64("id", m.id);
  // The test is whether the optional is set, so a reply holding a JSON null still writes
  // "ok":null.
  if (m.ok) write_json_value(o.key("ok"), *m.ok);
  if (m.err) write_problem_json(o.key("err"), *m.err);
}
void write_body(JsonObjectWriter& o, const message::Server& m) { write_server_state_json(o.key("state"), m.state); }
void write_body(JsonObjectWriter& o, const message::Event& m) {
  o.u64("ch", m.ch);
  write_session_event_json(o.key("event"), m.event);
}
void write_body(JsonObjectWriter& o, const message::HostOnline& m) { o.u64("code", m.code); }
void write_body(JsonObjectWriter& o, const message::FileList& m) {
  o.u64("req", m.req);
  write_path(o.key("path"), m.path);
}
void write_body(JsonObjectWriter& o, const message::FileRead& m) {
  o.u64("req", m.req);
  write_path(o.key("path"), m.path);
  o.u64("offset", m.offset);
  o.u64("len", m.len);
}

// Indexed by the variant's index, so the order must follow the alternatives of ConsoleMessage:
// index 3 is HostOnline and gives "hostOnline". Reordering one side alone still compiles but
// mislabels messages.
constexpr std::string_view kTypes[] = {"reply", "server", "event", "hostOnline", "fileList", "fileRead"};

}  // namespace

void write_server_state_json(std::string& out, const controller::ServerState& state) {
  using K = controller::ServerState::Kind;
  JsonObjectWriter o(out);
  switch (state.kind) {
    case K::Connecting: o.string("state", "connecting"); break;
    case K::Connected: o.string("state", "connected"); break;
    case K::Disconnected:
      o.string("state", "disconnected");
      write_problem_json(o.key("reason"), state.problem);
      break;
  }
  o.close();
}

std::string console_message_json(const ConsoleMessage& message) {
  std::string out;
  // Only a starting capacity; longer messages grow the string.
  out.reserve(128);
  JsonObjectWriter o(out);
  o.string("type", kTypes[message.index()]);
  std::visit([&](const auto& m) { write_body(o, m); }, message);
  o.close();
  return out;
}

bool write_console_message_json(const ConsoleOutbox& outbox, const ConsoleMessage& message) {
  return outbox.try_send_with_byte_permits(TextMessage{console_message_json(message)}) != OutboxSend::Queued;
}

void send_console_reply(const ConsoleOutbox& outbox, std::optional<std::uint32_t> id, CallResult result) {
  if (!id) return;
  message::Reply reply{*id, {}, {}};
  if (result) reply.ok = std::move(*result);
  else reply.err = std::move(result.error());
  write_console_message_json(outbox, reply);
}

// The observer runs for every report, repeats included, and outside the lock. Comparing, sending
// and storing share one lock, so two threads cannot queue states in a different order than they
// are remembered.
void ServerStateReporter::report(const controller::ServerState& state) {
  if (observer_) observer_(state);
  std::lock_guard lock(mutex_);
  if (state == last_) return;
  write_console_message_json(outbox_, message::Server{state});
  last_ = state;
}

void report_host_online(const ConsoleOutbox& outbox, std::uint32_t code) {
  write_console_message_json(outbox, message::HostOnline{code});
}

}  // namespace corvane::link::console
