/*
 * Turns clip messages into length-prefixed frames on a byte pipe and back. Writing runs from
 * write_clip_frame through msg_to_json to write_members, which spell a message as one JSON object
 * tagged `t`. Reading runs header, sections, decode: lengths are bounded before memory is
 * allocated for them, then msg_from_json notes where each member's text stands and decode_variant
 * decodes just those of the tagged kind. The position of a kind in the Msg variant ties both
 * directions together, since it picks the tag, the debug name and the decoding case.
 * fits_clip_reader applies the reader's limits on the sending side, so an oversized message can be
 * noticed before it is queued.
 */
#include "src/winsvc/clip/message.h"

#include <array>

#include "base/format.h"
#include "link/console/json.h"
#include "link/console/json_writer.h"
#include "link/console/request.h"

namespace corvane::winsvc::clip {

namespace {

namespace console = link::console;
using console::JsonObjectWriter;
using console::JsonValue;
using JsonKind = console::JsonValue::Kind;
using console::shallow_json;

// Indexed by Msg's variant index when writing, and the position found here is the case number in
// decode_variant when reading. So the order must match both: "ready" stands at 9, is alternative 9
// of Msg and is decoded by case 9. Moving or inserting a name means changing all of them together.
constexpr std::array<std::string_view, 18> kTags{
    "place",  "withdraw", "local",      "localList",  "localOpen",  "localRead",   "localClose", "localDrop", "readCopied",
    "ready",  "items",    "copied",     "opened",     "remoteList", "remoteRead",  "remoteClose", "listed",   "data"};
// Same order as kTags, because debug_form also indexes it by the variant's index.
constexpr std::array<std::string_view, 18> kDebugNames{
    "Place", "Withdraw", "Local",  "LocalList",  "LocalOpen",  "LocalRead",   "LocalClose", "LocalDrop", "ReadCopied",
    "Ready", "Items",    "Copied", "Opened",     "RemoteList", "RemoteRead",  "RemoteClose", "Listed",   "Data"};

// Walks the text one code point at a time: the lead byte gives the length, the continuation bytes
// add six bits each, and the finished value is checked for range. Empty text is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xE2 shifted right by 4 is 0xE, so 3
    // bytes. A stray continuation byte such as 0x80 matches no pattern and gets 0, which is
    // refused below.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps only the payload bits of the lead byte. For E2 82 AC this starts at 2, becomes 0x82
    // after the second byte and 0x20AC after the third.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n. It refuses overlong forms: C0
    // 80 decodes to 0, which is below the 0x80 a two-byte sequence must reach. The same test
    // refuses surrogates and values past 0x10FFFF.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// ---- writing ----

void write_strings(std::string& out, const std::vector<std::string>& list) {
  // The brackets and commas are written by hand because the writer class covers objects; the list
  // is appended right after the key that the caller has just written.
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    console::write_json_string(out, list[i]);
  }
  out.push_back(']');
}

// Opens its own object on the same string the enclosing writer uses, so it has to be closed before
// the caller writes its next member. fits_clip_reader also calls it on an empty string to measure
// one entry.
void write_entry(std::string& out, const proto::FileEntry& e) {
  JsonObjectWriter o(out);
  write_strings(o.key("path"), e.path);
  if (auto name = proto::file_kind_name(e.kind)) {
    o.string("kind", *name);
  } else {
    // A kind without a name is sent as its number, so that a value unknown here isn't lost on the
    // way.
    o.u64("kind", static_cast<std::uint32_t>(e.kind));
  }
  o.u64("size", e.size);
  o.opt_u64("mtime", e.mtime);
  if (e.target) o.string("target", *e.target);
  o.close();
}

void write_entries(std::string& out, const Entries& entries) {
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_entry(out, entries[i]);
  }
  out.push_back(']');
}

// Always writes the member: null when there is no error, the name when there is one, else the bare
// number. as_file_error accepts the last two forms and Fields::maybe the null.
void write_error(JsonObjectWriter& o, const std::optional<FileError>& error) {
  if (!error) {
    o.null("error");
  } else if (auto name = proto::file_error_name(*error)) {
    o.string("error", *name);
  } else {
    o.u64("error", static_cast<std::uint32_t>(*error));
  }
}

// Checks every path before the first is written, so a bad one fails the whole message instead of
// being altered. On failure the JSON text is left half built, and msg_to_json discards it.
Result<void> write_paths(JsonObjectWriter& o, std::string_view name, const Paths& paths) {
  for (const auto& p : paths) {
    if (!valid_utf8(p)) return fail("path contains invalid UTF-8 characters");
  }
  write_strings(o.key(name), paths);
  return {};
}

