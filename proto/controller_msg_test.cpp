#include "proto/controller_msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/testing/cbor_peer.h"

namespace corvane::proto {
namespace {

using B = std::vector<std::uint8_t>;
using cbor::DecodeError;
using cbor::ErrorKind;
using ::testing::EndsWith;

template <class T>
T decode_ok(const B& bytes) {
  auto v = cbor::decode<T>(bytes);
  EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
  return v ? *v : T{};
}

template <class T>
DecodeError decode_err(const B& bytes) {
  auto v = cbor::decode<T>(bytes);
  EXPECT_FALSE(v);
  return v ? DecodeError::message("decoded") : v.error();
}

const QualitySettings kSettings{30, 4000, 1080, true, Codec::H264, false};

TEST(QualitySettings, Bytes) {
  EXPECT_EQ(cbor::encode_to_vec(kSettings), (B{0x85, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5, 0x00}));
  QualitySettings drawn = kSettings;
  drawn.draw_cursor = true;
  EXPECT_EQ(cbor::encode_to_vec(drawn),
            (B{0x86, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5, 0x00, 0xF5}));
  EXPECT_EQ(decode_ok<QualitySettings>(cbor::encode_to_vec(drawn)), drawn);
  EXPECT_EQ(decode_ok<QualitySettings>(cbor::encode_to_vec(kSettings)), kSettings);
}

TEST(QualitySettings, UnknownCodecPassesThrough) {
  const B in{0x85, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5, 0x07};
  const auto s = decode_ok<QualitySettings>(in);
  EXPECT_EQ(s.codec, Codec{7});
  EXPECT_EQ(codec_name(s.codec), "Unknown(7)");
  EXPECT_EQ(cbor::encode_to_vec(s), in);
}

TEST(QualitySettings, Faults) {
  // Four elements: the codec is missing.
  auto e = decode_err<QualitySettings>({0x84, 0x18, 0x1E, 0x19, 0x0F, 0xA0, 0x19, 0x04, 0x38, 0xF5});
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
  EXPECT_EQ(cbor::encode_to_vec(StreamView{1, 0}), (B{0x82, 0x01, 0x00}));
  EXPECT_EQ(decode_ok<StreamView>({0x81, 0x00}), (StreamView{0, 0}));
  EXPECT_EQ(decode_ok<StreamView>({0x83, 0x00, 0x19, 0x02, 0xD0, 0xF5}), (StreamView{0, 720}));
  EXPECT_EQ(decode_err<StreamView>({0x82, 0x00, 0xF6}).kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_err<StreamView>({0x80}).message(), "StreamView::display");
}

TEST(StreamView, EffectiveLimitIsTheSmallerNonZeroOne) {
  QualitySettings s = kSettings;
  for (auto [q, v, want] : {std::tuple{0, 0, 0}, {1080, 0, 1080}, {0, 720, 720}, {1080, 720, 720}, {480, 720, 480}}) {
    s.max_short = static_cast<std::uint16_t>(q);
    EXPECT_EQ(effective_max_short(s, StreamView{0, static_cast<std::uint16_t>(v)}), want);
  }
}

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
    EXPECT_EQ(out[0], with_token ? 0x84 : 0x83);
    // [3, [[0, [h'c0a80102', 50000]], [1, [h'2001...', 443]]], h'00..', ...]
    EXPECT_EQ(B(out.begin(), out.begin() + 13),
              (B{out[0], 0x03, 0x82, 0x82, 0x00, 0x82, 0x44, 192, 168, 1, 2, 0x19, 0xC3}));
    cbor::Reader r(out);
    auto back = decode_direct_offer(r);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, o);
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
  short_token.resize(short_token.size() + 32, 0xAA);
  short_token.push_back(0x4F);
  short_token.resize(short_token.size() + 15, 0xBB);
  EXPECT_EQ(decode_err<DirectOffer>(short_token).message(), "byte slice length does not match expected array length");
  // A null token is absent.
  B null_token = bytes;
  null_token[0] = 0x84;
  null_token.push_back(0xF6);
  EXPECT_EQ(decode_ok<DirectOffer>(null_token), sample_offer(false));
  // An address family 2 is an unknown variant, not skippable here.
  B family2{0x83, 0x01, 0x81, 0x82, 0x02, 0x82, 0x44, 1, 2, 3, 4, 0x01, 0x58, 0x20};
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
  EXPECT_EQ(decode_err<SocketAddr>({0x82, 0x01, 0x82, 0x44, 1, 2, 3, 4, 0x01}).message(),
            "byte slice length does not match expected array length");
  EXPECT_EQ(decode_err<SocketAddr>({0x81, 0x00}).message(), "expected enum (2-element array)");

  const boost::asio::ip::udp::endpoint v6(boost::asio::ip::make_address("2001:db8::1"), 443);
  EXPECT_EQ(SocketAddr::from_endpoint(v6).to_endpoint(), v6);
  const boost::asio::ip::udp::endpoint v4(boost::asio::ip::make_address("10.0.0.7"), 9);
  const auto bytes = cbor::encode_to_vec(v4);
  EXPECT_EQ(bytes, (B{0x82, 0x00, 0x82, 0x44, 10, 0, 0, 7, 0x09}));
  EXPECT_EQ(decode_ok<boost::asio::ip::udp::endpoint>(bytes), v4);
}

TEST(ControllerRecords, AgreeWithAnIndependentCbor) {
  testing::CborPeer peer;
  QualitySettings drawn = kSettings;
  drawn.draw_cursor = true;
  peer.check(cbor::encode_to_vec(drawn), "[30, 4000, 1080, True, 0, True]");
  peer.check(cbor::encode_to_vec(sample_offer(true)),
             "[3, [[0, [b'\\xc0\\xa8\\x01\\x02', 50000]], [1, [bytes.fromhex('20010db8000000000000000000000001'), 443]]], "
             "bytes(range(32)), bytes(range(1, 17))]");
  peer.encode("[60, 100000, 0, False, 2]");
  peer.encode("[7, [[0, [b'\\x7f\\x00\\x00\\x01', 65535]]], b'\\x01' * 32, b'\\x02' * 16]");
  auto answers = peer.run();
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

}  // namespace
}  // namespace corvane::proto
