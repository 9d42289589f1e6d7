/*
 * Pins the CBOR wire form of controller messages and the records nested in them. Values are
 * encoded and compared with literal bytes, then decoded and compared by value; broken, short and
 * newer input must give a particular error or a defined fallback. Helper pairs do the decoding,
 * one pair for single records and one for whole ControllerMsg bodies. The table from
 * controller_cases drives both the literal byte test and the comparison with an independent CBOR
 * peer, so a new message kind needs a row there. The last tests cover frames, lanes, deep nesting
 * and false length claims.
 */
#include "proto/controller_msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/frame.h"
#include "proto/msg_test_helpers.h"
#include "proto/testing/cbor2_peer.h"
#include "proto/testing/cbor_peer.h"

namespace corvane::proto {
namespace {

using B = std::vector<std::uint8_t>;
using cbor::DecodeError;
using cbor::ErrorKind;
using ::testing::EndsWith;

// A failed decode is recorded and T{} is returned, so the calling test goes on and its own
// comparison usually fails too. T must be default constructible. EXPECT is used because ASSERT
// can't return from a function with a result.
template <class T>
T decode_ok(const B& bytes) {
  auto v = cbor::decode<T>(bytes);
  EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
  return v ? *v : T{};
}

// The reverse of decode_ok. If the bytes decode after all, the failure is recorded and a
// placeholder error "decoded" is returned, so callers can read kind() or message() without
// touching an error that isn't there.
template <class T>
DecodeError decode_err(const B& bytes) {
  auto v = cbor::decode<T>(bytes);
  EXPECT_FALSE(v);
  return v ? DecodeError::message("decoded") : v.error();
}

const QualitySettings kSettings{30, 4000, 1080, true, Codec::H264, false};

TEST(QualitySettings, Bytes) {
  // draw_cursor is the last field and is left out while false: kSettings takes five elements
  // (0x85), with 18 1E for 30, 19 0F A0 for 4000 and 19 04 38 for 1080. Setting it to true makes
  // six elements (0x86) and appends F5.
  EXPECT_EQ(cbor::encode_to_vec(kSettings), (B{0x85, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5, 0x00}));
  QualitySettings drawn = kSettings;
  drawn.draw_cursor = true;
  EXPECT_EQ(cbor::encode_to_vec(drawn),
            (B{0x86, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5, 0x00, 0xF5}));
  EXPECT_EQ(decode_ok<QualitySettings>(cbor::encode_to_vec(drawn)), drawn);
  EXPECT_EQ(decode_ok<QualitySettings>(cbor::encode_to_vec(kSettings)), kSettings);
}

TEST(QualitySettings, UnknownCodecPassesThrough) {
  // Codec number 7 has no name, yet decoding keeps the raw number and encoding writes the same
  // bytes. Decoding therefore doesn't validate the codec; clamp_quality_settings is what replaces
  // unknown ones.
  const B in{0x85, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5, 0x07};
  const auto s = decode_ok<QualitySettings>(in);
  EXPECT_EQ(s.codec, Codec{7});
  EXPECT_EQ(codec_name(s.codec), "Unknown(7)");
  EXPECT_EQ(cbor::encode_to_vec(s), in);
}

TEST(QualitySettings, Faults) {
  // Four elements: the codec is missing.
  auto e = decode_err<QualitySettings>({0x84, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5});
  // A missing field is reported as MissingValue with "Type::field" as the whole message, so
  // renaming a type or field in its description changes this text.
  EXPECT_EQ(e.kind(), ErrorKind::MissingValue);
  EXPECT_EQ(e.message(), "QualitySettings::codec");
  // fps 256 is beyond 8 bits.
  EXPECT_EQ(decode_err<QualitySettings>({0x85, 0x19, 0x01, 0x00, 0x01, 0x01, 0xF5, 0x00}).kind(),
            ErrorKind::OutOfRange);
  // draw_cursor must be a boolean; null is a type mismatch.
  EXPECT_EQ(decode_err<QualitySettings>({0x86, 0x01, 0x01, 0x01, 0xF5, 0x00, 0xF6}).kind(),
            ErrorKind::TypeMismatch);
}

TEST(QualitySettings, ClampsWhatAControllerSends) {
  struct Case {
    std::uint8_t fps;
    std::uint32_t kbps;
    Codec codec;
    std::uint8_t want_fps;
    std::uint32_t want_kbps;
    Codec want_codec;
  };
  // The rows sit just outside and inside the limits: fps is held to 1..120 and the bitrate to
  // 100..100000, so 121 becomes 120 and 99 becomes 100. Codecs 3 and 9 are unknown and fall back
  // to H264, while H265 and AV1 stay. The other fields checked below pass through unchanged.
  for (const Case& c : {Case{0, 0, Codec{9}, 1, 100, Codec::H264}, Case{121, 100001, Codec::AV1, 120, 100000, Codec::AV1},
                        Case{60, 8000, Codec::H265, 60, 8000, Codec::H265}, Case{255, 99, Codec{3}, 120, 100, Codec::H264}}) {
    const auto s = clamp_quality_settings(QualitySettings{c.fps, c.kbps, 720, false, c.codec, true});
    EXPECT_EQ(s.fps, c.want_fps);
    EXPECT_EQ(s.bitrate_kbps, c.want_kbps);
    EXPECT_EQ(s.codec, c.want_codec);
    EXPECT_EQ(s.max_short, 720);
    EXPECT_TRUE(s.draw_cursor);
  }
}

TEST(StreamView, DefaultedMaxShortAndExtras) {
  // max_short is written even when 0, unlike draw_cursor in QualitySettings, but may be absent on
  // input, where it reads as 0. A third element is ignored. Null doesn't count as absent here and
  // is a type mismatch.
  EXPECT_EQ(cbor::encode_to_vec(StreamView{1, 0}), (B{0x82, 0x01, 0x00}));
  EXPECT_EQ(decode_ok<StreamView>({0x81, 0x00}), (StreamView{0, 0}));
  EXPECT_EQ(decode_ok<StreamView>({0x83, 0x00, 0x19, 0x02, 0xD0, 0xF5}), (StreamView{0, 720}));
  EXPECT_EQ(decode_err<StreamView>({0x82, 0x00, 0xF6}).kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_err<StreamView>({0x80}).message(), "StreamView::display");
}

TEST(StreamView, EffectiveLimitIsTheSmallerNonZeroOne) {
  QualitySettings s = kSettings;
  // Zero means no limit on either side, so a plain minimum would be wrong: 1080 with 0 must give
  // 1080, not 0. With both set the smaller wins, whichever side it comes from, and two zeros stay
  // 0.
  for (auto [q, v, want] : {std::tuple{0, 0, 0}, {1080, 0, 1080}, {0, 720, 720}, {1080, 720, 720}, {480, 720, 480}}) {
    s.max_short = static_cast<std::uint16_t>(q);
    EXPECT_EQ(effective_max_short(s, StreamView{0, static_cast<std::uint16_t>(v)}), want);
  }
}

// One address of each family is included so both encodings are exercised. The cert counts 0 to 31
// and the token 1 to 16, so shifted, cut or swapped bytes show up in a comparison.
DirectOffer sample_offer(bool with_token) {
  DirectOffer o;
  o.round = 3;
  o.addrs = {SocketAddrV4{{192, 168, 1, 2}, 50000},
             SocketAddrV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443}};
  for (std::size_t i = 0; i < 32; ++i) o.cert[i] = static_cast<std::uint8_t>(i);
  if (with_token) o.token = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return o;
}

TEST(DirectOffer, WritesThreeOrFourElements) {
  for (bool with_token : {false, true}) {
    const auto o = sample_offer(with_token);
    B out;
    cbor::Writer w(out);
    encode_direct_offer(w, o);
    // The first byte is the array header: a missing token shortens the array to three elements
    // instead of writing null. The 13-byte prefix compared below ends inside the first port, since
    // 50000 is 19 C3 50 on the wire.
    EXPECT_EQ(out[0], with_token ? 0x84 : 0x83);
    // [3, [[0, [h'c0a80102', 50000]], [1, [h'2001...', 443]]], h'00..', ...]
    EXPECT_EQ(B(out.begin(), out.begin() + 13),
              (B{out[0], 0x03, 0x82, 0x82, 0x00, 0x82, 0x44, 192, 168, 1, 2, 0x19, 0xC3}));
    cbor::Reader r(out);
    auto back = decode_direct_offer(r);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, o);
    // Equality alone wouldn't notice surplus bytes after the offer; the reader must also have used
    // up the whole buffer.
    EXPECT_TRUE(r.at_end());
  }
}

