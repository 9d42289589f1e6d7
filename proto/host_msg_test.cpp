#include "proto/host_msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/msg_test_helpers.h"
#include "proto/testing/cbor2_peer.h"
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

// ---- HostMsg ----

namespace hm = host_msg;
using test::hex;
using ::testing::EndsWith;

HostHello sample_hello() {
  HostHello h;
  h.hostname = "pc";
  h.os = "w";
  h.version = "1";
  h.displays = {DisplayInfo{0, "d", 0, 0, 1920, 1080, true}};
  h.current_display = 0;
  h.codecs = {Codec::H264, Codec::AV1};
  h.platform = HostPlatform::Windows;
  h.touch = false;
  h.actions = {};
  h.shown = {0};
  h.max_streams = 4;
  return h;
}

struct HostCase {
  HostMsg msg;
  std::string bytes;  // hex, empty when only the cbor2 form is checked
  std::string diag;   // as python3-cbor2 reads our encoding
};

std::vector<HostCase> host_cases() {
  DirectOffer offer;
  offer.round = 2;
  offer.addrs = {SocketAddrV4{{10, 0, 0, 1}, 80}};
  offer.token = std::array<std::uint8_t, 16>{};
  const std::string zeros32(64, '0'), zeros16(32, '0');
  return {
      {hm::Bye{ByeReason::Kicked}, "82 09 81 00", "[9, [0]]"},
      {hm::Bye{ByeReason{7}}, "82 09 81 07", "[9, [7]]"},
      {hm::MediaPath{true}, "82 14 81 f5", "[20, [true]]"},
      {hm::Rumble{1, 255, 0}, "82 10 83 01 18 ff 00", "[16, [1, 255, 0]]"},
      {hm::Cursor{CursorVisibility::Visible, std::nullopt}, "82 07 81 01", "[7, [1]]"},
      {hm::Cursor{CursorVisibility::Visible, CursorRef{3, 42}}, "82 07 82 01 82 03 18 2a", "[7, [1, [3, 42]]]"},
      {hm::NoticeMsg{}, "82 05 80", "[5, []]"},
      {hm::NoticeMsg{Notice{notice::CaptureFailed{"x"}}}, "82 05 81 82 02 81 61 78", "[5, [[2, [\"x\"]]]]"},
      {hm::Mic{MicState::Failed, "x"}, "82 0c 82 04 61 78", "[12, [4, \"x\"]]"},
      {hm::Mic{MicState::Failed, std::nullopt}, "82 0c 81 04", "[12, [4]]"},
      {hm::Encoder{EncoderInfo{Codec::H264, "x", false, 1920, 1080, 0}}, "82 06 81 85 00 61 78 f4 19 07 80 19 04 38",
       "[6, [[0, \"x\", false, 1920, 1080]]]"},
      {hm::Encoder{EncoderInfo{Codec::H264, "x", false, 1920, 1080, 1}},
       "82 06 81 86 00 61 78 f4 19 07 80 19 04 38 01", "[6, [[0, \"x\", false, 1920, 1080, 1]]]"},
      {hm::Hello{sample_hello()}, "",
       "[1, [[\"pc\", \"w\", \"1\", [[0, \"d\", 0, 0, 1920, 1080, true]], 0, [0, 2], 0, false, [], [0], 4]]]"},
      {hm::Displays{{DisplayInfo{1, "e", -1920, 0, 1920, 1080, false}}, 1, {}}, "",
       "[4, [[[1, \"e\", -1920, 0, 1920, 1080, false]], 1, []]]"},
      {hm::Clipboard{"hi"}, "82 08 81 62 68 69", "[8, [\"hi\"]]"},
      {hm::CursorImage{CursorRef{1, 2}, CursorShape{1, 1, 0, 0, {1, 2, 3, 4}}}, "",
       "[10, [[1, 2], [1, 1, 0, 0, h'01020304']]]"},
      {hm::Direct{offer}, "", "[11, [[2, [[0, [h'0a000001', 80]]], h'" + zeros32 + "', h'" + zeros16 + "']]]"},
      {hm::File{FileMsg{file_msg::Cancel{3}}}, "82 0d 81 82 06 81 03", "[13, [[6, [3]]]]"},
      {hm::File{}, "82 0d 80", "[13, []]"},
      {hm::Privacy{PrivacyState::On, std::nullopt}, "82 0e 81 04", "[14, [4]]"},
      {hm::Gamepad{GamepadSupport::NoDriver, "no driver"}, "", "[15, [1, \"no driver\"]]"},
      {hm::Terminal{TermEvent{term_event::Exited{2, -1}}}, "82 11 81 82 02 82 02 20", "[17, [[2, [2, -1]]]]"},
      {hm::Terminal{}, "82 11 80", "[17, []]"},
      {hm::Extension{ExtensionState::On}, "82 12 81 03", "[18, [3]]"},
      {hm::Applications{ApplicationsState::Active, {AppWindow{7, "t", 800, 600}}, 70000}, "",
       "[19, [3, [[7, \"t\", 800, 600]], 70000]]"},
      {hm::Chat{"a", "b"}, "82 15 82 61 61 61 62", "[21, [\"a\", \"b\"]]"},
      {hm::Fs{FsResponse{fs_response::Ok{5}}}, "82 16 81 82 03 81 05", "[22, [[3, [5]]]]"},
      {hm::Fs{}, "82 16 80", "[22, []]"},
  };
}

