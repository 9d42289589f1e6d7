/*
 * Checks the CBOR writer, reader and helper functions against bytes written out by hand. Writer
 * tests collect output through write() and compare it exactly; the integer table also feeds the
 * same bytes back through a Reader. Reader tests place a Reader over a small buffer, make a typed
 * read or a skip, and look at the value, the error kind or the offset. A failed read leaves the
 * position alone, so several tests first try a type that does not fit and then read the same item
 * with one that does.
 */
#include "proto/cbor.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::proto::cbor {
namespace {

using B = std::vector<std::uint8_t>;

// Runs `fn` on a Writer over an empty vector and returns what was appended. `out` is returned
// while `w` still exists, so the writer has to store its bytes during each call and not when it is
// destroyed.
B write(auto&& fn) {
  B out;
  Writer w(out);
  fn(w);
  return out;
}

TEST(CborWriter, IntegersTakeTheShortestHead) {
  struct Case {
    std::int64_t value;
    B bytes;
  };
  // Values sit on both sides of each change in head width: up to 23 in the first byte, then one,
  // two, four or eight further bytes. A negative n is stored as -1 - n, so -24 still fits the
  // first byte (23), -25 becomes 0x38 0x18 (24), and -257 becomes 256 and needs two bytes. The
  // smallest int64 is stored as 2^63 - 1.
  const Case cases[] = {
      {0, {0x00}},
      {23, {0x17}},
      {24, {0x18, 0x18}},
      {255, {0x18, 0xff}},
      {256, {0x19, 0x01, 0x00}},
      {65535, {0x19, 0xff, 0xff}},
      {65536, {0x1a, 0x00, 0x01, 0x00, 0x00}},
      {4294967295, {0x1a, 0xff, 0xff, 0xff, 0xff}},
      {4294967296, {0x1b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {-1, {0x20}},
      {-24, {0x37}},
      {-25, {0x38, 0x18}},
      {-256, {0x38, 0xff}},
      {-257, {0x39, 0x01, 0x00}},
      {std::numeric_limits<std::int64_t>::min(),
       {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write([&](Writer& w) { w.i64(c.value); }), c.bytes) << c.value;
    Reader r(c.bytes);
    auto back = r.i64();
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(r.at_end());
  }
  // This value does not fit the table's signed column, so it is checked separately and only for
  // writing.
  EXPECT_EQ(write([](Writer& w) { w.u64(std::numeric_limits<std::uint64_t>::max()); }),
            (B{0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
}

TEST(CborWriter, OtherItems) {
  EXPECT_EQ(write([](Writer& w) { w.boolean(false).boolean(true).null(); }), (B{0xf4, 0xf5, 0xf6}));
  EXPECT_EQ(write([](Writer& w) { w.f32(0.5f); }), (B{0xfa, 0x3f, 0x00, 0x00, 0x00}));
  EXPECT_EQ(write([](Writer& w) { w.text("x"); }), (B{0x61, 0x78}));
  EXPECT_EQ(write([](Writer& w) { w.text(""); }), (B{0x60}));
  EXPECT_EQ(write([](Writer& w) { w.bytes(B{1, 2}); }), (B{0x42, 0x01, 0x02}));
  // array() and map() write just the head; the caller supplies the items. A count of 24 moves out
  // of the first byte, as it does for integers.
  EXPECT_EQ(write([](Writer& w) { w.array(2).map(0).array(24); }), (B{0x82, 0xa0, 0x98, 0x18}));
  B buf{0xaa};
  Writer(buf).u64(1);
  EXPECT_EQ(buf, (B{0xaa, 0x01})) << "bytes already in the buffer stay in front";
}

TEST(CborReader, AcceptsEveryHeadWidthIncludingNonShortest) {
  // The value 5 with each possible argument width. u8() judges the value and not the width, so
  // even the eight-byte form is accepted.
  const B inputs[] = {{0x05},
                      {0x18, 0x05},
                      {0x19, 0x00, 0x05},
                      {0x1a, 0x00, 0x00, 0x00, 0x05},
                      {0x1b, 0, 0, 0, 0, 0, 0, 0, 0x05}};
  for (const auto& in : inputs) {
    Reader r(in);
    auto v = r.u8();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 5);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(CborReader, IntegerRangeAndSign) {
  {
    B in{0x19, 0x01, 0x00};  // 256
    Reader r(in);
    auto v = r.u8();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ErrorKind::OutOfRange);
    EXPECT_EQ(r.offset(), 0u) << "a failed read consumes nothing";
    EXPECT_EQ(*r.u16(), 256);
  }
  {
    B in{0x20};  // -1
    Reader r(in);
    auto v = r.u32();
    ASSERT_FALSE(v);
    // CBOR gives negative integers a type of their own, so an unsigned read reports the wrong type
    // here, not a value out of range.
    EXPECT_EQ(v.error().kind(), ErrorKind::TypeMismatch);
    EXPECT_EQ(v.error().found(), Type::NegInt);
    EXPECT_EQ(*r.i32(), -1);
  }
  {
    // 0x80 is 128, and -1 - 128 = -129, one below the int8 range. A signed read accepts the type,
    // so this time the error is about range.
    B in{0x38, 0x80};  // -129
    Reader r(in);
    EXPECT_EQ(r.i8().error().kind(), ErrorKind::OutOfRange);
    EXPECT_EQ(*r.i16(), -129);
  }
  {
    B in{0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0};  // 2^63
    Reader r(in);
    EXPECT_EQ(r.i64().error().kind(), ErrorKind::OutOfRange);
    EXPECT_EQ(*r.u64(), 1ULL << 63);
  }
  {
    // The argument is 2^64 - 1, so the value is -1 - (2^64 - 1) = -2^64, which no 64-bit integer
    // holds. Int therefore carries the sign separately, and to_string() has to add the 1 without
    // wrapping.
    B in{0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // -2^64
    Reader r(in);
    auto v = r.integer();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->negative);
    EXPECT_EQ(v->to_string(), "-18446744073709551616");
  }
}

TEST(CborReader, FloatsMustBeSinglePrecision) {
  B single{0xfa, 0x3f, 0x00, 0x00, 0x00};
  Reader r1(single);
  EXPECT_EQ(*r1.f32(), 0.5f);
  // This is 0.5 as a double, which a float could hold exactly. It is still refused, because the
  // encoded width decides and not the value; the half-precision 0.5 below fares the same.
  B dbl{0xfb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0};
  Reader r2(dbl);
  auto v = r2.f32();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(v.error().found(), Type::F64);
  B half{0xf9, 0x38, 0x00};
  Reader r3(half);
  EXPECT_EQ(r3.f32().error().found(), Type::F16);
  // The type is right but two of the four value bytes are missing, so the error is the end of
  // input and not a mismatch.
  B cut{0xfa, 0x3f, 0x00};
  Reader r4(cut);
  EXPECT_EQ(r4.f32().error().kind(), ErrorKind::EndOfInput);
}

TEST(CborReader, TextIsCheckedAsUtf8) {
  struct Case {
    B bytes;
    bool ok;
  };
  // Each head's length counts bytes and matches the data, so the items are complete and only their
  // contents can fail. That is why the last row gives InvalidUtf8 and not EndOfInput.
  const Case cases[] = {
      {{0x62, 0xc3, 0xa9}, true},              // é
      {{0x64, 0xf0, 0x9f, 0x98, 0x80}, true},  // U+1F600
      {{0x62, 0xc3, 0x28}, false},             // bad continuation
      {{0x62, 0xc0, 0x80}, false},             // overlong NUL
      {{0x63, 0xed, 0xa0, 0x80}, false},       // surrogate
      {{0x64, 0xf4, 0x90, 0x80, 0x80}, false}, // above U+10FFFF
      {{0x61, 0xc3}, false},                   // truncated sequence
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = r.text();
    EXPECT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().kind(), ErrorKind::InvalidUtf8);
    }
  }
  // Well-formed text "x" sent in chunks. text() takes only definite-length strings and names the
  // type it met.
  B indefinite{0x7f, 0x61, 0x78, 0xff};
  Reader r(indefinite);
  EXPECT_EQ(r.text().error().found(), Type::TextIndef);
}

TEST(CborReader, DeclaredLengthsBeyondTheInputFailWithoutAllocating) {
  B huge_bytes{0x5b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  Reader r1(huge_bytes);
  EXPECT_EQ(r1.bytes().error().kind(), ErrorKind::EndOfInput);
  // A length of 2^64 - 1 added to the offset 9 would wrap round to 8 in 64 bits, so the length has
  // to be compared with the bytes that remain.
  B huge_text{0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Reader r2(huge_text);
  EXPECT_EQ(r2.text().error().kind(), ErrorKind::EndOfInput);
  B huge_array{0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  Reader r3(huge_array);
  EXPECT_EQ(r3.skip().error().kind(), ErrorKind::EndOfInput);
  // 2^63 pairs are 2^64 items, which wraps to 0 in 64 bits. Counting that way would take this for
  // an empty map and let the skip succeed.
  B huge_map{0xbb, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x00};
  Reader r4(huge_map);
  EXPECT_EQ(r4.skip().error().kind(), ErrorKind::EndOfInput);
}

TEST(CborReader, ArrayAndMapHeads) {
  // An array of 3, an indefinite array, a break, a map of 1 and an indefinite map. The calls read
  // only heads and do not track nesting, so they can follow one another although the containers
  // are never filled. An empty optional stands for indefinite length.
  B in{0x83, 0x9f, 0xff, 0xa1, 0xbf};
  Reader r(in);
  EXPECT_EQ(*r.array(), std::optional<std::uint64_t>(3));
  EXPECT_EQ(*r.array(), std::nullopt);
  EXPECT_TRUE(*r.take_break());
  EXPECT_EQ(*r.map(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(*r.map(), std::nullopt);
  EXPECT_EQ(r.take_break().error().kind(), ErrorKind::EndOfInput);
  B not_array{0x61, 0x78};
  Reader r2(not_array);
  auto a = r2.array();
  EXPECT_EQ(a.error().kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(a.error().found(), Type::Text);
}

TEST(CborReader, SkipsWholeItemsOfEveryType) {
  // A tag is not an item by itself: skipping 0xc1 must also take the integer behind it, and the
  // 0xd8 0x20 row has a tagged item inside a tagged array.
  const B items[] = {
      {0x00},
      {0x3b, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x43, 1, 2, 3},
      {0x5f, 0x41, 0x01, 0x40, 0xff},
      {0x7f, 0x61, 0x78, 0xff},
      {0x82, 0x01, 0x82, 0x02, 0x03},
      {0x9f, 0x01, 0x9f, 0xff, 0x82, 0x01, 0x02, 0xff},
      {0xa2, 0x01, 0x02, 0x61, 0x6b, 0x80},
      {0xbf, 0x01, 0x9f, 0xff, 0xff},
      {0xc1, 0x1a, 0, 0, 0, 0},
      {0xd8, 0x20, 0x82, 0xc0, 0x00, 0x01},
      {0xf4}, {0xf6}, {0xf7}, {0xf0}, {0xf8, 0x20},
      {0xf9, 0, 0}, {0xfa, 0, 0, 0, 0}, {0xfb, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x80}, {0xa0}, {0x9f, 0xff},
  };
  for (const auto& item : items) {
    B in = item;
    in.push_back(0x07);  // the next item must be untouched
    Reader r(in);
    ASSERT_TRUE(r.skip()) << ::testing::PrintToString(item);
    EXPECT_EQ(r.offset(), item.size()) << ::testing::PrintToString(item);
    EXPECT_EQ(*r.u8(), 7);
  }
}

TEST(CborReader, SkipRefusesMalformedAndTruncatedItems) {
  const B bad[] = {
      {},
      {0xff},                    // a break with nothing open
      {0x1c},                    // reserved additional information
      {0x1f},                    // indefinite integer
      {0x82, 0x01},              // array cut short
      {0x9f, 0x01},              // indefinite array without break
      {0x5f, 0x61, 0x78, 0xff},  // text chunk inside indefinite bytes
      {0x5f, 0x5f, 0xff, 0xff},  // nested indefinite chunk
      {0x42, 0x01},              // string cut short
      {0xc1},                    // tag without item
      {0x19, 0x01},              // head cut short
  };
  for (const auto& in : bad) {
    Reader r(in);
    EXPECT_FALSE(r.skip()) << ::testing::PrintToString(in);
    // The fault may show only after part of the item has been walked, as in 0x82 0x01, where the
    // second element is missing. The reader must still end up where it started.
    EXPECT_EQ(r.offset(), 0u) << "a failed skip consumes nothing";
  }
}

TEST(CborReader, SkipHandlesDeepNestingWithoutRecursion) {
  // A frame's worth of one-element arrays nested inside each other.
  B deep(1 << 20, 0x81);
  // This one integer completes the innermost array, and with it every array around it.
  deep.push_back(0x00);
  Reader r(deep);
  ASSERT_TRUE(r.skip());
  EXPECT_TRUE(r.at_end());

  B cut(1 << 20, 0x81);
  Reader r2(cut);
  EXPECT_EQ(r2.skip().error().kind(), ErrorKind::EndOfInput);

  B maps;
  // Each step opens a map of one pair and gives its key, 0; the next map is the value. The null
  // added after the loop is the innermost value.
  for (int i = 0; i < 100000; ++i) maps.insert(maps.end(), {0xa1, 0x00});
  maps.push_back(0xf6);
  Reader r3(maps);
  ASSERT_TRUE(r3.skip());
  EXPECT_TRUE(r3.at_end());

  // Every indefinite container needs its own break, so open levels must be remembered, and their
  // number is limited. Exactly the limit still passes.
  B indefinite(Reader::kMaxIndefiniteDepth, 0x9f);
  indefinite.insert(indefinite.end(), Reader::kMaxIndefiniteDepth, 0xff);
  Reader r4(indefinite);
  EXPECT_TRUE(r4.skip());

  // Well formed, with a break for each array, so only the depth limit can refuse it. The test
  // relies on 100000 being above kMaxIndefiniteDepth.
  B too_deep(100000, 0x9f);
  too_deep.insert(too_deep.end(), 100000, 0xff);
  Reader r5(too_deep);
  auto e = r5.skip();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::Message);
}

TEST(CborHelpers, EnumHeaderEndAndVariantIndex) {
  // The result is the offset just past the array head, where the variant number starts: 1 for a
  // one-byte head, 2 when the length takes a byte of its own. Empty input or anything but an array
  // gives no value.
  EXPECT_EQ(cbor_enum_header_end(B{0x82, 0x05, 0x80}), 1u);
  EXPECT_EQ(cbor_enum_header_end(B{0x9f, 0x05, 0x80, 0xff}), 1u);
  EXPECT_EQ(cbor_enum_header_end(B{0x98, 0x02, 0x05, 0x80}), 2u);
  EXPECT_EQ(cbor_enum_header_end(B{}), std::nullopt);
  EXPECT_EQ(cbor_enum_header_end(B{0x05}), std::nullopt);
  EXPECT_EQ(cbor_peek_variant_index(B{0x82, 0x18, 0x20, 0x80}), Int::from(32));
  // Peeking reports any integer it finds, even a negative one that no variant can have. A text in
  // that place or a missing number gives no value.
  EXPECT_EQ(cbor_peek_variant_index(B{0x82, 0x20, 0x80}), Int::from(-1));
  EXPECT_EQ(cbor_peek_variant_index(B{0x82, 0x61, 0x78}), std::nullopt);
  EXPECT_EQ(cbor_peek_variant_index(B{0x82}), std::nullopt);
}

TEST(CborHelpers, ErrorTextsAndContext) {
  const auto unknown = DecodeError::unknown_variant(Int::from(9), 1);
  EXPECT_EQ(unknown.to_string(), "unknown variant 9 at position 1");
  const auto forbidden = forbid_unknown_variant(unknown);
  // The kind changes from unknown variant to Message, while the position and the original text are
  // kept, so a caller that checks the kind can tell it from an unknown variant that may be
  // skipped.
  EXPECT_EQ(forbidden.kind(), ErrorKind::Message);
  EXPECT_EQ(forbidden.position(), std::optional<std::size_t>(1));
  EXPECT_EQ(forbidden.to_string(),
            "unknown variant 9 at position 1: an unknown variant where the protocol doesn't "
            "allow skipping (see corvane_proto::cbor)");
  EXPECT_TRUE(forbidden.message().ends_with(
      ": an unknown variant where the protocol doesn't allow skipping (see corvane_proto::cbor)"));

  const auto other = DecodeError::end_of_input(4);
  // Errors of other kinds come back unchanged.
  EXPECT_EQ(forbid_unknown_variant(other), other);

  // Adding context sets the message but keeps the kind, field index and position. The text then
  // reads kind, index, position, context.
  const auto missing = cbor_error_with_context(DecodeError::missing_value(1, 7), "Peer::ip");
  EXPECT_EQ(missing.kind(), ErrorKind::MissingValue);
  EXPECT_EQ(missing.field_index(), 1u);
  EXPECT_EQ(missing.position(), std::optional<std::size_t>(7));
  EXPECT_EQ(missing.message(), "Peer::ip");
  EXPECT_EQ(missing.to_string(), "missing value 1 at position 7: Peer::ip");
  EXPECT_EQ(fmt::format("{}", DecodeError::message("expected enum (2-element array)", 0)),
            "expected enum (2-element array)");
  EXPECT_EQ(DecodeError::type_mismatch(Type::Null, std::nullopt, "expected u8").to_string(),
            "unexpected type null: expected u8");
  EXPECT_EQ(DecodeError::other(Error("disk on fire")).to_error().message(), "disk on fire");
}

}  // namespace
}  // namespace corvane::proto::cbor
