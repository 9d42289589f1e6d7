/*
 * Pins the wire format of terminal requests and events byte by byte, so that a reordered field or
 * changed variant number fails here. Messages are written as hex strings, which `hex` turns into
 * bytes for decoding or for comparison with the encoder's output. Malformed input is checked by
 * error kind or text, including the path of a missing field. The last tests cover skipping:
 * unknown variants inside a carrying message, then items read one after another from a single
 * reader.
 */
#include "proto/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/msg_test_helpers.h"

namespace corvane::proto {
namespace {

using namespace test;
using cbor::ErrorKind;
namespace tq = term_request;
namespace te = term_event;

const ResumeToken kToken{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The same bytes as `kToken` behind the head 50, a byte string (40) of length 16 (10 hex); change
// both constants together.
constexpr const char* kTokenHex = "50 000102030405060708090A0B0C0D0E0F";

std::string with_token(std::string_view before, std::string_view after) {
  return std::string(before) + " " + kTokenHex + " " + std::string(after);
}

TEST(TermRequest, EncodesToItsWireBytesAndBack) {
  // A message is the array [variant, fields]. In the first case 82 00 selects `Open`, 82 01 starts
  // two fields with id 1, and 82 18 50 18 18 is the size [80, 24]. An absent trailing `resume` is
  // left out, so the field array has head 82 instead of 83.
  const std::pair<TermRequest, std::string> cases[] = {
      {tq::Open{1, {80, 24}, std::nullopt}, "82 00 82 01 82 18 50 18 18"},
      {tq::Open{1, {80, 24}, Resume{kToken, 1024}}, with_token("82 00 83 01 82 18 50 18 18 82", "19 0400")},
      {tq::Input{2, {'l', 's', '\r'}}, "82 01 82 02 43 6C 73 0D"},
      {tq::Resize{2, {65535, 1}}, "82 02 82 02 82 19 FFFF 01"},
      {tq::Ack{1, 70000}, "82 03 82 01 1A 00011170"},
      {tq::Close{7}, "82 04 81 07"},
  };
  for (const auto& [request, bytes] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(request), hex(bytes));
    EXPECT_EQ(decode_ok<TermRequest>(hex(bytes)), request);
  }
}

TEST(TermEvent, EncodesToItsWireBytesAndBack) {
  // Covers the ends of the ranges: the largest 32-bit id, an offset of 2^40 that needs eight
  // bytes, and exit code -1, which CBOR writes as 20. `TermError{9}` has no enumerator but still
  // has to survive the round trip as 09.
  const std::pair<TermEvent, std::string> cases[] = {
      {te::Opened{1, kToken, 0, false}, with_token("82 00 84 01", "00 F4")},
      {te::Opened{4294967295u, kToken, 1ull << 40, true}, with_token("82 00 84 1A FFFFFFFF", "1B 0000010000000000 F5")},
      {te::Output{1, {'a', 'b', 'c'}}, "82 01 82 01 43 616263"},
      {te::Exited{5, std::nullopt}, "82 02 81 05"},
      {te::Exited{5, -1}, "82 02 82 05 20"},
      {te::Failed{5, TermError{9}, std::nullopt}, "82 03 82 05 09"},
      {te::Failed{5, TermError::Unavailable, "terminal 5 is already open"},
       "82 03 83 05 00 78 1A 7465726D696E616C203520697320616C7265616479206F70656E"},
  };
  for (const auto& [event, bytes] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(cbor::encode_to_vec(event), hex(bytes));
    EXPECT_EQ(decode_ok<TermEvent>(hex(bytes)), event);
  }
}

TEST(TermRequest, OptionalAndMissingFields) {
  // The encoder omits an absent `resume`, yet an explicit null (F6) in its place must decode to
  // the same value.
  EXPECT_EQ(decode_ok<TermRequest>(hex("82 00 83 01 82 18 50 18 18 F6")),
            TermRequest{(tq::Open{1, {80, 24}, std::nullopt})});
  // Undefined is no null: a type mismatch in an optional field.
  EXPECT_EQ(decode_err<TermRequest>(hex("82 00 83 01 82 18 50 18 18 F7")).kind(), ErrorKind::TypeMismatch);
  // The size array holds only the columns, and the error names the inner record, not `Open`.
  EXPECT_EQ(decode_err<TermRequest>(hex("82 00 82 01 81 18 50")).message(), "TermSize::rows");
}

TEST(TermEvent, ExitCodesAndErrors) {
  EXPECT_EQ(decode_ok<TermEvent>(hex("82 02 82 05 F6")), TermEvent{(te::Exited{5, std::nullopt})});
  EXPECT_EQ(term_error_name(TermError::SpawnFailed), "spawnFailed");
  // A number past the end of the name table gives no name.
  EXPECT_EQ(term_error_name(TermError{9}), std::nullopt);
  EXPECT_EQ(term_error_from_name("noUser"), TermError::NoUser);
  EXPECT_EQ(terminal_id(TermEvent{te::Exited{42, 0}}), 42u);
  EXPECT_EQ(terminal_id(TermRequest{tq::Close{9}}), 9u);
}

TEST(TermEvent, TokensMustHoldSixteenBytes) {
  // 4F announces 15 bytes and 51 announces 17, one too few and one too many.
  EXPECT_EQ(decode_err<TermEvent>(hex("82 00 84 01 4F 000102030405060708090A0B0C0D0E 00 F4")).to_string(),
            "byte slice length does not match expected array length");
  EXPECT_EQ(decode_err<TermRequest>(hex("82 00 83 01 82 01 01 82 51 000102030405060708090A0B0C0D0E0F10 00"))
                .to_string(),
            "byte slice length does not match expected array length");
}

TEST(TermRequest, MissingFieldsNameTheirContext) {
  // Each field array stops just before the field named on the right. A variant's field carries the
  // union's name in front, while a plain record such as `Resume` gives only its own.
  const std::pair<const char*, const char*> cases[] = {
      {"82 00 80", "TermRequest::Open::id"},
      {"82 00 81 01", "TermRequest::Open::size"},
      {"82 01 81 01", "TermRequest::Input::data"},
      {"82 02 81 01", "TermRequest::Resize::size"},
      {"82 03 81 01", "TermRequest::Ack::offset"},
      {"82 04 80", "TermRequest::Close::id"},
      {"82 00 83 01 82 01 01 81 50 000102030405060708090A0B0C0D0E0F", "Resume::offset"},
  };
  for (const auto& [bytes, context] : cases) {
    EXPECT_EQ(decode_err<TermRequest>(hex(bytes)).message(), context) << bytes;
  }
  // The bytes are `std::string` here because `with_token` returns a temporary, which a `const
  // char*` would outlive.
  const std::pair<std::string, const char*> events[] = {
      {"82 00 81 01", "TermEvent::Opened::token"},
      {with_token("82 00 83 01", "00"), "TermEvent::Opened::resumed"},
      {"82 01 81 01", "TermEvent::Output::data"},
      {"82 02 80", "TermEvent::Exited::id"},
      {"82 03 81 01", "TermEvent::Failed::error"},
  };
  for (const auto& [bytes, context] : events) {
    EXPECT_EQ(decode_err<TermEvent>(hex(bytes)).message(), context) << bytes;
  }
}

TEST(TermRequest, OutOfRangeValuesFail) {
  // 65536 is one more than the 16-bit `cols` can hold, and 2^32 one more than the 32-bit id;
  // neither may be truncated.
  EXPECT_EQ(decode_err<TermRequest>(hex("82 02 82 01 82 1A 00010000 01")).kind(), ErrorKind::OutOfRange);
  EXPECT_EQ(decode_err<TermRequest>(hex("82 04 81 1B 0000000100000000")).kind(), ErrorKind::OutOfRange);
}

// A stand-in for the session messages that carry a terminal value.
struct Carrier {
  std::optional<TermRequest> request;
  // Encoded as 0E, the second byte of the messages below.
  static constexpr std::uint64_t kVariant = 14;
  static constexpr std::string_view kName = "Terminal";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&Carrier::request, "_0")}; }
  bool operator==(const Carrier&) const = default;
};
struct Msg : std::variant<Carrier> {
  using variant::variant;
  static constexpr std::string_view kName = "Msg";
};