HostMsg decode_host_ok(const B& bytes) {
  auto r = decode_host_msg(bytes);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : HostMsg(hm::Chat{"<failed>", ""});
}

cbor::DecodeError decode_host_err(const B& bytes) {
  auto r = decode_host_msg(bytes);
  EXPECT_FALSE(r) << "decoded when it should have failed";
  return r ? cbor::DecodeError::message("decoded") : r.error();
}

TEST(HostMsg, EncodesAsTheTablesSayAndReadsBack) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(std::string(host_msg_name(c.msg)) + " " + c.diag);
    B bytes;
    encode_host_msg(bytes, c.msg);
    if (!c.bytes.empty()) {
      EXPECT_EQ(bytes, hex(c.bytes));
    }
    EXPECT_EQ(decode_host_ok(bytes), c.msg);
  }
}

TEST(HostMsg, AgreesWithCbor2) {
  auto& peer = testing::Cbor2Peer::shared();
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.diag);
    const auto diag = peer.diag(cbor::encode_to_vec(c.msg));
    ASSERT_TRUE(diag) << diag.error().chain();
    EXPECT_EQ(*diag, c.diag);
    const auto theirs = peer.encode(c.diag);
    ASSERT_TRUE(theirs) << theirs.error().chain();
    EXPECT_EQ(decode_host_ok(*theirs), c.msg);
  }
}

TEST(HostMsg, OptionalAndDefaultedFieldsOnInput) {
  EXPECT_EQ(decode_host_ok(hex("82 07 82 01 F6")), HostMsg(hm::Cursor{CursorVisibility::Visible, std::nullopt}));
  EXPECT_EQ(decode_host_ok(hex("82 0c 82 04 F6")), HostMsg(hm::Mic{MicState::Failed, std::nullopt}));
  // A Displays of two elements: shown is empty.
  EXPECT_EQ(decode_host_ok(hex("82 04 82 80 00")), HostMsg(hm::Displays{{}, 0, {}}));
  EXPECT_EQ(decode_host_err(hex("82 04 83 80 00 F6")).kind(), ErrorKind::TypeMismatch);
  // A HostHello of nine elements: shown empty, max_streams 0.
  auto hello = decode_host_ok(hex("82 01 81 89 61 61 61 62 61 63 80 00 81 07 00 F4 80"));
  const auto& h = std::get<hm::Hello>(hello).hello;
  EXPECT_TRUE(h.shown.empty());
  EXPECT_EQ(h.max_streams, 0);
  EXPECT_EQ(h.codecs, (std::vector<Codec>{Codec{7}}));
  // Codecs [0, 7, 2] keep their order and the unknown one.
  auto h2 = decode_host_ok(hex("82 01 81 89 61 61 61 62 61 63 80 00 83 00 07 02 00 F4 80"));
  EXPECT_EQ(std::get<hm::Hello>(h2).hello.codecs, (std::vector<Codec>{Codec::H264, Codec{7}, Codec::AV1}));
  // An extension state 9 stays 9.
  const B ext9 = hex("82 12 81 09");
  const auto ext = decode_host_ok(ext9);
  EXPECT_EQ(std::get<hm::Extension>(ext).state, ExtensionState{9});
  EXPECT_EQ(cbor::encode_to_vec(ext), ext9);
  // Hello is always written with its eleven elements.
  HostHello bare;
  const auto bytes = cbor::encode_to_vec(HostMsg(hm::Hello{bare}));
  EXPECT_EQ(bytes, hex("82 01 81 8B 60 60 60 80 00 80 00 F4 80 80 00"));
}

