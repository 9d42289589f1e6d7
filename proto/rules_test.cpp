/*
 * Pins down the CBOR encoding rules by comparing values with hand-written bytes, in both
 * directions. The local types describe their own wire shape through static members: `fields()`
 * lists members in wire order, `kVariant` numbers a union alternative, `kMap` turns a record from
 * an array into a map, and `kName` supplies the context in error messages. The tests pass these
 * types to the encoder and decoder, mostly through `decode_ok` and `decode_err`, and check bytes,
 * values, error kinds and positions. The expected bytes depend on field order and variant numbers,
 * so changing a type here means reworking the byte lists that use it.
 */
#include "proto/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/ip.h"

namespace corvane::proto::cbor {
namespace {

using B = std::vector<std::uint8_t>;
using testing::HasSubstr;

// ---- the worked example: a record, a union with a gap, an open kind ----

// An open numbered kind: 7 decodes as Mood(7), shown as "Unknown(7)".
enum class Mood : std::uint32_t { Calm = 0, Busy = 1 };
// Indexed by the numeric value: Busy is 1 and gives "busy". A value past the end, such as 7, has
// no entry and is shown by its number.
constexpr std::array<std::string_view, 2> kMoodNames{"calm", "busy"};

// A record: [name, os?]; `os` is optional and left out when absent.
struct Guest {
  std::string name;
  std::optional<std::string> os;

  static constexpr std::string_view kName = "Guest";
  // The order is the wire order: `name` is element 0 and `os` element 1. The strings don't appear
  // in the encoded array; they show up in error contexts such as "Guest::name".
  static constexpr auto fields() {
    return std::tuple{field(&Guest::name, "name"), field(&Guest::os, "os")};
  }
  bool operator==(const Guest&) const = default;
};

// A tagged union; number 1 is not assigned.
namespace signal {
struct Hello {  // [0, [guest]]: a single value, so its field is "_0"
  Guest guest;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "Hello";
  static constexpr auto fields() { return std::tuple{field(&Hello::guest, "_0")}; }
  bool operator==(const Hello&) const = default;
};
// With no `fields()`, there is nothing to read from the second element. It is written as an empty
// array but skipped on decode, whatever it holds.
struct Quit {  // [2, []]
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "Quit";
  bool operator==(const Quit&) const = default;
};
struct Mark {  // [3, [seq, mood, stream]]; stream left out while 0
  std::uint32_t seq = 0;
  Mood mood = Mood::Calm;
  std::uint8_t stream = 0;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Mark";
  static constexpr auto fields() {
    // `stream` has to stay last, because array elements are known by position and one can be
    // dropped only from the end. Mark{5, Busy, 0} gives 82 05 01, while a stream of 2 gives 83 05
    // 01 02.
    return std::tuple{field(&Mark::seq, "seq"), field(&Mark::mood, "mood"),
                      defaulted(&Mark::stream, "stream", kOmitAtDefault)};
  }
  bool operator==(const Mark&) const = default;
};
}  // namespace signal

// Deriving from std::variant leaves room for `kName`, and the inherited constructors let an
// alternative convert straight to Signal. The wire number comes from `kVariant`, not the variant
// index: Quit has index 1 but is written as 2.
struct Signal : std::variant<signal::Hello, signal::Quit, signal::Mark> {
  using variant::variant;
  static constexpr std::string_view kName = "Signal";
};

// ---- more test-only types for the rules ----

struct Carrier {  // every kind of field around a union
  std::uint16_t id = 0;
  std::optional<Signal> maybe;    // optional: a newer variant reads as absent
  std::optional<Signal> skip;     // skippable
  std::vector<Signal> list;       // skippable items
  // A fixed array of bytes travels as a byte string (0x44 and four bytes), unlike the U8List
  // below, which is an array of integers.
  std::array<std::uint8_t, 4> tag{};
  U8List shown;                   // defaulted, always written
  bool flag = false;              // defaulted, left out at default

