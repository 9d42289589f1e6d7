/*
 * Turns controller session events, problems and file entries into JSON text appended to a caller's
 * string. write_session_event_json opens the object, writes its type, then lets std::visit pick
 * the write_body overload for the event's concrete type, which adds that type's own keys before
 * the object is closed. Nested arrays and objects are written to the string that o.key() hands
 * back, so each must be finished before the outer object takes its next key. Enum fields such as
 * states and codecs end in write_named, which falls back to a number. Calls share nothing but the
 * constant name tables.
 */
#include "link/console/event.h"

#include <array>

#include "base/encoding.h"
#include "link/console/json_writer.h"
#include "link/console/request.h"
#include "proto/kind_names.h"

namespace corvane::link::console {

namespace {

// Position is the only link between a name and its enum value, here and in the other tables given
// to write_code. Inserting or reordering a name shifts the meaning of those after it.
constexpr std::array<std::string_view, 5> kPlatforms{"windows", "mac", "linux", "android", "ios"};
constexpr std::array<std::string_view, 10> kActions{"back",       "home",          "recents",   "notifications",
                                                    "quickSettings", "screenshot", "lockScreen", "powerMenu",
                                                    "volumeUp",   "volumeDown"};
constexpr std::array<std::string_view, 9> kMicStates{"unsupported", "noDevice",     "ready",
                                                     "busy",        "failed",       "steamMissing",
                                                     "preparing",   "setupFailed",  "noDriver"};
constexpr std::array<std::string_view, 6> kPrivacyStates{"unavailable", "notAllowed", "off",
                                                         "starting",    "on",         "failed"};
// Close to kPrivacyStates but not interchangeable: "starting" is at index 2 here and at index 3
// there. Both hold six names, so the compiler wouldn't notice a swap.
constexpr std::array<std::string_view, 6> kExtensionStates{"unavailable", "off", "starting", "on", "privacy",
                                                           "failed"};
constexpr std::array<std::string_view, 7> kApplicationsStates{"choose",   "closed",    "locked",  "active",
                                                              "inactive", "minimized", "failed"};
constexpr std::array<std::string_view, 5> kGamepadSupport{"unsupported", "noDriver", "noPermission", "ready",
                                                          "failed"};
// Indexed directly by the notice variant's index() in write_notice, so the order must equal the
// order of the variant's alternatives, with a name for each. There is no number to fall back on
// here, unlike the tables used through write_code.
constexpr std::array<std::string_view, 9> kNoticeKinds{"noDisplays",   "wayland",        "captureFailed",
                                                       "captureRecovered", "audioFailed", "audioRecovered",
                                                       "missingPermissions", "awdl",       "windowsToGo"};

// A named value: its name, or the number of a value without one.
void write_named(std::string& out, std::optional<std::string_view> name, std::uint32_t number) {
  // The name becomes a quoted JSON string and the number stays bare, so a reader can tell a known
  // value from an unnamed one by its JSON type.
  if (name) write_json_string(out, *name);
  else write_json_u64(out, number);
}
// Pairs an enum with its name table. A platform value of 200 is far past the five names in
// kPlatforms, so it comes out as the bare number 200. Nothing ties E to the table's size, so the
// caller must pass the table that belongs to the enum.
template <class E, std::size_t N>
void write_code(std::string& out, E value, const std::array<std::string_view, N>& names) {
  write_named(out, proto::detail::kind_name(value, names), static_cast<std::uint32_t>(value));
}

// Appends a JSON array, with `write` appending one item at a time to the same string. The comma
// goes before each item but the first, so three items give [a,b,c] and an empty vector gives []
// with no stray comma.
template <class T, class F>
void write_list(std::string& out, const std::vector<T>& items, F&& write) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write(out, items[i]);
  }
  out.push_back(']');
}

