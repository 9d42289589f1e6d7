#include "proto/host_msg.h"

#include <gtest/gtest.h>

#include "proto/testing/cbor_peer.h"

namespace corvane::proto {
namespace {

using B = std::vector<std::uint8_t>;
using cbor::ErrorKind;

template <class T>
T decode_ok(const B& bytes) {
  auto v = cbor::decode<T>(bytes);
  EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
  return v ? *v : T{};
}

TEST(HostRecords, EncoderInfoWritesStreamOnlyWhenNotZero) {
  EncoderInfo e{Codec::H264, "x", false, 1920, 1080, 0};
  const B five{0x85, 0x00, 0x61, 'x', 0xF4, 0x19, 0x07, 0x80, 0x19, 0x04, 0x38};
  EXPECT_EQ(cbor::encode_to_vec(e), five);
  EXPECT_EQ(decode_ok<EncoderInfo>(five), e);
  e.stream = 1;
  B six = five;
  six[0] = 0x86;
  six.push_back(0x01);
  EXPECT_EQ(cbor::encode_to_vec(e), six);
  EXPECT_EQ(decode_ok<EncoderInfo>(six), e);
  EXPECT_EQ(cbor::decode<EncoderInfo>(B{0x84, 0x00, 0x61, 'x', 0xF4, 0x01}).error().message(), "EncoderInfo::height");
}

TEST(HostRecords, DisplayInfoSignedEdges) {
  const DisplayInfo d{1, "left", -1920, -8, 1920, 1080, false};
  const auto bytes = cbor::encode_to_vec(d);
  EXPECT_EQ(B(bytes.begin(), bytes.begin() + 11),
            (B{0x87, 0x01, 0x64, 'l', 'e', 'f', 't', 0x39, 0x07, 0x7F, 0x27}));
  EXPECT_EQ(decode_ok<DisplayInfo>(bytes), d);
  // x beyond 32 bits, width negative.
  EXPECT_EQ(cbor::decode<DisplayInfo>(B{0x87, 0x00, 0x60, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xF4})
                .error()
                .kind(),
            ErrorKind::OutOfRange);
  EXPECT_EQ(cbor::decode<DisplayInfo>(B{0x87, 0x00, 0x60, 0x00, 0x00, 0x20, 0x00, 0xF4}).error().kind(),
            ErrorKind::TypeMismatch);
  EXPECT_EQ(cbor::decode<DisplayInfo>(B{0x86, 0x00, 0x60, 0x00, 0x00, 0x01, 0x01}).error().message(),
            "DisplayInfo::primary");
}

TEST(HostRecords, CursorImagesAreCheckedIn64Bits) {
  const CursorRef ref{3, 42};
  EXPECT_EQ(cbor::encode_to_vec(ref), (B{0x82, 0x03, 0x18, 0x2A}));
  CursorShape shape{2, 2, 0, 0, B(16, 1)};
  EXPECT_TRUE(is_usable_cursor_image(ref, shape));
  EXPECT_FALSE(is_usable_cursor_image(CursorRef{32, 1}, shape));
  EXPECT_FALSE(is_usable_cursor_image(ref, CursorShape{0, 2, 0, 0, {}}));
  EXPECT_FALSE(is_usable_cursor_image(ref, CursorShape{2, 2, 0, 0, B(15, 1)}));
  // 65535 x 65535 x 4 is above 2^32: no 32-bit wrap makes a small buffer match.
  EXPECT_EQ(cursor_image_len(65535, 65535), 17179344900u);
  EXPECT_FALSE(is_usable_cursor_image(ref, CursorShape{65535, 65535, 0, 0, B(16, 1)}));
  EXPECT_EQ(cursor_image_len(0x8000, 0x8000), std::uint64_t{1} << 32);
  EXPECT_FALSE(is_usable_cursor_image(ref, CursorShape{0x8000, 0x8000, 0, 0, {}}));
  // The shape decodes with its pixels.
  EXPECT_EQ(decode_ok<CursorShape>(cbor::encode_to_vec(shape)), shape);
  EXPECT_EQ(cbor::decode<CursorShape>(B{0x84, 0x01, 0x01, 0x00, 0x00}).error().message(), "CursorShape::rgba");
}

TEST(HostRecords, AppWindow) {
  const AppWindow w{7, "t", 800, 600};
  EXPECT_EQ(cbor::encode_to_vec(w), (B{0x84, 0x07, 0x61, 't', 0x19, 0x03, 0x20, 0x19, 0x02, 0x58}));
  EXPECT_EQ(decode_ok<AppWindow>(cbor::encode_to_vec(w)), w);
  EXPECT_EQ(cbor::decode<AppWindow>(B{0x81, 0x07}).error().message(), "AppWindow::title");
}

TEST(Base64, StandardAlphabetAndPadding) {
  const auto b64 = [](std::string_view s) {
    return encode_base64_standard(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foob"), "Zm9vYg==");
  const B high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encode_base64_standard(high), "+/+/");
}

}  // namespace
}  // namespace corvane::proto