  static constexpr std::string_view kName = "Carrier";
  static constexpr auto fields() {
    // Seven fields, with `flag` at the end so that leaving it out shortens the array from 0x87 to
    // 0x86. `maybe` and `skip` come before fields that are always written, so when absent they
    // must hold their place as null (0xf6).
    return std::tuple{field(&Carrier::id, "id"),
                      field(&Carrier::maybe, "maybe"),
                      skippable(&Carrier::skip, "skip"),
                      skippable_items(&Carrier::list, "list"),
                      field(&Carrier::tag, "tag"),
                      defaulted(&Carrier::shown, "shown"),
                      defaulted(&Carrier::flag, "flag", kOmitAtDefault)};
  }
  bool operator==(const Carrier&) const = default;
};

struct Strict {  // a required union field: newer variants aren't skippable here
  Signal signal;
  static constexpr std::string_view kName = "Strict";
  static constexpr auto fields() { return std::tuple{field(&Strict::signal, "signal")}; }
  bool operator==(const Strict&) const = default;
};

struct Events {  // a list where null items fail
  std::vector<Signal> events;
  static constexpr std::string_view kName = "Events";
  static constexpr auto fields() {
    // `kNullItemsFail` affects null items: here they are a type mismatch, while Carrier's list
    // drops them. Items with an unknown variant number are still dropped in both.
    return std::tuple{skippable_items(&Events::events, "events", kNullItemsFail)};
  }
};

struct Handshake {  // a map with integer keys
  std::uint32_t pattern = 0;
  std::optional<Bytes> pairing;
  Bytes noise;
  // Keys are the positions in `fields()`: pattern 0, pairing 1, noise 2. Reordering the fields
  // would renumber the keys. An absent `pairing` leaves key 1 out, with no null needed to hold its
  // place.
  static constexpr bool kMap = true;
  static constexpr std::string_view kName = "Handshake";
  static constexpr auto fields() {
    return std::tuple{field(&Handshake::pattern, "pattern"), field(&Handshake::pairing, "pairing"),
                      field(&Handshake::noise, "noise")};
  }
  bool operator==(const Handshake&) const = default;
};

struct Point {
  float x = 0;
  float y = 0;
  std::int16_t dz = 0;
  static constexpr std::string_view kName = "Point";
  static constexpr auto fields() {
    return std::tuple{field(&Point::x, "x"), field(&Point::y, "y"), field(&Point::dz, "dz")};
  }
  bool operator==(const Point&) const = default;
};

// The sole field is optional, so an absent value is an empty array (80) and a value of 7 is 81 07.
struct Pick {
  std::optional<std::uint32_t> window;
  static constexpr std::string_view kName = "Pick";
  static constexpr auto fields() { return std::tuple{field(&Pick::window, "_0")}; }
  bool operator==(const Pick&) const = default;
};

// Puts a required union two levels below an optional field. `after` shows whether reading resumes
// at the right byte once the optional has been given up.
struct Holder {
  std::optional<Strict> strict;
  std::uint8_t after = 0;
  static constexpr std::string_view kName = "Holder";
  static constexpr auto fields() {
    return std::tuple{field(&Holder::strict, "strict"), field(&Holder::after, "after")};
  }
};

// The same nesting as Holder, but through `skippable`, which handles an unknown variant inside
// Strict differently: it is an error instead of an absent value.
struct Deep {
  std::optional<Strict> inner;
  static constexpr std::string_view kName = "Deep";
  static constexpr auto fields() { return std::tuple{skippable(&Deep::inner, "_0")}; }
};

// With no fields, `kMap` still decides the shape: the result is the empty map a0, not the empty
// array 80.
struct Confirm {
  static constexpr bool kMap = true;
  static constexpr std::string_view kName = "Confirm";
  static constexpr auto fields() { return std::tuple{}; }
};

// A union whose alternatives name their fields without the union's name.
struct V4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "V4";
  static constexpr auto fields() { return std::tuple{field(&V4::ip, "ip"), field(&V4::port, "port")}; }
  bool operator==(const V4&) const = default;
};
struct Addr : std::variant<V4> {
  using variant::variant;
  static constexpr std::string_view kName = "";
};

template <class T>
T decode_ok(const B& bytes) {
  // A failed decode is recorded with its error text but doesn't stop the test. The caller then
  // gets T{}, so T must be default-constructible and a later comparison may fail too.
  auto v = decode<T>(bytes);
  EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
  return v ? *v : T{};
}

template <class T>
DecodeError decode_err(const B& bytes) {
  // If the decode unexpectedly succeeds, a stand-alone "decoded" message error is returned, so
  // callers can go on to query kind() or message() without reading an error that isn't there.
  auto v = decode<T>(bytes);
  EXPECT_FALSE(v);
  return v ? DecodeError::message("decoded") : v.error();
}

// ---- tests ----

TEST(Rules, WorkedExampleRoundTrips) {
  const Signal hello = signal::Hello{Guest{"pc", std::nullopt}};
  // Byte by byte: 82 opens the union pair, 00 is Hello's number, 81 its array of one field, the
  // next 81 the Guest array cut to one element because `os` is absent, and 62 a two-byte text.
  EXPECT_EQ(encode_to_vec(hello), (B{0x82, 0x00, 0x81, 0x81, 0x62, 'p', 'c'}));
  EXPECT_EQ(decode_ok<Signal>(encode_to_vec(hello)), hello);

  const Signal with_os = signal::Hello{Guest{"pc", "linux"}};
  EXPECT_EQ(decode_ok<Signal>(encode_to_vec(with_os)), with_os);

  EXPECT_EQ(encode_to_vec(Signal{signal::Quit{}}), (B{0x82, 0x02, 0x80}));
  EXPECT_EQ(encode_to_vec(Signal{signal::Mark{5, Mood::Busy, 0}}), (B{0x82, 0x03, 0x82, 0x05, 0x01}));
  EXPECT_EQ(encode_to_vec(Signal{signal::Mark{5, Mood::Busy, 2}}),
            (B{0x82, 0x03, 0x83, 0x05, 0x01, 0x02}));
  EXPECT_EQ(std::get<signal::Mark>(decode_ok<Signal>({0x82, 0x03, 0x82, 0x05, 0x01})).stream, 0);
}

TEST(Rules, VariantWithoutFieldsSkipsWhateverItsSecondElementHolds) {
  // The second element is in turn an empty array, an array with values, an integer and a text.
  // None of them may cause an error.
  for (const B& in : {B{0x82, 0x02, 0x80}, B{0x82, 0x02, 0x82, 0x01, 0x02}, B{0x82, 0x02, 0x05},
                      B{0x82, 0x02, 0x61, 0x78}}) {
    EXPECT_EQ(decode_ok<Signal>(in), Signal{signal::Quit{}});
  }
}

TEST(Rules, AbsentOptionalsAtTheEndAreLeftOutAndNullReadsAsAbsent) {
  EXPECT_EQ(encode_to_vec(Guest{"a", std::nullopt}), (B{0x81, 0x61, 'a'}));
  EXPECT_EQ(encode_to_vec(Guest{"a", "b"}), (B{0x82, 0x61, 'a', 0x61, 'b'}));
  EXPECT_EQ(decode_ok<Guest>({0x81, 0x61, 'a'}), (Guest{"a", std::nullopt}));
  EXPECT_EQ(decode_ok<Guest>({0x82, 0x61, 'a', 0xf6}), (Guest{"a", std::nullopt}));
  // An absent optional followed by a written field is null.
  Carrier c;
  c.skip = Signal{signal::Quit{}};
  const B bytes = encode_to_vec(c);
  // The prefix is enough to show the rule: 86 for six elements (`flag` left out), 00 for `id`, f6
  // for the absent `maybe`, then 82 02 80 for `skip`.
  EXPECT_EQ(B(bytes.begin(), bytes.begin() + 6), (B{0x86, 0x00, 0xf6, 0x82, 0x02, 0x80}));
  EXPECT_EQ(decode_ok<Carrier>(bytes), c);
}

TEST(Rules, DefaultedFieldsReadMissingAsDefaultAndRefuseNull) {
  // Carrier with shown empty and flag false: 6 elements (flag left out).
  Carrier c;
  c.id = 9;
  const B bytes = encode_to_vec(c);
  // After the header come 09 for `id`, two nulls for the absent unions, 80 for the empty list, 44
  // and four zero bytes for `tag`, and 80 for `shown`, which is written even when empty.
  EXPECT_EQ(bytes, (B{0x86, 0x09, 0xf6, 0xf6, 0x80, 0x44, 0, 0, 0, 0, 0x80}));
  c.flag = true;
  c.shown = {1, 2};
  EXPECT_EQ(encode_to_vec(c), (B{0x87, 0x09, 0xf6, 0xf6, 0x80, 0x44, 0, 0, 0, 0, 0x82, 0x01, 0x02, 0xf5}));
  EXPECT_EQ(decode_ok<Carrier>(encode_to_vec(c)), c);
  // Missing defaulted fields.
  auto short_one = decode_ok<Carrier>({0x85, 0x09, 0xf6, 0xf6, 0x80, 0x44, 0, 0, 0, 0});
  // The five-element array ends after `tag`, so both trailing fields take their defaults.
  EXPECT_TRUE(short_one.shown.empty());
  EXPECT_FALSE(short_one.flag);
  // Null in a defaulted field is a type mismatch.
  auto e = decode_err<Carrier>({0x87, 0x09, 0xf6, 0xf6, 0x80, 0x44, 0, 0, 0, 0, 0x80, 0xf6});
  EXPECT_EQ(e.kind(), ErrorKind::TypeMismatch);
  // The same refusal inside a union: `stream` may be missing, but an explicit null isn't accepted
  // for it.
  EXPECT_EQ(decode_err<Signal>({0x82, 0x03, 0x83, 0x05, 0x01, 0xf6}).kind(), ErrorKind::TypeMismatch);
}

TEST(Rules, SingleOptionalValueAbsentIsAnEmptyFieldsArray) {
  EXPECT_EQ(encode_to_vec(Pick{}), (B{0x80}));
  EXPECT_EQ(encode_to_vec(Pick{7}), (B{0x81, 0x07}));
  EXPECT_EQ(decode_ok<Pick>({0x80}), Pick{});
  EXPECT_EQ(decode_ok<Pick>({0x81, 0xf6}), Pick{});
}

TEST(Rules, OptionalFieldOfANewerVariantIsAbsentAndReadingGoesOn) {
  // [id, [9, [1, 2]] (newer), null, [], tag]
  const B in{0x85, 0x01, 0x82, 0x09, 0x82, 0x01, 0x02, 0xf6, 0x80, 0x44, 1, 2, 3, 4};
  auto c = decode_ok<Carrier>(in);
  EXPECT_EQ(c.id, 1);
  EXPECT_FALSE(c.maybe);
  // The tag comes out right only if all of [9, [1, 2]] was consumed. Stopping inside it would
  // shift the fields that follow.
  EXPECT_EQ(c.tag, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  // Also when the newer variant sits deeper inside the optional's value.
  auto h = decode<Holder>(B{0x82, 0x81, 0x82, 0x09, 0x81, 0x01, 0x05});
  ASSERT_TRUE(h) << h.error().to_string();
  // The bytes nest as 82 (Holder), 81 (Strict), then 82 09 81 01 for the unknown union. The whole
  // Strict becomes absent, not just the union inside it, and 05 is left for `after`.
  EXPECT_FALSE(h->strict);
  EXPECT_EQ(h->after, 5);
  // Other failures inside an optional field are returned.
  EXPECT_EQ(decode<Holder>(B{0x82, 0x81, 0x81, 0x09, 0x05}).error().message(),
            "expected enum (2-element array)");
}

TEST(Rules, ExtraTrailingElementsAndIndefiniteArraysDecode) {
  // 84 declares four elements and Guest knows two. The extra array and map are each skipped as a
  // whole, including their contents.
  EXPECT_EQ(decode_ok<Guest>({0x84, 0x61, 'a', 0x61, 'b', 0x82, 0x01, 0x02, 0xa1, 0x01, 0x02}),
            (Guest{"a", "b"}));
  EXPECT_EQ(decode_ok<Guest>({0x9f, 0x61, 'a', 0x61, 'b', 0xff}), (Guest{"a", "b"}));
  EXPECT_EQ(decode_ok<Guest>({0x9f, 0x61, 'a', 0xff}), (Guest{"a", std::nullopt}));
  // The extra element 9f ff is itself an indefinite array. Its break byte must close that inner
  // array and not the outer one, which still holds 07.
  EXPECT_EQ(decode_ok<Guest>({0x9f, 0x61, 'a', 0x61, 'b', 0x9f, 0xff, 0x07, 0xff}), (Guest{"a", "b"}));
  EXPECT_EQ(decode_ok<Signal>({0x82, 0x03, 0x9f, 0x05, 0x01, 0x02, 0xff}),
            Signal{(signal::Mark{5, Mood::Busy, 2})});
  // Both fields have been read here, yet the decode fails because the closing break is missing.
  EXPECT_EQ(decode_err<Guest>({0x9f, 0x61, 'a', 0x61, 'b'}).kind(), ErrorKind::EndOfInput);
  EXPECT_EQ(decode_err<Guest>({0x9f, 0x61, 'a'}).kind(), ErrorKind::EndOfInput);
}

TEST(Rules, SkippableListDropsNewerItemsWithOneDebugLine) {
  // Must exist before the decode, or the debug line would be written before anything is capturing
  // it.
  log::Capture capture;
  // list: [Quit, [9, [1]], Mark{1,0}]
  const B in{0x85, 0x01, 0xf6, 0xf6,
             0x83, 0x82, 0x02, 0x80, 0x82, 0x09, 0x81, 0x01, 0x82, 0x03, 0x82, 0x01, 0x00,
             0x44, 0, 0, 0, 0};
  auto c = decode_ok<Carrier>(in);
  ASSERT_EQ(c.list.size(), 2u);
  EXPECT_EQ(c.list[0], Signal{signal::Quit{}});
  // Mark follows the dropped item, so finding it intact shows that the skip ended exactly at the
  // item's boundary.
  EXPECT_EQ(c.list[1], Signal{(signal::Mark{1, Mood::Calm, 0})});
  EXPECT_EQ(capture.count("corvane_proto::cbor", log::Level::debug,
                          "skipping an item from a newer version variant=9"),
            1u);
  // Null and undefined items are absent too.
  auto c2 = decode_ok<Carrier>({0x85, 0x01, 0xf6, 0xf6, 0x82, 0xf6, 0xf7, 0x44, 0, 0, 0, 0});
  EXPECT_TRUE(c2.list.empty());
}

TEST(Rules, SkippableValue) {
  log::Capture capture;
  // skip holds [1, []]: number 1 isn't assigned.
  auto c = decode_ok<Carrier>({0x85, 0x01, 0xf6, 0x82, 0x01, 0x80, 0x80, 0x44, 0, 0, 0, 0});
  EXPECT_FALSE(c.skip);
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug, "variant=1"));
  // 0x20 is -1 in CBOR. A negative number is handled like any other unassigned one: the value is
  // absent and the number is logged with its sign.
  auto neg = decode_ok<Carrier>({0x85, 0x01, 0xf6, 0x82, 0x20, 0x80, 0x80, 0x44, 0, 0, 0, 0});
  EXPECT_FALSE(neg.skip);
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug, "variant=-1"));
  // Undefined reads as absent as well.
  EXPECT_FALSE(decode_ok<Carrier>({0x85, 0x01, 0xf6, 0xf7, 0x80, 0x44, 0, 0, 0, 0}).skip);
  // A newer variant nested deeper inside a skippable item is not skippable.
  auto e = decode<Deep>(B{0x81, 0x81, 0x82, 0x09, 0x80});
  ASSERT_FALSE(e);
  // The unknown variant sits in Strict's required field, not in the skippable value itself. It is
  // turned into a message error, where a plain decode of Strict reports UnknownVariant.
  EXPECT_EQ(e.error().kind(), ErrorKind::Message);
  EXPECT_THAT(e.error().to_string(),
              testing::EndsWith(": an unknown variant where the protocol doesn't allow skipping "
                                "(see corvane_proto::cbor)"));
  // decode_skippable at the end of the input.
  B empty;
  Reader r(empty);
  // Running out of input is an error, not an absent value.
  EXPECT_EQ(decode_skippable<Signal>(r).error().kind(), ErrorKind::EndOfInput);
}