void write_display(std::string& out, const proto::DisplayInfo& d) {
  JsonObjectWriter o(out);
  o.u64("index", d.index);
  o.string("name", d.name);
  // Signed, so that a display left of or above the origin, say at x -1920, keeps its minus sign.
  o.i64("x", d.x);
  o.i64("y", d.y);
  o.u64("width", d.width);
  o.u64("height", d.height);
  o.boolean("primary", d.primary);
  o.close();
}

void write_u8s(std::string& out, const std::vector<std::uint8_t>& list) {
  // The byte is widened to an integer so it is written as digits: 65 appears as 65, not as the
  // character A.
  write_list(out, list, [](std::string& o, std::uint8_t v) { write_json_u64(o, v); });
}

void write_fs_entry(std::string& out, const proto::FsEntry& e) {
  JsonObjectWriter o(out);
  o.string("name", e.name);
  o.string("path", e.path);
  write_named(o.key("kind"), proto::fs_entry_kind_name(e.kind), static_cast<std::uint32_t>(e.kind));
  o.u64("size", e.size);
  o.opt_u64("modified", e.modified);
  o.close();
}

void write_notice(std::string& out, const proto::Notice& notice) {
  JsonObjectWriter o(out);
  o.string("kind", kNoticeKinds[notice.index()]);
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // The branch is picked at compile time because the payload types have different members;
        // n.detail wouldn't compile for Awdl. A notice that matches no branch is written with its
        // kind alone.
        if constexpr (std::is_same_v<N, proto::notice::CaptureFailed> ||
                      std::is_same_v<N, proto::notice::AudioFailed>) {
          o.string("detail", n.detail);
        } else if constexpr (std::is_same_v<N, proto::notice::MissingPermissions>) {
          o.boolean("screen", n.screen);
          o.boolean("input", n.input);
        } else if constexpr (std::is_same_v<N, proto::notice::Awdl>) {
          o.boolean("active", n.active);
        }
      },
      static_cast<const proto::Notice::variant&>(notice));
  o.close();
}

void write_optional_f32(JsonObjectWriter& o, std::string_view name, const std::optional<float>& value) {
  // Tests whether a value is present, not whether it is zero, so a measured 0 is still written as
  // a number and null is kept for "no measurement".
  if (value) o.f32(name, *value);
  else o.null(name);
}