TEST(DirectOffer, Faults) {
  auto bytes = cbor::encode_to_vec(sample_offer(false));
  // A 31-byte cert.
  B short_cert{0x83, 0x01, 0x80, 0x58, 0x1F};
  short_cert.resize(short_cert.size() + 31, 0xAA);
  EXPECT_EQ(decode_err<DirectOffer>(short_cert).message(), "byte slice length does not match expected array length");
  // A 15-byte token.
  B short_token{0x84, 0x01, 0x80, 0x58, 0x20};
  // 58 20 announces a 32-byte cert, filled here in full so that decoding gets as far as the token.
  // The 4F pushed next is the header of a 15-byte string, one short of the 16 the token needs.
  short_token.resize(short_token.size() + 32, 0xAA);
  short_token.push_back(0x4F);
  short_token.resize(short_token.size() + 15, 0xBB);
  EXPECT_EQ(decode_err<DirectOffer>(short_token).message(), "byte slice length does not match expected array length");
  // A null token is absent.
  B null_token = bytes;
  // The header goes from three elements to four so that the F6 appended next counts as the token.
  // Without this the null would lie outside the array.
  null_token[0] = 0x84;
  null_token.push_back(0xF6);
  EXPECT_EQ(decode_ok<DirectOffer>(null_token), sample_offer(false));
  // An address family 2 is an unknown variant, not skippable here.
  B family2{0x83, 0x01, 0x81, 0x82, 0x02, 0x82, 0x44, 1, 2, 3, 4, 0x01, 0x58, 0x20};
  // The 32 zero bytes complete the cert, which leaves the address family as the one fault in this
  // input.
  family2.resize(family2.size() + 32, 0);
  EXPECT_EQ(decode_err<DirectOffer>(family2).kind(), ErrorKind::UnknownVariant);
  // Missing fields name their context.
  EXPECT_EQ(decode_err<DirectOffer>({0x82, 0x01, 0x80}).message(), "DirectOffer::cert");
}