TEST(Rules, NullItemsCanBeMadeToFail) {
  auto ok = decode<Events>(B{0x81, 0x82, 0x82, 0x02, 0x80, 0x82, 0x0b, 0x80});
  ASSERT_TRUE(ok);
  // Two items go in, Quit and number 11 (0x0b). The unknown one is dropped even though nulls fail
  // in this list.
  EXPECT_EQ(ok->events.size(), 1u);
  auto e = decode<Events>(B{0x81, 0x81, 0xf6});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(e.error().found(), Type::Null);
}

TEST(Rules, UnionErrors) {
  // [1] where a union is expected.
  auto one = decode_err<Signal>({0x81, 0x01});
  EXPECT_EQ(one.kind(), ErrorKind::Message);
  EXPECT_EQ(one.to_string(), "expected enum (2-element array)");
  // A union takes exactly two elements. Extra trailing elements, which records accept, are refused
  // here.
  EXPECT_EQ(decode_err<Signal>({0x83, 0x02, 0x80, 0x01}).message(), "expected enum (2-element array)");
  // An indefinite-length array is refused for the union itself even when it holds two items,
  // though the fields array inside a union may be indefinite.
  EXPECT_EQ(decode_err<Signal>({0x9f, 0x02, 0x80, 0xff}).message(), "expected enum (2-element array)");
  // Not an array at all.
  EXPECT_EQ(decode_err<Signal>({0x02}).kind(), ErrorKind::TypeMismatch);
  // A gap, a larger number, a negative one: unrecognised at the number's position.
  for (const B& in : {B{0x82, 0x01, 0x80}, B{0x82, 0x18, 0x40, 0x80}, B{0x82, 0x20, 0x80}}) {
    auto e = decode_err<Signal>(in);
    EXPECT_EQ(e.kind(), ErrorKind::UnknownVariant);
    // Positions are byte offsets: the one-byte array header is at 0, so the number starts at 1.
    // For 18 40 that is the first byte of the two that encode 64.
    EXPECT_EQ(e.position(), std::optional<std::size_t>(1));
  }
  EXPECT_EQ(decode_err<Signal>({0x82, 0x18, 0x40, 0x80}).variant(), Int::from(64));
}