TEST(TermRequest, ANewerRequestLeavesTheCarrierWithout) {
  // Must exist before the decode whose log line it counts.
  log::Capture capture;
  // Reads as [14, [[7, [1, 2]]]]: variant 7 is no known request, so its whole item is skipped and
  // the carrier still decodes.
  auto newer = cbor::decode_top_level<Msg>(hex("82 0E 81 82 07 82 01 02"));
  ASSERT_TRUE(newer) << newer.error().to_string();
  ASSERT_TRUE(newer->message);
  EXPECT_FALSE(std::get<Carrier>(*newer->message).request);
  EXPECT_EQ(capture.count("corvane_proto::cbor", log::Level::debug,
                          "skipping an item from a newer version variant=7"),
            1u);
  // Null, a missing field and undefined all leave the carrier empty. Undefined is accepted here
  // because the field is skippable; in the plain optional `resume` it is a type mismatch.
  for (const char* empty : {"82 0E 81 F6", "82 0E 80", "82 0E 81 F7"}) {
    auto m = decode_ok<Msg>(hex(empty));
    EXPECT_FALSE(std::get<Carrier>(m).request) << empty;
  }
  // A known request comes through, and faults inside it fail the message.
  EXPECT_EQ(std::get<Carrier>(decode_ok<Msg>(hex("82 0E 81 82 04 81 07"))).request, TermRequest{tq::Close{7}});
  // Variant 4 is known, so its missing id is an error and isn't skipped like a newer variant.
  auto broken = decode_err<Msg>(hex("82 0E 81 82 04 80"));
  EXPECT_EQ(broken.message(), "TermRequest::Close::id");
}

TEST(TermEvent, DecodersReadTheOptionalItem) {
  log::Capture capture;
  // Two items back to back: [-1, []], whose variant number is unknown, and then an `Exited` for
  // terminal 5.
  const B bytes = hex("82 20 80 82 02 81 05");
  cbor::Reader r(bytes);
  auto first = decode_term_event(r);
  // The outer result says whether decoding worked, the inner optional whether there is a value: a
  // skipped item is a success without one.
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", log::Level::debug, "variant=-1"));
  // Succeeds only if the first call consumed the skipped item completely, its empty field array
  // included.
  auto second = decode_term_event(r);
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, TermEvent{(te::Exited{5, std::nullopt})});
  // Running out of input is an error, not an absent value.
  EXPECT_EQ(decode_term_event(r).error().kind(), ErrorKind::EndOfInput);
  // 9F opens an array of indefinite length that wraps a `Close` request. The decoder meets this
  // outer array first, and it isn't the two-element array a variant needs.
  const B req = hex("9F 82 04 9F 07 FF FF");
  cbor::Reader rr(req);
  EXPECT_EQ(decode_term_request(rr).error().to_string(), "expected enum (2-element array)");
}

}  // namespace
}  // namespace corvane::proto