TEST(SocketAddr, ContextsWrongLengthsAndEndpoints) {
  EXPECT_EQ(decode_err<SocketAddr>({0x82, 0x00, 0x81, 0x44, 1, 2, 3, 4}).message(), "SocketAddrV4::port");
  EXPECT_EQ(decode_err<SocketAddr>({0x82, 0x01, 0x80}).message(), "SocketAddrV6::ip");
  EXPECT_EQ(decode_err<SocketAddr>({0x82, 0x00, 0x82, 0x43, 1, 2, 3, 0x01}).message(),
            "byte slice length does not match expected array length");
  // The family number picks the address type, not the length of the bytes: family 1 with a 4-byte
  // address is an error and is not read as IPv4.
  EXPECT_EQ(decode_err<SocketAddr>({0x82, 0x01, 0x82, 0x44, 1, 2, 3, 4, 0x01}).message(),
            "byte slice length does not match expected array length");
  EXPECT_EQ(decode_err<SocketAddr>({0x81, 0x00}).message(), "expected enum (2-element array)");

  // Asio endpoints are tested in two ways, by conversion through SocketAddr and by direct encoding
  // and decoding. The direct form has the same [family, [ip, port]] layout; port 9 fits in a
  // single byte.
  const boost::asio::ip::udp::endpoint v6(boost::asio::ip::make_address("2001:db8::1"), 443);
  EXPECT_EQ(SocketAddr::from_endpoint(v6).to_endpoint(), v6);
  const boost::asio::ip::udp::endpoint v4(boost::asio::ip::make_address("10.0.0.7"), 9);
  const auto bytes = cbor::encode_to_vec(v4);
  EXPECT_EQ(bytes, (B{0x82, 0x00, 0x82, 0x44, 10, 0, 0, 7, 0x09}));
  EXPECT_EQ(decode_ok<boost::asio::ip::udp::endpoint>(bytes), v4);
}