TEST(Rules, MissingRequiredFieldsNameTheirContext) {
  auto e = decode_err<Signal>({0x82, 0x00, 0x80});
  EXPECT_EQ(e.kind(), ErrorKind::MissingValue);
  EXPECT_EQ(e.field_index(), 0u);
  EXPECT_EQ(e.message(), "Signal::Hello::_0");
  // The single element 05 fills `seq`, so `mood` is the first required field left without a value.
  // `stream` has a default and can't be the one reported.
  EXPECT_EQ(decode_err<Signal>({0x82, 0x03, 0x81, 0x05}).message(), "Signal::Mark::mood");
  EXPECT_EQ(decode_err<Signal>({0x82, 0x03, 0x80}).message(), "Signal::Mark::seq")
      << "the first missing field is reported";
  EXPECT_EQ(decode_err<Guest>({0x80}).message(), "Guest::name");
  // Inside a union, a record reports its own context.
  EXPECT_EQ(decode_err<Signal>({0x82, 0x00, 0x81, 0x80}).message(), "Guest::name");
  // A field's own error comes back without context.
  auto typed = decode_err<Guest>({0x81, 0x05});
  EXPECT_EQ(typed.kind(), ErrorKind::TypeMismatch);
  // The offset of the offending 05, just after the one-byte array header.
  EXPECT_EQ(typed.position(), std::optional<std::size_t>(1));
}

