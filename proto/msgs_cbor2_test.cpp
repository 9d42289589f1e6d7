// The session sub-messages, datagrams and relay messages against an
// independent CBOR implementation (python3-cbor2): cbor2 reads what we write as
// the intended structure; what cbor2 writes from the same structure, we read
// back to the same value.
#include <gtest/gtest.h>

#include "proto/datagram.h"
#include "proto/file_msg.h"
#include "proto/fs.h"
#include "proto/input.h"
#include "proto/relay.h"
#include "proto/terminal.h"
#include "proto/testing/cbor2_peer.h"

namespace corvane::proto {
namespace {

using B = std::vector<std::uint8_t>;
using testing::Cbor2Peer;

// On a failure this records the error and returns an empty text, so the caller's comparison fails
// too and the test goes on.
std::string diag_of(const B& bytes) {
  auto d = Cbor2Peer::shared().diag(bytes);
  EXPECT_TRUE(d) << (d ? "" : d.error().chain());
  return d.value_or("");
}

// On a failure the result is empty, which the caller's decode then reports as well.
B cbor2_bytes(std::string_view diagnostic) {
  auto b = Cbor2Peer::shared().encode(diagnostic);
  EXPECT_TRUE(b) << diagnostic << ": " << (b ? "" : b.error().chain());
  return b.value_or(B{});
}

// `value` encodes to what cbor2 reads as `diag`; cbor2's encoding of `encode`
// (the same structure, written as cbor2 would) decodes to `value`.
template <class T>
void check(const T& value, std::string_view diag, std::string_view encode = {}) {
  // The checks share these lines, so the trace is what tells which value failed.
  SCOPED_TRACE(std::string(diag));
  EXPECT_EQ(diag_of(cbor::encode_to_vec(value)), diag);
  // An empty `encode` means that `diag` serves in both directions. A separate text is needed where
  // the reading doesn't fix the encoding, as with the width of a float.
  auto back = cbor::decode<T>(cbor2_bytes(encode.empty() ? diag : encode));
  // The assertion leaves only this helper, before the missing value is read; the calling test
  // carries on with its next check.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, value);
}

TEST(MessagesCbor2, InputEvents) {
  namespace ie = input_event;
  // In CBOR diagnostic notation `_2` asks for the four-byte form, here a single-precision float.
  // The third field is 0 and last, so it is left out of the array.
  check(InputEvent{ie::MouseMove{0.5f, 0.25f, 0}}, "[0, [0.5, 0.25]]", "[0, [0.5_2, 0.25_2]]");
  // With 3 in the last field the array grows to three elements.
  check(InputEvent{ie::MouseMove{1.0f, 0.0f, 3}}, "[0, [1.0, 0.0, 3]]", "[0, [1.0_2, 0.0_2, 3]]");
  // -70000 doesn't fit in 16 bits, so a narrower field would show here.
  check(InputEvent{ie::MouseDelta{-70000, 5}}, "[1, [-70000, 5]]");
  check(InputEvent{ie::Key{"ShiftLeft", true}}, "[4, [\"ShiftLeft\", true]]");
  check(InputEvent{ie::Text{"你好\n"}}, "[5, [\"你好\\n\"]]");
  check(InputEvent{ie::ReleaseAll{}}, "[6, []]");
  // 0xf00f reads as 61455; the values after it include the ends of the unsigned 8-bit and signed
  // 16-bit ranges.
  check(InputEvent{ie::Gamepad{3, 0xf00f, 1, 255, -32768, 32767, -1, 0}},
        "[9, [3, 61455, 1, 255, -32768, 32767, -1, 0]]");
  // An indefinite list from cbor2 with a newer event in the middle.
  const B list = cbor2_bytes("[_ [6, []], [11, [1, 2, 3]], [10, [2]]]");
  cbor::Reader r(list);
  auto events = decode_input_events(r);
  ASSERT_TRUE(events) << events.error().to_string();
  // Three items went in. The one numbered 11 is passed over, its fields included, so the event
  // after it moves up to index 1.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1], InputEvent{ie::GamepadRemoved{2}});
}

TEST(MessagesCbor2, Terminal) {
  // Sixteen different bytes, so that a swapped or shifted byte can't go unnoticed.
  const ResumeToken token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The token must be a byte string, not an array of sixteen numbers, and the size and the resume
  // record are nested arrays of their own.
  check(TermRequest{term_request::Open{1, {80, 24}, Resume{token, 70000}}},
        "[0, [1, [80, 24], [h'0102030405060708090a0b0c0d0e0f10', 70000]]]");
  check(TermRequest{term_request::Input{4294967295u, {0x1b, 0x5b}}}, "[1, [4294967295, h'1b5b']]");
  // 1 << 40 needs more than 32 bits, so a truncated counter would read back as 0.
  check(TermEvent{term_event::Opened{2, token, 1ull << 40, true}},
        "[0, [2, h'0102030405060708090a0b0c0d0e0f10', 1099511627776, true]]");
  // The lowest 32-bit value: CBOR stores a negative n as -1 - n, here 2147483647, so the sign must
  // be restored without overflow.
  check(TermEvent{term_event::Exited{2, -2147483648}}, "[2, [2, -2147483648]]");
  check(TermEvent{term_event::Failed{2, TermError::SpawnFailed, "no shell"}}, "[3, [2, 4, \"no shell\"]]");
}

TEST(MessagesCbor2, ClipboardFiles) {
  namespace fm = file_msg;
  // The missing fourth field must be written as null, since the link's target follows it and
  // fields are told apart by position alone.
  const FileEntry link{{"a", "b"}, FileKind::Link, 0, std::nullopt, "../t"};
  check(FileMsg{fm::Offer{1, {link}, true}}, "[0, [1, [[[\"a\", \"b\"], 2, 0, null, \"../t\"]], true]]");
  check(FileMsg{fm::Listing{3, {}, std::nullopt, FileError::TooMany}}, "[3, [3, [], null, 8]]");
  check(FileMsg{fm::Fetch{7, 1, {"x"}, 5, 1ull << 33, std::nullopt, 2097157}},
        "[4, [7, 1, [\"x\"], 5, 8589934592, null, 2097157]]");
  check(FileMsg{fm::Credit{7, 4194304}}, "[5, [7, 4194304]]");
}

TEST(MessagesCbor2, FileManager) {
  const FsEntry entry{"a.txt", "C:\\a.txt", FsEntryKind::File, 5, 1700000000};
  check(FsRequest{fs_request::UploadChunk{2, 262144, {0, 255}, false}}, "[9, [2, 262144, h'00ff', false]]");
  // Backslashes are escaped twice, once for the diagnostic text and once for C++: four in the
  // expected text stand for one in the path.
  check(FsRequest{fs_request::Rename{1, "C:\\a", "C:\\b"}}, "[4, [1, \"C:\\\\a\", \"C:\\\\b\"]]");
  check(FsResponse{fs_response::Listed{4, "C:\\", std::nullopt, {entry}, true}},
        "[2, [4, \"C:\\\\\", null, [[\"a.txt\", \"C:\\\\a.txt\", 0, 5, 1700000000]], true]]");
  check(FsResponse{fs_response::Error{std::nullopt, 3, FsErrorCode{42}, "x"}}, "[4, [null, 3, 42, \"x\"]]");
}

TEST(MessagesCbor2, Datagrams) {
  // The largest 64-bit value, which a signed integer on the way couldn't hold.
  check(ControllerDatagram{controller_datagram::Ack{5, 18446744073709551615ull, 3}},
        "[1, [5, 18446744073709551615, 3]]");
  // The second field is 0 and last, so only the nested pair is written.
  check(ControllerDatagram{controller_datagram::Report{{60, 1}, 0}}, "[4, [[60, 1]]]");
  check(HostDatagram{host_datagram::Probe{24}}, "[1, [24]]");
}

TEST(MessagesCbor2, RelayControl) {
  namespace cm = client_msg;
  namespace sm = server_msg;
  const RelaySecret secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string s = "h'0102030405060708090a0b0c0d0e0f10'";
  // The last three numbers come from the member defaults: the version range 10 to 10 and the
  // marker. They are written although the caller never set them.
  check(ClientHello{10, RelayRole::Host, "PC", "W"}, "[10, 0, \"PC\", \"W\", 10, 10, 1]");
  check(ServerHello{10, 5, 9, 7}, "[10, 5, 9, 7]");
  // An absent value in the middle becomes null to hold its place, while an absent last one
  // shortens the array: four fields, three elements.
  check(ServerHello{10, std::nullopt, 9, std::nullopt}, "[10, null, 9]");
  check(ClientMsg{cm::Register{SavedCode{123456, secret}, true, false}},
        "[1, [[123456, " + s + "], true, false]]");
  check(ClientMsg{cm::Register{}}, "[1, [null, false, false]]");
  check(ClientMsg{cm::Connect{7, 42, secret, {0xa0}}}, "[2, [7, 42, " + s + ", h'a0']]");
  // An empty handshake message is still present, as h'', unlike the absent token before it, which
  // is null.
  check(ClientMsg{cm::Connect{7, 42, std::nullopt, {}}}, "[2, [7, 42, null, h'']]");
  check(ClientMsg{cm::Release{}}, "[3, []]");
  check(ClientMsg{cm::Rekey{secret}}, "[4, [" + s + "]]");
  check(ServerMsg{sm::Registered{999999, secret}}, "[1, [999999, " + s + "]]");
  // Socket addresses are numbered by family, 0 for IPv4 and 1 for IPv6, each with an array of
  // address bytes and port.
  const SessionGrant grant{1ull << 40, "PC", "W", secret, SocketAddrV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443}};
  check(ServerMsg{sm::ConnectResult{3, grant, std::nullopt}},
        "[2, [3, [1099511627776, \"PC\", \"W\", " + s + ", [1, [h'00000000000000000000000000000001', 443]]]]]");
  check(ServerMsg{sm::ConnectResult{3, std::nullopt, ConnectRefusal::RateLimited}}, "[2, [3, null, 1]]");
  // The peer's address has no port, so its bytes follow the family number directly; the observed
  // address wraps bytes and port in one more array.
  check(ServerMsg{sm::Incoming{5, Peer{"c", boost::asio::ip::make_address("::1")}, SocketAddrV4{{127, 0, 0, 1}, 9},
                               {1}}},
        "[3, [5, [\"c\", [1, h'00000000000000000000000000000001']], [0, [h'7f000001', 9]], h'01']]");
  check(ServerMsg{sm::HostOnline{42}}, "[4, [42]]");
  check(ServerMsg{sm::Rekeyed{secret}}, "[5, [" + s + "]]");
  // cbor2's indefinite arrays and a newer trailing element read the same.
  auto hello = cbor::decode<ServerHello>(cbor2_bytes("[_ 10, null, 9, 7, \"later\"]"));
  // The array has no length up front and a fifth element that ServerHello doesn't know; the reader
  // must pass over it up to the end mark.
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_EQ(*hello, (ServerHello{10, std::nullopt, 9, 7}));
  // cbor2 reads our frames back as the same messages.
  B frames;
  // Both writers append to one buffer, so the peer also has to find where the first frame ends.
  encode_client_hello_frame(frames, ClientHello{10, RelayRole::Controller, "", "x"});
  encode_client_msg_frame(frames, cm::Release{});
  EXPECT_EQ(Cbor2Peer::shared().frames(frames).value_or(""), "[10, 1, \"\", \"x\", 10, 10, 1]; [3, []]");
}

}  // namespace
}  // namespace corvane::proto