TEST(ControllerRecords, AgreeWithAnIndependentCbor) {
  // Requests are queued and nothing is answered until run(), which returns the answers in request
  // order: "ok" for the two checks, hex of the peer's encoding for the two encodes. Adding a
  // request in between shifts the indexes used below.
  testing::CborPeer peer;
  QualitySettings drawn = kSettings;
  drawn.draw_cursor = true;
  peer.check(cbor::encode_to_vec(drawn), "[30, 4000, 1080, True, 0, True]");
  peer.check(cbor::encode_to_vec(sample_offer(true)),
             "[3, [[0, [b'\\xc0\\xa8\\x01\\x02', 50000]], [1, [bytes.fromhex('20010db8000000000000000000000001'), 443]]], "
             "bytes(range(32)), bytes(range(1, 17))]");
  // The list stops after the codec, so this also checks that an absent draw_cursor reads as false.
  // Codec number 2 is AV1.
  peer.encode("[60, 100000, 0, False, 2]");
  peer.encode("[7, [[0, [b'\\x7f\\x00\\x00\\x01', 65535]]], b'\\x01' * 32, b'\\x02' * 16]");
  auto answers = peer.run();
  // ASSERT rather than EXPECT, because the indexing below would run past the end if an answer were
  // missing.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "ok");
  EXPECT_EQ(answers[1], "ok");
  EXPECT_EQ(decode_ok<QualitySettings>(testing::from_hex(answers[2])),
            (QualitySettings{60, 100000, 0, false, Codec::AV1, false}));
  const auto offer = decode_ok<DirectOffer>(testing::from_hex(answers[3]));
  EXPECT_EQ(offer.round, 7u);
  ASSERT_EQ(offer.addrs.size(), 1u);
  EXPECT_EQ(offer.addrs[0], SocketAddr(SocketAddrV4{{127, 0, 0, 1}, 65535}));
  EXPECT_EQ(offer.token, (std::array<std::uint8_t, 16>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
}

// ---- ControllerMsg ----

namespace cm = controller_msg;
using test::hex;

// One message with its expected encodings. The diag text is used in both directions, as the exact
// text expected from the peer and as the input the peer encodes, so its spacing matters.
struct MsgCase {
  ControllerMsg msg;
  std::string_view bytes;  // hex, empty when only the cbor2 form is checked
  std::string diag;        // as python3-cbor2 reads our encoding
};

// The rows pair messages with and without their optional parts, such as RequestKeyframe{5, 0},
// which drops its zero to give [4, [5]], and {5, 2}, which gives [4, [5, 2]]. The Direct row has
// no hex and relies on diag, where 64 zero digits stand for the default 32-byte cert.
std::vector<MsgCase> controller_cases() {
  DirectOffer offer;
  offer.round = 1;
  offer.addrs = {SocketAddrV4{{10, 0, 0, 1}, 80}};
  return {
      {cm::Privacy{true}, "82 0D 81 F5", "[13, [true]]"},
      {cm::Audio{false}, "82 08 81 F4", "[8, [false]]"},
      {cm::RequestKeyframe{5, 0}, "82 04 81 05", "[4, [5]]"},
      {cm::RequestKeyframe{5, 2}, "82 04 82 05 02", "[4, [5, 2]]"},
      {cm::Application{}, "82 10 80", "[16, []]"},
      {cm::Application{7}, "82 10 81 07", "[16, [7]]"},
      {cm::Settings{kSettings}, "82 03 81 85 18 1E 19 0F A0 19 04 38 F5 00", "[3, [[30, 4000, 1080, true, 0]]]"},
      {cm::Input{1000, {input_event::ReleaseAll{}, input_event::Key{"KeyA", true}}},
       "82 01 82 19 03 E8 82 82 06 80 82 04 82 64 4B 65 79 41 F5",
       "[1, [1000, [[6, []], [4, [\"KeyA\", true]]]]]"},
      {cm::SelectDisplay{2}, "82 05 81 02", "[5, [2]]"},
      {cm::Clipboard{"hi"}, "82 07 81 62 68 69", "[7, [\"hi\"]]"},
      {cm::Direct{offer}, "", "[9, [[1, [[0, [h'0a000001', 80]]], h'" + std::string(64, '0') + "']]]"},
      {cm::Mic{true}, "82 0A 81 F5", "[10, [true]]"},
      {cm::View{{StreamView{0, 720}, StreamView{1, 0}}}, "82 0B 81 82 82 00 19 02 D0 82 01 00",
       "[11, [[[0, 720], [1, 0]]]]"},
      {cm::File{}, "82 0C 80", "[12, []]"},
      {cm::File{FileMsg{file_msg::Credit{7, 4096}}}, "82 0C 81 82 05 82 07 19 10 00", "[12, [[5, [7, 4096]]]]"},
      {cm::Terminal{TermRequest{term_request::Close{3}}}, "82 0E 81 82 04 81 03", "[14, [[4, [3]]]]"},
      {cm::Terminal{}, "82 0E 80", "[14, []]"},
      {cm::Extend{true}, "82 0F 81 F5", "[15, [true]]"},
      {cm::Chat{"yo"}, "82 11 81 62 79 6F", "[17, [\"yo\"]]"},
      {cm::Fs{FsRequest{fs_request::Cancel{9}}}, "82 12 81 82 0A 81 09", "[18, [[10, [9]]]]"},
      {cm::Fs{}, "82 12 80", "[18, []]"},
  };
}

// Requires a message this version knows; a result marked as newer also fails the test. The two
// placeholder chats differ from the messages expected here, so the caller's comparison fails as
// well and its output shows which case occurred.
ControllerMsg decode_controller_ok(const B& body) {
  auto r = decode_controller_msg(body);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  if (!r) return cm::Chat{"<failed>"};
  EXPECT_FALSE(r->is_newer());
  return r->message.value_or(cm::Chat{"<newer>"});
}

// A message with an unassigned variant number decodes successfully, so it fails this check:
// callers are asserting a real error, not a message to be passed over.
DecodeError decode_controller_err(const B& body) {
  auto r = decode_controller_msg(body);
  EXPECT_FALSE(r) << "decoded when it should have failed";
  return r ? DecodeError::message("decoded") : r.error();
}

TEST(ControllerMsg, EncodesAsTheTablesSayAndReadsBack) {
  for (const auto& c : controller_cases()) {
    SCOPED_TRACE(std::string(controller_msg_name(c.msg)));
    B bytes;
    encode_controller_msg(bytes, c.msg);
    // The Direct row has no hex and skips this comparison, but still takes part in the round trip
    // below.
    if (!c.bytes.empty()) {
      EXPECT_EQ(bytes, hex(c.bytes));
    }
    EXPECT_EQ(decode_controller_ok(bytes), c.msg);
  }
}

TEST(ControllerMsg, AgreesWithCbor2) {
  // Unlike CborPeer above, this peer is shared and returns each answer straight away, as a result
  // that must be checked before it is dereferenced.
  auto& peer = testing::Cbor2Peer::shared();
  for (const auto& c : controller_cases()) {
    SCOPED_TRACE(std::string(c.diag));
    const auto diag = peer.diag(cbor::encode_to_vec(c.msg));
    ASSERT_TRUE(diag) << diag.error().chain();
    EXPECT_EQ(*diag, c.diag);
    // What cbor2 writes for the same structure reads back to the same message.
    const auto theirs = peer.encode(c.diag);
    ASSERT_TRUE(theirs) << theirs.error().chain();
    EXPECT_EQ(decode_controller_ok(*theirs), c.msg);
  }
}

TEST(ControllerMsg, FrameStartsWithRoomFor88BytesAndHoldsOneFrame) {
  const auto frame = encode_controller_msg_frame(cm::Privacy{true});
  // The frame prefix is the body length in four little-endian bytes and doesn't count itself: the
  // body 82 0D 81 F5 gives 04 00 00 00.
  EXPECT_EQ(frame, hex("04 00 00 00 82 0D 81 F5"));
  EXPECT_GE(frame.capacity(), 88u);
  // An input batch grows the buffer and stays one frame.
  cm::Input batch{1, std::vector<InputEvent>(64, input_event::MouseMove{0.5f, 0.5f, 0})};
  const auto big = encode_controller_msg_frame(batch);
  // Bytes promote to int, so the top one is cast to unsigned first; shifted by 24 as an int it
  // could reach the sign bit. The check below then proves that nothing follows the single frame.
  const std::uint32_t len = big[0] | big[1] << 8 | big[2] << 16 | static_cast<std::uint32_t>(big[3]) << 24;
  EXPECT_EQ(len + 4u, big.size());
  EXPECT_EQ(decode_controller_ok(B(big.begin() + 4, big.end())), ControllerMsg(batch));
}

TEST(ControllerMsg, DefaultedAndOptionalFieldsOnInput) {
  EXPECT_EQ(decode_controller_ok(hex("82 04 81 05")), ControllerMsg(cm::RequestKeyframe{5, 0}));
  // Null is treated differently by the two kinds of field: a defaulted field may be absent but
  // rejects null, while the optional one in Application reads null as no value.
  EXPECT_EQ(decode_controller_err(hex("82 04 82 05 F6")).kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_controller_ok(hex("82 10 81 F6")), ControllerMsg(cm::Application{}));
  // 1B starts a 64-bit integer, here 2^32, which is too big for the field. It is reported as out
  // of range and not cut down to 0.
  EXPECT_EQ(decode_controller_err(hex("82 10 81 1B 00 00 00 01 00 00 00 00")).kind(), ErrorKind::OutOfRange);
  // A StreamView of one element, and one with an extra element.
  EXPECT_EQ(decode_controller_ok(hex("82 0B 81 81 81 00")), ControllerMsg(cm::View{{StreamView{0, 0}}}));
  EXPECT_EQ(decode_controller_ok(hex("82 0B 81 81 83 00 19 02 D0 F5")), ControllerMsg(cm::View{{StreamView{0, 720}}}));
  // Indefinite outer fields array and list.
  EXPECT_EQ(decode_controller_ok(hex("82 0B 9F 9F 82 01 00 FF FF")), ControllerMsg(cm::View{{StreamView{1, 0}}}));
}

TEST(ControllerMsg, MissingFieldsNameTheirContext) {
  struct Case {
    std::string_view bytes;
    std::string_view context;
  };
  // The context is "ControllerMsg::Variant::field", with _0 for an unnamed payload, but a field
  // missing inside a nested record is named after that record, as in QualitySettings::codec.
  // Application, File, Terminal and Fs have no row because an empty fields array is valid for
  // them.
  for (const Case& c : {Case{"82 03 80", "ControllerMsg::Settings::_0"},
                        Case{"82 03 81 84 18 1E 19 0F A0 19 04 38 F5", "QualitySettings::codec"},
                        Case{"82 01 80", "ControllerMsg::Input::t"},
                        Case{"82 01 81 01", "ControllerMsg::Input::events"},
                        Case{"82 04 80", "ControllerMsg::RequestKeyframe::after"},
                        Case{"82 05 80", "ControllerMsg::SelectDisplay::index"},
                        Case{"82 07 80", "ControllerMsg::Clipboard::text"},
                        Case{"82 08 80", "ControllerMsg::Audio::enabled"},
                        Case{"82 09 80", "ControllerMsg::Direct::_0"},
                        Case{"82 0A 80", "ControllerMsg::Mic::enabled"},
                        Case{"82 0B 80", "ControllerMsg::View::streams"},
                        Case{"82 0D 80", "ControllerMsg::Privacy::on"},
                        Case{"82 0F 80", "ControllerMsg::Extend::on"},
                        Case{"82 11 80", "ControllerMsg::Chat::text"}}) {
    SCOPED_TRACE(std::string(c.bytes));
    const auto e = decode_controller_err(hex(c.bytes));
    EXPECT_EQ(e.kind(), ErrorKind::MissingValue);
    EXPECT_EQ(e.message(), c.context);
  }
}

TEST(ControllerMsg, UnassignedNumbersAreMessagesOfANewerPeer) {
  struct Case {
    std::string_view bytes;
    cbor::Int number;
  };
  // Unassigned numbers count as newer wherever they lie: in gaps (0, 2, 6), above the known range
  // (19, 100) and below zero, where 20 encodes -1. The fields behind the number are passed over,
  // so their count and types don't matter.
  for (const Case& c : {Case{"82 06 80", cbor::Int::from(6)}, Case{"82 02 80", cbor::Int::from(2)},
                        Case{"82 00 80", cbor::Int::from(0)}, Case{"82 13 82 01 02", cbor::Int::from(19)},
                        Case{"82 18 64 81 F5", cbor::Int::from(100)}, Case{"82 20 80", cbor::Int::from(-1)}}) {
    SCOPED_TRACE(std::string(c.bytes));
    auto r = decode_controller_msg(hex(c.bytes));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->is_newer());
    EXPECT_EQ(r->newer_variant, c.number);
  }
}

TEST(ControllerMsg, BrokenOuterItems) {
  EXPECT_EQ(decode_controller_err(hex("81 0D")).message(), "expected enum (2-element array)");
  // The outer array must be definite and hold exactly two elements, even when the variant is
  // known. The indefinite form 9F is refused here although it is accepted for the inner fields
  // array and for lists.
  EXPECT_EQ(decode_controller_err(hex("83 0D 81 F5 00")).message(), "expected enum (2-element array)");
  EXPECT_EQ(decode_controller_err(hex("9F 0D 81 F5 FF")).message(), "expected enum (2-element array)");
  EXPECT_EQ(decode_controller_err(hex("0D")).kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_controller_err(B{}).kind(), ErrorKind::EndOfInput);
  EXPECT_EQ(decode_controller_err(hex("82 0D 81")).kind(), ErrorKind::EndOfInput);
}

// Frames as a newer controller writes them: variants, items and elements this
// version doesn't know, placed where the protocol lets an older host pass
// over them, and where it doesn't.
TEST(ControllerMsg, NewerPeerSubMessagesAreSkippedWhereAllowed) {
  // The capture must exist before the first decode, because the count further down covers every
  // skip since this point.
  log::Capture capture;
  // File, Terminal and Fs holding a variant number 99: delivered without a value.
  EXPECT_EQ(decode_controller_ok(hex("82 0C 81 82 18 63 81 01")), ControllerMsg(cm::File{}));
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug,
                               "skipping an item from a newer version variant=99"));
  EXPECT_EQ(decode_controller_ok(hex("82 0C 81 F6")), ControllerMsg(cm::File{}));
  EXPECT_EQ(decode_controller_ok(hex("82 0E 81 82 18 63 80")), ControllerMsg(cm::Terminal{}));
  EXPECT_EQ(decode_controller_ok(hex("82 12 81 82 18 63 83 01 02 03")), ControllerMsg(cm::Fs{}));
  // Input: the middle event has a kind 11 and is dropped; the rest stays in order.
  EXPECT_EQ(decode_controller_ok(hex("82 01 82 05 83 82 06 80 82 0B 83 01 02 03 82 0A 81 02")),
            ControllerMsg(cm::Input{5, {input_event::ReleaseAll{}, input_event::GamepadRemoved{2}}}));
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug,
                               "skipping an item from a newer version variant=11"));
  // The four skips are variant 99 in File, Terminal and Fs, and event kind 11 in Input. The null
  // File value adds none, since null is simply no value. A further skipping case placed above this
  // line changes the count.
  EXPECT_EQ(capture.count("corvane_proto::cbor", log::Level::debug, "skipping an item from a newer version"), 4u);
  // A null event fails the message.
  EXPECT_EQ(decode_controller_err(hex("82 01 82 05 81 F6")).kind(), ErrorKind::TypeMismatch);
  // Extra trailing elements of a newer version, at both levels.
  EXPECT_EQ(decode_controller_ok(hex("82 0D 83 F5 63 6E 65 77 82 01 02")), ControllerMsg(cm::Privacy{true}));
  // Of the seven elements, the sixth (F4) is the known draw_cursor, sent as false, so only the map
  // A1 01 02 is really unknown and ignored.
  EXPECT_EQ(decode_controller_ok(hex("82 03 81 87 18 1E 19 0F A0 19 04 38 F5 00 F4 A1 01 02")),
            ControllerMsg(cm::Settings{kSettings}));
  // A codec of a newer peer stays as its number and is written back unchanged.
  const B codec7 = hex("82 03 81 85 18 1E 19 0F A0 19 04 38 F5 07");
  const auto msg = decode_controller_ok(codec7);
  EXPECT_EQ(std::get<cm::Settings>(msg).settings.codec, Codec{7});
  EXPECT_EQ(cbor::encode_to_vec(msg), codec7);
}

