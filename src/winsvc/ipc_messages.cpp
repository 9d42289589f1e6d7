/*
 * Turns the pipe's messages into JSON lines and back. The writers append text by hand in a fixed
 * member order; the readers take members in any order, skip unknown keys, refuse repeated known
 * ones and return the first error. A status is parsed into a full tree and read record by record,
 * from the agent status down to each controller. A request is scanned at its top level only, then
 * its type picks the fields to read. Type names are tied to the alternatives of ToAgent by
 * position, in one table that both directions use.
 */
#include "src/winsvc/ipc_messages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "link/console/json.h"
#include "link/problem.h"
#include "src/shell/status_json.h"

namespace corvane::winsvc {
namespace {

using link::console::JsonMember;
using link::console::JsonValue;
using Kind = JsonValue::Kind;

// A JSON string as the pipe writes it: control characters escaped, every
// other character (non-ASCII included) as its UTF-8 bytes.
void write_string(std::string& out, std::string_view text) {
  // `replace` turns bytes that aren't UTF-8 into U+FFFD, where the default handler would throw. A
  // newline inside the text comes out escaped, so a name can't split a line of the pipe in two.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// An empty optional is written as null, which read_optional_bool reads back as empty; so "not
// known" stays distinct from false.
template <class T>
void write_optional_bool(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_bool(out, *v);
  } else {
    out += "null";
  }
}

// The value again as JSON text, repeated keys and number texts as they were,
// for the readers of neighbouring records that take text.
void write_value(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: write_bool(out, v.boolean); return;
    // The number's own text, not a converted value, so no digits are lost.
    case Kind::Number: out += v.number; return;
    case Kind::String: write_string(out, v.text); return;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        write_value(out, v.items[i]);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        write_string(out, v.members[i].key);
        out += ':';
        write_value(out, v.members[i].value);
      }
      out += '}';
      return;
  }
}

// The result converts to any Result<T>, so each reader can return it directly.
std::unexpected<Error> invalid_type(const JsonValue& v, std::string_view expected) {
  return fail("invalid type: {}, expected {}", link::console::json_kind_name(v), expected);
}

// One pointer per name, in the order of the names table; null means that the member is missing.
// The pointers lead into the parsed document, which must outlive them.
template <std::size_t N>
using Slots = link::console::JsonSlots<N>;

// The members named in `names`, each at most once; other keys are skipped.
template <std::size_t N>
Result<Slots<N>> collect(const JsonValue& object, const std::array<std::string_view, N>& names,
                         std::string_view expected) {
  if (object.kind != Kind::Object) return invalid_type(object, expected);
  return link::console::collect_members(object.members, names);
}

// Looks only for missing members. One that is present as null passes here and is refused by the
// reader of its type.
template <std::size_t N>
Result<void> require(const Slots<N>& slots, const std::array<std::string_view, N>& names,
                     std::initializer_list<std::size_t> required) {
  for (std::size_t i : required) {
    if (slots[i] == nullptr) return fail("missing field `{}`", names[i]);
  }
  return {};
}

Result<bool> read_bool(const JsonValue& v) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
  return v.boolean;
}

Result<std::string> read_string(const JsonValue& v) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  return v.text;
}

// Two different errors: a value that isn't a number has the wrong type, while a number that
// doesn't fit is an invalid value. With max UINT32_MAX, 4294967295 is read and 4294967296 is
// refused with its text in the message.
Result<std::uint64_t> read_unsigned(const JsonValue& v, std::uint64_t max, std::string_view expected) {
  if (v.kind != Kind::Number) return invalid_type(v, expected);
  auto n = link::console::json_unsigned(v, max);
  if (!n) return fail("invalid value: {}, expected {}", v.number, expected);
  return *n;
}

// Optional members: missing or null gives the default.
bool absent(const JsonValue* v) { return v == nullptr || v->kind == Kind::Null; }

