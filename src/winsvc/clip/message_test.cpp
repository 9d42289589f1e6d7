// The clip pipe's messages and frames: every variant written and read back,
// the exact texts of a read and its reply, the decoder's refusals (tags,
// repeated and missing members, ranges, records inside messages), the debug
// form, and frames over an in-memory pipe that ends or lies at each point.
#include "src/winsvc/clip/message.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/memory.h"

namespace corvane::winsvc::clip {
namespace {

// Builds a sample entry whose path is the single component `name`, with a fixed size and mtime. No
// target is set here, so a caller that wants a link with one adds it afterwards.
proto::FileEntry entry(std::string name, proto::FileKind kind = proto::FileKind::File) {
  proto::FileEntry e;
  e.path = {std::move(name)};
  e.kind = kind;
  e.size = 5;
  e.mtime = 1'700'000'000'000;
  return e;
}

TEST(ClipMessage, EveryVariantReadsBackAsWritten) {
  auto link = entry("l", proto::FileKind::Link);
  link.target = "a/b";
  // With the mtime cleared and a target set, this entry covers the null mtime and the optional
  // target, while the plain entries cover a number and no target.
  link.mtime.reset();
  const std::vector<Msg> messages = {
      msg::Place{1ULL << 40 | 7, {entry("a.txt"), link}},
      msg::Withdraw{9},
      msg::Local{1, 2, {"C:\\Users\\ana\\relatório.txt"}},
      msg::LocalList{3, 2, {"docs", "sub"}},
      msg::LocalOpen{4, 2, 5, {"docs", "x.txt"}, 100},
      msg::LocalRead{6, 5, kMaxReadLength},
      msg::LocalClose{5},
      msg::LocalDrop{2},
      msg::ReadCopied{7},
      msg::Ready{UINT64_MAX},
      msg::Items{8, {}},
      msg::Copied{9, {"/home/ana/a"}, std::string("the clipboard is busy")},
      msg::Opened{10, std::nullopt, proto::FileError::Expired},
      msg::RemoteList{11, 12, {}, true},
      msg::RemoteRead{13, 12, 14, {"a.txt"}, 5, std::nullopt, 0, 4096},
      msg::RemoteClose{14},
      msg::Listed{15, {entry("y")}, static_cast<proto::FileError>(12)},
      msg::Data{16, std::nullopt, true},
  };
  // Ties the sample list to the variant: a new alternative in `Msg` fails here until it gets a
  // sample. The assertion ends the test before the loop compares indices.
  ASSERT_EQ(messages.size(), std::variant_size_v<Msg>);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The samples must stand in the variant's own order, because position i is taken as the
    // expected alternative both before writing and after reading.
    EXPECT_EQ(messages[i].index(), i);
    auto json = msg_to_json(messages[i]);
    ASSERT_TRUE(json) << i;
    auto back = msg_from_json(*json);
    ASSERT_TRUE(back) << *json << ": " << back.error().chain();
    EXPECT_EQ(back->index(), i);
    // The message structs declare no equality operator, so the decoded message is compared by
    // writing it again and matching the two texts.
    EXPECT_EQ(*msg_to_json(*back), *json);
  }
  // The round trip would still pass if writer and reader changed a member's name or order
  // together. These literal texts pin the names, the order and the explicit nulls.
  EXPECT_EQ(*msg_to_json(msg::LocalRead{7, 3, 1'048'576}), R"({"t":"localRead","req":7,"file":3,"len":1048576})");
  EXPECT_EQ(*msg_to_json(msg::Data{7, std::nullopt, false}), R"({"t":"data","req":7,"error":null,"eof":false})");
  EXPECT_EQ(*msg_to_json(msg::Opened{1, std::nullopt, std::nullopt}), R"({"t":"opened","req":1,"entry":null,"error":null})");
  EXPECT_EQ(*msg_to_json(msg::Place{1, {link}}),
            R"({"t":"place","key":1,"items":[{"path":["l"],"kind":"link","size":5,"mtime":null,"target":"a/b"}]})");
  EXPECT_EQ(*msg_to_json(msg::Listed{1, {}, static_cast<proto::FileError>(12)}),
            R"({"t":"listed","req":1,"entries":[],"error":12})");
}

TEST(ClipMessage, AnInvalidUtf8PathCantBeWritten) {
  // The byte 0xFF can't occur in UTF-8. It sits in the second path, so checking just the first one
  // would not be enough to refuse this message.
  auto r = msg_to_json(msg::Copied{1, {"ok", "bad\xff"}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(msg_to_json(msg::LocalList{1, 1, {"names aren't checked here"}}));
}

// Each row is decoded on its own, and its `error` need only occur somewhere in the error's chain.
// The numeric rows sit at the edges of the types: 4294967296 is one more than a u32 holds, and 1e0
// is refused for `req` although its value is 1. An `opened` without its optional members passes,
// but a `data` without `eof` doesn't.
TEST(ClipMessage, TheDecoderAcceptsAndRefusesAsTheFormatSays) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"req":7,"file":3,"len":10,"t":"localRead","extra":[1,{"x":2}]})", ""},
      {" \n{\"t\":\"ready\",\"key\":1}\r\n\t ", ""},
      {R"({"t":"opened","req":1})", ""},
      {R"({"t":"data","req":1,"eof":true})", ""},
      {R"({"t":"data","req":1,"error":null})", "missing field `eof`"},
      {R"({"t":"ready","key":1}x)", "trailing characters"},
      {R"({"t":"ready","t":"ready","key":1})", "duplicate field `t`"},
      {R"({"key":1})", "missing field `t`"},
      {R"({"t":"Ready","key":1})", "unknown variant `Ready`, expected one of `place`, `withdraw`"},
      {R"({"t":"ready","key":1,"key":1})", "duplicate field `key`"},
      {R"({"t":"localRead","req":1,"file":1,"len":4294967296})", "`len`"},
      {R"({"t":"readCopied","req":-1})", "`req`"},
      {R"({"t":"readCopied","req":1.5})", "`req`"},
      {R"({"t":"readCopied","req":1e0})", "`req`"},
      {R"({"t":"items","req":1,"items":[{"path":["a"]}]})", "missing field `kind`"},
      {R"({"t":"items","req":1,"items":[{"kind":"file","size":1}]})", "missing field `path`"},
      {R"({"t":"items","req":1,"items":["a"]})", "struct FileEntry"},
      {R"({"t":"items","req":1,"items":[{"path":"a","kind":"file","size":1}]})", "`path`"},
      {R"({"t":"items","req":1,"items":[{"path":[],"kind":"File","size":1}]})", "unknown variant `File`"},
      {R"({"t":"listed","req":1,"entries":[],"error":"gone"})", "unknown variant `gone`"},
      {R"({"t":"listed","req":1,"entries":[],"error":-1})", "FileError"},
      {"[]", "expected internally tagged enum Msg"},
  };
  // The message object is the first level: 127 levels pass, 128 don't.
  const auto nested = [](std::size_t arrays) {
    // The arrays sit in an unknown member, so this also shows that skipped values count towards
    // the depth. With the object as level one, 126 arrays make 127 levels and 127 arrays make 128.
    return R"({"t":"ready","key":1,"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(msg_from_json(nested(126)));
  auto deep = msg_from_json(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().chain().find("recursion limit"), std::string::npos) << deep.error().chain();
  for (const auto& c : cases) {
    auto r = msg_from_json(c.json);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` isn't called
      // on a result that holds a message.
      EXPECT_TRUE(r) << c.json << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.json << ": " << r.error().chain();
    }
  }
  // Unknown numbers are kept and written back.
  auto kept = msg_from_json(R"({"t":"items","req":1,"items":[{"path":[],"kind":7,"size":18446744073709551615}]})");
  ASSERT_TRUE(kept);
  // The size is the largest u64, which a detour through a double would change. The input left out
  // mtime, and the writer adds it as null; the rest comes back as it was.
  EXPECT_EQ(*msg_to_json(*kept), R"({"t":"items","req":1,"items":[{"path":[],"kind":7,"size":18446744073709551615,"mtime":null}]})");
}

TEST(ClipMessage, TheDebugFormNamesEveryField) {
  auto link = entry("l", proto::FileKind::Link);
  // The quote in the target checks escaping: `t"x` must appear in the debug form with a backslash
  // before the quote.
  link.target = "t\"x";
  EXPECT_EQ(debug_form(msg::Ready{7}), "Ready { key: 7 }");
  EXPECT_EQ(debug_form(msg::Listed{2, {link}, static_cast<proto::FileError>(12)}),
            "Listed { req: 2, entries: [FileEntry { path: [\"l\"], kind: Link, size: 5, mtime: Some(1700000000000), "
            "target: Some(\"t\\\"x\") }], error: Some(Unknown(12)) }");
  EXPECT_EQ(debug_form(msg::Data{3, proto::FileError::Denied, false}), "Data { req: 3, error: Some(Denied), eof: false }");
}

// An in-memory pipe: `bytes`, then its end; reads hand out at most
// `most_per_read` bytes (3 by default, to split every field).
class MemoryPipe final : public ByteReader, public ByteWriter {
 public:
  // With the default of 3, a reader that asks for a whole 8-byte header gets 3, 3 and then 2
  // bytes, so it has to keep reading until the section is full.
  explicit MemoryPipe(std::size_t most_per_read = 3) : most_per_read(most_per_read) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    // Bounding n by what is left keeps `at` from passing the size, so the subtraction can't wrap.
    // Once all is read n is 0, which is the interface's sign for the end.
    const std::size_t n = std::min<std::size_t>({buffer.size(), bytes.size() - at, most_per_read});
    // An empty vector's `data()` may be null, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buffer.data(), bytes.data() + at, n);
    at += n;
    return n;
  }
  Result<void> write_all(std::span<const std::uint8_t> b) override {
    // Writing appends and leaves `at` alone, so one pipe can take several frames first and hand
    // them out in order later.
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
  // Doubles as the count of bytes taken so far, by which a test can tell how far the reader went.
  std::size_t at = 0;
  std::size_t most_per_read;
};

// Builds a header by hand, so that a test can announce lengths that its following bytes don't
// match.
std::vector<std::uint8_t> header(std::uint32_t json, std::uint32_t data) {
  std::vector<std::uint8_t> h(8);
  for (int i = 0; i < 4; ++i) {
    // Shifting by 8 * i and keeping the low byte gives little-endian order: 16,777,217 becomes the
    // bytes 1, 0, 0, 1.
    h[i] = static_cast<std::uint8_t>(json >> (8 * i));
    h[4 + i] = static_cast<std::uint8_t>(data >> (8 * i));
  }
  return h;
}

TEST(ClipFrame, FramesFollowEachOtherAndCarryTheirData) {
  MemoryPipe pipe;
  const std::vector<std::uint8_t> bytes(kMaxFrameData, 0x42);
  ASSERT_TRUE(write_clip_frame(pipe, msg::Data{1, std::nullopt, true}, bytes));  // the data limit itself
  ASSERT_TRUE(write_clip_frame(pipe, msg::Ready{2}, {}));
  auto first = read_clip_frame(pipe);
  // There are two layers to check: the result must hold no error, and the optional inside it must
  // hold a frame.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, bytes);
  auto second = read_clip_frame(pipe);
  ASSERT_TRUE(second && *second);
  // The second frame is found only if the first read took exactly its own header, JSON and data,
  // since nothing separates the frames.
  EXPECT_EQ(std::get<msg::Ready>((*second)->message).key, 2u);
  auto end = read_clip_frame(pipe);
  // The end of the pipe is a success that holds no frame, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ClipFrame, ABrokenFrameIsNamedForWhatBrokeIt) {
  const std::string ready = R"({"t":"ready","key":1})";
  auto frame = header(static_cast<std::uint32_t>(ready.size()), 0);
  frame.insert(frame.end(), ready.begin(), ready.end());
  // The pipe ending anywhere inside the header is the normal close.
  for (std::size_t cut = 0; cut < 8; ++cut) {
    MemoryPipe pipe;
    // Keeps the first `cut` bytes, from none up to 7, so the header is never whole.
    pipe.bytes.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
    auto r = read_clip_frame(pipe);
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(*r) << cut;
  }
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {std::vector<std::uint8_t>(frame.begin(), frame.end() - 1), "early eof"},
      {header(0, 0), "bad clipboard pipe message"},
      {header(kMaxFrameJson + 1, 0), "a clipboard pipe message is too large"},
      {header(2, kMaxFrameData + 1), "a clipboard pipe message is too large"},
  };
  for (auto& c : cases) {
    MemoryPipe pipe;
    pipe.bytes = c.bytes;
    const bool too_large = c.error.find("too large") != std::string::npos;
    // Without these extra bytes the position would stay at 8 even if the reader tried to go on,
    // and the check of `pipe.at` below would prove nothing.
    if (too_large) pipe.bytes.insert(pipe.bytes.end(), 64, ' ');  // must not be read past the header
    auto r = read_clip_frame(pipe);
    ASSERT_FALSE(r) << c.error;
    // Compares the outermost message alone. For the empty JSON section the decoder's own complaint
    // is a cause beneath it.
    EXPECT_EQ(r.error().message(), c.error);
    if (too_large) {
      EXPECT_EQ(pipe.at, 8u);
    }
  }
}

