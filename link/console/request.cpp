/*
 * Turns the JSON text of a console request into a typed Call or Command, together with the
 * optional id of the request. The text is parsed, its id is read, and the members are then tried
 * as a call and, failing that, as a command. Either way the "cmd" value becomes an index into a
 * name table, and a switch on that index gathers the members it knows into slots and reads each
 * slot with a typed reader. Tables and switches are joined by position alone, so they must change
 * together. Slots hold pointers into the parsed document, which has to outlive the decoding.
 */
#include "link/console/request.h"

#include <array>
#include <limits>

#include "proto/kind_names.h"

// Returns the error of a failed Result, else binds its value.
#define CONSOLE_TRY(var, expr)                        \
  auto var##_result = (expr);                         \
  if (!var##_result) return fail(var##_result.error()); \
  auto var = std::move(*var##_result)

namespace corvane::link::console {

namespace {

using Kind = JsonValue::Kind;

// Serves both directions: as_code reads a codec name through this table and console_codec_name
// writes one from it, so the two cannot drift apart.
constexpr std::array<std::string_view, 3> kCodecNames{"h264", "h265", "av1"};

// ---- member collection ----

// The values of a record's members by position in `names` (null when
// absent), from an object's members (collect_members) or from an array of
// the members in order.
template <std::size_t N>
using Slots = JsonSlots<N>;

// Lets a struct arrive in two shapes: {"cols": 80, "rows": 24} and [80, 24] fill the same two
// slots. An array may be shorter than the record: [80] leaves the slot of "rows" null, and the
// caller's `required` then reports the missing field, while a `defaulted` or `nullable` member at
// the end may simply be left off.
template <std::size_t N>
Result<Slots<N>> collect_record(const JsonValue& value, const std::array<std::string_view, N>& names,
                                std::string_view what) {
  if (value.kind == Kind::Object) return collect_members(value.members, names);
  if (value.kind == Kind::Array) {
    // Checked before the loop below, which writes one slot per item and would otherwise run past
    // the N slots.
    if (value.items.size() > N) return fail("invalid length {}, expected at most {} elements for {}",
                                            value.items.size(), N, what);
    // The braces null every slot, so positions past the end of a short array read as absent
    // members.
    Slots<N> slots{};
    // Only the address is kept: `value` must stay alive and unmoved while the slots are in use.
    for (std::size_t i = 0; i < value.items.size(); ++i) slots[i] = &value.items[i];
    return slots;
  }
  return fail("invalid type: {}, expected {}", json_kind_name(value), what);
}

std::unexpected<Error> missing(std::string_view name) { return fail("missing field `{}`", name); }

// ---- typed members ----

Result<std::uint64_t> as_unsigned(const JsonValue& v, std::uint64_t max, std::string_view type) {
  // An empty result does not tell a wrong type from a number that does not fit, so the kind is
  // looked at afterwards to choose the message. 300 read as a u8 gives "invalid value: 300,
  // expected u8", while a string gives "invalid type".
  if (auto n = json_unsigned(v, max)) return *n;
  if (v.kind == Kind::Number) return fail("invalid value: {}, expected {}", v.number, type);
  return fail("invalid type: {}, expected {}", json_kind_name(v), type);
}
// The signed twin of as_unsigned, with a lower bound as well; its errors are split in the same
// way.
Result<std::int64_t> as_signed(const JsonValue& v, std::int64_t min, std::int64_t max, std::string_view type) {
  if (auto n = json_signed(v, min, max)) return *n;
  if (v.kind == Kind::Number) return fail("invalid value: {}, expected {}", v.number, type);
  return fail("invalid type: {}, expected {}", json_kind_name(v), type);
}

// Passes T's own maximum as the bound, so the cast narrows a number that was already held to T's
// range.
template <class T>
Result<T> as_uint(const JsonValue& v, std::string_view type) {
  // CONSOLE_TRY declares both `n` and `n_result` here and may return from the function, so a name
  // can be used once per scope and the macro cannot be the unbraced body of an `if`.
  CONSOLE_TRY(n, as_unsigned(v, std::numeric_limits<T>::max(), type));
  return static_cast<T>(n);
}
// As as_uint, with both ends of T's range passed down: an i16 takes -32768 to 32767.
template <class T>
Result<T> as_int(const JsonValue& v, std::string_view type) {
  CONSOLE_TRY(n, as_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type));
  return static_cast<T>(n);
}
Result<std::uint8_t> as_u8(const JsonValue& v) { return as_uint<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> as_u16(const JsonValue& v) { return as_uint<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> as_u32(const JsonValue& v) { return as_uint<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> as_u64(const JsonValue& v) { return as_uint<std::uint64_t>(v, "u64"); }
Result<std::int16_t> as_i16(const JsonValue& v) { return as_int<std::int16_t>(v, "i16"); }
Result<std::int32_t> as_i32(const JsonValue& v) { return as_int<std::int32_t>(v, "i32"); }

// Any number that json_float turns down is reported as an invalid value, anything else as an
// invalid type, like the integer readers.
Result<float> as_f32(const JsonValue& v) {
  if (auto f = json_float(v)) return *f;
  if (v.kind == Kind::Number) return fail("invalid value: {}, expected f32", v.number);
  return fail("invalid type: {}, expected f32", json_kind_name(v));
}
Result<bool> as_bool(const JsonValue& v) {
  if (v.kind == Kind::Bool) return v.boolean;
  return fail("invalid type: {}, expected a boolean", json_kind_name(v));
}
Result<std::string> as_string(const JsonValue& v) {
  if (v.kind == Kind::String) return v.text;
  return fail("invalid type: {}, expected a string", json_kind_name(v));
}

// Reads an array through `element`, whose Result type also decides the type of the vector. An
// empty array gives an empty vector; null or a single bare value is refused as not being a
// sequence.
template <class F>
auto as_list(const JsonValue& v, F&& element) -> Result<std::vector<typename decltype(element(v))::value_type>> {
  using T = typename decltype(element(v))::value_type;
  if (v.kind != Kind::Array) return fail("invalid type: {}, expected a sequence", json_kind_name(v));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    // The first element that fails ends the whole list with its error, and the elements read
    // before it are dropped.
    CONSOLE_TRY(x, element(item));
    out.push_back(std::move(x));
  }
  return out;
}
Result<std::vector<std::string>> as_strings(const JsonValue& v) { return as_list(v, as_string); }

// A named code: its exact name, or any number up to 4294967295 (numbers
// beyond the names are kept as they are).
template <class E, std::size_t N>
Result<E> as_code(const JsonValue& v, const std::array<std::string_view, N>& names, std::string_view what) {
  if (v.kind == Kind::String) {
    if (auto e = proto::detail::kind_from_name<E>(v.text, names)) return *e;
    // Built only on the failing path. For the file kinds it becomes `file`, `dir`, `link`, each in
    // backquotes, with the separator left out before the first name.
    std::string known;
    for (std::string_view n : names) known += fmt::format("{}`{}`", known.empty() ? "" : ", ", n);
    return fail("unknown variant `{}`, expected one of {}", v.text, known);
  }
  // A number is not compared with the names: a codec of 7 passes although kCodecNames has three
  // entries. Code that switches on the result therefore needs an answer for values without a name.
  CONSOLE_TRY(n, as_unsigned(v, 0xFFFF'FFFF, what));
  return static_cast<E>(n);
}

// The slot's value through `read`; absent is a missing required member.
template <class F>
auto required(const JsonValue* v, std::string_view name, F&& read) -> decltype(read(*v)) {
  // Null here means the member was not sent at all. A JSON null is a value with an address, so it
  // goes on to `read` and fails there as a wrong type.
  if (v == nullptr) return missing(name);
  auto r = read(*v);
  // Adds the member's name to the reader's error. Nested records add theirs on the way out, so a
  // bad "fps" within "settings" carries both names.
  if (!r) return fail(r.error().context(fmt::format("`{}`", name)));
  return r;
}
// Absent: `fallback`; null is refused like any other wrong type.
template <class F, class T>
auto defaulted(const JsonValue* v, std::string_view name, F&& read, T fallback) -> decltype(read(*v)) {
  // With as_u8 and a fallback of 0, an absent "stream" gives 0, while "stream": null reaches as_u8
  // through `required` and fails.
  if (v == nullptr) return fallback;
  return required(v, name, read);
}
// Absent or null: none.
template <class F>
auto nullable(const JsonValue* v, std::string_view name, F&& read)
    -> Result<std::optional<typename decltype(read(*v))::value_type>> {
  // The pointer is tested first because is_null is called through it. A value of the wrong type is
  // still an error, not none.
  if (v == nullptr || v->is_null()) return std::nullopt;
  CONSOLE_TRY(x, required(v, name, read));
  return std::optional(std::move(x));
}

constexpr std::array<std::string_view, 5> kMouseButtonNames{"left", "right", "middle", "back", "forward"};
constexpr std::array<std::string_view, 4> kTouchPhaseNames{"down", "move", "up", "cancel"};
constexpr std::array<std::string_view, 10> kSystemActionNames{
    "back", "home", "recents", "notifications", "quickSettings",
    "screenshot", "lockScreen", "powerMenu", "volumeUp", "volumeDown"};
constexpr std::array<std::string_view, 3> kFileKindNames{"file", "dir", "link"};
constexpr std::array<std::string_view, 10> kFileErrorNames{"notFound", "denied",   "changed", "io",      "tooLarge",
                                                           "expired",  "invalid", "busy",    "tooMany", "closed"};

Result<proto::Codec> as_codec(const JsonValue& v) { return as_code<proto::Codec>(v, kCodecNames, "a codec"); }
Result<proto::FileKind> as_file_kind(const JsonValue& v) {
  return as_code<proto::FileKind>(v, kFileKindNames, "a file kind");
}
Result<proto::FileError> as_file_error(const JsonValue& v) {
  return as_code<proto::FileError>(v, kFileErrorNames, "a file error");
}

// Both members are required once a resume is given; leaving the whole record out is the business
// of the caller, which reads it with `nullable`.
Result<command::TerminalResume> as_terminal_resume(const JsonValue& v) {
  static constexpr std::array<std::string_view, 2> kNames{"token", "offset"};
  CONSOLE_TRY(s, collect_record(v, kNames, "struct TerminalResume"));
  CONSOLE_TRY(token, required(s[0], "token", as_string));
  CONSOLE_TRY(offset, required(s[1], "offset", as_u64));
  return command::TerminalResume{std::move(token), offset};
}

// ---- the "cmd" member ----

// The one "cmd" value among the members; missing or repeated fails.
Result<const JsonValue*> find_cmd(std::span<const JsonMember> members) {
  const JsonValue* cmd = nullptr;
  for (const JsonMember& m : members) {
    // The scan goes on after the first match, so a second "cmd" is caught wherever it stands among
    // the members.
    if (m.key != "cmd") continue;
    if (cmd != nullptr) return fail("duplicate field `cmd`");
    cmd = &m.value;
  }
  if (cmd == nullptr) return missing("cmd");
  return cmd;
}

// Accepts a variant by name or by its position in `names`: among the calls, "ping" and 2 are the
// same. The number is held to N - 1, so a successful result can index any table of N entries
// without another check. Names are compared exactly, case included.
template <std::size_t N>
Result<std::size_t> variant_index(const JsonValue& v, const std::array<std::string_view, N>& names) {
  if (v.kind == Kind::String) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == v.text) return i;
    }
    return fail("unknown variant `{}`", v.text);
  }
  CONSOLE_TRY(n, as_unsigned(v, N - 1, "a variant index"));
  return static_cast<std::size_t>(n);
}

// The positions are the case labels of call_of. A name put in the middle would shift every later
// call to the wrong case, and would also change what a numeric "cmd" means, so new names belong at
// the end.
constexpr std::array<std::string_view, 8> kCallNames{"appInfo",    "connect",    "ping",       "offerFiles",
                                                     "fileListed", "remoteList", "remoteRead", "remoteClose"};

// The positions are the case labels of command_of, 0 for "input" to 30 for "fsCancel". The order
// carries the same weight as in kCallNames; command_of also does arithmetic on the indexes 16 to
// 18.
constexpr std::array<std::string_view, 31> kCommandNames{
    "input",         "settings",         "keyframe",     "application",    "display",     "view",
    "audio",         "mic",              "privacy",      "extend",         "clipboard",   "clipboardSync",
    "clipboardCleared", "ack",           "disconnect",   "terminalOpen",   "terminalInput", "terminalResize",
    "terminalAck",   "terminalClose",    "chat",         "fsRoots",        "fsList",      "fsMkdir",
    "fsRename",      "fsDelete",         "fsDownloadStart", "fsDownloadAck", "fsUploadStart", "fsUploadChunk",
    "fsCancel"};

// Position ties four things together: this table, the cases of event_of, the rows of kEventMembers
// and the entries of kEventMemberCounts. A new event needs an entry at the same index in each of
// them.
constexpr std::array<std::string_view, 11> kEventNames{"mouseMove", "mouseDelta", "mouseButton", "wheel",
                                                       "key",       "text",       "releaseAll",  "touch",
                                                       "system",    "gamepad",    "gamepadRemoved"};

// ---- calls ----

Result<controller::ConnectOptions> decode_connect_options(std::span<const JsonMember> members) {
  static constexpr std::array<std::string_view, 10> kNames{"resume",  "hostKey", "pairing",  "settings",
                                                           "audio",   "view",    "privacy",  "terminal",
                                                           "application", "viewOnly"};
  // The options are not a nested object: they lie next to "code" and "ch" in the request itself,
  // so this takes the same members that call_of has already searched for its own names.
  CONSOLE_TRY(s, collect_members(members, kNames));
  controller::ConnectOptions o;
  // The token travels as an array of numbers, each of which as_u8 holds to 0 to 255. The length
  // must match exactly, neither cut nor padded, and that check is what lets the copy below write
  // straight into the fixed array.
  auto resume_bytes = [](const JsonValue& v) -> Result<proto::ResumeTokenBytes> {
    CONSOLE_TRY(bytes, as_list(v, as_u8));
    if (bytes.size() != proto::ResumeTokenBytes{}.size()) {
      return fail("invalid length {}, expected an array of 16 bytes", bytes.size());
    }
    proto::ResumeTokenBytes out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  };
  CONSOLE_TRY(resume, nullable(s[0], "resume", resume_bytes));
  CONSOLE_TRY(host_key, nullable(s[1], "hostKey", as_string));
  CONSOLE_TRY(pairing, nullable(s[2], "pairing", as_string));
  // The fallback replaces the settings as a whole and is not merged member by member: {"fps": 60}
  // alone fails for want of "bitrateKbps" instead of taking the default rate.
  CONSOLE_TRY(settings, defaulted(s[3], "settings", decode_quality_settings, default_quality_settings()));
  CONSOLE_TRY(audio, defaulted(s[4], "audio", as_bool, false));
  auto views = [](const JsonValue& v) { return as_list(v, decode_stream_view); };
  // Absent gives an empty list, the same result as an explicit [].
  CONSOLE_TRY(view, defaulted(s[5], "view", views, std::vector<proto::StreamView>{}));
  CONSOLE_TRY(privacy, defaulted(s[6], "privacy", as_bool, false));
  CONSOLE_TRY(terminal, defaulted(s[7], "terminal", as_bool, false));
  CONSOLE_TRY(application, defaulted(s[8], "application", as_bool, false));
  CONSOLE_TRY(view_only, defaulted(s[9], "viewOnly", as_bool, false));
  o.resume = resume;
  o.host_key = std::move(host_key);
  o.pairing = std::move(pairing);
  o.settings = settings;
  o.audio = audio;
  o.view = std::move(view);
  o.privacy = privacy;
  o.terminal = terminal;
  o.application = application;
  o.view_only = view_only;
  return o;
}

Result<std::vector<proto::FileEntry>> as_file_entries(const JsonValue& v) { return as_list(v, decode_file_entry); }

// `index` is a position in kCallNames. Members that a case does not name are skipped, so appInfo
// and ping, which read none, succeed whatever else the request holds.
Result<Call> call_of(std::size_t index, std::span<const JsonMember> members) {
  switch (index) {
    case 0: return call::AppInfo{};
    case 2: return call::Ping{};
    case 1: {
      static constexpr std::array<std::string_view, 3> kNames{"code", "ch", "clipboard"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(code, required(s[0], "code", as_string));
      CONSOLE_TRY(ch, required(s[1], "ch", as_u32));
      CONSOLE_TRY(clipboard, defaulted(s[2], "clipboard", as_bool, false));
      // A second pass over the same members, this time for the option names; each pass passes over
      // the names that belong to the other.
      CONSOLE_TRY(options, decode_connect_options(members));
      return call::Connect{std::move(code), ch, clipboard, std::move(options)};
    }
    case 3: {
      static constexpr std::array<std::string_view, 2> kNames{"sid", "items"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(items, required(s[1], "items", as_file_entries));
      return call::OfferFiles{sid, std::move(items)};
    }
    case 4: {
      static constexpr std::array<std::string_view, 3> kNames{"req", "entries", "error"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(req, required(s[0], "req", as_u32));
      // "entries" and "error" are both optional and are not checked against each other: a reply
      // with "req" alone decodes as an empty listing without an error, and one with both keeps
      // both.
      CONSOLE_TRY(entries, defaulted(s[1], "entries", as_file_entries, std::vector<proto::FileEntry>{}));
      CONSOLE_TRY(error, nullable(s[2], "error", as_file_error));
      return call::FileListed{req, std::move(entries), error};
    }
    case 5: {
      static constexpr std::array<std::string_view, 4> kNames{"sid", "clip", "path", "recursive"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(clip, required(s[1], "clip", as_u32));
      CONSOLE_TRY(path, required(s[2], "path", as_strings));
      CONSOLE_TRY(recursive, defaulted(s[3], "recursive", as_bool, false));
      return call::RemoteList{sid, clip, std::move(path), recursive};
    }
    // "file" is the number the web UI gave the file; with "sid" it forms the key of
    // RemoteFileTable. Path, size and mtime are part of every read, which is what a
    // ConsoleRemoteFile needs for its construction. "len" may be any u32 at this point; the limit
    // of 1 MiB is stated for read_at.
    case 6: {
      static constexpr std::array<std::string_view, 9> kNames{"sid",  "clip",  "file",   "req", "path",
                                                              "size", "mtime", "offset", "len"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      call::RemoteRead r;
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(clip, required(s[1], "clip", as_u32));
      CONSOLE_TRY(file, required(s[2], "file", as_u32));
      CONSOLE_TRY(req, required(s[3], "req", as_u32));
      CONSOLE_TRY(path, required(s[4], "path", as_strings));
      CONSOLE_TRY(size, required(s[5], "size", as_u64));
      CONSOLE_TRY(mtime, nullable(s[6], "mtime", as_u64));
      CONSOLE_TRY(offset, required(s[7], "offset", as_u64));
      CONSOLE_TRY(len, required(s[8], "len", as_u32));
      return call::RemoteRead{sid, clip, file, req, std::move(path), size, mtime, offset, len};
    }
    // Names a reader by the same pair of session and file number that remoteRead uses.
    case 7: {
      static constexpr std::array<std::string_view, 2> kNames{"sid", "file"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(file, required(s[1], "file", as_u32));
      return call::RemoteClose{sid, file};
    }
    default: return fail("unknown call {}", index);
  }
}

// ---- commands ----

// Commands whose members after "sid" are one value each.
template <class C, class F>
Result<Command> sid_and(std::span<const JsonMember> members, std::string_view name, F&& read) {
  // Built on each call because the second name varies. C has to be constructible from the session
  // id followed by the value, in that order: for "display", {"sid": 3, "index": 1} becomes
  // command::Display{3, 1}.
  const std::array<std::string_view, 2> names{"sid", name};
  CONSOLE_TRY(s, collect_members(members, names));
  CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
  CONSOLE_TRY(x, required(s[1], name, read));
  return C{sid, std::move(x)};
}

// `index` is a position in kCommandNames. Every command requires "sid", whichever case reads it.
// The variant_index step has already limited the index, so the default case is reached only when a
// name was added to the table without a case here.
Result<Command> command_of(std::size_t index, std::span<const JsonMember> members) {
  namespace fr = proto::fs_request;
  switch (index) {
    case 0: {
      // The event reader is wrapped so that sid_and sees one value, the whole array. One bad event
      // therefore fails the command, and none of its events get through.
      auto events = [](const JsonValue& v) { return as_list(v, decode_input_event); };
      return sid_and<command::Input>(members, "events", events);
    }
    case 1: return sid_and<command::Settings>(members, "settings", decode_quality_settings);
    case 2: {
      static constexpr std::array<std::string_view, 2> kNames{"sid", "stream"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      // A request that names no stream means stream 0; "ack" below follows the same rule.
      CONSOLE_TRY(stream, defaulted(s[1], "stream", as_u8, std::uint8_t{0}));
      return command::Keyframe{sid, stream};
    }
    case 3: {
      static constexpr std::array<std::string_view, 2> kNames{"sid", "window"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      // Absent and null both give an empty window, so the two cannot be told apart later.
      CONSOLE_TRY(window, nullable(s[1], "window", as_u32));
      return command::Application{sid, window};
    }
    case 4: return sid_and<command::Display>(members, "index", as_u8);
    case 5: {
      auto views = [](const JsonValue& v) { return as_list(v, decode_stream_view); };
      return sid_and<command::View>(members, "streams", views);
    }
    case 6: return sid_and<command::Audio>(members, "enabled", as_bool);
    case 7: return sid_and<command::Mic>(members, "enabled", as_bool);
    case 8: return sid_and<command::Privacy>(members, "on", as_bool);
    case 9: return sid_and<command::Extend>(members, "on", as_bool);
    case 10: return sid_and<command::Clipboard>(members, "text", as_string);
    case 11: return sid_and<command::ClipboardSync>(members, "enabled", as_bool);
    // These two share a case because "sid" is all they carry; 13 between them is "ack", which has
    // more members.
    case 12:
    case 14: {
      static constexpr std::array<std::string_view, 1> kNames{"sid"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      if (index == 12) return command::ClipboardCleared{sid};
      return command::Disconnect{sid};
    }
    case 13: {
      static constexpr std::array<std::string_view, 3> kNames{"sid", "seq", "stream"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(seq, required(s[1], "seq", as_u32));
      CONSOLE_TRY(stream, defaulted(s[2], "stream", as_u8, std::uint8_t{0}));
      return command::Ack{sid, seq, stream};
    }
    case 15: {
      static constexpr std::array<std::string_view, 4> kNames{"sid", "term", "size", "resume"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(term, required(s[1], "term", as_u32));
      CONSOLE_TRY(size, required(s[2], "size", decode_term_size));
      // Without a resume, or with null, the command carries none; a resume that is present but
      // incomplete fails the command instead of being ignored.
      CONSOLE_TRY(resume, nullable(s[3], "resume", as_terminal_resume));
      return command::TerminalOpen{sid, term, size, std::move(resume)};
    }
    case 16:
    case 17:
    case 18: {
      // One row for each of terminalInput, terminalResize and terminalAck, in the order of their
      // indexes. Index 17 picks row 1, whose third name is "size".
      static constexpr std::array<std::array<std::string_view, 3>, 3> kNames{
          {{"sid", "term", "data"}, {"sid", "term", "size"}, {"sid", "term", "offset"}}};
      const auto& names = kNames[index - 16];
      CONSOLE_TRY(s, collect_members(members, names));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(term, required(s[1], "term", as_u32));
      // The first two members are common to all three, but the third has a different type in each,
      // so it is read only once the command is known.
      if (index == 16) {
        CONSOLE_TRY(data, required(s[2], "data", as_string));
        return command::TerminalInput{sid, term, std::move(data)};
      }
      if (index == 17) {
        CONSOLE_TRY(size, required(s[2], "size", decode_term_size));
        return command::TerminalResize{sid, term, size};
      }
      CONSOLE_TRY(offset, required(s[2], "offset", as_u64));
      return command::TerminalAck{sid, term, offset};
    }
    case 19: return sid_and<command::TerminalClose>(members, "term", as_u32);
    case 20: return sid_and<command::Chat>(members, "text", as_string);
    case 21: {
      static constexpr std::array<std::string_view, 2> kNames{"sid", "reqId"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(req, required(s[1], "reqId", as_u32));
      return command::Fs{sid, fr::Roots{req}};
    }
    // Listing and creating a folder take the same members; the index decides only which request is
    // built from them.
    case 22:
    case 23: {
      static constexpr std::array<std::string_view, 3> kNames{"sid", "reqId", "path"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(req, required(s[1], "reqId", as_u32));
      CONSOLE_TRY(path, required(s[2], "path", as_string));
      if (index == 22) return command::Fs{sid, fr::List{req, std::move(path)}};
      return command::Fs{sid, fr::Mkdir{req, std::move(path)}};
    }
    case 24: {
      static constexpr std::array<std::string_view, 4> kNames{"sid", "reqId", "from", "to"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(req, required(s[1], "reqId", as_u32));
      CONSOLE_TRY(from, required(s[2], "from", as_string));
      CONSOLE_TRY(to, required(s[3], "to", as_string));
      return command::Fs{sid, fr::Rename{req, std::move(from), std::move(to)}};
    }
    case 25: {
      static constexpr std::array<std::string_view, 4> kNames{"sid", "reqId", "path", "recursive"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(req, required(s[1], "reqId", as_u32));
      CONSOLE_TRY(path, required(s[2], "path", as_string));
      // Absent is false, so a recursive delete has to be asked for in the request.
      CONSOLE_TRY(recursive, defaulted(s[3], "recursive", as_bool, false));
      return command::Fs{sid, fr::Delete{req, std::move(path), recursive}};
    }
    case 26: {
      static constexpr std::array<std::string_view, 4> kNames{"sid", "transferId", "path", "offset"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(transfer, required(s[1], "transferId", as_u32));
      CONSOLE_TRY(path, required(s[2], "path", as_string));
      // Absent is 0, so a download that gives no offset begins at the first byte.
      CONSOLE_TRY(offset, defaulted(s[3], "offset", as_u64, std::uint64_t{0}));
      return command::Fs{sid, fr::DownloadStart{transfer, std::move(path), offset}};
    }
    case 27: {
      static constexpr std::array<std::string_view, 3> kNames{"sid", "transferId", "offset"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(transfer, required(s[1], "transferId", as_u32));
      CONSOLE_TRY(offset, required(s[2], "offset", as_u64));
      return command::Fs{sid, fr::DownloadAck{transfer, offset}};
    }
    case 28: {
      static constexpr std::array<std::string_view, 5> kNames{"sid", "transferId", "path", "size", "overwrite"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(transfer, required(s[1], "transferId", as_u32));
      CONSOLE_TRY(path, required(s[2], "path", as_string));
      CONSOLE_TRY(size, required(s[3], "size", as_u64));
      // Only an explicit true sets `overwrite`, while "size" above must always be given.
      CONSOLE_TRY(overwrite, defaulted(s[4], "overwrite", as_bool, false));
      return command::Fs{sid, fr::UploadStart{transfer, std::move(path), size, overwrite}};
    }
    // The one fs command not wrapped in command::Fs. Its data is still the base64 text as it was
    // sent: nothing here decodes it or checks that it is base64, so an error in it shows up only
    // later. "eof" is required, unlike most flags here, so a chunk that leaves it out fails
    // instead of passing for a middle one.
    case 29: {
      static constexpr std::array<std::string_view, 5> kNames{"sid", "transferId", "offset", "dataBase64", "eof"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(transfer, required(s[1], "transferId", as_u32));
      CONSOLE_TRY(offset, required(s[2], "offset", as_u64));
      CONSOLE_TRY(data, required(s[3], "dataBase64", as_string));
      CONSOLE_TRY(eof, required(s[4], "eof", as_bool));
      return command::FsUploadChunk{sid, transfer, offset, std::move(data), eof};
    }
    case 30: {
      static constexpr std::array<std::string_view, 2> kNames{"sid", "transferId"};
      CONSOLE_TRY(s, collect_members(members, kNames));
      CONSOLE_TRY(sid, required(s[0], "sid", as_u32));
      CONSOLE_TRY(transfer, required(s[1], "transferId", as_u32));
      return command::Fs{sid, fr::Cancel{transfer}};
    }
    default: return fail("unknown command {}", index);
  }
}

// ---- input events ----

template <std::size_t N>
Result<proto::InputEvent> event_of(std::size_t index, const Slots<N>& s) {
  namespace ie = proto::input_event;
  // The slots stand in the order of kEventMembers[index], so the numbers used in each case must
  // agree with that row: for touch, s[2] is "x" because "x" is the third name there. Slots the
  // event did not fill are null, and `required` or `defaulted` settles what that means.
  switch (index) {
    case 0: {
      CONSOLE_TRY(x, required(s[0], "x", as_f32));
      CONSOLE_TRY(y, required(s[1], "y", as_f32));
      CONSOLE_TRY(stream, defaulted(s[2], "stream", as_u8, std::uint8_t{0}));
      return ie::MouseMove{x, y, stream};
    }
    case 1: {
      CONSOLE_TRY(dx, required(s[0], "dx", as_i32));
      CONSOLE_TRY(dy, required(s[1], "dy", as_i32));
      return ie::MouseDelta{dx, dy};
    }
    case 2: {
      auto button = [](const JsonValue& v) {
        return as_code<proto::MouseButton>(v, kMouseButtonNames, "a mouse button");
      };
      CONSOLE_TRY(b, required(s[0], "button", button));
      CONSOLE_TRY(down, required(s[1], "down", as_bool));
      return ie::MouseButton{b, down};
    }
    // Narrower than mouseDelta, which reads i32: a dx of 40000 is accepted there and refused here,
    // since an i16 ends at 32767.
    case 3: {
      CONSOLE_TRY(dx, required(s[0], "dx", as_i16));
      CONSOLE_TRY(dy, required(s[1], "dy", as_i16));
      return ie::Wheel{dx, dy};
    }
    case 4: {
      // Any string passes as a key code; it is not compared with a list of known keys.
      CONSOLE_TRY(code, required(s[0], "code", as_string));
      CONSOLE_TRY(down, required(s[1], "down", as_bool));
      return ie::Key{std::move(code), down};
    }
    case 5: {
      CONSOLE_TRY(text, required(s[0], "text", as_string));
      return ie::Text{std::move(text)};
    }
    case 6: return ie::ReleaseAll{};
    case 7: {
      auto phase = [](const JsonValue& v) {
        return as_code<proto::TouchPhase>(v, kTouchPhaseNames, "a touch phase");
      };
      CONSOLE_TRY(id, required(s[0], "id", as_u8));
      CONSOLE_TRY(p, required(s[1], "phase", phase));
      CONSOLE_TRY(x, required(s[2], "x", as_f32));
      CONSOLE_TRY(y, required(s[3], "y", as_f32));
      return ie::Touch{id, p, x, y};
    }
    case 8: {
      auto action = [](const JsonValue& v) {
        return as_code<proto::SystemAction>(v, kSystemActionNames, "a system action");
      };
      CONSOLE_TRY(a, required(s[0], "action", action));
      return ie::System{a};
    }
    // Only "pad" is required. A member left out means zero, not unchanged, so each event describes
    // the whole pad: {"type": "gamepad", "pad": 0} decodes with no buttons set and all triggers
    // and axes at 0.
    case 9: {
      ie::Gamepad g;
      CONSOLE_TRY(pad, required(s[0], "pad", as_u8));
      CONSOLE_TRY(buttons, defaulted(s[1], "buttons", as_u16, std::uint16_t{0}));
      CONSOLE_TRY(lt, defaulted(s[2], "leftTrigger", as_u8, std::uint8_t{0}));
      CONSOLE_TRY(rt, defaulted(s[3], "rightTrigger", as_u8, std::uint8_t{0}));
      CONSOLE_TRY(lx, defaulted(s[4], "leftX", as_i16, std::int16_t{0}));
      CONSOLE_TRY(ly, defaulted(s[5], "leftY", as_i16, std::int16_t{0}));
      CONSOLE_TRY(rx, defaulted(s[6], "rightX", as_i16, std::int16_t{0}));
      CONSOLE_TRY(ry, defaulted(s[7], "rightY", as_i16, std::int16_t{0}));
      g.pad = pad;
      g.buttons = buttons;
      g.left_trigger = lt;
      g.right_trigger = rt;
      g.left_x = lx;
      g.left_y = ly;
      g.right_x = rx;
      g.right_y = ry;
      return g;
    }
    case 10: {
      CONSOLE_TRY(pad, required(s[0], "pad", as_u8));
      return ie::GamepadRemoved{pad};
    }
    default: return fail("unknown input event {}", index);
  }
}

// Member names of each event kind, in order (at most 8).
constexpr std::array<std::array<std::string_view, 8>, 11> kEventMembers{{
    {"x", "y", "stream"},
    {"dx", "dy"},
    {"button", "down"},
    {"dx", "dy"},
    {"code", "down"},
    {"text"},
    {},
    {"id", "phase", "x", "y"},
    {"action"},
    {"pad", "buttons", "leftTrigger", "rightTrigger", "leftX", "leftY", "rightX", "rightY"},
    {"pad"},
}};
// How many names each row of kEventMembers really holds, as every row has room for 8. The object
// form searches only that many names and the array form allows only that many values, so a name
// added to a row stays unread until its count here grows too.
constexpr std::array<std::size_t, 11> kEventMemberCounts{3, 2, 2, 2, 2, 1, 0, 4, 1, 8, 1};

}  // namespace

// The result may be empty because as_code lets codec numbers without a name through; callers have
// to handle that case.
std::optional<std::string_view> console_codec_name(proto::Codec codec) {
  return proto::detail::kind_name(codec, kCodecNames);
}

// The values follow the member order that decode_quality_settings uses: 30 fps, 4000 kbps, a
// maxShort of 1080, adaptive on, H264, no drawn cursor. They apply when a connect call brings no
// settings.
proto::QualitySettings default_quality_settings() {
  return proto::QualitySettings{30, 4000, 1080, true, proto::Codec::H264, false};
}

// Shared by the connect call and the "settings" command, so both take a full record: only
// "drawCursor" may be left out. As it is the last member, the array form [30, 4000, 1080, true,
// "h264"] is complete without it.
Result<proto::QualitySettings> decode_quality_settings(const JsonValue& value) {
  static constexpr std::array<std::string_view, 6> kNames{"fps",      "bitrateKbps", "maxShort",
                                                          "adaptive", "codec",       "drawCursor"};
  CONSOLE_TRY(s, collect_record(value, kNames, "struct QualitySettings"));
  CONSOLE_TRY(fps, required(s[0], "fps", as_u8));
  CONSOLE_TRY(bitrate, required(s[1], "bitrateKbps", as_u32));
  CONSOLE_TRY(max_short, required(s[2], "maxShort", as_u16));
  CONSOLE_TRY(adaptive, required(s[3], "adaptive", as_bool));
  CONSOLE_TRY(codec, required(s[4], "codec", as_codec));
  CONSOLE_TRY(draw_cursor, defaulted(s[5], "drawCursor", as_bool, false));
  return proto::QualitySettings{fps, bitrate, max_short, adaptive, codec, draw_cursor};
}

// "maxShort" falls back to 0, so {"display": 1} and [1] both give display 1 with a maxShort of 0.
Result<proto::StreamView> decode_stream_view(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> kNames{"display", "maxShort"};
  CONSOLE_TRY(s, collect_record(value, kNames, "struct StreamView"));
  CONSOLE_TRY(display, required(s[0], "display", as_u8));
  CONSOLE_TRY(max_short, defaulted(s[1], "maxShort", as_u16, std::uint16_t{0}));
  return proto::StreamView{display, max_short};
}

// Used for opening and for resizing a terminal. Both numbers take the full u16 range, zero
// included.
Result<proto::TermSize> decode_term_size(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> kNames{"cols", "rows"};
  CONSOLE_TRY(s, collect_record(value, kNames, "struct TermSize"));
  CONSOLE_TRY(cols, required(s[0], "cols", as_u16));
  CONSOLE_TRY(rows, required(s[1], "rows", as_u16));
  return proto::TermSize{cols, rows};
}

// The path is a list of strings, not one joined string. "size" is required for every kind,
// directories and links too, while "mtime" and "target" may be absent or null. "target" is not
// checked against "kind".
Result<proto::FileEntry> decode_file_entry(const JsonValue& value) {
  static constexpr std::array<std::string_view, 5> kNames{"path", "kind", "size", "mtime", "target"};
  CONSOLE_TRY(s, collect_record(value, kNames, "struct FileEntry"));
  CONSOLE_TRY(path, required(s[0], "path", as_strings));
  CONSOLE_TRY(kind, required(s[1], "kind", as_file_kind));
  CONSOLE_TRY(size, required(s[2], "size", as_u64));
  CONSOLE_TRY(mtime, nullable(s[3], "mtime", as_u64));
  CONSOLE_TRY(target, nullable(s[4], "target", as_string));
  proto::FileEntry e;
  e.path = std::move(path);
  e.kind = kind;
  e.size = size;
  e.mtime = mtime;
  e.target = std::move(target);
  return e;
}

// Reads an event as a tagged object or as an array with the tag first: {"type": "key", "code":
// "KeyA", "down": true} and ["key", "KeyA", true] fill the same slots and end in the same event_of
// case.
Result<proto::InputEvent> decode_input_event(const JsonValue& value) {
  if (value.kind == Kind::Object) {
    const JsonValue* type = nullptr;
    // A pass of its own, because "type" may stand anywhere in the object and the names to look for
    // are not known before it is found.
    for (const JsonMember& m : value.members) {
      if (m.key != "type") continue;
      if (type != nullptr) return fail("duplicate field `type`");
      type = &m.value;
    }
    if (type == nullptr) return missing("type");
    CONSOLE_TRY(index, variant_index(*type, kEventNames));
    const auto& names = kEventMembers[index];
    Slots<8> slots{};
    // Index 6 is releaseAll, which has no members, so there is nothing to search for.
    if (index != 6) {
      for (const JsonMember& m : value.members) {
        // A member that matches no name of this event, "type" among them, falls through the loop
        // and is ignored. A name given twice is an error, where keeping either value would hide
        // the other.
        for (std::size_t i = 0; i < kEventMemberCounts[index]; ++i) {
          if (names[i] != m.key) continue;
          if (slots[i] != nullptr) return fail("duplicate field `{}`", m.key);
          slots[i] = &m.value;
          break;
        }
      }
    }
    return event_of(index, slots);
  }
  if (value.kind == Kind::Array) {
    if (value.items.empty()) return fail("invalid length 0, expected an input event");
    CONSOLE_TRY(index, variant_index(value.items.front(), kEventNames));
    // Leaves out the tag. The empty array was refused above, so this unsigned subtraction cannot
    // wrap.
    const std::size_t members = value.items.size() - 1;
    if (members > kEventMemberCounts[index]) {
      // The message counts the tag on both sides. A key event with three values has 4 items, so it
      // reads "invalid length 4, expected at most 3 elements".
      return fail("invalid length {}, expected at most {} elements", value.items.size(),
                  kEventMemberCounts[index] + 1);
    }
    Slots<8> slots{};
    // Shifted by one to step over the tag. A shorter array leaves its last slots null, as if those
    // members were absent from an object.
    for (std::size_t i = 0; i < members; ++i) slots[i] = &value.items[i + 1];
    return event_of(index, slots);
  }
  return fail("invalid type: {}, expected an input event", json_kind_name(value));
}

// The error of this function names what was wrong, such as the member that failed;
// decode_console_request does not pass it on.
Result<Call> decode_console_call(std::span<const JsonMember> members) {
  CONSOLE_TRY(cmd, find_cmd(members));
  CONSOLE_TRY(index, variant_index(*cmd, kCallNames));
  return call_of(index, members);
}

// Same steps as for calls but with the command table, so a numeric "cmd" has another meaning here:
// 1 is "settings", not "connect".
Result<Command> decode_console_command(std::span<const JsonMember> members) {
  CONSOLE_TRY(cmd, find_cmd(members));
  CONSOLE_TRY(index, variant_index(*cmd, kCommandNames));
  return command_of(index, members);
}

namespace {

// The object's "id": null or a u32, at most once. The call and command
// decoders know no member of that name, so they skip it by themselves.
Result<std::optional<std::uint32_t>> read_id(const JsonValue& doc) {
  // Has to come first: the decoders that run after this one take doc.members as the members of an
  // object.
  if (doc.kind != Kind::Object) return fail("invalid type: {}, expected a request object", json_kind_name(doc));
  std::optional<std::uint32_t> id;
  // Kept apart from `id`, which stays empty after a null: without it, a null id followed by "id":
  // 4 would pass as a single id.
  bool seen = false;
  for (const JsonMember& m : doc.members) {
    if (m.key != "id") continue;
    if (seen) return fail("duplicate field `id`");
    seen = true;
    if (m.value.is_null()) continue;
    CONSOLE_TRY(n, required(&m.value, "id", as_u32));
    id = n;
  }
  return id;
}

}  // namespace

// An invalid id fails the request before its command is looked at, so no Request comes out with an
// id that was silently dropped.
Result<Request> decode_console_request(std::string_view text) {
  CONSOLE_TRY(doc, parse_json(text));
  CONSOLE_TRY(id, read_id(doc));
  // Calls come first, which matters for a numeric "cmd" since both tables count from 0: 2 is taken
  // as ping, which needs no members, before keyframe is considered. A number whose call fails to
  // decode can still succeed as a command.
  if (auto c = decode_console_call(doc.members)) return Request{id, std::move(*c)};
  if (auto c = decode_console_command(doc.members)) return Request{id, std::move(*c)};
  // Both detailed errors are gone by now. A connect call with a bad "ch" ends in this general
  // text, because the second attempt then failed on "connect" as an unknown command.
  return fail("{}", kNoVariantText);
}

// Looks at the id alone, so it still succeeds for an object whose "cmd" is unknown or whose
// members are wrong. Text that is not JSON, or an id that is repeated or not a u32, fails here as
// it does in decode_console_request.
Result<std::optional<std::uint32_t>> decode_console_request_id(std::string_view text) {
  CONSOLE_TRY(doc, parse_json(text));
  return read_id(doc);
}

}  // namespace corvane::link::console
