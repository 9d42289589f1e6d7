/*
 * Pins the CBOR bytes of controller and host datagrams in both directions, comparing encoder
 * output with literal hex and decoding the same hex back. Each datagram is a two-element array of
 * a variant number and an array of fields. The later tests feed the decoders input from newer
 * peers, which must succeed, and broken input, which must fail with a given message or kind.
 */
#include "proto/datagram.h"

#include <gtest/gtest.h>

#include "proto/msg_test_helpers.h"

namespace corvane::proto {
namespace {

using namespace test;
using cbor::ErrorKind;
namespace cd = controller_datagram;
namespace hd = host_datagram;

TEST(Datagrams, EncodeToTheirWireBytesAndBack) {
  // The last field of Ack, Lost and Report is left out at 0: Ack{5, 7, 0} has two fields (82 05
  // 07), Ack{5, 7, 2} has three (83 05 07 02).
  const std::pair<ControllerDatagram, const char*> controller[] = {
      {cd::Ping{1000}, "82 00 81 19 03 E8"},
      {cd::Ack{5, 7, 0}, "82 01 82 05 07"},
      {cd::Ack{5, 7, 2}, "82 01 83 05 07 02"},
      {cd::Echo{1ull << 63}, "82 02 81 1B 8000000000000000"},
      {cd::Lost{9, 0}, "82 03 81 09"},
      {cd::Lost{9, 3}, "82 03 82 09 03"},
      {cd::Report{{60, 1}, 0}, "82 04 81 82 18 3C 01"},
      {cd::Report{{60, 1}, 1}, "82 04 82 82 18 3C 01 01"},
  };
  for (const auto& [datagram, bytes] : controller) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(datagram), hex(bytes));
    auto back = decode_controller_datagram(hex(bytes));
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->message, datagram);
  }
  const std::pair<HostDatagram, const char*> host[] = {
      {hd::Pong{0}, "82 00 81 00"},
      {hd::Probe{0xdeadbeef}, "82 01 81 1A DEADBEEF"},
  };
  for (const auto& [datagram, bytes] : host) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(datagram), hex(bytes));
    EXPECT_EQ(decode_host_datagram(hex(bytes))->message, datagram);
  }
}

TEST(Datagrams, NewerElementsAndVariants) {
  // A fourth Ack element from a newer controller is skipped.
  EXPECT_EQ(decode_controller_datagram(hex("82 01 84 05 07 02 A0"))->message,
            ControllerDatagram{(cd::Ack{5, 7, 2})});
  // An unassigned number is a datagram to ignore, not an error.
  auto newer = decode_controller_datagram(hex("82 05 81 01"));
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->is_newer());
  EXPECT_EQ(newer->newer_variant, cbor::Int::from(5));
  // Host variants end at 1, so 2 is newer even with no fields.
  EXPECT_TRUE(decode_host_datagram(hex("82 02 80"))->is_newer());
}

TEST(Datagrams, Faults) {
  EXPECT_EQ(decode_controller_datagram(hex("82 01 81 05")).error().message(), "ControllerDatagram::Ack::arrived");
  EXPECT_EQ(decode_controller_datagram(hex("82 04 80")).error().message(), "ControllerDatagram::Report::report");
  // A fault inside the nested report names VideoReport alone, without the datagram around it.
  EXPECT_EQ(decode_controller_datagram(hex("82 04 81 81 01")).error().message(), "VideoReport::stalled");
  EXPECT_EQ(decode_controller_datagram(hex("82 00 80")).error().message(), "ControllerDatagram::Ping::t");
  EXPECT_EQ(decode_host_datagram(hex("82 01 80")).error().message(), "HostDatagram::Probe::t");
  // 19 0100 is 256, too large for Ack's third field.
  EXPECT_EQ(decode_controller_datagram(hex("82 01 83 05 07 19 0100")).error().kind(), ErrorKind::OutOfRange);
  // An omitted field takes its default, but an explicit null (F6) does not.
  EXPECT_EQ(decode_controller_datagram(hex("82 03 82 09 F6")).error().kind(), ErrorKind::TypeMismatch);
  EXPECT_EQ(decode_controller_datagram(hex("")).error().kind(), ErrorKind::EndOfInput);
  EXPECT_EQ(decode_controller_datagram(hex("82 01")).error().kind(), ErrorKind::EndOfInput);
  EXPECT_EQ(decode_host_datagram(hex("83 00 81 00 00")).error().to_string(), "expected enum (2-element array)");
}

}  // namespace
}  // namespace corvane::proto