Result<std::optional<bool>> read_optional_bool(const JsonValue* v) {
  if (absent(v)) return std::optional<bool>();
  auto b = read_bool(*v);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

Result<std::optional<std::string>> read_optional_string(const JsonValue* v) {
  if (absent(v)) return std::optional<std::string>();
  auto s = read_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// The 16 bytes hold an IPv6 address, the larger of the two forms; the bytes themselves aren't
// used. IPv4 needs all four parts, so "10.0.1" is refused.
bool is_ip_address(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

// Evaluates `expr` once and either returns its error from the enclosing function or defines `name`
// with the value moved out. It expands to several statements and also declares `name_r`, so it
// can't be the body of an `if` without braces, and a name can be used once per scope.
#define IPC_TRY(name, expr)                                   \
  auto name##_r = (expr);                                     \
  if (!name##_r) return std::unexpected(name##_r.error());    \
  auto name = std::move(*name##_r)

// Reads {"state":"connected"} and the like. `reason` is needed, and looked at, only for
// "disconnected"; with the other two states it is ignored.
Result<shell::ServerState> read_server_state(const JsonValue& v) {
  static constexpr std::array<std::string_view, 2> names{"state", "reason"};
  IPC_TRY(slots, collect(v, names, "internally tagged enum ServerState"));
  if (auto ok = require(slots, names, {0}); !ok) return std::unexpected(ok.error());
  IPC_TRY(state, read_string(*slots[0]));
  if (state == "connecting") return shell::ServerState::connecting();
  if (state == "connected") return shell::ServerState::connected();
  if (state != "disconnected") {
    return fail("unknown variant `{}`, expected one of `connecting`, `connected`, `disconnected`", state);
  }
  if (slots[1] == nullptr) return fail("missing field `reason`");
  const JsonValue& reason = *slots[1];
  if (reason.kind != Kind::Object) return invalid_type(reason, "a Problem object");
  // The problem reader works on a tree that would keep only one of two equal
  // keys: repeated keys are refused here first.
  for (std::size_t i = 0; i < reason.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (reason.members[i].key == reason.members[j].key) return fail("duplicate field `{}`", reason.members[i].key);
    }
  }
  std::string text;
  // The problem reader takes an nlohmann tree, so the value is written out as text and parsed
  // again. The parse is told not to throw and reports failure as a discarded value.
  write_value(text, reason);
  auto tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded()) return fail("invalid Problem");
  IPC_TRY(problem, link::problem_from_json(tree));
  return shell::ServerState::disconnected(std::move(problem));
}

// `session_id` and `peer` are required, and so are both members of the peer. A missing or null
// `safety` gives an empty one.
Result<shell::Controller> read_controller(const JsonValue& v) {
  static constexpr std::array<std::string_view, 6> names{"session_id", "peer",        "safety",
                                                         "terminal",   "application", "view_only"};
  IPC_TRY(slots, collect(v, names, "struct Controller"));
  if (auto ok = require(slots, names, {0, 1}); !ok) return std::unexpected(ok.error());
  shell::Controller c;
  IPC_TRY(id, read_unsigned(*slots[0], UINT64_MAX, "u64"));
  c.session_id = id;
  static constexpr std::array<std::string_view, 2> peer_names{"name", "ip"};
  IPC_TRY(peer, collect(*slots[1], peer_names, "struct Peer"));
  if (auto ok = require(peer, peer_names, {0, 1}); !ok) return std::unexpected(ok.error());
  IPC_TRY(name, read_string(*peer[0]));
  IPC_TRY(ip, read_string(*peer[1]));
  if (!is_ip_address(ip)) return fail("invalid value: string \"{}\", expected IP address", ip);
  c.peer = shell::Peer{std::move(name), std::move(ip)};
  IPC_TRY(safety, read_optional_string(slots[2]));
  c.safety = std::move(safety);
  // In the order of names 3 to 5, so slot 3 + i belongs to flags[i]. A missing flag keeps the
  // default of Controller; null isn't a boolean and is refused.
  bool* flags[3] = {&c.terminal, &c.application, &c.view_only};
  for (std::size_t i = 0; i < 3; ++i) {
    if (slots[3 + i] == nullptr) continue;
    IPC_TRY(b, read_bool(*slots[3 + i]));
    *flags[i] = b;
  }
  return c;
}

// Just `server` and `controllers` are required, slots 0 and 2. One bad controller fails the whole
// status, so the tray doesn't show part of a list.
Result<HostStatus> read_host_status(const JsonValue& v) {
  static constexpr std::array<std::string_view, 9> names{
      "server", "code", "controllers", "pairing", "pairing_locked", "paired", "lock_on_end", "prevent_sleep",
      "remote_terminal"};
  IPC_TRY(slots, collect(v, names, "struct HostStatus"));
  if (auto ok = require(slots, names, {0, 2}); !ok) return std::unexpected(ok.error());
  HostStatus h;
  IPC_TRY(server, read_server_state(*slots[0]));
  h.server = std::move(server);
  if (!absent(slots[1])) {
    IPC_TRY(code, read_unsigned(*slots[1], UINT32_MAX, "u32"));
    h.code = static_cast<std::uint32_t>(code);
  }
  if (slots[2]->kind != Kind::Array) return invalid_type(*slots[2], "a sequence");
  for (const JsonValue& item : slots[2]->items) {
    IPC_TRY(c, read_controller(item));
    h.controllers.push_back(std::move(c));
  }
  IPC_TRY(pairing, read_optional_string(slots[3]));
  h.pairing = std::move(pairing);
  // Unlike `code` or `pairing`, this member and `paired` may be missing but not null: these fields
  // have no empty state, and a missing one keeps its default.
  if (slots[4] != nullptr) {
    IPC_TRY(locked, read_bool(*slots[4]));
    h.pairing_locked = locked;
  }
  if (slots[5] != nullptr) {
    IPC_TRY(paired, read_unsigned(*slots[5], UINT64_MAX, "u64"));
    h.paired = paired;
  }
  IPC_TRY(lock_on_end, read_optional_bool(slots[6]));
  IPC_TRY(prevent_sleep, read_optional_bool(slots[7]));
  IPC_TRY(remote_terminal, read_optional_bool(slots[8]));
  h.lock_on_end = lock_on_end;
  h.prevent_sleep = prevent_sleep;
  h.remote_terminal = remote_terminal;
  return h;
}

// In the order of the alternatives of ToAgent, since request_name uses the variant's index here,
// and of the cases in read_to_agent. A new kind must get the same position in all three places.
constexpr std::array<std::string_view, 13> kRequestNames{
    "kickAll",      "newCode",  "setAutostart", "saveDevices",       "newPairingCode", "forgetPaired", "saveControllerKey",
    "setLanguage",  "setTheme", "setLockOnEnd", "setRemoteTerminal", "setUpdate",      "setServer"};

// For the error texts: the channel names give "`stable`, `prerelease`" with each name in
// backquotes.
std::string names_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Gives the position of the text in `names`, which callers turn into an enum value or a case. The
// match is exact, so "EN" isn't "en".
template <std::size_t N>
Result<std::size_t> read_name(const JsonValue& v, const std::array<std::string_view, N>& names) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v.text) return i;
  }
  return fail("unknown variant `{}`, expected one of {}", v.text, names_list(names));
}