TEST(Rules, UnionWithoutANameGivesAlternativeContexts) {
  EXPECT_EQ(decode_err<Addr>({0x82, 0x00, 0x81, 0x44, 1, 2, 3, 4}).message(), "V4::port");
  const Addr a = V4{{1, 2, 3, 4}, 80};
  EXPECT_EQ(decode_ok<Addr>(encode_to_vec(a)), a);
}

TEST(Rules, TopLevelTellsNewerMessagesFromBrokenOnes) {
  auto newer = decode_top_level<Signal>(B{0x82, 0x09, 0x82, 0x01, 0x02});
  ASSERT_TRUE(newer);
  // At the top level an unknown number is a successful result that carries the number, so a caller
  // can tell a newer message from a damaged one.
  EXPECT_TRUE(newer->is_newer());
  EXPECT_EQ(newer->newer_variant, Int::from(9));
  auto known = decode_top_level<Signal>(B{0x82, 0x02, 0x80});
  ASSERT_TRUE(known);
  EXPECT_EQ(known->message, Signal{signal::Quit{}});
  // The same newer variant nested inside a required field fails.
  auto nested = decode_top_level<Strict>(B{0x81, 0x82, 0x09, 0x80});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), ErrorKind::Message);
  EXPECT_THAT(nested.error().to_string(),
              testing::EndsWith(": an unknown variant where the protocol doesn't allow skipping "
                                "(see corvane_proto::cbor)"));
  // ...while a plain decode passes the unknown variant up unchanged.
  EXPECT_EQ(decode_err<Strict>({0x81, 0x82, 0x09, 0x80}).kind(), ErrorKind::UnknownVariant);
}