TEST(HostMsg, MissingFieldsNameTheirContext) {
  struct Case {
    std::string_view bytes;
    std::string_view context;
  };
  for (const Case& c : {Case{"82 01 80", "HostMsg::Hello::_0"},
                        Case{"82 01 81 81 61 61", "HostHello::os"},
                        Case{"82 04 80", "HostMsg::Displays::displays"},
                        Case{"82 04 81 80", "HostMsg::Displays::current"},
                        Case{"82 06 80", "HostMsg::Encoder::_0"},
                        Case{"82 07 80", "HostMsg::Cursor::visibility"},
                        Case{"82 08 80", "HostMsg::Clipboard::text"},
                        Case{"82 09 80", "HostMsg::Bye::_0"},
                        Case{"82 0A 80", "HostMsg::CursorImage::reference"},
                        Case{"82 0A 81 82 01 02", "HostMsg::CursorImage::image"},
                        Case{"82 0B 80", "HostMsg::Direct::_0"},
                        Case{"82 0C 80", "HostMsg::Mic::state"},
                        Case{"82 0E 80", "HostMsg::Privacy::state"},
                        Case{"82 0F 80", "HostMsg::Gamepad::state"},
                        Case{"82 10 80", "HostMsg::Rumble::pad"},
                        Case{"82 10 81 00", "HostMsg::Rumble::large"},
                        Case{"82 10 82 00 00", "HostMsg::Rumble::small"},
                        Case{"82 12 80", "HostMsg::Extension::state"},
                        Case{"82 13 80", "HostMsg::Applications::state"},
                        Case{"82 13 81 00", "HostMsg::Applications::windows"},
                        Case{"82 13 82 00 80", "HostMsg::Applications::first_seq"},
                        Case{"82 14 80", "HostMsg::MediaPath::direct"},
                        Case{"82 15 80", "HostMsg::Chat::sender"},
                        Case{"82 15 81 60", "HostMsg::Chat::text"}}) {
    SCOPED_TRACE(std::string(c.bytes));
    const auto e = decode_host_err(hex(c.bytes));
    EXPECT_EQ(e.kind(), ErrorKind::MissingValue);
    EXPECT_EQ(e.message(), c.context);
  }
}

TEST(HostMsg, UnassignedNumbersAreMessagesOfANewerHost) {
  for (const auto* bytes : {"82 03 80", "82 17 80", "82 00 80", "82 02 80", "82 18 FF 81 01", "82 20 80"}) {
    SCOPED_TRACE(bytes);
    const B body = hex(bytes);
    const auto e = decode_host_err(body);
    EXPECT_EQ(e.kind(), ErrorKind::UnknownVariant);
    EXPECT_TRUE(is_newer_message(e, body));
  }
}

TEST(HostMsg, NewerSubMessagesAreSkippedAndNestedOnesFail) {
  log::Capture capture;
  // A notice, file message, terminal event and file-manager answer of a newer host.
  EXPECT_EQ(decode_host_ok(hex("82 05 81 82 09 80")), HostMsg(hm::NoticeMsg{}));
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug,
                               "skipping an item from a newer version variant=9"));
  EXPECT_EQ(decode_host_ok(hex("82 05 81 F7")), HostMsg(hm::NoticeMsg{}));
  EXPECT_EQ(decode_host_ok(hex("82 0D 81 82 18 20 81 01")), HostMsg(hm::File{}));
  EXPECT_EQ(decode_host_ok(hex("82 11 81 82 04 80")), HostMsg(hm::Terminal{}));
  EXPECT_EQ(decode_host_ok(hex("82 16 81 82 00 80")), HostMsg(hm::Fs{}));
  // Extra trailing elements of a newer host.
  EXPECT_EQ(decode_host_ok(hex("82 14 83 F5 F4 82 01 02")), HostMsg(hm::MediaPath{true}));
  // A socket address family 2 inside the Direct offer fails the message.
  B direct = hex("82 0B 81 83 01 81 82 02 82 44 01 02 03 04 01 58 20");
  direct.resize(direct.size() + 32, 0);
  const auto e = decode_host_err(direct);
  EXPECT_EQ(e.kind(), ErrorKind::Message);
  EXPECT_THAT(e.message(), EndsWith(test::kNoSkipping));
  EXPECT_FALSE(is_newer_message(e, direct));
  // A broken display in the list fails the message.
  EXPECT_EQ(decode_host_err(hex("82 04 82 81 81 00 00")).message(), "DisplayInfo::name");
}

TEST(HostMsg, BrokenOuterItemsAndHostileInput) {
  EXPECT_EQ(decode_host_err(hex("81 09")).message(), "expected enum (2-element array)");
  EXPECT_EQ(decode_host_err(hex("9F 09 81 00 FF")).message(), "expected enum (2-element array)");
  EXPECT_EQ(decode_host_err(hex("09")).kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_host_err(B(100'000, 0x81)).message(), "expected enum (2-element array)");
  B notice = hex("82 05 81");
  notice.insert(notice.end(), 100'000, 0x9F);
  EXPECT_FALSE(decode_host_msg(notice));
  // A pointer image claiming 4 GiB of pixels with 4 bytes behind it.
  EXPECT_EQ(decode_host_err(hex("82 0A 82 82 01 02 85 19 FF FF 19 FF FF 00 00 5A FF FF FF FF 01 02 03 04")).kind(),
            ErrorKind::EndOfInput);
  // A window list claiming 2^32 windows.
  EXPECT_EQ(decode_host_err(hex("82 13 83 00 9A FF FF FF FF 84 07 61 74 01 01")).kind(), ErrorKind::EndOfInput);
}

}  // namespace
}  // namespace corvane::proto
