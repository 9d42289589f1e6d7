/*
 * Pins the bytes of the handshake records, the prologue layout and the parsing of hexadecimal
 * keys. The intro tests start from one six-element sample, kept both as a struct and as bytes, and
 * append the optional privacy and mode to it. Other tests feed in unknown numbers, extra elements,
 * nulls and cut-off input to fix what the decoders accept. The last test compares the records with
 * a separate CBOR implementation, so that an error made alike in encoder and decoder would still
 * show.
 */
#include "proto/handshake.h"

#include <gtest/gtest.h>

#include "proto/testing/cbor_peer.h"

namespace corvane::proto {
namespace {

using B = std::vector<std::uint8_t>;
using cbor::ErrorKind;

// [1, "pc", "os", [30, 4000, 1080, true, 0], true, [[0, 0]]]
const B kIntro6{0x86, 0x01, 0x62, 'p', 'c', 0x62, 'o', 's', 0x85, 0x18, 0x1E, 0x19, 0x0F, 0xA0,
                0x19, 0x04, 0x38, 0xF5, 0x00, 0xF5, 0x81, 0x82, 0x00, 0x00};

// The struct that matches kIntro6. Privacy and mode stay at their defaults, which are not written,
// and so does the last setting, which is why the settings array has five elements.
ControllerIntro sample_intro() {
  ControllerIntro i;
  i.name = "pc";
  i.os = "os";
  i.settings = QualitySettings{30, 4000, 1080, true, Codec::H264, false};
  i.audio = true;
  i.view = {StreamView{0, 0}};
  return i;
}

// Appends raw bytes and rewrites the array header to match. It counts each tail byte as one
// element, so the header is exact only for one-byte items: {0xF4, 0x02} gives 0x88. A caller with
// longer items must set the header itself if the count matters.
B with_tail(B head_6, std::initializer_list<std::uint8_t> tail) {
  head_6[0] = static_cast<std::uint8_t>(0x80 + 6 + tail.size());
  head_6.insert(head_6.end(), tail);
  return head_6;
}

TEST(ControllerIntro, LengthFollowsPrivacyAndMode) {
  auto intro = sample_intro();
  EXPECT_EQ(encode_controller_intro(intro), kIntro6);
  intro.privacy = true;
  EXPECT_EQ(encode_controller_intro(intro), with_tail(kIntro6, {0xF5}));
  intro.privacy = false;
  intro.mode = SessionMode::Terminal;
  // The mode is found by position, so privacy has to be written as false (F4) once a mode follows
  // it, although alone it would be left out.
  EXPECT_EQ(encode_controller_intro(intro), with_tail(kIntro6, {0xF4, 0xF5}));
  intro.mode = SessionMode::Application;
  EXPECT_EQ(encode_controller_intro(intro), with_tail(kIntro6, {0xF4, 0x02}));
  intro.mode = SessionMode::ViewOnly;
  EXPECT_EQ(encode_controller_intro(intro), with_tail(kIntro6, {0xF4, 0x03}));
  for (auto mode : {SessionMode::Desktop, SessionMode::Terminal, SessionMode::Application, SessionMode::ViewOnly}) {
    // The pair of ViewOnly and privacy makes the round trip too: the codec does not enforce that a
    // view-only session never sets privacy.
    for (bool privacy : {false, true}) {
      intro.mode = mode;
      intro.privacy = privacy;
      auto back = decode_controller_intro(encode_controller_intro(intro));
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, intro);
    }
  }
}

TEST(ControllerIntro, DecodesShortAndLongForms) {
  auto six = decode_controller_intro(kIntro6);
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, sample_intro());
  auto seven = decode_controller_intro(with_tail(kIntro6, {0xF5}));
  ASSERT_TRUE(seven);
  EXPECT_TRUE(seven->privacy);
  EXPECT_EQ(seven->mode, SessionMode::Desktop);
  // An explicit false for the mode is accepted, though the encoder leaves Desktop out.
  auto false_mode = decode_controller_intro(with_tail(kIntro6, {0xF5, 0xF4}));
  ASSERT_TRUE(false_mode);
  EXPECT_EQ(false_mode->mode, SessionMode::Desktop);
  B nine_bytes = with_tail(kIntro6, {0xF4, 0x03, 0x82, 0x01, 0x02});
  // with_tail counted five tail bytes and wrote 0x8B, but they form three elements: privacy, mode
  // and the array. The decoder has to skip that last one.
  nine_bytes[0] = 0x89;  // the ninth element is the array [1, 2]
  auto nine = decode_controller_intro(nine_bytes);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->mode, SessionMode::ViewOnly);
  // An indefinite intro decodes like the definite one.
  B indef = kIntro6;
  // 9F opens an array without a count, so the FF appended below is needed to close it.
  indef[0] = 0x9F;
  indef.push_back(0xFF);
  ASSERT_TRUE(decode_controller_intro(indef));
  EXPECT_EQ(*decode_controller_intro(indef), sample_intro());
}