TEST(Rules, FixedBytesOpenKindsAndRanges) {
  auto wrong = decode_err<std::array<std::uint8_t, 4>>({0x43, 1, 2, 3});
  EXPECT_EQ(wrong.to_string(), "byte slice length does not match expected array length");
  EXPECT_EQ(decode_ok<Mood>({0x07}), static_cast<Mood>(7));
  EXPECT_EQ(encode_to_vec(static_cast<Mood>(7)), (B{0x07}));
  EXPECT_EQ(open_kind_name(Mood::Busy, kMoodNames), "busy");
  EXPECT_EQ(open_kind_name(static_cast<Mood>(7), kMoodNames), "Unknown(7)");
  // The eight bytes hold 2^32 = 4294967296, one more than a 32-bit kind can store. Being open to
  // unknown values doesn't lift the range limit.
  EXPECT_EQ(decode_err<Mood>({0x1b, 0, 0, 0, 1, 0, 0, 0, 0}).kind(), ErrorKind::OutOfRange);
  EXPECT_EQ(decode_err<std::uint8_t>({0x19, 0x01, 0x00}).kind(), ErrorKind::OutOfRange);
  // c3 starts a two-byte UTF-8 sequence, but 28 isn't a continuation byte.
  EXPECT_EQ(decode_err<std::string>({0x62, 0xc3, 0x28}).kind(), ErrorKind::InvalidUtf8);
  EXPECT_EQ(decode_ok<Bytes>({0x42, 0x01, 0x02}), (Bytes{1, 2}));
  EXPECT_EQ(decode_ok<U8List>({0x82, 0x01, 0x18, 0xff}), (U8List{1, 255}));
  // The range applies per item: 18 ff is 255 and fits, 19 01 00 is 256 and doesn't.
  EXPECT_EQ(decode_err<U8List>({0x81, 0x19, 0x01, 0x00}).kind(), ErrorKind::OutOfRange);
}

