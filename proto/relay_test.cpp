/*
 * Pins the messages between relay, hosts and controllers to exact bytes written as hex text.
 * Values are encoded and compared with those bytes, and the same or hand-made bytes are decoded
 * and compared with values or error texts. Message bodies are checked bare first, then inside
 * length-prefixed frames, and then with input from newer or older peers and with faulty input. The
 * tests share just a fixed secret and small builders, so they can run in any order.
 */
#include "proto/relay.h"

#include <gtest/gtest.h>

#include "proto/msg_test_helpers.h"

namespace corvane::proto {
namespace {

using namespace test;
using cbor::ErrorKind;
namespace cm = client_msg;
namespace sm = server_msg;

const RelaySecret kSecret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// 50 is the head of a 16-byte byte string, so this text must change together with kSecret.
constexpr const char* kSecretHex = "50 0102030405060708090A0B0C0D0E0F10";

// Puts the encoded secret between two pieces of hex. With an empty `after` the result ends in a
// space, which hex() has to accept.
std::string with_secret(std::string_view before, std::string_view after = {}) {
  return std::string(before) + " " + kSecretHex + " " + std::string(after);
}

SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) { return SocketAddrV4{ip, port}; }

TEST(RelayMessages, ClientMessagesEncodeToTheirWireBytesAndBack) {
  // Absent optionals keep their place as F6 when a later field is written: Connect without a
  // secret still writes F6, because init follows. Integers take the shortest head, so 7 is one
  // byte, 42 is 18 2A and 123456 is 1A 0001E240.
  const std::pair<ClientMsg, std::string> table[] = {
      {cm::Register{std::nullopt, false, false}, "82 01 83 F6 F4 F4"},
      {cm::Register{SavedCode{123456, kSecret}, true, true}, with_secret("82 01 83 82 1A 0001E240", "F5 F5")},
      {cm::Connect{7, 42, std::nullopt, {0xA0}}, "82 02 84 07 18 2A F6 41 A0"},
      {cm::Connect{1, 999999, kSecret, {}}, with_secret("82 02 84 01 1A 000F423F", "40")},
      {cm::Release{}, "82 03 80"},
      {cm::Rekey{kSecret}, with_secret("82 04 81")},
  };
  for (const auto& [message, bytes] : table) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(message), hex(bytes));
    // Decoding starts from the literal bytes, not from the encoder's output, so a mistake made
    // alike in both directions still shows.
    auto back = decode_client_msg(hex(bytes));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->message, message);
  }
}

TEST(RelayMessages, ServerMessagesEncodeToTheirWireBytesAndBack) {
  // A session id of 2^40 doesn't fit a 32-bit head, so it forces the eight-byte 1B form.
  const SessionGrant grant{1ull << 40, "PC", "W", kSecret, v4({192, 0, 2, 10}, 4433)};
  // ConnectResult shows how trailing absent fields shrink the array: with neither grant nor reason
  // it is 81 07, while a reason alone needs F6 in the grant's place, giving 83 07 F6 03.
  const std::pair<ServerMsg, std::string> table[] = {
      {sm::Registered{42, kSecret}, with_secret("82 01 82 18 2A")},
      {sm::ConnectResult{7, std::nullopt, ConnectRefusal::Offline}, "82 02 83 07 F6 03"},
      {sm::ConnectResult{7, std::nullopt, std::nullopt}, "82 02 81 07"},
      {sm::ConnectResult{3, grant, std::nullopt},
       with_secret("82 02 82 03 85 1B 0000010000000000 62 5043 61 57", "82 00 82 44 C000020A 19 1151")},
      {sm::Incoming{5, Peer{"ctl", boost::asio::ip::make_address("10.0.0.1")}, v4({10, 0, 0, 1}, 50000),
                    {0x01, 0x02}},
       "82 03 84 05 82 63 63746C 82 00 44 0A000001 82 00 82 44 0A000001 19 C350 42 0102"},
      {sm::HostOnline{123456}, "82 04 81 1A 0001E240"},
      {sm::Rekeyed{kSecret}, with_secret("82 05 81")},
  };
  for (const auto& [message, bytes] : table) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(message), hex(bytes));
    auto back = decode_server_msg(hex(bytes));
    ASSERT_TRUE(back) << back.error().to_string();
    // `message` is an optional, so a body taken for a newer variant would fail here too, being
    // empty.
    EXPECT_EQ(back->message, message);
  }
}