TEST(ControllerIntro, Faults) {
  // An empty message means that only the kind of error is compared.
  struct Case {
    B bytes;
    ErrorKind kind;
    std::string message;
  };
  // The mode rows separate three faults: a small integer that names no mode, an integer too large
  // for a byte (0x0102 is 258 and must not be cut down to 2), and a value of the wrong type. Where
  // a tail item is longer than one byte the header count is too high, but decoding already fails
  // at the mode.
  const std::vector<Case> cases{
      {with_tail(kIntro6, {0xF4, 0x01}), ErrorKind::Message, "unknown session mode"},
      {with_tail(kIntro6, {0xF4, 0x00}), ErrorKind::Message, "unknown session mode"},
      {with_tail(kIntro6, {0xF4, 0x04}), ErrorKind::Message, "unknown session mode"},
      {with_tail(kIntro6, {0xF4, 0x19, 0x01, 0x02}), ErrorKind::OutOfRange, ""},
      {with_tail(kIntro6, {0xF4, 0xF6}), ErrorKind::TypeMismatch, ""},
      {with_tail(kIntro6, {0xF4, 0x61, 'x'}), ErrorKind::TypeMismatch, ""},
      {with_tail(kIntro6, {0xF6}), ErrorKind::TypeMismatch, ""},
      {B{0x83, 0x01, 0x62, 'p', 'c', 0x60}, ErrorKind::MissingValue, "ControllerIntro::settings"},
      {B{0x82, 0x01, 0x62, 'p', 'c'}, ErrorKind::MissingValue, "ControllerIntro::os"},
      {B{0x80}, ErrorKind::MissingValue, "ControllerIntro::version"},
      {B{0xA0}, ErrorKind::TypeMismatch, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_controller_intro(c.bytes);
    ASSERT_FALSE(r) << testing::to_hex(c.bytes);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Every truncation of a valid intro fails cleanly.
  const B full = with_tail(kIntro6, {0xF5, 0x02});
  // The header promises eight elements, so even a cut between two elements leaves some missing. n
  // stops before the full size, where decoding would succeed.
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(decode_controller_intro(B(full.begin(), full.begin() + n)));
}

TEST(HostVerdict, Bytes) {
  EXPECT_EQ(encode_host_verdict(HostVerdict{1, std::nullopt}), (B{0x81, 0x01}));
  EXPECT_EQ(encode_host_verdict(HostVerdict{1, RejectReason::PairingRequired}), (B{0x82, 0x01, 0x01}));
  // 300 is 0x012C and has no enumerator. It is kept as a number and written back unchanged.
  const HostVerdict unknown{1, RejectReason{300}};
  EXPECT_EQ(encode_host_verdict(unknown), (B{0x82, 0x01, 0x19, 0x01, 0x2C}));
  EXPECT_EQ(*decode_host_verdict(B{0x82, 0x01, 0x19, 0x01, 0x2C}), unknown);
  EXPECT_EQ(reject_reason_name(RejectReason{300}), "Unknown(300)");
  EXPECT_EQ(reject_reason_name(RejectReason::TerminalUnavailable), "TerminalUnavailable");
  // A null reason reads as absent, which means the session is accepted.
  EXPECT_EQ(*decode_host_verdict(B{0x82, 0x01, 0xF6}), (HostVerdict{1, std::nullopt}));
  // The decoder hands on any version that fits; comparing it with the supported one is left to the
  // caller.
  EXPECT_EQ(*decode_host_verdict(B{0x81, 0x02}), (HostVerdict{2, std::nullopt}));
  // An element after the reason is ignored, so a longer verdict still reads.
  EXPECT_EQ(*decode_host_verdict(B{0x83, 0x01, 0x03, 0x61, 'x'}), (HostVerdict{1, RejectReason::ApplicationUnavailable}));
  auto missing = decode_host_verdict(B{0x80});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HostVerdict::version");
  // 1B introduces an eight-byte integer, here 2^56, which does not fit the 32-bit reason.
  EXPECT_EQ(decode_host_verdict(B{0x82, 0x01, 0x1B, 1, 0, 0, 0, 0, 0, 0, 0}).error().kind(), ErrorKind::OutOfRange);
}

TEST(HandshakeMessages, MapsAndTheirFaults) {
  const HandshakeInit init{HandshakePattern::First, std::nullopt, {0xAA, 0xBB}};
  // The absent pairing message drops key 1 altogether, so the map has two entries (A2).
  EXPECT_EQ(cbor::encode_to_vec(init), (B{0xA2, 0x00, 0x01, 0x02, 0x42, 0xAA, 0xBB}));
  const HandshakeInit paired{HandshakePattern::Pairing, B{0x01}, {}};
  // An empty Noise message is still written as 02 40, because that field is not optional.
  EXPECT_EQ(cbor::encode_to_vec(paired), (B{0xA3, 0x00, 0x02, 0x01, 0x41, 0x01, 0x02, 0x40}));
  EXPECT_EQ(*cbor::decode<HandshakeInit>(cbor::encode_to_vec(paired)), paired);
  // Keys out of order, an unknown key skipped, an unknown pattern kept.
  auto odd = cbor::decode<HandshakeInit>(B{0xA3, 0x02, 0x40, 0x07, 0x82, 0x01, 0x02, 0x00, 0x09});
  ASSERT_TRUE(odd) << odd.error().to_string();
  EXPECT_EQ(odd->pattern, HandshakePattern{9});
  EXPECT_EQ(handshake_pattern_name(odd->pattern), "Unknown(9)");
  EXPECT_EQ(cbor::decode<HandshakeInit>(B{0xA1, 0x00, 0x01}).error().kind(), ErrorKind::MissingValue);
  // Key 0 appears twice. The repeat is refused instead of letting one value win.
  EXPECT_EQ(cbor::decode<HandshakeInit>(B{0xA2, 0x00, 0x01, 0x00, 0x01}).error().kind(), ErrorKind::Message);

  EXPECT_EQ(cbor::encode_to_vec(HostHandshake{}), (B{0xA0}));
  const HostHandshake verdict_only{std::nullopt, std::nullopt, std::nullopt, B{0x01, 0x02}};
  EXPECT_EQ(cbor::encode_to_vec(verdict_only), (B{0xA1, 0x03, 0x42, 0x01, 0x02}));
  const HostHandshake refusal{HandshakeError::Malformed, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(cbor::encode_to_vec(refusal), (B{0xA1, 0x00, 0x04}));
  auto unknown_error = cbor::decode<HostHandshake>(B{0xA1, 0x00, 0x05});
  ASSERT_TRUE(unknown_error);
  EXPECT_EQ(handshake_error_name(*unknown_error->error), "Unknown(5)");
  // A null entry reads as absent, so this equals the empty message.
  EXPECT_EQ(*cbor::decode<HostHandshake>(B{0xA1, 0x01, 0xF6}), HostHandshake{});

  EXPECT_EQ(cbor::encode_to_vec(HandshakeFinish{{0x09}}), (B{0x81, 0x41, 0x09}));
  // The 01 after the Noise message is an extra element and is skipped up to the closing FF.
  EXPECT_EQ(*cbor::decode<HandshakeFinish>(B{0x9F, 0x41, 0x09, 0x01, 0xFF}), HandshakeFinish{{0x09}});
  EXPECT_EQ(cbor::decode<HandshakeFinish>(B{0x80}).error().message(), "HandshakeFinish::noise");

  EXPECT_EQ(cbor::encode_to_vec(HandshakeConfirmation{}), (B{0xA0}));
  EXPECT_TRUE(cbor::decode<HandshakeConfirmation>(B{0xA0}));
  // An empty array is not accepted in place of the empty map.
  EXPECT_FALSE(cbor::decode<HandshakeConfirmation>(B{0x80}));
}

TEST(NoisePrologue, LayoutWithAndWithoutPairing) {
  const B label(kNoisePrologueLabel.begin(), kNoisePrologueLabel.end());
  B xx = label;
  xx.insert(xx.end(), {0x01, 0x00, 0x00, 0x00});
  // The Noise bytes {1, 2, 3} leave no trace in the result: 13 label bytes and 4 for the pattern
  // make 17.
  EXPECT_EQ(noise_prologue(HandshakeInit{HandshakePattern::First, std::nullopt, {1, 2, 3}}), xx);
  EXPECT_EQ(xx.size(), 17u);

  const B pairing(33, 0x5A);
  B psk = label;
  // The pattern number 2, then the length 33, each as four bytes with the lowest first.
  psk.insert(psk.end(), {0x02, 0x00, 0x00, 0x00, 33, 0x00, 0x00, 0x00});
  psk.insert(psk.end(), pairing.begin(), pairing.end());
  EXPECT_EQ(noise_prologue(HandshakeInit{HandshakePattern::Pairing, pairing, {}}), psk);
  EXPECT_EQ(psk.size(), 21u + 33u);
  // An empty pairing message still contributes its length.
  EXPECT_EQ(noise_prologue(HandshakeInit{HandshakePattern::Pairing, B{}, {}}).size(), 21u);
  // An unknown pattern contributes its own number.
  const auto odd = noise_prologue(HandshakeInit{HandshakePattern{0x01020304}, std::nullopt, {}});
  EXPECT_EQ(B(odd.begin() + 13, odd.end()), (B{0x04, 0x03, 0x02, 0x01}));
}

TEST(ParseHexKey32, AcceptsOnlyExactly64HexDigits) {
  // Byte i of the key has the value i, and the digits use both cases, so a swapped digit pair or a
  // lost case would show in the loop.
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  auto key = parse_hex_key32("  " + hex + "\n");
  ASSERT_TRUE(key);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*key)[i], i);
  // The rows with g, the inner space and 0x all keep the length at 64, so they test the digit
  // check. The others fail on length.
  for (const std::string& bad : {std::string{}, hex.substr(1), hex + "0", "g" + hex.substr(1),
                                 hex.substr(0, 32) + " " + hex.substr(33), "0x" + hex.substr(2)}) {
    EXPECT_FALSE(parse_hex_key32(bad)) << bad;
  }
}

TEST(HandshakeRecords, AgreeWithAnIndependentCbor) {
  // Requests are queued on the peer and answered together by run, in the order they were added.
  testing::CborPeer peer;
  auto intro = sample_intro();
  intro.mode = SessionMode::Application;
  peer.check(encode_controller_intro(intro), "[1, 'pc', 'os', [30, 4000, 1080, True, 0], True, [[0, 0]], False, 2]");
  peer.check(encode_host_verdict(HostVerdict{1, RejectReason{300}}), "[1, 300]");
  peer.check(cbor::encode_to_vec(HandshakeInit{HandshakePattern::Pairing, B{7}, B{8, 9}}),
             "{0: 2, 1: b'\\x07', 2: b'\\x08\\x09'}");
  peer.encode("[1, 'name', 'windows', [60, 8000, 0, False, 1, True], False, [[1, 720], [0]], True, True]");
  peer.encode("{3: b'sealed', 2: b'n'}");
  auto answers = peer.run();
  // Stops here if an answer is missing, since the lines below index into the list.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], "ok");
  EXPECT_EQ(answers[1], "ok");
  EXPECT_EQ(answers[2], "ok");
  auto theirs = decode_controller_intro(testing::from_hex(answers[3]));
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  EXPECT_EQ(theirs->name, "name");
  // Codec number 1 is H265, and the sixth setting is present this time because it is true.
  EXPECT_EQ(theirs->settings, (QualitySettings{60, 8000, 0, false, Codec::H265, true}));
  // The one-element view [0] reads with its second value as 0.
  EXPECT_EQ(theirs->view, (std::vector<StreamView>{{1, 720}, {0, 0}}));
  EXPECT_TRUE(theirs->privacy);
  EXPECT_EQ(theirs->mode, SessionMode::Terminal);
  auto reply = cbor::decode<HostHandshake>(testing::from_hex(answers[4]));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->verdict, (B{'s', 'e', 'a', 'l', 'e', 'd'}));
  EXPECT_EQ(reply->noise, (B{'n'}));
  EXPECT_FALSE(reply->error);
}

}  // namespace
}  // namespace corvane::proto