TEST(Rules, FloatsAndSignedFields) {
  const Point p{0.5f, 0.25f, -3};
  // 0.5 and 0.25 are exact in binary, so bytes and equality can be compared directly. Floats take
  // fa and four bytes. -3 is 0x22 because CBOR stores a negative n as -1 - n, here 2, on top of
  // 0x20.
  EXPECT_EQ(encode_to_vec(p),
            (B{0x83, 0xfa, 0x3f, 0x00, 0x00, 0x00, 0xfa, 0x3e, 0x80, 0x00, 0x00, 0x22}));
  EXPECT_EQ(decode_ok<Point>(encode_to_vec(p)), p);
  // A double where a float is expected.
  EXPECT_EQ(decode_err<Point>({0x83, 0xfb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0, 0xfa, 0, 0, 0, 0, 0x00}).kind(),
            ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_err<Point>({0x83, 0xfa, 0, 0, 0, 0, 0xfa, 0, 0, 0, 0, 0x19, 0x9c, 0x40}).kind(),
            ErrorKind::OutOfRange);  // 40000 doesn't fit i16
}

TEST(Rules, MapRecords) {
  const Handshake h{1, std::nullopt, {0xaa}};
  // a2 counts two entries: key 00 with value 01, then key 02 with the byte string 41 aa. Key 01 is
  // missing because `pairing` is absent.
  EXPECT_EQ(encode_to_vec(h), (B{0xa2, 0x00, 0x01, 0x02, 0x41, 0xaa}));
  EXPECT_EQ(decode_ok<Handshake>(encode_to_vec(h)), h);
  const Handshake with_pairing{2, Bytes{1}, {}};
  EXPECT_EQ(decode_ok<Handshake>(encode_to_vec(with_pairing)), with_pairing);
  // Keys in any order, unknown keys skipped, null optional absent.
  EXPECT_EQ(decode_ok<Handshake>({0xa4, 0x02, 0x40, 0x07, 0x82, 0x01, 0x02, 0x01, 0xf6, 0x00, 0x01}),
            (Handshake{1, std::nullopt, {}}));
  EXPECT_EQ(decode_ok<Handshake>({0xbf, 0x00, 0x01, 0x02, 0x40, 0xff}), (Handshake{1, std::nullopt, {}}));
  auto missing = decode_err<Handshake>({0xa1, 0x00, 0x01});
  EXPECT_EQ(missing.kind(), ErrorKind::MissingValue);
  // An empty byte string (40) satisfies `noise`, but a missing key doesn't, as the field is
  // neither optional nor defaulted.
  EXPECT_EQ(missing.message(), "Handshake::noise");
  // A repeated key is an error; neither the first nor the second value wins.
  EXPECT_EQ(decode_err<Handshake>({0xa2, 0x00, 0x01, 0x00, 0x02}).message(), "duplicate map key");
  // The empty map.
  EXPECT_EQ(encode_to_vec(Confirm{}), (B{0xa0}));
  EXPECT_TRUE(decode<Confirm>(B{0xa0}));
}