TEST(RelayMessages, Frames) {
  B buffer;
  encode_client_msg_frame(buffer, cm::Release{});
  // The prefix is a four-byte little-endian length that counts the body alone: three bytes here,
  // not seven.
  EXPECT_EQ(buffer, hex("03 00 00 00 82 03 80"));

  // A host's hello and registration go out in one buffer.
  B hello;
  encode_client_hello_frame(hello, ClientHello{10, RelayRole::Host, "PC", "W"});
  // The frame has to be appended; clearing the buffer first would lose the hello. The expected
  // lengths are 0B for the 11-byte hello and 06 for the registration.
  encode_client_msg_frame(hello, cm::Register{});
  EXPECT_EQ(hello, hex("0B 00 00 00 87 0A 00 62 5043 61 57 0A 0A 01  06 00 00 00 82 01 83 F6 F4 F4"));

  B controller;
  encode_client_hello_frame(controller, ClientHello{10, RelayRole::Controller, "", "Linux"});
  // Skips the four length bytes and checks the start of the body: seven elements, version 10, role
  // 1 and an empty name, which is written as 60 and not left out.
  EXPECT_EQ(B(controller.begin() + 4, controller.begin() + 8), hex("87 0A 01 60"));

  B server;
  encode_server_hello_frame(server, ServerHello{10, std::nullopt, std::nullopt, std::nullopt});
  encode_server_msg_frame(server, sm::HostOnline{1});
  EXPECT_EQ(server, hex("02 00 00 00 81 0A  04 00 00 00 82 04 81 01"));
}

TEST(RelayMessages, ClientHelloDecodes) {
  const ClientHello hello = *decode_client_hello(hex("87 0A 01 62 5043 61 57 0A 0A 01"));
  EXPECT_EQ(hello, (ClientHello{10, RelayRole::Controller, "PC", "W", 10, 10, 1}));
  // An older client without a range, and an unnamed role, still decode.
  const ClientHello old = *decode_client_hello(hex("84 09 07 60 60"));
  EXPECT_EQ(old.version, 9);
  EXPECT_EQ(relay_role_name(old.role), "Unknown(7)");
  EXPECT_FALSE(old.min_version);
  // With three elements the os is the first required field missing, and the error text names it.
  EXPECT_EQ(decode_client_hello(hex("83 0A 00 60")).error().message(), "ClientHello::os");
}

TEST(RelayMessages, ServerHelloPositions) {
  auto plain = decode_server_hello(hex("81 0A"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ServerHello{10, std::nullopt, std::nullopt, std::nullopt}));
  // Value A absent, low end 9, value B 7, and a fifth item of any type skipped.
  auto full = decode_server_hello(hex("85 0A F6 09 07 A1 01 02"));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, (ServerHello{10, std::nullopt, 9, 7}));
  // An indefinite array ends at the FF break, so the fields after value A are simply missing. 2^32
  // shows that value A is wider than 32 bits.
  auto indefinite = decode_server_hello(hex("9F 0A 1B 0000000100000000 FF"));
  ASSERT_TRUE(indefinite);
  EXPECT_EQ(indefinite->value_a, 1ull << 32);
  // An empty array, or no array at all, is refused.
  EXPECT_EQ(decode_server_hello(hex("80")).error().message(), "ServerHello::version");
  EXPECT_EQ(decode_server_hello(hex("80")).error().kind(), ErrorKind::MissingValue);
  // A bare integer 10 is not accepted as shorthand for a hello holding just a version.
  EXPECT_FALSE(decode_server_hello(hex("0A")));
  // 0x10000 is 65536, one more than the 16-bit version can hold.
  EXPECT_EQ(decode_server_hello(hex("81 1A 00010000")).error().kind(), ErrorKind::OutOfRange);
}