// Writes the members that follow the tag. The names here must be those decode_variant asks for,
// and the ones it reads with need() must be written unconditionally. A new kind without a branch
// here would still compile and go out with its tag alone.
Result<void> write_members(JsonObjectWriter& o, const Msg& m) {
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msg::Place>) {
          o.u64("key", x.key);
          write_entries(o.key("items"), x.items);
        } else if constexpr (std::is_same_v<T, msg::Withdraw> || std::is_same_v<T, msg::Ready>) {
          o.u64("key", x.key);
        } else if constexpr (std::is_same_v<T, msg::Local>) {
          o.u64("req", x.req);
          o.u64("id", x.id);
          return write_paths(o, "paths", x.paths);
        } else if constexpr (std::is_same_v<T, msg::LocalList>) {
          o.u64("req", x.req);
          o.u64("id", x.id);
          write_strings(o.key("path"), x.path);
        } else if constexpr (std::is_same_v<T, msg::LocalOpen>) {
          o.u64("req", x.req);
          o.u64("id", x.id);
          o.u64("file", x.file);
          write_strings(o.key("path"), x.path);
          o.u64("offset", x.offset);
        } else if constexpr (std::is_same_v<T, msg::LocalRead>) {
          o.u64("req", x.req);
          o.u64("file", x.file);
          o.u64("len", x.len);
        } else if constexpr (std::is_same_v<T, msg::LocalClose> || std::is_same_v<T, msg::RemoteClose>) {
          o.u64("file", x.file);
        } else if constexpr (std::is_same_v<T, msg::LocalDrop>) {
          o.u64("id", x.id);
        } else if constexpr (std::is_same_v<T, msg::ReadCopied>) {
          o.u64("req", x.req);
        } else if constexpr (std::is_same_v<T, msg::Items>) {
          o.u64("req", x.req);
          write_entries(o.key("items"), x.items);
        } else if constexpr (std::is_same_v<T, msg::Copied>) {
          o.u64("req", x.req);
          // Stops before `error` is written when a path is refused; the caller drops the partial
          // text.
          if (auto r = write_paths(o, "paths", x.paths); !r) return r;
          o.opt_string("error", x.error);
        } else if constexpr (std::is_same_v<T, msg::Opened>) {
          o.u64("req", x.req);
          if (x.entry) {
            write_entry(o.key("entry"), *x.entry);
          } else {
            // Written as an explicit null, which Fields::maybe reads back as no entry.
            o.null("entry");
          }
          write_error(o, x.error);
        } else if constexpr (std::is_same_v<T, msg::RemoteList>) {
          o.u64("req", x.req);
          o.u64("key", x.key);
          write_strings(o.key("path"), x.path);
          o.boolean("recursive", x.recursive);
        } else if constexpr (std::is_same_v<T, msg::RemoteRead>) {
          o.u64("req", x.req);
          o.u64("key", x.key);
          o.u64("file", x.file);
          write_strings(o.key("path"), x.path);
          o.u64("size", x.size);
          o.opt_u64("mtime", x.mtime);
          o.u64("offset", x.offset);
          o.u64("len", x.len);
        } else if constexpr (std::is_same_v<T, msg::Listed>) {
          o.u64("req", x.req);
          write_entries(o.key("entries"), x.entries);
          write_error(o, x.error);
        } else if constexpr (std::is_same_v<T, msg::Data>) {
          o.u64("req", x.req);
          write_error(o, x.error);
          o.boolean("eof", x.eof);
        }
        return {};
      },
      m);
}

// ---- reading ----
//
// A frame's JSON is read without building its tree (which takes many times
// the text's size): one scan finds the tag and the text of each member the
// message kinds know, and only the tagged kind's members are decoded, each
// list item by item within the limits below. Unknown members are skipped
// unread; so memory stays near the frame's size.

// What one message may hold: kMaxListEntries, kMaxMessageNames and
// kMaxEntryJson (message.h), which the writers check too.

// The members of the message kinds, each known name once.
constexpr std::array<std::string_view, 16> kMemberNames{"key",   "items",     "req",  "id",    "paths",   "path",
                                                        "file",  "offset",    "len",  "error", "entry",   "recursive",
                                                        "size",  "mtime",     "entries", "eof"};

// Where each known member's value stands; a second occurrence is kept to
// be refused once the kind shows the member is its own.
struct MemberTexts {
  // Raw JSON text of each value, as views into the frame's text, so that text must outlive the
  // decoding. Both arrays are indexed like kMemberNames.
  std::array<std::optional<std::string_view>, kMemberNames.size()> first{};
  // The member's position in the object, counted from 1 over all members, known or not. That lets
  // the duplicate met first in the text be the one reported.
  std::array<std::size_t, kMemberNames.size()> second_at{};  // 0: none
  // How often `t` was seen; `tag` keeps the value of the first, still as JSON text.
  std::size_t tags = 0;
  std::string_view tag;
};

// The budget one message's lists draw on.
struct Budget {
  // What is still free. Path parts of file entries and items of plain string lists draw on the
  // same number, so many small entries can use it up as well as one long list.
  std::size_t names = kMaxMessageNames;
  Result<void> take_names(std::size_t n) {
    // Compared before subtracting, since the unsigned count would otherwise wrap round to a huge
    // allowance.
    if (n > names) return fail("more than {} names and paths in one message", kMaxMessageNames);
    names -= n;
    return {};
  }
};