TEST(ControllerMsg, NewerVariantNestedWhereNothingMaySkipFailsTheMessage) {
  // A Direct offer whose one address has family 2.
  B direct = hex("82 09 81 83 01 81 82 02 82 44 01 02 03 04 01 58 20");
  direct.resize(direct.size() + 32, 0);
  // Decoded on its own, such an offer gives UnknownVariant. Inside a message the kind becomes
  // Message, which keeps an unknown nested number from passing for a newer top-level message that
  // the reader would skip.
  const auto e = decode_controller_err(direct);
  EXPECT_EQ(e.kind(), ErrorKind::Message);
  EXPECT_THAT(e.message(), EndsWith(test::kNoSkipping));
  // A DirectOffer cert of 31 bytes.
  B short_cert = hex("82 09 81 83 01 80 58 1F");
  short_cert.resize(short_cert.size() + 31, 0xAA);
  EXPECT_EQ(decode_controller_err(short_cert).message(), "byte slice length does not match expected array length");
}

TEST(ControllerMsg, LanesFollowTheKind) {
  struct Case {
    ControllerMsg msg;
    Lane lane;
  };
  const FileEntry entry{{"a"}, FileKind::File, 1, std::nullopt, std::nullopt};
  // For File the lane depends on the payload: Offer and Listing, which carry entries, go to Bulk,
  // while Credit, Cancel and an empty File go to Control. Fs is Bulk whether or not it holds a
  // request.
  for (const Case& c : {Case{cm::Clipboard{"x"}, Lane::Bulk}, Case{cm::Fs{}, Lane::Bulk},
                        Case{cm::Fs{FsRequest{fs_request::Cancel{1}}}, Lane::Bulk},
                        Case{cm::File{FileMsg{file_msg::Offer{1, {entry}, false}}}, Lane::Bulk},
                        Case{cm::File{FileMsg{file_msg::Listing{1, {entry}, std::nullopt, std::nullopt}}}, Lane::Bulk},
                        Case{cm::File{FileMsg{file_msg::Credit{1, 2}}}, Lane::Control},
                        Case{cm::File{FileMsg{file_msg::Cancel{1}}}, Lane::Control}, Case{cm::File{}, Lane::Control},
                        Case{cm::Privacy{true}, Lane::Control}, Case{cm::Input{}, Lane::Control},
                        Case{cm::Terminal{}, Lane::Control}, Case{cm::Chat{"x"}, Lane::Control}}) {
    SCOPED_TRACE(std::string(controller_msg_name(c.msg)));
    EXPECT_EQ(controller_msg_lane(c.msg), c.lane);
  }
}