TEST(RelayMessages, VersionCheck) {
  struct Case {
    const char* hello;
    std::optional<std::uint16_t> negotiated;
  };
  // The third item is the low end of the server's range, with F6 holding value A's place. Without
  // a low end the server's range is its version alone: 81 0B is refused, but 83 0B F6 09 covers 9
  // to 11 and settles on 10.
  const Case cases[] = {
      {"81 0A", 10},        {"81 0B", std::nullopt}, {"83 0B F6 0C", std::nullopt},
      {"83 0C F6 0A", 10},  {"83 0B F6 09", 10},     {"81 09", std::nullopt},
      {"83 0A F6 0A", 10},  {"83 09 F6 01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    EXPECT_EQ(negotiate_with_server(*decode_server_hello(hex(c.hello))), c.negotiated);
  }
  // The relay's view of clients.
  EXPECT_EQ(negotiate_with_client(ClientHello{}, 10, 10), 10);
  EXPECT_EQ(negotiate_with_client(ClientHello{}, 11, 12), std::nullopt);
  // The result is the highest version both sides speak, so a relay accepting 8 to 12 still gets 10
  // from a default hello.
  EXPECT_EQ(negotiate_with_client(ClientHello{}, 8, 12), 10);
  // No range is given, so this client speaks version 9 alone.
  ClientHello old{9, RelayRole::Host, "", "", std::nullopt, std::nullopt, 1};
  EXPECT_EQ(negotiate_with_client(old, 10, 10), std::nullopt);
  EXPECT_EQ(negotiate_with_client(old, 9, 10), 9);
}

TEST(RelayMessages, NewerMessagesAreSkippedByTheReaders) {
  // Variant 6 from a newer relay, then a known message: the reader passes
  // over the first and reads the second.
  const B frames = hex("05 00 00 00 82 06 81 18 2A  04 00 00 00 82 04 81 01");
  std::size_t at = 0;
  std::vector<cbor::DecodeResult<cbor::TopLevel<ServerMsg>>> read;
  while (at + 4 <= frames.size()) {
    // Reading the low byte of the length is enough here, since the bodies are 5 and 4 bytes long.
    const std::size_t n = frames[at];
    // Has to stop the test, because subspan past the end of the buffer is undefined behaviour.
    ASSERT_LE(at + 4 + n, frames.size());
    read.push_back(decode_server_msg(std::span(frames).subspan(at + 4, n)));
    // Advances by the declared length, whatever the decoder consumed, and that is what makes an
    // unknown message skippable. `at` goes 0, 9, 17 and the loop ends.
    at += 4 + n;
  }
  ASSERT_EQ(read.size(), 2u);
  ASSERT_TRUE(read[0]);
  EXPECT_TRUE(read[0]->is_newer());
  EXPECT_EQ(read[0]->newer_variant, cbor::Int::from(6));
  ASSERT_TRUE(read[1]);
  EXPECT_EQ(read[1]->message, ServerMsg{sm::HostOnline{1}});

  auto newer_client = decode_client_msg(hex("82 05 80"));
  ASSERT_TRUE(newer_client);
  EXPECT_TRUE(newer_client->is_newer());
  // Number 0 lies below the known variants, yet counts as newer: any unlisted number does.
  EXPECT_TRUE(decode_client_msg(hex("82 00 80"))->is_newer());

  // A newer element at the end of a known message is skipped.
  EXPECT_EQ(decode_server_msg(hex("82 04 82 01 F5"))->message, ServerMsg{sm::HostOnline{1}});
  // A newer variant nested where nothing can skip it fails the reader.
  auto nested = decode_server_msg(hex("82 03 84 05 82 60 82 00 44 0A000001 82 07 80 40"));
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().message().ends_with(
      ": an unknown variant where the protocol doesn't allow skipping (see corvane_proto::cbor)"))
      << nested.error().message();
}

