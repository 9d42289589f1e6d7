// The relay signalling reader over an in-memory stream, and the debug text
// of relay messages.
#include "link/host/signalling.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
namespace sm = proto::server_msg;

// A stream that hands out fixed bytes in pieces of at most 7, then its end.
class BytesStream final : public LaneRecvStream {
 public:
  explicit BytesStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override {
    // Twenty bytes arrive as 7, 7 and 6; after that n is 0, which stands for the end. The small
    // pieces make the reader put longer frames together from several reads.
    const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, std::size_t{7}});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    co_return n;
  }
  // Loops over the short reads until the buffer is full. An end before that becomes a
  // closed-stream error, even if some bytes were already copied; an empty buffer succeeds without
  // reading.
  asio::awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> buffer) override {
    for (std::size_t got = 0; got < buffer.size();) {
      auto n = co_await read_some(buffer.subspan(got));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return std::unexpected(StreamError::closed_stream());
      got += *n;
    }
    co_return std::expected<void, StreamError>{};
  }
  void stop(std::uint32_t) override {}

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// Frames a raw body by hand, so that tests can send bodies the encoder wouldn't produce. The
// length goes first, lowest byte first: a body of 3 bytes starts with 3, 0, 0, 0.
void put_frame(Bytes& out, const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
  out.insert(out.end(), body.begin(), body.end());
}

// Returns what the reader delivered, in order. `run` comes back once the reader has finished, so
// `stream` and `got` outlive the coroutine that refers to them.
std::vector<proto::ServerMsg> read_all(Bytes stream_bytes) {
  asio::io_context io;
  std::vector<proto::ServerMsg> got;
  BytesStream stream(std::move(stream_bytes));
  ServerMsgSink sink = [&got](proto::ServerMsg m) -> asio::awaitable<bool> {
    got.push_back(std::move(m));
    // The sink accepts every message, so the reader can stop only because of its input.
    co_return true;
  };
  asio::co_spawn(io, read_server_messages(stream, std::move(sink)), asio::detached);
  io.run();
  return got;
}

TEST(SignallingReader, DeliversEachMessageSkipsNewerOnesAndStopsAtABrokenOne) {
  log::Capture capture;
  Bytes bytes;
  proto::encode_server_msg_frame(bytes, sm::HostOnline{5});
  put_frame(bytes, Bytes{0x82, 0x06, 0x80});  // [6, []]: a newer variant
  proto::encode_server_msg_frame(bytes, sm::HostOnline{6});
  put_frame(bytes, Bytes{0x83, 0x04, 0x80, 0x00});  // three items: broken
  // This frame is valid, but it follows the broken one, so it must not be delivered.
  proto::encode_server_msg_frame(bytes, sm::HostOnline{7});
  const auto got = read_all(bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], proto::ServerMsg(sm::HostOnline{5}));
  EXPECT_EQ(got[1], proto::ServerMsg(sm::HostOnline{6}));
  EXPECT_TRUE(capture.contains("corvane_link::wire", log::Level::debug,
                               "skipping a message from a newer version variant=6 len=3"));
}

TEST(SignallingReader, AFrameOfTheLimitIsReadOneAboveEndsTheReader) {
  // An Incoming whose init fills the body up to exactly 65,536 bytes.
  sm::Incoming in;
  in.session_id = 1;
  in.peer = proto::Peer{"p", boost::asio::ip::make_address("192.0.2.1")};
  in.observed = proto::SocketAddrV4{{192, 0, 2, 1}, 9};
  Bytes probe;
  proto::encode_server_msg_frame(probe, in);
  // The body size with an empty init, without the 4 bytes of the frame length.
  const std::size_t overhead = probe.size() - 4;
  // An empty init needs a one-byte length prefix, and one of this size needs three, hence the 2
  // taken off here.
  in.init.assign(kSignallingFrameLimit - overhead - 2, 0x55);  // the length prefix grows by 2 bytes
  Bytes exact;
  proto::encode_server_msg_frame(exact, in);
  ASSERT_EQ(exact.size() - 4, kSignallingFrameLimit);
  EXPECT_EQ(read_all(exact).size(), 1u);
  // One more byte makes the body 65,537 bytes, just over the limit.
  in.init.push_back(0x55);
  Bytes over;
  proto::encode_server_msg_frame(over, in);
  // A valid message after the oversized frame shows that the reader ends there instead of skipping
  // ahead.
  proto::encode_server_msg_frame(over, sm::HostOnline{1});
  EXPECT_TRUE(read_all(over).empty());
}

TEST(SignallingReader, AStreamEndingInsideAFrameDeliversNothingOfIt) {
  Bytes bytes;
  proto::encode_server_msg_frame(bytes, sm::HostOnline{5});
  Bytes second;
  proto::encode_server_msg_frame(second, sm::HostOnline{6});
  // The second frame lacks its last byte, so its length promises more than the stream holds and
  // only the first message arrives.
  bytes.insert(bytes.end(), second.begin(), second.end() - 1);
  EXPECT_EQ(read_all(bytes).size(), 1u);
}

TEST(SignallingDebugText, HidesSecretsAndTokensAndElidesTheInit) {
  proto::RelaySecret secret{};
  // With every byte 0xab, a secret printed as plain hex would contain "abab", which the check on
  // the grant's text looks for.
  secret.fill(0xab);
  EXPECT_EQ(debug_text(sm::Registered{123456, secret}), "Registered { code: 123456, secret: <secret> }");
  EXPECT_EQ(debug_text(sm::Rekeyed{secret}), "Rekeyed { secret: <secret> }");
  // An IPv6 peer next to an IPv4 observed address covers both forms: the peer's address has no
  // port and so no brackets.
  sm::Incoming in{7, proto::Peer{"desk", boost::asio::ip::make_address("2001:db8::1")},
                  proto::SocketAddrV4{{192, 0, 2, 1}, 4433}, Bytes(300, 1)};
  EXPECT_EQ(debug_text(in),
            "Incoming { session_id: 7, peer: Peer { name: \"desk\", ip: 2001:db8::1 }, observed: 192.0.2.1:4433, "
            "init: <300 bytes> }");
  proto::SessionGrant grant{9, "h", "os", secret, proto::SocketAddrV4{{10, 0, 0, 1}, 1}};
  const std::string text = debug_text(sm::ConnectResult{3, grant, std::nullopt});
  EXPECT_EQ(text.find("abab"), std::string::npos);
  EXPECT_NE(text.find("resume: <secret>"), std::string::npos);
  // A refusal without a grant covers the other branch of both optional fields.
  EXPECT_EQ(debug_text(sm::ConnectResult{3, std::nullopt, proto::ConnectRefusal::Busy}),
            "ConnectResult { req_id: 3, grant: None, error: Some(Busy) }");
}

}  // namespace
}  // namespace corvane::link::host
