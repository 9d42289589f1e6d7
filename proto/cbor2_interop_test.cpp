// The wire rules against an independent CBOR implementation (python3-cbor2):
// what we write, cbor2 reads as the intended structure, byte for byte the way
// cbor2 itself would write it; what cbor2 writes, we read.
#include <gtest/gtest.h>

#include <limits>

#include "proto/frame.h"
#include "proto/testing/cbor2_peer.h"
#include "proto/testing/sample_messages.h"

namespace corvane::proto::testing {
namespace {

using B = std::vector<std::uint8_t>;
using cbor::encode_to_vec;

// Both helpers below and the tests that talk to the peer directly go through this one reference,
// so a peer left unusable by one test would fail the ones after it.
Cbor2Peer& peer() { return Cbor2Peer::shared(); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failure is
// recorded and an empty string returned, which no expected text in this file equals.
std::string diag_of(const B& bytes) {
  auto d = peer().diag(bytes);
  EXPECT_TRUE(d) << (d ? "" : d.error().chain());
  return d.value_or("");
}

// The opposite direction to diag_of: diagnostic text in, cbor2's bytes out. A failure is recorded
// here and yields an empty vector, so the caller goes on with empty input.
B cbor2_bytes(std::string_view diagnostic) {
  auto b = peer().encode(diagnostic);
  EXPECT_TRUE(b) << diagnostic << ": " << (b ? "" : b.error().chain());
  return b.value_or(B{});
}

TEST(Cbor2Interop, Cbor2ReadsWhatWeWriteAndWouldWriteTheSameBytes) {
  struct Case {
    B ours;
    std::string diag;
  };
  const auto v6 = boost::asio::ip::make_address("::1");
  // Three hundred bytes of 7 as hex digits. The length is above 255, so the byte string needs a
  // two-byte length in its head.
  std::string sevens;
  for (int i = 0; i < 300; ++i) sevens += "07";
  // The rows also pin what is left out: a Mark whose last number is 0 ends after two elements, an
  // absent trailing optional disappears, and Handshake omits key 1 when it is unset but still
  // writes an empty key 2 as h''.
  const std::vector<Case> cases = {
      {encode_to_vec(Signal{signal::Quit{}}), "[2, []]"},
      {encode_to_vec(Signal{signal::Mark{7, Mood::Busy, 0}}), "[3, [7, 1]]"},
      {encode_to_vec(Signal{signal::Mark{4294967295u, Mood{77}, 3}}), "[3, [4294967295, 77, 3]]"},
      {encode_to_vec(Signal{signal::Hello{Guest{"zé", std::nullopt}}}), "[0, [[\"zé\"]]]"},
      {encode_to_vec(Signal{signal::Hello{Guest{"a", "b\"\n"}}}), "[0, [[\"a\", \"b\\\"\\n\"]]]"},
      {encode_to_vec(Signal{signal::Blob{{1, 2, 255}, std::numeric_limits<std::int64_t>::min(), v6}}),
       "[4, [h'0102ff', -9223372036854775808, [1, h'00000000000000000000000000000001']]]"},
      {encode_to_vec(Signal{signal::Blob{B(300, 7), 24, boost::asio::ip::make_address("10.0.0.1")}}),
       "[4, [h'" + sevens + "', 24, [0, h'0a000001']]]"},
      {encode_to_vec(Signal{signal::Blob{{}, -25, std::nullopt}}), "[4, [h'', -25]]"},
      {encode_to_vec(Handshake{1, std::nullopt, {0xaa}}), "{0: 1, 2: h'aa'}"},
      {encode_to_vec(Handshake{70000, B{1}, {}}), "{0: 70000, 1: h'01', 2: h''}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag_of(c.ours), c.diag);
    // Equal text does not prove equal bytes, since a number can be written with a wider head than
    // it needs. Encoding the text again and comparing bytes closes that gap.
    EXPECT_EQ(cbor2_bytes(c.diag), c.ours) << c.diag;
  }
}

TEST(Cbor2Interop, EveryFieldKindReadsAsIntended) {
  Carrier c;
  c.id = 513;
  c.skip = Signal{signal::Quit{}};
  c.list = {Signal{signal::Mark{1, Mood::Calm, 0}}, Signal{signal::Quit{}}};
  c.tag = {1, 2, 3, 4};
  c.shown = {0, 200};
  c.scale = 1.5f;
  // An unset `maybe` must be written as null because later fields are found by position, while the
  // false `flag` at the end can be dropped. Only the reading direction is checked: cbor2 would
  // write a plain 1.5 as a double, not as our single-precision float.
  EXPECT_EQ(diag_of(encode_to_vec(c)),
            "[513, null, [2, []], [[3, [1, 0]], [2, []]], h'01020304', [0, 200], 1.5]");
  c.flag = true;
  c.maybe = Signal{signal::Mark{2, Mood::Busy, 1}};
  EXPECT_EQ(diag_of(encode_to_vec(c)),
            "[513, [3, [2, 1, 1]], [2, []], [[3, [1, 0]], [2, []]], h'01020304', [0, 200], 1.5, true]");
}

TEST(Cbor2Interop, WeReadWhatCbor2Writes) {
  // Variant 9 in the list and the ninth element of the record are both unknown here. The first is
  // dropped from the list without disturbing its neighbours, the second is ignored. The suffix in
  // 1.5_2 asks for single precision.
  const B newer_list = cbor2_bytes(
      "[1, null, null, [[2, []], [9, [1]], [3, [1, 0]]], h'01020304', [], 1.5_2, false, \"newer\"]");
  auto c = cbor::decode<Carrier>(newer_list);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->list, (std::vector<Signal>{signal::Quit{}, signal::Mark{1, Mood::Calm, 0}}));
  EXPECT_EQ(c->scale, 1.5f);

  auto mark = cbor::decode<Signal>(cbor2_bytes("[3, [7, 1, 3, \"newer\", [1, 2]]]"));
  ASSERT_TRUE(mark) << mark.error().to_string();
  EXPECT_EQ(*mark, Signal{(signal::Mark{7, Mood::Busy, 3})});

  // The payload array may have indefinite length, and its missing third element reads as 0.
  auto indefinite = cbor::decode<Signal>(cbor2_bytes("[3, [_ 7, 1]]"));
  ASSERT_TRUE(indefinite) << indefinite.error().to_string();
  EXPECT_EQ(*indefinite, Signal{(signal::Mark{7, Mood::Busy, 0})});

  // Map keys may come in any order, and the unknown key 7 is skipped along with its value.
  auto hs = cbor::decode<Handshake>(cbor2_bytes("{2: h'aa', 7: \"later\", 0: 1}"));
  ASSERT_TRUE(hs) << hs.error().to_string();
  EXPECT_EQ(*hs, (Handshake{1, std::nullopt, {0xaa}}));

  auto blob = cbor::decode<Signal>(cbor2_bytes("[4, [h'00', -1, [0, h'7f000001']]]"));
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_EQ(std::get<signal::Blob>(*blob).where, boost::asio::ip::make_address("127.0.0.1"));
}

TEST(Cbor2Interop, WeRefuseWhatTheRulesRefuse) {
  struct Case {
    std::string diag;
    std::string text;  // the error's text, or a part of it
  };
  // The pair around a variant must have a definite length of two, unlike the payload array inside
  // it. 4294967296 is 2^32, one more than a 32-bit field can hold.
  const std::vector<Case> signal_cases = {
      {"[_ 3, [7, 1]]", "expected enum (2-element array)"},
      {"[1]", "expected enum (2-element array)"},
      {"[3, [4294967296, 1]]", "out of range"},
      {"[3, [7]]", "Signal::Mark::mood"},
      {"[0, [[\"a\", 5]]]", "unexpected type"},
  };
  for (const auto& c : signal_cases) {
    auto v = cbor::decode<Signal>(cbor2_bytes(c.diag));
    ASSERT_FALSE(v) << c.diag;
    EXPECT_NE(v.error().to_string().find(c.text), std::string::npos)
        << c.diag << " gave " << v.error().to_string();
  }
  // A double where a single-precision float stands.
  auto c = cbor::decode<Carrier>(cbor2_bytes("[1, null, null, [], h'01020304', [], 1.5]"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), cbor::ErrorKind::TypeMismatch);
  auto hs = cbor::decode<Handshake>(cbor2_bytes("{0: 1}"));
  ASSERT_FALSE(hs);
  // Key 2 is required, whereas the absent key 1 simply reads as no value.
  EXPECT_EQ(hs.error().kind(), cbor::ErrorKind::MissingValue);
  EXPECT_EQ(hs.error().message(), "Handshake::noise");
  // A newer top-level message is told from a broken one.
  auto top = cbor::decode_top_level<Signal>(cbor2_bytes("[9, [1, 2]]"));
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->is_newer());
  EXPECT_EQ(top->newer_variant, cbor::Int::from(9));
}

TEST(Cbor2Interop, FramesAppendedToOneBufferReadBackToBack) {
  B buffer;
  encode_frame(buffer, Signal{signal::Quit{}});
  encode_frame(buffer, Signal{signal::Mark{1000, Mood::Calm, 0}});
  auto frames = peer().frames(buffer);
  ASSERT_TRUE(frames) << frames.error().chain();
  EXPECT_EQ(*frames, "[2, []]; [3, [1000, 0]]");
}

TEST(Cbor2Interop, ThePeerReportsBrokenInputAsAnError) {
  // An array of two with one element, then a complete item with a second one left over, then text
  // with an unclosed bracket.
  EXPECT_FALSE(peer().diag(B{0x82, 0x01}));
  EXPECT_FALSE(peer().diag(B{0x01, 0x02}));
  EXPECT_FALSE(peer().encode("[1,"));
  // and goes on answering
  EXPECT_EQ(diag_of(B{0x80}), "[]");
}

}  // namespace
}  // namespace corvane::proto::testing