// Positions stand for enum values: a language is its position plus 1 ("en" at 1 gives 2), a theme
// or channel its position itself ("dark" gives 2). The order must follow the enums in config. The
// writer takes its texts from config's name functions, so those must give the same texts for a
// request to be read back.
constexpr std::array<std::string_view, 3> kLanguages{"zh", "en", "pt-BR"};
constexpr std::array<std::string_view, 3> kThemes{"system", "light", "dark"};
constexpr std::array<std::string_view, 2> kChannels{"stable", "prerelease"};

// The members of a request with fields, `N` of them in table order.
template <std::size_t N>
Result<Slots<N>> request_fields(const JsonValue& object, const std::array<std::string_view, N>& names) {
  // Every name is required here, so on success no slot is null and callers can dereference them
  // without a check. A null value still counts as present and is left to the field's reader.
  Slots<N> slots{};
  for (const JsonMember& m : object.members) {
    // read_to_agent has already read the type and refused a second one.
    if (m.key == "type") continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] != m.key) continue;
      if (slots[i] != nullptr) return fail("duplicate field `{}`", m.key);
      slots[i] = &m.value;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (slots[i] == nullptr) return fail("missing field `{}`", names[i]);
  }
  return slots;
}

// For the three requests whose single field is the switch `on`.
Result<bool> only_on(const JsonValue& object) {
  static constexpr std::array<std::string_view, 1> names{"on"};
  IPC_TRY(slots, request_fields(object, names));
  return read_bool(*slots[0]);
}

}  // namespace