TEST(ClipFrame, AFrameAtItsLimitIsReadInMemoryNearItsSize) {
  // A 16,777,215-byte JSON section of `head`, then `item` repeated, then `tail`.
  constexpr std::size_t kFrame = 16'777'215;
  const auto frame = [&](std::string_view head, std::string_view item, std::string_view tail) {
    std::string json(head);
    json.reserve(kFrame);
    bool first = true;
    // The 1 is room for a comma, counted even for the first item. The text plus `tail` therefore
    // never passes kFrame, and the padding length below can't wrap. With "[", "0" and "]" the loop
    // stops after 8,388,607 zeros, and the tail fills the frame exactly.
    while (json.size() + item.size() + 1 + tail.size() <= kFrame) {
      if (!first) json += ',';
      json += item;
      first = false;
    }
    json += tail;
    // Whitespace after the value is allowed in JSON, so the padding brings the section to its full
    // length without changing what it says.
    json.append(kFrame - json.size(), ' ');
    auto bytes = header(static_cast<std::uint32_t>(json.size()), 0);
    bytes.insert(bytes.end(), json.begin(), json.end());
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: read
  };
  std::vector<Case> cases;
  cases.push_back({"numbers, not a message", frame("[", "0", "]"), "expected internally tagged enum Msg"});
  cases.push_back({"a member nobody reads", frame(R"({"t":"ready","key":1,"x":[)", "0", "]}"), ""});
  cases.push_back({"names past any path",
                   frame(R"({"t":"remoteList","req":1,"key":2,"recursive":false,"path":[)", R"("")", "]}"),
                   "names"});
  cases.push_back({"entries past any listing",
                   frame(R"({"t":"listed","req":1,"error":null,"entries":[)", R"({"path":[],"kind":0,"size":0})", "]}"),
                   "file entries"});
  for (auto& c : cases) {
    MemoryPipe pipe;
    pipe.bytes = std::move(c.bytes);
    // The pipe's bytes are already in place, so the growth measured from here belongs to the read.
    // A skip leaves the whole test, with the remaining cases.
    if (!corvane::testing::reset_resident_peak()) GTEST_SKIP() << "this kernel can't reset the peak of resident memory";
    const auto before = corvane::testing::resident_peak();
    auto r = read_clip_frame(pipe);
    const auto grown = corvane::testing::resident_peak() - before;
    // The section's own buffer, and little beside it.
    EXPECT_LT(grown, 3 * kFrame) << c.name << ": " << grown / (1024 * 1024) << " MiB";
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.name << ": " << (r ? "" : r.error().chain());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
      EXPECT_EQ(r.error().message(), "bad clipboard pipe message");
    }
  }
}