// The write_body overloads add keys to an object that write_session_event_json has opened and will
// close, so they must not close `o` themselves. The overload is chosen by the event's static type,
// so a new event type needs its own here.
void write_body(JsonObjectWriter& o, const event::Hello& e) {
  o.string("hostname", e.hostname);
  o.string("os", e.os);
  o.string("version", e.version);
  write_list(o.key("displays"), e.displays, write_display);
  o.u64("current", e.current);
  write_u8s(o.key("shown"), e.shown);
  o.u64("maxStreams", e.max_streams);
  write_list(o.key("codecs"), e.codecs,
             [](std::string& out, proto::Codec c) { write_named(out, console_codec_name(c), static_cast<std::uint32_t>(c)); });
  write_code(o.key("platform"), e.platform, kPlatforms);
  o.boolean("touch", e.touch);
  write_list(o.key("actions"), e.actions,
             [](std::string& out, proto::SystemAction a) { write_code(out, a, kActions); });
}
void write_body(JsonObjectWriter& o, const event::Encoder& e) {
  o.u64("stream", e.stream);
  // Uses the same console_codec_name as the codec list in Hello, so a codec is spelled alike in
  // both events and the two can be compared.
  write_named(o.key("codec"), console_codec_name(e.codec), static_cast<std::uint32_t>(e.codec));
  o.string("name", e.name);
  o.boolean("hardware", e.hardware);
  o.u64("width", e.width);
  o.u64("height", e.height);
}
// Writes the same three keys in the same form as Hello, so a reader can replace its display state
// from either event.
void write_body(JsonObjectWriter& o, const event::Displays& e) {
  write_list(o.key("displays"), e.displays, write_display);
  o.u64("current", e.current);
  write_u8s(o.key("shown"), e.shown);
}
void write_body(JsonObjectWriter& o, const event::Stats& e) {
  o.f32("fps", e.fps);
  o.f32("kbps", e.kbps);
  write_optional_f32(o, "rttMs", e.rtt_ms);
  write_optional_f32(o, "jitterMs", e.jitter_ms);
  o.f32("stallPct", e.stall_pct);
  o.u64("width", e.width);
  o.u64("height", e.height);
  o.u64("frames", e.frames);
  o.boolean("direct", e.direct);
}
// The notice is nested under its own key, which keeps its "kind" and detail keys apart from the
// event's "type".
void write_body(JsonObjectWriter& o, const event::Notice& e) { write_notice(o.key("notice"), e.notice); }
void write_body(JsonObjectWriter& o, const event::Clipboard& e) { o.string("text", e.text); }
void write_body(JsonObjectWriter& o, const event::ClipboardFiles& e) {
  o.u64("clip", e.clip);
  // Each item takes the shape that write_file_entry_json gives it; that function is declared in
  // the header, so it can be used ahead of its definition below.
  write_list(o.key("items"), e.items, write_file_entry_json);
}
void write_body(JsonObjectWriter& o, const event::FileError& e) {
  o.string("name", e.name);
  write_named(o.key("error"), proto::file_error_name(e.error), static_cast<std::uint32_t>(e.error));
}
void write_body(JsonObjectWriter& o, const event::Mic& e) {
  write_code(o.key("state"), e.state, kMicStates);
  o.opt_string("detail", e.detail);
}
void write_body(JsonObjectWriter& o, const event::Privacy& e) {
  write_code(o.key("state"), e.state, kPrivacyStates);
  o.opt_string("detail", e.detail);
}
void write_body(JsonObjectWriter& o, const event::Extension& e) { write_code(o.key("state"), e.state, kExtensionStates); }
void write_body(JsonObjectWriter& o, const event::Applications& e) {
  write_code(o.key("state"), e.state, kApplicationsStates);
  // Each window gets its own writer on the array's string. It is closed inside the callback, so
  // the object is complete before the next comma or the closing bracket.
  write_list(o.key("windows"), e.windows, [](std::string& out, const proto::AppWindow& w) {
    JsonObjectWriter wo(out);
    wo.u64("id", w.id);
    wo.string("title", w.title);
    wo.u64("width", w.width);
    wo.u64("height", w.height);
    wo.close();
  });
  o.u64("firstSeq", e.first_seq);
}
void write_body(JsonObjectWriter& o, const event::Gamepad& e) {
  write_code(o.key("state"), e.state, kGamepadSupport);
  o.opt_string("detail", e.detail);
}
void write_body(JsonObjectWriter& o, const event::Rumble& e) {
  o.u64("pad", e.pad);
  o.u64("large", e.large);
  o.u64("small", e.small);
}
void write_body(JsonObjectWriter& o, const event::TerminalOpened& e) {
  o.u64("term", e.term);
  o.string("token", e.token);
  o.u64("offset", e.offset);
  o.boolean("resumed", e.resumed);
}
void write_body(JsonObjectWriter& o, const event::TerminalOutput& e) {
  o.u64("term", e.term);
  o.string("data", e.data);
  // Taken from the event as it is, not worked out from the length of `data`.
  o.u64("bytes", e.bytes);
}
void write_body(JsonObjectWriter& o, const event::TerminalExited& e) {
  o.u64("term", e.term);
  // An exit code of 0 is present and is written as 0; null means that no code is known. The signed
  // form keeps negative codes intact.
  if (e.code) o.i64("code", *e.code);
  else o.null("code");
}
void write_body(JsonObjectWriter& o, const event::TerminalFailed& e) {
  o.u64("term", e.term);
  write_named(o.key("error"), proto::term_error_name(e.error), static_cast<std::uint32_t>(e.error));
  o.opt_string("detail", e.detail);
}
void write_body(JsonObjectWriter& o, const event::Chat& e) {
  o.string("sender", e.sender);
  o.string("text", e.text);
}
void write_body(JsonObjectWriter& o, const event::FsRoots& e) {
  o.u64("reqId", e.req_id);
  write_list(o.key("entries"), e.entries, write_fs_entry);
  o.opt_string("home", e.home);
}
void write_body(JsonObjectWriter& o, const event::FsListed& e) {
  o.u64("reqId", e.req_id);
  o.string("path", e.path);
  o.opt_string("parent", e.parent);
  write_list(o.key("entries"), e.entries, write_fs_entry);
  o.boolean("truncated", e.truncated);
}
void write_body(JsonObjectWriter& o, const event::FsOk& e) { o.u64("reqId", e.req_id); }
void write_body(JsonObjectWriter& o, const event::FsError& e) {
  // Both ids are optional and both keys are written, so a reader finds which request or transfer
  // failed by looking for the one that isn't null.
  o.opt_u64("reqId", e.req_id);
  o.opt_u64("transferId", e.transfer_id);
  write_named(o.key("code"), proto::fs_error_code_name(e.code), static_cast<std::uint32_t>(e.code));
  o.string("message", e.message);
}
void write_body(JsonObjectWriter& o, const event::FsDownloadMeta& e) {
  o.u64("transferId", e.transfer_id);
  o.string("name", e.name);
  o.u64("size", e.size);
}
void write_body(JsonObjectWriter& o, const event::FsDownloadChunk& e) {
  o.u64("transferId", e.transfer_id);
  o.u64("offset", e.offset);
  // Copied as text from the event; no base64 encoding happens at this point.
  o.string("dataBase64", e.data_base64);
  o.boolean("eof", e.eof);
}
void write_body(JsonObjectWriter& o, const event::FsUploadAck& e) {
  o.u64("transferId", e.transfer_id);
  o.u64("offset", e.offset);
  o.boolean("done", e.done);
}
void write_body(JsonObjectWriter& o, const event::Closed& e) {
  write_problem_json(o.key("reason"), e.reason);
  o.boolean("retry", e.retry);
}

}  // namespace