// The index is that of the variant's active alternative, which is why the table must keep the
// order of ToAgent.
std::string_view request_name(const ToAgent& request) { return kRequestNames[request.index()]; }

// Writes every member, with null for an empty optional, though read_host_status would accept a
// line without most of them. A member added here needs its name in that reader's table, or the
// reader skips it as unknown.
void write_host_status(std::string& out, const HostStatus& h) {
  out += "{\"server\":";
  shell::write_json(out, h.server);
  out += ",\"code\":";
  out += h.code ? std::to_string(*h.code) : "null";
  out += ",\"controllers\":[";
  for (std::size_t i = 0; i < h.controllers.size(); ++i) {
    const auto& c = h.controllers[i];
    if (i > 0) out += ',';
    // Written as a plain decimal number; read_controller takes the full range of 64 bits.
    out += "{\"session_id\":" + std::to_string(c.session_id) + ",\"peer\":{\"name\":";
    write_string(out, c.peer.name);
    out += ",\"ip\":";
    write_string(out, c.peer.ip);
    out += "},\"safety\":";
    if (c.safety) {
      write_string(out, *c.safety);
    } else {
      out += "null";
    }
    out += ",\"terminal\":";
    write_bool(out, c.terminal);
    out += ",\"application\":";
    write_bool(out, c.application);
    out += ",\"view_only\":";
    write_bool(out, c.view_only);
    out += '}';
  }
  out += "],\"pairing\":";
  if (h.pairing) {
    write_string(out, *h.pairing);
  } else {
    out += "null";
  }
  out += ",\"pairing_locked\":";
  write_bool(out, h.pairing_locked);
  out += ",\"paired\":" + std::to_string(h.paired);
  out += ",\"lock_on_end\":";
  write_optional_bool(out, h.lock_on_end);
  out += ",\"prevent_sleep\":";
  write_optional_bool(out, h.prevent_sleep);
  out += ",\"remote_terminal\":";
  write_optional_bool(out, h.remote_terminal);
  out += '}';
}