// Listings as the writer builds them, each at one of the reader's limits or
// one past it: at most 100,000 entries in a list, 1,048,576 names and paths
// in a message, 65,536 bytes of JSON for an entry, 16,777,216 for the whole.
namespace sized {

proto::FileEntry named(std::size_t components, std::size_t name_bytes = 1) {
  proto::FileEntry e;
  e.kind = proto::FileKind::File;
  // Each `n` is one byte in JSON and needs no escape, so lengthening a name by one lengthens the
  // text by exactly one. The exact sizes built below depend on this.
  e.path.assign(components, std::string(name_bytes, 'n'));
  return e;
}

std::size_t json_size(const Msg& m) { return msg_to_json(m).value().size(); }

// The JSON text one entry takes inside a list.
std::size_t entry_json(const proto::FileEntry& e) {
  // The two texts differ by one entry and the comma before it; everything around the list cancels
  // out, and the final 1 removes the comma.
  return json_size(msg::Listed{0, {e, e}, std::nullopt}) - json_size(msg::Listed{0, {e}, std::nullopt}) - 1;
}

// The paths are empty, so neither the names nor the text size comes near its limit before the
// number of entries does.
msg::Listed entries(std::size_t count) { return msg::Listed{0, Entries(count, named(0)), std::nullopt}; }

msg::Listed names(std::size_t count) {
  // At 10,000 one-letter names an entry takes roughly 40,000 bytes, below the limit for one entry.
  // 1,048,576 names become 104 such entries and one of 8,576.
  msg::Listed m{0, Entries(count / 10'000, named(10'000)), std::nullopt};
  if (count % 10'000 != 0) m.entries.push_back(named(count % 10'000));
  return m;
}