// Returns the array's size for an unknown name. msg_from_json takes that as a sign to skip the
// member; Fields::of uses the result as an index unchecked, so the names given to it must be in
// kMemberNames.
std::size_t member_index(std::string_view name) {
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    if (kMemberNames[i] == name) return i;
  }
  return kMemberNames.size();
}

// The members a variant has, found once each.
template <std::size_t N>
class Fields {
 public:
  // Picks the kind's own members out of the scan and refuses repeats among them before a value is
  // decoded. Repeats of members that belong to other kinds are ignored.
  static Result<Fields> of(const MemberTexts& texts, const std::array<std::string_view, N>& names) {
    Fields f;
    f.names_ = names;
    // `repeated` equal to N means that no duplicate was found.
    std::size_t repeated_at = 0, repeated = N;
    for (std::size_t i = 0; i < N; ++i) {
      const auto k = member_index(names[i]);
      f.slots_[i] = texts.first[k];
      const auto at = texts.second_at[k];
      // Keeps the duplicate whose second occurrence comes earliest. In a message with the members
      // t, req, id, id, req the second `id` is at 4 and the second `req` at 5, so `id` is reported
      // although `req` comes first in the names.
      if (at != 0 && (repeated == N || at < repeated_at)) repeated_at = at, repeated = i;
    }
    if (repeated != N) return fail("duplicate field `{}`", names[repeated]);
    return f;
  }
  // A required member.
  template <class F>
  auto need(std::size_t i, F read) const -> decltype(read(std::string_view())) {
    // `i` is the position in the names given to of(), not in kMemberNames. An explicit null counts
    // as present here and goes to `read`.
    if (!slots_[i]) return fail("missing field `{}`", names_[i]);
    auto r = read(*slots_[i]);
    // Puts the member's name in front of the reader's error, so a failure deep in a list still
    // tells which member held it.
    if (!r) return fail(r.error().context(fmt::format("`{}`", names_[i])));
    return r;
  }
  // An optional member: absent or null is none.
  template <class F>
  auto maybe(std::size_t i, F read) const
      -> Result<std::optional<typename decltype(read(std::string_view()))::value_type>> {
    using T = typename decltype(read(std::string_view()))::value_type;
    // Null is treated like an absent member before `read` sees it, so the readers need no null
    // case of their own.
    if (!slots_[i] || shallow_json(*slots_[i]).is_null()) return std::optional<T>();
    auto r = read(*slots_[i]);
    if (!r) return fail(r.error().context(fmt::format("`{}`", names_[i])));
    return std::optional<T>(std::move(*r));
  }

 private:
  std::array<std::string_view, N> names_{};
  // Same order as names_; empty where the message lacks the member.
  std::array<std::optional<std::string_view>, N> slots_{};
};