// A lane of frames from a newer controller: the reader skips the messages it
// doesn't know and reads the next frame normally.
TEST(ControllerMsg, LaneReaderGoesOnAfterANewerMessage) {
  B lane;
  for (const auto* body : {"82 06 80", "82 0D 81 F5", "82 13 82 01 02", "82 02 80", "82 08 81 F4"}) {
    const B b = hex(body);
    const auto n = static_cast<std::uint32_t>(b.size());
    // Only the lowest length byte is filled in and the loop below reads only that one, so bodies
    // in this list must stay under 256 bytes.
    lane.insert(lane.end(), {static_cast<std::uint8_t>(n), 0, 0, 0});
    lane.insert(lane.end(), b.begin(), b.end());
  }
  std::vector<ControllerMsg> delivered;
  std::vector<std::uint64_t> skipped;
  for (std::size_t at = 0; at < lane.size();) {
    const std::size_t n = lane[at];
    const std::span<const std::uint8_t> body(lane.data() + at + 4, n);
    // The position moves on by the frame length before the body is decoded, so the next frame is
    // found whatever the decoder makes of this one.
    at += 4 + n;
    auto r = decode_controller_msg(body);
    ASSERT_TRUE(r) << r.error().to_string();
    if (r->is_newer()) {
      skipped.push_back(r->newer_variant.raw);
    } else {
      delivered.push_back(*r->message);
    }
  }
  EXPECT_EQ(skipped, (std::vector<std::uint64_t>{6, 19, 2}));
  EXPECT_EQ(delivered, (std::vector<ControllerMsg>{cm::Privacy{true}, cm::Audio{false}}));
}