// The "\n" at the end is part of the result, since the pipe's write function adds none.
std::string write_agent_status_line(const AgentStatus& status) {
  std::string out;
  out.reserve(256);
  out += "{\"host\":";
  write_host_status(out, status.host);
  out += ",\"autostart\":";
  write_bool(out, status.autostart);
  out += ",\"server\":";
  // Null tells the tray that the agent reports no server choice; the tray then applies nothing.
  if (status.server) {
    out += "{\"server\":";
    write_string(out, status.server->server);
    out += ",\"fingerprint\":";
    write_string(out, status.server->fingerprint);
    out += '}';
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

// `host` and `autostart` are required. `server` may be missing or null, but if it is there it
// needs both of its texts.
Result<AgentStatus> read_agent_status(std::string_view text) {
  IPC_TRY(doc, link::console::parse_json(text));
  static constexpr std::array<std::string_view, 3> names{"host", "autostart", "server"};
  IPC_TRY(slots, collect(doc, names, "struct AgentStatus"));
  if (auto ok = require(slots, names, {0, 1}); !ok) return std::unexpected(ok.error());
  AgentStatus status;
  IPC_TRY(host, read_host_status(*slots[0]));
  status.host = std::move(host);
  IPC_TRY(autostart, read_bool(*slots[1]));
  status.autostart = autostart;
  if (!absent(slots[2])) {
    static constexpr std::array<std::string_view, 2> choice_names{"server", "fingerprint"};
    IPC_TRY(choice, collect(*slots[2], choice_names, "struct ServerChoice"));
    if (auto ok = require(choice, choice_names, {0, 1}); !ok) return std::unexpected(ok.error());
    IPC_TRY(server, read_string(*choice[0]));
    IPC_TRY(fingerprint, read_string(*choice[1]));
    status.server = ServerChoice{std::move(server), std::move(fingerprint)};
  }
  return status;
}

// Writes the type first and then the fields of its kind: an update request gives
// {"type":"setUpdate","channel":"stable","check":true} and a newline.
std::string write_to_agent_line(const ToAgent& request) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  write_string(out, request_name(request));
  // Puts the comma before the key, which works for each field because the type always comes first.
  auto field = [&](std::string_view key) {
    out += ',';
    write_string(out, key);
    out += ':';
  };
  std::visit(
      [&]<class R>(const R& r) {
        using namespace request;
        // Kinds without fields match no branch and are sent as their type alone. A new kind with
        // fields but no branch here would still compile and go out without them, so add its branch
        // together with its case in read_to_agent.
        if constexpr (std::is_same_v<R, SetAutostart> || std::is_same_v<R, SetLockOnEnd> ||
                      std::is_same_v<R, SetRemoteTerminal>) {
          field("on");
          write_bool(out, r.on);
        } else if constexpr (std::is_same_v<R, SaveDevices>) {
          field("devices");
          // Already a JSON text, so it goes in as it is; write_string would turn it into a quoted
          // string.
          out += devices::serialize_saved_devices_json(r.devices);
        } else if constexpr (std::is_same_v<R, SaveControllerKey>) {
          field("key");
          write_string(out, r.key);
        } else if constexpr (std::is_same_v<R, SetLanguage>) {
          field("lang");
          write_string(out, config::language_code(r.lang));
        } else if constexpr (std::is_same_v<R, SetTheme>) {
          field("theme");
          write_string(out, config::theme_name(r.theme));
        } else if constexpr (std::is_same_v<R, SetUpdate>) {
          field("channel");
          write_string(out, config::update_channel_name(r.channel));
          field("check");
          write_bool(out, r.check);
        } else if constexpr (std::is_same_v<R, SetServer>) {
          field("server");
          write_string(out, r.server);
          field("fingerprint");
          write_string(out, r.fingerprint);
        }
      },
      request);
  out += "}\n";
  return out;
}

// The members of a request line that a request kind may read, each a
// scalar or an empty value of its kind (every request member but the saved
// devices is a scalar); nothing else is built, as a tree takes many times
// its text. The saved devices keep their text, which their own reader takes.
struct RequestDoc {
  JsonValue object;
  // A view into the scanned text, so it must not outlive that text. Moving the RequestDoc leaves
  // it valid.
  std::string_view devices;
};

constexpr std::size_t kMaxSentDevices = 1000;

Result<RequestDoc> request_doc(std::string_view text) {
  static constexpr std::array<std::string_view, 10> known{"type",  "on",    "devices", "key",    "lang",
                                                          "theme", "channel", "check", "server", "fingerprint"};
  RequestDoc doc;
  doc.object.kind = Kind::Object;
  auto kind = link::console::scan_json(text, [&](std::string_view key, std::string_view value) {
    if (std::find(known.begin(), known.end(), key) == known.end()) return;
    // The text of a JSON value has at least one character, so empty means that none was seen yet.
    // A second `devices` is still added to the members below, where request_fields finds and
    // refuses it.
    if (key == "devices" && doc.devices.empty()) doc.devices = value;
    doc.object.members.push_back(JsonMember{std::string(key), link::console::shallow_json(value)});
  });
  // The scan's error comes first: after a failed scan the members collected so far may be just
  // part of the line.
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Object) return invalid_type(link::console::shallow_json(text), "internally tagged enum ToAgent");
  return doc;
}