void write_session_event_json(std::string& out, const SessionEvent& event) {
  JsonObjectWriter o(out);
  // Written ahead of the visit so that "type" comes first, before the keys of the event's own
  // body.
  o.string("type", controller::session_event_type(event));
  std::visit([&](const auto& e) { write_body(o, e); }, event);
  o.close();
}

void write_problem_json(std::string& out, const Problem& problem) {
  JsonObjectWriter o(out);
  o.string("kind", problem_kind_name(problem.kind));
  // Detail text takes precedence: the version pairs are looked at only when there is none. An
  // incompatible problem without detail, with server 3 and client 5, gets "server":3 and
  // "client":5 after its kind. Other kinds without detail have just "kind".
  if (problem.has_detail()) {
    o.string("detail", problem.detail);
  } else if (problem.kind == ProblemKind::incompatible) {
    o.u64("server", problem.server);
    o.u64("client", problem.client);
  } else if (problem.kind == ProblemKind::peerIncompatible) {
    o.u64("peer", problem.peer);
    o.u64("ours", problem.ours);
  }
  o.close();
}

void write_file_entry_json(std::string& out, const proto::FileEntry& entry) {
  JsonObjectWriter o(out);
  // The path stays an array of its parts, such as ["docs","a.txt"], so no separator has to be
  // chosen and a part that contains a slash stays one part.
  write_list(o.key("path"), entry.path, [](std::string& s, const std::string& p) { write_json_string(s, p); });
  write_named(o.key("kind"), proto::file_kind_name(entry.kind), static_cast<std::uint32_t>(entry.kind));
  o.u64("size", entry.size);
  o.opt_u64("mtime", entry.mtime);
  o.opt_string("target", entry.target);
  o.close();
}

}  // namespace corvane::link::console