TEST(ControllerMsg, HostileNestingIsAnErrorNotACrash) {
  // 81 81 81 ... : the outer array has one element.
  EXPECT_EQ(decode_controller_err(B(200'000, 0x81)).message(), "expected enum (2-element array)");
  // A known variant whose extra trailing element nests 200,000 definite arrays deep.
  B deep = hex("82 0D 82 F5");
  // Every 81 opens an array of one element and the final 00 closes the chain. Decoding has to
  // succeed, so skipping definite arrays can neither use a stack frame per level nor apply a depth
  // limit.
  deep.insert(deep.end(), 200'000, 0x81);
  deep.push_back(0x00);
  EXPECT_EQ(decode_controller_ok(deep), ControllerMsg(cm::Privacy{true}));
  // The same without its innermost item runs out of input.
  deep.pop_back();
  EXPECT_EQ(decode_controller_err(deep).kind(), ErrorKind::EndOfInput);
  // Indefinite arrays nested past the reader's depth cap.
  B indefinite = hex("82 0D 82 F5");
  indefinite.insert(indefinite.end(), 100'000, 0x9F);
  EXPECT_FALSE(decode_controller_msg(indefinite));
  // A skippable value built the same way.
  B file = hex("82 0C 81");
  // An unknown File payload may be skipped, but its end has to be found first, so the nesting
  // limits apply to skipped values too.
  file.insert(file.end(), 100'000, 0x9F);
  EXPECT_FALSE(decode_controller_msg(file));
}

TEST(ControllerMsg, DeclaredLengthsDontDriveAllocation) {
  // A View claiming 2^32 streams and an Input claiming 2^63 events, with a
  // few bytes behind them: the decoder fails at the end of the input.
  EXPECT_EQ(decode_controller_err(hex("82 0B 81 9A FF FF FF FF 82 00 00")).kind(), ErrorKind::EndOfInput);
  // The three bytes 82 06 80 form one complete event, so the error comes from looking for the
  // second one. Reserving space from the declared count up front would fail before that.
  EXPECT_EQ(decode_controller_err(hex("82 01 82 00 9B 7F FF FF FF FF FF FF FF 82 06 80")).kind(),
            ErrorKind::EndOfInput);
  // A clipboard text claiming 4 GiB.
  EXPECT_EQ(decode_controller_err(hex("82 07 81 7A FF FF FF FF 61")).kind(), ErrorKind::EndOfInput);
}

}  // namespace
}  // namespace corvane::proto