// The number readers pass the largest value allowed to json_unsigned, so one that is out of range
// fails here rather than being cut down.
Result<std::uint64_t> as_u64(std::string_view text) {
  const auto v = shallow_json(text);
  if (auto n = console::json_unsigned(v, UINT64_MAX)) return *n;
  return fail("invalid value: {}, expected u64", console::json_kind_name(v));
}
Result<std::uint32_t> as_u32(std::string_view text) {
  const auto v = shallow_json(text);
  // The cast can't lose bits, as the limit has already been applied: 4294967295 passes and
  // 4294967296 is refused.
  if (auto n = console::json_unsigned(v, UINT32_MAX)) return static_cast<std::uint32_t>(*n);
  return fail("invalid value: {}, expected u32", console::json_kind_name(v));
}
Result<bool> as_bool(std::string_view text) {
  const auto v = shallow_json(text);
  if (v.kind == JsonKind::Bool) return v.boolean;
  return fail("invalid type: {}, expected a boolean", console::json_kind_name(v));
}
Result<std::string> as_string(std::string_view text) {
  auto v = shallow_json(text);
  if (v.kind == JsonKind::String) return std::move(v.text);
  return fail("invalid type: {}, expected a string", console::json_kind_name(v));
}
// Hands each item of an array's text to `read`, once it has found that
// there are at most `limit` of them.
template <class F>
Result<void> each_item(std::string_view text, std::size_t limit, std::string_view what, F read) {
  // The array is scanned twice: once to count, once to decode. A list over the limit is refused
  // before a single item is turned into a string or entry; exactly `limit` items are allowed.
  const auto v = shallow_json(text);
  if (v.kind != JsonKind::Array) return fail("invalid type: {}, expected a sequence", console::json_kind_name(v));
  std::size_t count = 0;
  (void)console::scan_json(text, {}, [&](std::string_view) { ++count; });
  if (count > limit) return fail("more than {} {} in one list", limit, what);
  // Despite its name this starts out as success and tests true while nothing has failed. After the
  // first error the scan still runs on, but `read` is no longer called, so the first error is the
  // one returned.
  Result<void> failed;
  (void)console::scan_json(text, {}, [&](std::string_view item) {
    if (failed) failed = read(item);
  });
  return failed;
}
// The limit is what remains of the budget, so a list that is too long is refused at the count,
// before its strings are copied. The budget itself is charged afterwards.
Result<std::vector<std::string>> as_strings(std::string_view text, Budget& budget) {
  std::vector<std::string> out;
  auto ok = each_item(text, budget.names, "names", [&](std::string_view item) -> Result<void> {
    auto s = as_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  if (auto taken = budget.take_names(out.size()); !taken) return std::unexpected(taken.error());
  return out;
}
// This is the one place where a tree is built. The length test on the raw text has to come first,
// because it is what bounds the size of that tree.
Result<proto::FileEntry> as_entry(std::string_view text, Budget& budget) {
  if (text.size() > kMaxEntryJson) return fail("a file entry longer than {} bytes", kMaxEntryJson);
  auto tree = console::parse_json(text);
  if (!tree) return std::unexpected(tree.error());
  auto entry = console::decode_file_entry(*tree);
  if (!entry) return std::unexpected(entry.error());
  // Each part of the entry's path counts as one name: two entries with 2 and 3 parts take 5 from
  // the message's budget.
  if (auto ok = budget.take_names(entry->path.size()); !ok) return std::unexpected(ok.error());
  return entry;
}
// Two limits apply together: the number of entries in this list, checked before decoding, and the
// names budget, which each entry draws on in turn and which may stop the list midway.
Result<Entries> as_entries(std::string_view text, Budget& budget) {
  Entries out;
  auto ok = each_item(text, kMaxListEntries, "file entries", [&](std::string_view item) -> Result<void> {
    auto e = as_entry(item, budget);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}
// Accepts a name or an unsigned 32-bit number. An unknown name is an error, while an unknown
// number is kept as it is: 42 becomes FileError 42, which debug_error shows as Unknown(42).
Result<FileError> as_file_error(std::string_view text) {
  const auto v = shallow_json(text);
  if (v.kind == JsonKind::String) {
    if (auto e = proto::file_error_from_name(v.text)) return *e;
    return fail(
        "unknown variant `{}`, expected one of `notFound`, `denied`, `changed`, `io`, `tooLarge`, `expired`, "
        "`invalid`, `busy`, `tooMany`, `closed`",
        v.text);
  }
  // A fraction skips this branch and gets the type error below; a negative or too large integer
  // gets the value error inside it.
  if (v.kind == JsonKind::Number && v.is_integer()) {
    if (auto n = console::json_unsigned(v, UINT32_MAX)) return static_cast<FileError>(*n);
    return fail("invalid value: integer `{}`, expected the name or number of a FileError", v.number);
  }
  return fail("invalid type: {}, expected the name or number of a FileError", console::json_kind_name(v));
}

// Unwraps a Result into a new variable or returns its error from the enclosing function. It
// expands to several statements, so it can't be the body of an if without braces, and its names
// stay in scope, which is why each case below has a block of its own. Commas in `expr` must stand
// inside parentheses; braces alone don't shield them from the preprocessor.
#define CLIP_TRY(var, expr)                                        \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// The size must equal the number of names listed. A missing one would leave an empty name, which
// member_index doesn't find.
template <std::size_t N>
using Names_ = std::array<std::string_view, N>;

// `tag` is a position in kTags. Each case lists the kind's members once, and the numbers given to
// need() and maybe() are positions in that list. Members are decoded in the order of the calls, so
// that order decides which of several errors is reported. The result owns its strings and keeps no
// view into the text.
Result<Msg> decode_variant(std::size_t tag, const MemberTexts& o) {
  // One budget for the whole message; the lambdas hold it by reference, so every list read through
  // them draws on it.
  Budget budget;
  const auto read_strings = [&](std::string_view t) { return as_strings(t, budget); };
  const auto read_entries = [&](std::string_view t) { return as_entries(t, budget); };
  const auto read_entry = [&](std::string_view t) { return as_entry(t, budget); };
  switch (tag) {
    case 0: {
      CLIP_TRY(f, Fields<2>::of(o, Names_<2>{"key", "items"}));
      CLIP_TRY(key, f.need(0, as_u64));
      CLIP_TRY(items, f.need(1, read_entries));
      return msg::Place{key, std::move(items)};
    }
    case 1:
    // Both kinds have the same single member, so one decoding serves them and the tag picks the
    // type.
    case 9: {
      CLIP_TRY(f, Fields<1>::of(o, Names_<1>{"key"}));
      CLIP_TRY(key, f.need(0, as_u64));
      if (tag == 1) return msg::Withdraw{key};
      return msg::Ready{key};
    }
    case 2: {
      CLIP_TRY(f, Fields<3>::of(o, Names_<3>{"req", "id", "paths"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(id, f.need(1, as_u64));
      CLIP_TRY(paths, f.need(2, read_strings));
      return msg::Local{req, id, std::move(paths)};
    }
    case 3: {
      CLIP_TRY(f, Fields<3>::of(o, Names_<3>{"req", "id", "path"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(id, f.need(1, as_u64));
      CLIP_TRY(path, f.need(2, read_strings));
      return msg::LocalList{req, id, std::move(path)};
    }
    case 4: {
      CLIP_TRY(f, Fields<5>::of(o, Names_<5>{"req", "id", "file", "path", "offset"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(id, f.need(1, as_u64));
      CLIP_TRY(file, f.need(2, as_u64));
      CLIP_TRY(path, f.need(3, read_strings));
      CLIP_TRY(offset, f.need(4, as_u64));
      return msg::LocalOpen{req, id, file, std::move(path), offset};
    }
    case 5: {
      CLIP_TRY(f, Fields<3>::of(o, Names_<3>{"req", "file", "len"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(file, f.need(1, as_u64));
      CLIP_TRY(len, f.need(2, as_u32));
      return msg::LocalRead{req, file, len};
    }
    case 6:
    case 15: {
      CLIP_TRY(f, Fields<1>::of(o, Names_<1>{"file"}));
      CLIP_TRY(file, f.need(0, as_u64));
      if (tag == 6) return msg::LocalClose{file};
      return msg::RemoteClose{file};
    }
    case 7: {
      CLIP_TRY(f, Fields<1>::of(o, Names_<1>{"id"}));
      CLIP_TRY(id, f.need(0, as_u64));
      return msg::LocalDrop{id};
    }
    case 8: {
      CLIP_TRY(f, Fields<1>::of(o, Names_<1>{"req"}));
      CLIP_TRY(req, f.need(0, as_u64));
      return msg::ReadCopied{req};
    }
    case 10: {
      CLIP_TRY(f, Fields<2>::of(o, Names_<2>{"req", "items"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(items, f.need(1, read_entries));
      return msg::Items{req, std::move(items)};
    }
    case 11: {
      CLIP_TRY(f, Fields<3>::of(o, Names_<3>{"req", "paths", "error"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(paths, f.need(1, read_strings));
      // A free text here, unlike the FileError in Opened, Listed and Data.
      CLIP_TRY(error, f.maybe(2, as_string));
      return msg::Copied{req, std::move(paths), std::move(error)};
    }
    case 12: {
      CLIP_TRY(f, Fields<3>::of(o, Names_<3>{"req", "entry", "error"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(entry, f.maybe(1, read_entry));
      CLIP_TRY(error, f.maybe(2, as_file_error));
      return msg::Opened{req, std::move(entry), error};
    }
    case 13: {
      CLIP_TRY(f, Fields<4>::of(o, Names_<4>{"req", "key", "path", "recursive"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(key, f.need(1, as_u64));
      CLIP_TRY(path, f.need(2, read_strings));
      CLIP_TRY(recursive, f.need(3, as_bool));
      return msg::RemoteList{req, key, std::move(path), recursive};
    }
    case 14: {
      CLIP_TRY(f, Fields<8>::of(o, Names_<8>{"req", "key", "file", "path", "size", "mtime", "offset", "len"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(key, f.need(1, as_u64));
      CLIP_TRY(file, f.need(2, as_u64));
      CLIP_TRY(path, f.need(3, read_strings));
      CLIP_TRY(size, f.need(4, as_u64));
      CLIP_TRY(mtime, f.maybe(5, as_u64));
      CLIP_TRY(offset, f.need(6, as_u64));
      // Limited to 32 bits, as in LocalRead, while sizes and offsets take 64.
      CLIP_TRY(len, f.need(7, as_u32));
      return msg::RemoteRead{req, key, file, std::move(path), size, mtime, offset, len};
    }
    case 16: {
      CLIP_TRY(f, Fields<3>::of(o, Names_<3>{"req", "entries", "error"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(entries, f.need(1, read_entries));
      CLIP_TRY(error, f.maybe(2, as_file_error));
      return msg::Listed{req, std::move(entries), error};
    }
    // Tag 17, `data`: msg_from_json passes positions within kTags only, and the others have their
    // own cases. A kind added to kTags without a case would be decoded as Data.
    default: {
      CLIP_TRY(f, Fields<3>::of(o, Names_<3>{"req", "error", "eof"}));
      CLIP_TRY(req, f.need(0, as_u64));
      CLIP_TRY(error, f.maybe(1, as_file_error));
      CLIP_TRY(eof, f.need(2, as_bool));
      return msg::Data{req, error, eof};
    }
  }
}

// ---- debug form ----

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}
std::string debug_strings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + debug_quoted(list[i]);
  return out + "]";
}
std::string debug_kind(proto::FileKind k) {
  switch (k) {
    case proto::FileKind::File: return "File";
    case proto::FileKind::Dir: return "Dir";
    case proto::FileKind::Link: return "Link";
  }
  // Reached for numbers outside the enum's names, which a FileKind can hold; write_entry allows
  // for them too.
  return fmt::format("Unknown({})", static_cast<std::uint32_t>(k));
}
// The names stand in the order of FileError's numbers, starting at 0, so 1 gives Denied and 12,
// past the end, gives Unknown(12).
std::string debug_error(FileError e) {
  static constexpr std::array<std::string_view, 10> kNames{"NotFound", "Denied", "Changed", "Io",      "TooLarge",
                                                           "Expired",  "Invalid", "Busy",   "TooMany", "Closed"};
  const auto n = static_cast<std::uint32_t>(e);
  return n < kNames.size() ? std::string(kNames[n]) : fmt::format("Unknown({})", n);
}
// `show` is called only when there is a value, so it can take the plain type.
template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F show) {
  return v ? "Some(" + show(*v) + ")" : "None";
}
std::string debug_entry(const proto::FileEntry& e) {
  return fmt::format("FileEntry {{ path: {}, kind: {}, size: {}, mtime: {}, target: {} }}", debug_strings(e.path),
                     debug_kind(e.kind), e.size,
                     debug_optional(e.mtime, [](std::uint64_t m) { return std::to_string(m); }),
                     debug_optional(e.target, [](const std::string& t) { return debug_quoted(t); }));
}
std::string debug_entries(const Entries& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? ", " : "") + debug_entry(entries[i]);
  return out + "]";
}

}  // namespace

// The writer appends to `out`, so the object must be closed before the text is returned. The tag
// goes first, though msg_from_json finds it at any position.
Result<std::string> msg_to_json(const Msg& message) {
  std::string out;
  JsonObjectWriter o(out);
  o.string("t", kTags[message.index()]);
  if (auto r = write_members(o, message); !r) return std::unexpected(r.error());
  o.close();
  return out;
}

// Applies the same limits as the reading side, with the same bounds: a message exactly at a limit
// fits. Counts come first and the full JSON last, so a message with far too many names is refused
// without being written out. The length of a frame's data section isn't covered.
Result<void> fits_clip_reader(const Msg& message) {
  std::size_t names = 0;
  // Reused for every entry, so measuring a long list doesn't need a new string each time.
  std::string entry_json;
  const auto entry = [&](const proto::FileEntry& e) -> Result<void> {
    entry_json.clear();
    write_entry(entry_json, e);
    if (entry_json.size() > kMaxEntryJson) return fail("a file entry longer than {} bytes", kMaxEntryJson);
    // Adds to the same count as the string lists below, as the reader's Budget does; the total is
    // compared once all entries are in.
    names += e.path.size();
    return {};
  };
  const auto entries = [&](const Entries& list) -> Result<void> {
    if (list.size() > kMaxListEntries) return fail("more than {} file entries in one list", kMaxListEntries);
    for (const auto& e : list) {
      if (auto r = entry(e); !r) return r;
    }
    return {};
  };
  auto lists = std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msg::Place> || std::is_same_v<T, msg::Items>) return entries(x.items);
        if constexpr (std::is_same_v<T, msg::Listed>) return entries(x.entries);
        if constexpr (std::is_same_v<T, msg::Opened>) {
          if (x.entry) return entry(*x.entry);
        }
        if constexpr (std::is_same_v<T, msg::Local> || std::is_same_v<T, msg::Copied>) names += x.paths.size();
        if constexpr (std::is_same_v<T, msg::LocalList> || std::is_same_v<T, msg::LocalOpen> ||
                      std::is_same_v<T, msg::RemoteList> || std::is_same_v<T, msg::RemoteRead>) {
          names += x.path.size();
        }
        return {};
      },
      message);
  if (!lists) return lists;
  if (names > kMaxMessageNames) return fail("more than {} names and paths in one message", kMaxMessageNames);
  // Also brings up a path that isn't valid UTF-8, since msg_to_json refuses it.
  auto json = msg_to_json(message);
  if (!json) return std::unexpected(json.error());
  if (json->size() > kMaxFrameJson) return fail("a clipboard pipe message is too large");
  return {};
}

// All or nothing: a listing that doesn't fit for whatever reason, be it one overlong entry or too
// many names, is answered with no entries and TooMany, under the same `req`, so the waiting
// request still gets its reply.
msg::Listed bounded_listing(std::uint64_t req, Entries entries) {
  msg::Listed listed{req, std::move(entries), std::nullopt};
  if (fits_clip_reader(listed)) return listed;
  return msg::Listed{req, {}, FileError::TooMany};
}

// Scans the object once, then checks the tag, then hands over to decode_variant. Members are noted
// before the kind is known because `t` may come last. `text` must stay alive until this returns,
// as the notes are views into it.
Result<Msg> msg_from_json(std::string_view text) {
  MemberTexts texts;
  std::size_t at = 0;
  auto kind = console::scan_json(text, [&](std::string_view key, std::string_view value) {
    // Counted before anything is skipped, so a position is at least 1 and a second occurrence at
    // least 2, which leaves 0 free to mean none.
    ++at;
    if (key == "t") {
      if (++texts.tags == 1) texts.tag = value;
      return;
    }
    const auto k = member_index(key);
    // Unknown members are passed over, repeated or not.
    if (k == kMemberNames.size()) return;
    if (!texts.first[k]) {
      texts.first[k] = value;
    } else if (texts.second_at[k] == 0) {
      // A third occurrence changes nothing: the earliest repeat is what gets reported.
      texts.second_at[k] = at;
    }
  });
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::Object) {
    return fail("invalid type: {}, expected internally tagged enum Msg", console::json_kind_name(shallow_json(text)));
  }
  // Has to come before the tag is used: with two tags, `tag` holds just the first.
  if (texts.tags > 1) return fail("duplicate field `t`");
  if (texts.tags == 0) return fail("missing field `t`");
  const auto tag = shallow_json(texts.tag);
  if (tag.kind != JsonKind::String) {
    return fail("invalid type: {}, expected variant identifier", console::json_kind_name(tag));
  }
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    // A known member of another kind does no harm here: a `ready` message with a `key` and two
    // `eof` members decodes as Ready, while two `key` members are refused.
    if (kTags[i] == tag.text) return decode_variant(i, texts);
  }
  std::string known;
  for (auto name : kTags) known += fmt::format("{}`{}`", known.empty() ? "" : ", ", name);
  return fail("unknown variant `{}`, expected one of {}", tag.text, known);
}

// Builds text such as Ready { key: 7 }. The contents of paths and entries are included in full, so
// the result can be as long as the message.
std::string debug_form(const Msg& message) {
  const std::string fields = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        const auto err = [](const std::optional<FileError>& e) { return debug_optional(e, debug_error); };
        if constexpr (std::is_same_v<T, msg::Place>) return fmt::format("key: {}, items: {}", x.key, debug_entries(x.items));
        if constexpr (std::is_same_v<T, msg::Withdraw> || std::is_same_v<T, msg::Ready>) return fmt::format("key: {}", x.key);
        if constexpr (std::is_same_v<T, msg::Local>) return fmt::format("req: {}, id: {}, paths: {}", x.req, x.id, debug_strings(x.paths));
        if constexpr (std::is_same_v<T, msg::LocalList>) return fmt::format("req: {}, id: {}, path: {}", x.req, x.id, debug_strings(x.path));
        if constexpr (std::is_same_v<T, msg::LocalOpen>) {
          return fmt::format("req: {}, id: {}, file: {}, path: {}, offset: {}", x.req, x.id, x.file, debug_strings(x.path), x.offset);
        }
        if constexpr (std::is_same_v<T, msg::LocalRead>) return fmt::format("req: {}, file: {}, len: {}", x.req, x.file, x.len);
        if constexpr (std::is_same_v<T, msg::LocalClose> || std::is_same_v<T, msg::RemoteClose>) return fmt::format("file: {}", x.file);
        if constexpr (std::is_same_v<T, msg::LocalDrop>) return fmt::format("id: {}", x.id);
        if constexpr (std::is_same_v<T, msg::ReadCopied>) return fmt::format("req: {}", x.req);
        if constexpr (std::is_same_v<T, msg::Items>) return fmt::format("req: {}, items: {}", x.req, debug_entries(x.items));
        if constexpr (std::is_same_v<T, msg::Copied>) {
          return fmt::format("req: {}, paths: {}, error: {}", x.req, debug_strings(x.paths), debug_optional(x.error, debug_quoted));
        }
        if constexpr (std::is_same_v<T, msg::Opened>) {
          return fmt::format("req: {}, entry: {}, error: {}", x.req, debug_optional(x.entry, debug_entry), err(x.error));
        }
        if constexpr (std::is_same_v<T, msg::RemoteList>) {
          return fmt::format("req: {}, key: {}, path: {}, recursive: {}", x.req, x.key, debug_strings(x.path), x.recursive);
        }
        if constexpr (std::is_same_v<T, msg::RemoteRead>) {
          return fmt::format("req: {}, key: {}, file: {}, path: {}, size: {}, mtime: {}, offset: {}, len: {}", x.req, x.key,
                             x.file, debug_strings(x.path), x.size,
                             debug_optional(x.mtime, [](std::uint64_t m) { return std::to_string(m); }), x.offset, x.len);
        }
        if constexpr (std::is_same_v<T, msg::Listed>) {
          return fmt::format("req: {}, entries: {}, error: {}", x.req, debug_entries(x.entries), err(x.error));
        }
        if constexpr (std::is_same_v<T, msg::Data>) return fmt::format("req: {}, error: {}, eof: {}", x.req, err(x.error), x.eof);
        return {};
      },
      message);
  return fmt::format("{} {{ {} }}", kDebugNames[message.index()], fields);
}

// Writes the JSON length and the data length, 4 bytes each with the lowest first, then the two
// sections. The JSON is built before the first byte goes out, so a message that can't be encoded
// leaves the pipe untouched. The parts are separate writes, so two callers must not write to one
// pipe at the same time. Lengths aren't checked here: the caller keeps them within kMaxFrameJson
// and kMaxFrameData, or the reader refuses the frame.
Result<void> write_clip_frame(ByteWriter& pipe, const Msg& message, std::span<const std::uint8_t> data) {
  auto json = msg_to_json(message);
  if (!json) return std::unexpected(json.error());
  std::uint8_t header[8];
  const auto put = [&](std::size_t at, std::uint64_t v) {
    // Takes the low 32 bits byte by byte, whatever the machine's byte order: 300 is 0x12C and is
    // written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, json->size());
  put(4, data.size());
  if (auto r = pipe.write_all(header); !r) return r;
  if (auto r = pipe.write_all(std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size())); !r) return r;
  // Without data nothing more is written; the zero length in the header already tells the reader.
  if (!data.empty()) return pipe.write_all(data);
  return {};
}

namespace {

// Fills `buffer`: the count read before the end, which is less only there.
Result<std::size_t> read_full(ByteReader& pipe, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // One read may return fewer bytes than asked for, hence the loop. An empty buffer never touches
  // the pipe, so a frame without data doesn't wait for the next bytes.
  while (filled < buffer.size()) {
    auto n = pipe.read_some(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace

Result<std::optional<ClipFrameHeader>> read_clip_frame_header(ByteReader& pipe) {
  std::uint8_t header[8];
  auto got = read_full(pipe, header);
  if (!got) return std::unexpected(got.error());
  // An end inside the header, after 1 to 7 bytes, is reported like an end between frames: no
  // header and no error.
  if (*got < sizeof header) return std::nullopt;
  const auto get = [&](std::size_t at) {
    // Widened to 32 bits before shifting, because a plain byte would be promoted to a signed int
    // and the top one shifted into its sign. 2C 01 00 00 gives 0x2C + 0x100 = 300.
    return std::uint32_t{header[at]} | std::uint32_t{header[at + 1]} << 8 | std::uint32_t{header[at + 2]} << 16 |
           std::uint32_t{header[at + 3]} << 24;
  };
  const ClipFrameHeader h{get(0), get(4)};
  // Must be tested before the sections are read, as both lengths come from the other end and set
  // how much memory is allocated.
  if (h.json_length > kMaxFrameJson || h.data_length > kMaxFrameData) return fail("a clipboard pipe message is too large");
  return h;
}

// Allocates both sections in full from the header, so pass one that read_clip_frame_header has
// accepted. The order is the one written: JSON, then data.
Result<RawClipFrame> read_clip_frame_sections(ByteReader& pipe, ClipFrameHeader header) {
  RawClipFrame raw{std::vector<std::uint8_t>(header.json_length), std::vector<std::uint8_t>(header.data_length)};
  for (auto* section : {&raw.json, &raw.data}) {
    auto n = read_full(pipe, *section);
    if (!n) return std::unexpected(n.error());
    // Once a header has been read, an end of the pipe is an error, since a frame was promised and
    // is cut short. An empty section passes, as 0 is not less than 0.
    if (*n < section->size()) return fail("early eof");
  }
  return raw;
}

// Needs no pipe, so reading and decoding can be done apart. The message owns its strings by the
// time `raw` goes away, and the data is moved rather than copied. Whether this kind of message
// should carry data isn't checked.
Result<ClipPipeFrame> decode_clip_frame(RawClipFrame raw) {
  auto message = msg_from_json(std::string_view(reinterpret_cast<const char*>(raw.json.data()), raw.json.size()));
  if (!message) return fail(message.error().context("bad clipboard pipe message"));
  return ClipPipeFrame{std::move(*message), std::move(raw.data)};
}

// Three outcomes: an error, none when the pipe ended before a whole header, or a frame. After an
// error in the header or sections the position in the stream is no longer at the start of a frame,
// so reading can't simply go on with the next one.
Result<std::optional<ClipPipeFrame>> read_clip_frame(ByteReader& pipe) {
  auto header = read_clip_frame_header(pipe);
  if (!header) return std::unexpected(header.error());
  // The outer Result holds a value here; the inner optional is empty at the end of the pipe.
  if (!*header) return std::nullopt;
  auto raw = read_clip_frame_sections(pipe, **header);
  if (!raw) return std::unexpected(raw.error());
  auto frame = decode_clip_frame(std::move(*raw));
  if (!frame) return std::unexpected(frame.error());
  return std::move(*frame);
}

}  // namespace corvane::winsvc::clip

namespace corvane::winsvc::clip {
// Gives other files the same check that write_paths applies, so a path can be tested before it is
// put into a message.
bool is_valid_utf8(std::string_view text) { return valid_utf8(text); }
}  // namespace corvane::winsvc::clip