msg::Listed entry_of(std::size_t bytes) {
  auto e = named(1, 1);
  // If the one-letter entry took 50 bytes, 65,536 would need a name of 1 + 65,536 - 50 = 65,487
  // letters. `bytes` must not be smaller than that first entry, or the unsigned subtraction wraps.
  e.path[0].resize(1 + bytes - entry_json(e), 'n');
  return msg::Listed{0, {e}, std::nullopt};
}

msg::Listed whole(std::size_t bytes) {
  const auto big = named(1, 60'000);
  // The 1000 bytes held back leave room for the members around the list and for a last entry; the
  // added 1 is each entry's comma. For 16,777,216 bytes this gives 279 big entries, each within
  // the limit for one entry.
  msg::Listed m{0, Entries((bytes - 1000) / (entry_json(big) + 1), big), std::nullopt};
  // The last entry's name takes what is left.
  m.entries.push_back(named(1, 1));
  // The size is measured with the one-letter entry already in the list, so its members and comma
  // are counted and just the name has to grow.
  m.entries.back().path[0].resize(1 + bytes - json_size(m), 'n');
  return m;
}

}  // namespace sized

// Each pair of cases sits at one limit and one past it, with the other limits kept clear, so a
// failure points at a single check. The writer's check, the reader and the bounded listing must
// agree on every case.
TEST(ClipLimits, TheWriterRefusesExactlyWhatTheReaderRefuses) {
  struct Case {
    const char* name;
    msg::Listed listing;
    bool fits;
  };
  std::vector<Case> cases;
  cases.push_back({"100,000 entries", sized::entries(100'000), true});
  cases.push_back({"100,001 entries", sized::entries(100'001), false});
  cases.push_back({"1,048,576 names", sized::names(1'048'576), true});
  cases.push_back({"1,048,577 names", sized::names(1'048'577), false});
  cases.push_back({"an entry of 65,536 bytes", sized::entry_of(65'536), true});
  cases.push_back({"an entry of 65,537 bytes", sized::entry_of(65'537), false});
  cases.push_back({"16,777,216 bytes in all", sized::whole(16'777'216), true});
  cases.push_back({"16,777,217 bytes in all", sized::whole(16'777'217), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fits = fits_clip_reader(c.listing);
    EXPECT_EQ(static_cast<bool>(fits), c.fits) << (fits ? "" : fits.error().chain());
    // What the other end makes of it as it would be sent.
    // Unsplit reads: the frames here are many MiB.
    MemoryPipe pipe(std::numeric_limits<std::size_t>::max());
    // Writing succeeds even for the listings that don't fit, because the frame writer checks no
    // limits; the refusal has to come from the read.
    ASSERT_TRUE(write_clip_frame(pipe, c.listing, {}));
    auto read = read_clip_frame(pipe);
    EXPECT_EQ(read && *read, c.fits) << (read ? "" : read.error().chain());
    // And what either end's listing sends instead.
    auto bounded = bounded_listing(7, c.listing.entries);
    EXPECT_EQ(bounded.req, 7u);
    EXPECT_EQ(bounded.entries.size(), c.fits ? c.listing.entries.size() : 0u);
    EXPECT_EQ(bounded.error, c.fits ? std::nullopt : std::optional(FileError::TooMany));
  }
}

}  // namespace
}  // namespace corvane::winsvc::clip