TEST(RelayMessages, GrantOfANewerShapeReadsAsAbsent) {
  // The grant's address has a family number this version doesn't know: the
  // grant is absent and the controller goes by the reason.
  auto r = decode_server_msg(hex(with_secret("82 02 83 03 85 01 60 60", "82 09 80 02")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->message, ServerMsg{(sm::ConnectResult{3, std::nullopt, ConnectRefusal::Busy})});
}

TEST(RelayMessages, Refusals) {
  EXPECT_EQ(decode_server_msg(hex("82 02 83 07 F6 03"))->message,
            ServerMsg{(sm::ConnectResult{7, std::nullopt, ConnectRefusal::Offline})});
  auto nine = decode_server_msg(hex("82 02 83 07 F6 09"));
  const auto& result = std::get<sm::ConnectResult>(*nine->message);
  EXPECT_EQ(connect_refusal_name(*result.reason), "Unknown(9)");
  // An unnamed reason is written back with its number unchanged.
  EXPECT_EQ(cbor::encode_to_vec(ServerMsg{result}), hex("82 02 83 07 F6 09"));
  EXPECT_EQ(connect_refusal_name(ConnectRefusal::Revoked), "Revoked");
}

TEST(RelayMessages, Faults) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  // A missing field is reported by its context text, the first one in position order. Peer is a
  // plain record, so its errors start with "Peer::" and don't name the enclosing message. An empty
  // text marks input that must decode.
  const Case server[] = {
      {"82 01 81 18 2A", "ServerMsg::Registered::secret"},
      {"82 01 80", "ServerMsg::Registered::code"},
      {"82 02 80", "ServerMsg::ConnectResult::req_id"},
      {"82 03 80", "ServerMsg::Incoming::session_id"},
      {"82 03 81 05", "ServerMsg::Incoming::peer"},
      {"82 03 82 05 82 60 82 00 44 0A000001", "ServerMsg::Incoming::observed"},
      {"82 03 83 05 82 60 82 00 44 0A000001 82 00 82 44 0A000001 01", "ServerMsg::Incoming::init"},
      {"82 04 80", "ServerMsg::HostOnline::code"},
      {"82 05 80", "ServerMsg::Rekeyed::secret"},
      {"82 03 82 05 81 60", "Peer::ip"},
      {"82 03 82 05 80", "Peer::name"},
      // A 15-byte secret; an IPv4 address of 16 bytes.
      {"82 01 82 01 4F 0102030405060708090A0B0C0D0E0F", "byte slice length does not match expected array length"},
      {"82 03 82 05 82 60 82 00 50 00000000000000000000000000000000",
       "byte slice length does not match expected array length"},
      {"82 03 82 05 82 60 81 00", "expected enum (2-element array)"},
      {"81 01", "expected enum (2-element array)"},
      {"82 02 81 07 ", ""},  // valid: a refusal without grant or reason
  };
  for (const auto& c : server) {
    SCOPED_TRACE(c.bytes);
    auto r = decode_server_msg(hex(c.bytes));
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  const Case client[] = {
      {"82 01 81 F6", "ClientMsg::Register::persistent"},
      {"82 01 83 82 01 4F 0102030405060708090A0B0C0D0E0F F4 F4",
       "byte slice length does not match expected array length"},
      {"82 02 83 01 02 F6", "ClientMsg::Connect::init"},
      {"82 04 80", "ClientMsg::Rekey::secret"},
  };
  for (const auto& c : client) {
    SCOPED_TRACE(c.bytes);
    auto r = decode_client_msg(hex(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RelayMessages, ControlCodeDisplay) {
  // The code is padded to six digits and split after the third, so further digits lengthen the
  // second group: 7 becomes 000 007 and 1234567 becomes 123 4567. The last row is the largest
  // 32-bit value.
  const std::pair<std::uint32_t, const char*> table[] = {
      {7, "000 007"},          {42, "000 042"},         {123456, "123 456"}, {0, "000 000"},
      {999999, "999 999"},     {1234567, "123 4567"},   {4294967295u, "429 4967295"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(format_control_code(code), text);
}

}  // namespace
}  // namespace corvane::proto