TEST(Rules, IpAddresses) {
  using boost::asio::ip::make_address;
  // The second element is the address bytes directly, with no fields array around them: number 0
  // with 4 bytes for IPv4, number 1 with 16 (0x50) for IPv6.
  EXPECT_EQ(encode_to_vec(make_address("192.168.1.2")), (B{0x82, 0x00, 0x44, 192, 168, 1, 2}));
  const auto v6 = make_address("2001:db8::1");
  B v6_bytes{0x82, 0x01, 0x50, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(encode_to_vec(v6), v6_bytes);
  EXPECT_EQ(decode_ok<boost::asio::ip::address>(v6_bytes), v6);
  EXPECT_EQ(decode_err<boost::asio::ip::address>({0x82, 0x00, 0x43, 1, 2, 3}).message(),
            "byte slice length does not match expected array length");
  auto family = decode_err<boost::asio::ip::address>({0x82, 0x02, 0x44, 1, 2, 3, 4});
  EXPECT_EQ(family.kind(), ErrorKind::UnknownVariant);
  EXPECT_EQ(family.position(), std::optional<std::size_t>(1));
}

TEST(Rules, ListsNeverReserveBeyondTheInput) {
  // A declared length of 2^32 with three bytes of input.
  EXPECT_EQ(decode_err<std::vector<std::uint32_t>>({0x9a, 0xff, 0xff, 0xff, 0xff, 0x01}).kind(),
            ErrorKind::EndOfInput);
  // The header claims 2^64 - 1 items and nothing follows. Reserving space for that count would
  // fail before the end of input could be reported, so a declared length can't be used as a size
  // to allocate.
  EXPECT_EQ(decode_err<std::vector<Signal>>({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}).kind(),
            ErrorKind::EndOfInput);
  EXPECT_EQ(decode_ok<std::vector<std::uint32_t>>({0x9f, 0x01, 0x02, 0xff}),
            (std::vector<std::uint32_t>{1, 2}));
}

TEST(Rules, DecodeReadsOneItemAndIgnoresWhatFollows) {
  // The two ff bytes after the value would be invalid as an item, yet the decode succeeds. Success
  // therefore doesn't show that the whole buffer was used.
  EXPECT_EQ(decode_ok<Signal>({0x82, 0x02, 0x80, 0xff, 0xff}), Signal{signal::Quit{}});
}

}  // namespace
}  // namespace corvane::proto::cbor
