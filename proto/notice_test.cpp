/*
 * Holds notices to their exact bytes in both directions, then feeds the decoder input that is
 * loose, broken or newer than it knows. The two helpers call decode_notice and encode_notice
 * directly, where an unknown variant is an error. Slot wraps a notice in a skippable field, where
 * the same variant only leaves the field empty. The last test compares with a separate CBOR
 * implementation, so that a mistake shared by our reader and writer would show.
 */
#include "proto/notice.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/testing/cbor_peer.h"

namespace corvane::proto {
namespace {

using B = std::vector<std::uint8_t>;
using cbor::ErrorKind;

cbor::DecodeResult<Notice> decode(const B& bytes) {
  cbor::Reader r(bytes);
  return decode_notice(r);
}

B encode(const Notice& n) {
  B out;
  cbor::Writer w(out);
  encode_notice(w, n);
  return out;
}

TEST(Notice, Bytes) {
  // A notice is an array of two, the variant number and an array of its fields: CaptureFailed "x"
  // is 82, 02, then 81 61 78. Variants without fields still write the empty array 80.
  const std::vector<std::pair<Notice, B>> table{
      {notice::NoDisplays{}, {0x82, 0x00, 0x80}},
      {notice::Wayland{}, {0x82, 0x01, 0x80}},
      {notice::CaptureFailed{"x"}, {0x82, 0x02, 0x81, 0x61, 'x'}},
      {notice::CaptureRecovered{}, {0x82, 0x03, 0x80}},
      {notice::AudioFailed{""}, {0x82, 0x04, 0x81, 0x60}},
      {notice::AudioRecovered{}, {0x82, 0x05, 0x80}},
      {notice::MissingPermissions{true, false}, {0x82, 0x06, 0x82, 0xF5, 0xF4}},
      {notice::Awdl{true}, {0x82, 0x07, 0x81, 0xF5}},
      {notice::WindowsToGo{}, {0x82, 0x08, 0x80}},
  };
  for (const auto& [notice, bytes] : table) {
    EXPECT_EQ(encode(notice), bytes) << notice_kind_name(notice);
    auto back = decode(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, notice);
  }
  // Names from the start, the later part and the end of the table, so a name inserted or lost in
  // between shifts at least one of them.
  EXPECT_EQ(notice_kind_name(notice::NoDisplays{}), "noDisplays");
  EXPECT_EQ(notice_kind_name(notice::MissingPermissions{}), "missingPermissions");
  EXPECT_EQ(notice_kind_name(notice::WindowsToGo{}), "windowsToGo");
}

TEST(Notice, LenientShapes) {
  // Unit variants skip whatever stands in the second element.
  for (const B& in : {B{0x82, 0x00, 0x82, 0x01, 0x02}, B{0x82, 0x00, 0x61, 'x'}, B{0x82, 0x00, 0x05}}) {
    EXPECT_EQ(*decode(in), Notice{notice::NoDisplays{}});
  }
  // A third field, 7, after the two known ones is ignored.
  EXPECT_EQ(*decode({0x82, 0x06, 0x83, 0xF5, 0xF4, 0x07}), Notice(notice::MissingPermissions{true, false}));
  // The field array may be of indefinite length, 9F up to FF; the outer pair may not, as the fault
  // cases show.
  EXPECT_EQ(*decode({0x82, 0x02, 0x9F, 0x61, 'x', 0xFF}), Notice(notice::CaptureFailed{"x"}));
}

TEST(Notice, Faults) {
  struct Case {
    B bytes;
    ErrorKind kind;
    // Left empty where only the kind of error is compared.
    std::string message;
  };
  // A missing field is reported by name, the first one in field order: with no fields it is
  // `screen`, with one it is `input`. The outer array must announce exactly two elements, so 9F 00
  // 80 FF fails even though it holds two. 0x20 is the number -1, an unknown variant and not a type
  // error. The last case promises a text of two bytes and has one.
  const std::vector<Case> cases{
      {{0x82, 0x02, 0x80}, ErrorKind::MissingValue, "Notice::CaptureFailed::detail"},
      {{0x82, 0x04, 0x80}, ErrorKind::MissingValue, "Notice::AudioFailed::detail"},
      {{0x82, 0x06, 0x81, 0xF5}, ErrorKind::MissingValue, "Notice::MissingPermissions::input"},
      {{0x82, 0x06, 0x80}, ErrorKind::MissingValue, "Notice::MissingPermissions::screen"},
      {{0x82, 0x07, 0x80}, ErrorKind::MissingValue, "Notice::Awdl::active"},
      {{0x82, 0x04, 0x81, 0x05}, ErrorKind::TypeMismatch, ""},
      {{0x81, 0x00}, ErrorKind::Message, "expected enum (2-element array)"},
      {{0x83, 0x00, 0x80, 0x01}, ErrorKind::Message, "expected enum (2-element array)"},
      {{0x9F, 0x00, 0x80, 0xFF}, ErrorKind::Message, "expected enum (2-element array)"},
      {{0x00}, ErrorKind::TypeMismatch, ""},
      {{0x82, 0x09, 0x80}, ErrorKind::UnknownVariant, ""},
      {{0x82, 0x20, 0x80}, ErrorKind::UnknownVariant, ""},
      {{0x82, 0x02, 0x81, 0x62, 'x'}, ErrorKind::EndOfInput, ""},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r) << testing::to_hex(c.bytes);
    EXPECT_EQ(r.error().kind(), c.kind) << testing::to_hex(c.bytes) << ": " << r.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Where a notice stands as a skippable value (HostMsg::Notice), a notice of
// a newer host is passed over with a debug line.
struct Slot {
  std::optional<Notice> notice;
  static constexpr std::string_view kName = "Slot";
  // `skippable` in place of `field` is what turns an unknown variant into an empty optional.
  static constexpr auto fields() { return std::tuple{cbor::skippable(&Slot::notice, "_0")}; }
};

TEST(Notice, NewerNoticesAreSkippedWhereSkippable) {
  // Has to exist before the first decode, because the lines counted below are logged while
  // decoding.
  log::Capture capture;
  // The leading 81 is Slot's own array of one field. The second input also carries two fields,
  // which must be skipped with the notice.
  for (const B& in : {B{0x81, 0x82, 0x09, 0x80}, B{0x81, 0x82, 0x20, 0x82, 0x01, 0x02}}) {
    auto r = cbor::decode<Slot>(in);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->notice);
  }
  auto negative = cbor::decode<Slot>(B{0x81, 0x82, 0x20, 0x80});  // -1
  ASSERT_TRUE(negative);
  EXPECT_FALSE(negative->notice);
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug, "variant=9"));
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug, "variant=-1"));
  // Two from the loop and one from the negative variant.
  EXPECT_EQ(capture.count("corvane_proto::cbor", log::Level::debug, "skipping an item from a newer version"), 3u);
  // Null and an empty field array are no notice; a broken known notice fails.
  EXPECT_FALSE(cbor::decode<Slot>(B{0x81, 0xF6})->notice);
  EXPECT_FALSE(cbor::decode<Slot>(B{0x80})->notice);
  EXPECT_EQ(cbor::decode<Slot>(B{0x81, 0x82, 0x02, 0x80}).error().message(), "Notice::CaptureFailed::detail");
}

TEST(Notice, AgreesWithAnIndependentCbor) {
  // Requests are queued and answered together by run(), in the order they were made, so answers[2]
  // belongs to the encode request.
  testing::CborPeer peer;
  peer.check(encode(notice::MissingPermissions{false, true}), "[6, [False, True]]");
  // C3 A9 is the UTF-8 form of U+00E9, which the expected text writes as an escape.
  peer.check(encode(notice::CaptureFailed{"caf\xc3\xa9"}), "[2, ['caf\\u00e9']]");
  peer.encode("[7, [True]]");
  auto answers = peer.run();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], "ok");
  EXPECT_EQ(answers[1], "ok");
  EXPECT_EQ(*decode(testing::from_hex(answers[2])), Notice(notice::Awdl{true}));
}

}  // namespace
}  // namespace corvane::proto