// Finds the type, wherever it stands in the line, and then reads the fields of that kind. Known
// members that belong to another kind are ignored. The result owns its data and doesn't refer to
// `text`.
Result<ToAgent> read_to_agent(std::string_view text) {
  IPC_TRY(request, request_doc(text));
  const JsonValue& doc = request.object;
  const JsonValue* type = nullptr;
  for (const JsonMember& m : doc.members) {
    if (m.key != "type") continue;
    // Refused rather than settled by position, so a line can't name two kinds and leave it to the
    // reader which one counts.
    if (type != nullptr) return fail("duplicate field `type`");
    type = &m.value;
  }
  if (type == nullptr) return fail("missing field `type`");
  IPC_TRY(index, read_name(*type, kRequestNames));
  using namespace request;
  // The cases are positions in kRequestNames, so "setTheme" is case 8. read_name has refused any
  // other name, so the index is between 0 and 12.
  switch (index) {
    case 0: return KickAll{};
    case 1: return NewCode{};
    case 2: {
      IPC_TRY(on, only_on(doc));
      return SetAutostart{on};
    }
    case 3: {
      static constexpr std::array<std::string_view, 1> names{"devices"};
      IPC_TRY(slots, request_fields(doc, names));
      // The slot holds an empty value of the right kind, which is enough to check that it is an
      // array; its items are in `request.devices`.
      if (slots[0]->kind != Kind::Array) return invalid_type(*slots[0], "a sequence");
      // The saved list keeps 200; a list of many more is no tray's.
      std::size_t count = 0;
      (void)link::console::scan_json(request.devices, {}, [&](std::string_view) { ++count; });
      // The items are counted in the text before a list is built from them, so an overlong list
      // costs no memory for its devices: 1000 pass, 1001 are refused. The result of the counting
      // scan isn't needed, as the parse below reports its own errors.
      if (count > kMaxSentDevices) return fail("invalid saved device list: more than {} devices", kMaxSentDevices);
      IPC_TRY(list, devices::parse_saved_devices_json(request.devices));
      return SaveDevices{std::move(list)};
    }
    case 4: return NewPairingCode{};
    case 5: return ForgetPaired{};
    case 6: {
      static constexpr std::array<std::string_view, 1> names{"key"};
      IPC_TRY(slots, request_fields(doc, names));
      IPC_TRY(key, read_string(*slots[0]));
      return SaveControllerKey{std::move(key)};
    }
    case 7: {
      static constexpr std::array<std::string_view, 1> names{"lang"};
      IPC_TRY(slots, request_fields(doc, names));
      IPC_TRY(lang, read_name(*slots[0], kLanguages));
      // The plus 1 skips the enum value 0, which none of the names in kLanguages stands for.
      return SetLanguage{static_cast<config::UiLanguage>(lang + 1)};
    }
    case 8: {
      static constexpr std::array<std::string_view, 1> names{"theme"};
      IPC_TRY(slots, request_fields(doc, names));
      IPC_TRY(theme, read_name(*slots[0], kThemes));
      return SetTheme{static_cast<config::Theme>(theme)};
    }
    case 9: {
      IPC_TRY(on, only_on(doc));
      return SetLockOnEnd{on};
    }
    case 10: {
      IPC_TRY(on, only_on(doc));
      return SetRemoteTerminal{on};
    }
    case 11: {
      static constexpr std::array<std::string_view, 2> names{"channel", "check"};
      IPC_TRY(slots, request_fields(doc, names));
      IPC_TRY(channel, read_name(*slots[0], kChannels));
      IPC_TRY(check, read_bool(*slots[1]));
      return SetUpdate{static_cast<config::UpdateChannel>(channel), check};
    }
    // Index 12, "setServer". Both texts are passed on as they came; AgentSettings::apply_server
    // checks them before it saves.
    default: {
      static constexpr std::array<std::string_view, 2> names{"server", "fingerprint"};
      IPC_TRY(slots, request_fields(doc, names));
      IPC_TRY(server, read_string(*slots[0]));
      IPC_TRY(fingerprint, read_string(*slots[1]));
      return SetServer{std::move(server), std::move(fingerprint)};
    }
  }
}

}  // namespace corvane::winsvc
