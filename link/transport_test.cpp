/*
 * Runs the session message layer over a fake relay pipe, with frames sealed here and opened by a
 * real Merge. The fixture seals a body, writes it to the pipe and polls the io_context; a receive
 * coroutine then stores its result where the test can inspect it. The first group drives the
 * generic loop with file messages, the second uses the host and controller messages, and the last
 * test covers the write limit. Time comes from a ManualClock, so the ten-second stall passes
 * without waiting.
 */
#include "link/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/fake_lane_conn.h"
#include "proto/file_msg.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::FileMsg;

// The fixture's SealKey and the merge's OpenKey must both be built from this key, or no frame
// would open. Its bytes run 5, 8, 11 and so on.
const secure::AeadKey kTransportKey = [] {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(3 * i + 5);
  return k;
}();

// File messages stand in for the session messages here: a union of records
// whose lane depends on the variant, as the real lane rule does.
proto::cbor::DecodeResult<proto::cbor::TopLevel<FileMsg>> decode_file(std::span<const std::uint8_t> b) {
  return proto::cbor::decode_top_level<FileMsg>(b);
}
proto::Lane file_lane(const FileMsg& m) {
  return proto::file_msg_is_bulk(m) ? proto::Lane::Bulk : proto::Lane::Control;
}

// The body goes behind 4 zeroed bytes of header room, and seal_frame then works on the whole
// buffer in place. The key is taken by reference because its counter has to move on from one frame
// to the next.
Bytes sealed(secure::SealKey& key, const Bytes& body) {
  Bytes frame(4, 0);
  frame.insert(frame.end(), body.begin(), body.end());
  EXPECT_TRUE(secure::seal_frame(key, frame));
  return frame;
}
Bytes encode(const FileMsg& m) {
  Bytes out;
  proto::cbor::encode(out, m);
  return out;
}

using Received = Result<std::optional<FileMsg>>;

asio::awaitable<void> receive(Merge* m, std::optional<Received>* out) {
  *out = co_await recv_session_message<FileMsg>(*m, decode_file, file_lane);
}

struct TransportTest : ::testing::Test {
  // Declared first and so destroyed last, after the merge and the pipe that were built on its
  // executor.
  asio::io_context io;
  ManualClock clock;
  secure::SealKey seal{kTransportKey};
  std::optional<InboxSender<IncomingLane>> inbox_tx;
  std::unique_ptr<Merge> merge;
  testing::FakePipe relay = testing::make_fake_pipe(io.get_executor());

  // Moves the receiving end of relay into the merge, so a test that calls this again must first
  // put a new pipe in relay.
  void make(LaneKind kind) {
    auto [tx, rx] = make_inbox<IncomingLane>(io.get_executor());
    inbox_tx = std::move(tx);
    merge = std::make_unique<Merge>(io.get_executor(), clock, kind,
                                    secure::OpenKey(kTransportKey, secure::ReplayMode::Strict), std::move(rx));
    EXPECT_TRUE(merge->add_source(std::move(relay.recv), false));
  }
  ~TransportTest() override {
    // The merge goes while io can still run, and settle then lets handlers it leaves behind finish
    // before the members are destroyed.
    merge.reset();
    settle();
  }
  // poll runs whatever is ready and returns without blocking, even when a coroutine is still
  // suspended. restart is needed because a context that ran out of work stays stopped.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
  void send(const Bytes& body) {
    Bytes f = sealed(seal, body);
    // The stream and bytes are passed as parameters because those are stored in the coroutine's
    // own frame; captures would die with the temporary lambda while the write could still be
    // suspended.
    asio::co_spawn(io, [](LaneSendStream* s, Bytes b) -> asio::awaitable<void> {
      co_await s->write_all(b);
    }(relay.send.get(), std::move(f)), asio::detached);
    settle();
  }
  // The result has three layers: r is empty while the receive is still waiting, *r holds an error
  // or a success, and **r is empty at the end of the lane. So `r && *r && **r` means a message
  // arrived, and ***r is that message.
  std::optional<Received> next() {
    std::optional<Received> out;
    asio::co_spawn(io, receive(merge.get(), &out), asio::detached);
    settle();
    return out;
  }
};

TEST_F(TransportTest, SkipsNewerVariantsAndReturnsTheNextMessage) {
  log::Capture capture;
  make(LaneKind::control());
  send(Bytes{0x82, 0x18, 23, 0x80});  // [23, []]: a variant this version doesn't know
  send(encode(FileMsg(proto::file_msg::Cancel{7})));
  auto r = next();
  ASSERT_TRUE(r && *r && **r);
  EXPECT_EQ(***r, FileMsg(proto::file_msg::Cancel{7}));
  EXPECT_EQ(capture.count("corvane_link::transport", log::Level::debug,
                          "skipping a message from a newer peer variant=23"),
            1u);
}

TEST_F(TransportTest, RefusesAMessageOnTheWrongLane) {
  make(LaneKind::control());
  send(encode(FileMsg(proto::file_msg::Listing{3, {}, {}, {}})));
  auto r = next();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "a message on the wrong lane");
}

TEST_F(TransportTest, BulkLaneTakesBulkMessages) {
  make(LaneKind::bulk());
  send(encode(FileMsg(proto::file_msg::Listing{3, {}, {}, {}})));
  auto r = next();
  ASSERT_TRUE(r && *r && **r);
  // The rule holds in the other direction too: the lane that just accepted a Listing refuses a
  // Cancel, which belongs on Control.
  send(encode(FileMsg(proto::file_msg::Cancel{1})));
  r = next();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "a message on the wrong lane");
}

TEST_F(TransportTest, OtherDecodeErrorsAndMergeErrorsAreReturned) {
  make(LaneKind::control());
  const Bytes cut{0x82, 0x06};  // cut short
  send(cut);
  auto r = next();
  ASSERT_TRUE(r && !*r);
  // Decoding the same bytes directly gives the expected error, so the test checks that it is
  // passed on unchanged behind the prefix without fixing the decoder's wording.
  const auto decoded = decode_file(cut);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(r->error().message(), "encoding error: " + decoded.error().to_string());
  const auto* read_error = r->error().find_detail<proto::FrameReadError>();
  ASSERT_NE(read_error, nullptr);
  EXPECT_EQ(*read_error, proto::FrameReadError::frame(proto::FrameError::decode(decoded.error())));

  merge.reset();
  relay = testing::make_fake_pipe(io.get_executor());
  // The new merge's OpenKey starts from the beginning, so a first frame with counter 1 looks as if
  // the one before it had been lost.
  seal = secure::SealKey(kTransportKey, 1);  // a counter ahead on the relay
  make(LaneKind::control());
  send(encode(FileMsg(proto::file_msg::Cancel{1})));
  r = next();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "a session frame was dropped or reordered");
}

TEST_F(TransportTest, EndOfTheRelayLaneIsTheEnd) {
  make(LaneKind::control());
  (void)relay.send->finish();
  auto r = next();
  // The end of a lane is a success without a message, not an error.
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r);
}

// ---- the session messages ----

using HostReceived = Result<std::optional<proto::HostMsg>>;
using ControllerReceived = Result<std::optional<proto::ControllerMsg>>;

asio::awaitable<void> receive_host(Merge* m, std::optional<HostReceived>* out) {
  *out = co_await recv_host_message(*m);
}
asio::awaitable<void> receive_controller(Merge* m, std::optional<ControllerReceived>* out) {
  *out = co_await recv_controller_message(*m);
}

struct SessionMessages : TransportTest {
  std::optional<HostReceived> next_host() {
    std::optional<HostReceived> out;
    asio::co_spawn(io, receive_host(merge.get(), &out), asio::detached);
    settle();
    return out;
  }
  std::optional<ControllerReceived> next_controller() {
    std::optional<ControllerReceived> out;
    asio::co_spawn(io, receive_controller(merge.get(), &out), asio::detached);
    settle();
    return out;
  }
  void send_host(const proto::HostMsg& m) {
    Bytes b;
    proto::encode_host_msg(b, m);
    send(b);
  }
  void send_controller(const proto::ControllerMsg& m) {
    Bytes b;
    proto::encode_controller_msg(b, m);
    send(b);
  }
};

TEST_F(SessionMessages, HostMessagesOfANewerPeerAreSkippedOneLineEach) {
  log::Capture capture;
  make(LaneKind::control());
  // In each body 0x82 opens an array of two, 0x18 says the number is in the next byte, and 0x80 is
  // an empty array. The three wait in front of the known message, so a single next_host call has
  // to step over them.
  for (std::uint8_t v : {2, 3, 23}) send(Bytes{0x82, 0x18, v, 0x80});
  send_host(proto::HostMsg(proto::host_msg::MediaPath{true}));
  auto r = next_host();
  ASSERT_TRUE(r && *r && **r);
  EXPECT_EQ(***r, proto::HostMsg(proto::host_msg::MediaPath{true}));
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == "corvane_link::transport") lines.push_back(line.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"skipping a message from a newer peer variant=2",
                                             "skipping a message from a newer peer variant=3",
                                             "skipping a message from a newer peer variant=23"}));
}

TEST_F(SessionMessages, DecodeFailuresAreEncodingErrors) {
  // A Direct offer with a socket address family this version doesn't know:
  // nothing inside a message may be skipped.
  Bytes direct = {0x82, 0x0B, 0x81, 0x83, 0x01, 0x81, 0x82, 0x02, 0x82, 0x44,
                  0x01, 0x02, 0x03, 0x04, 0x01, 0x58, 0x20};
  // Appends the 32 bytes that the closing 0x58 0x20 announces as a byte string, so the body isn't
  // cut short and the address family is what fails.
  direct.resize(direct.size() + 32, 0);
  // An empty ends_with matches any text, so those rows check just the prefix and the attached
  // detail.
  const struct {
    bool host_reads;  // the host reads controller messages, the controller host messages
    Bytes body;
    std::string_view ends_with;
  } cases[] = {
      {false, direct, "an unknown variant where the protocol doesn't allow skipping (see corvane_proto::cbor)"},
      {false, Bytes{0x09}, ""},  // not a message at all
      {true, Bytes{0x09}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    merge.reset();
    relay = testing::make_fake_pipe(io.get_executor());
    // The sealing counter must start again together with the new merge; otherwise the second case
    // would fail as a dropped frame before reaching the decoder.
    seal = secure::SealKey(kTransportKey);
    make(LaneKind::control());
    send(c.body);
    std::optional<Error> error;
    if (c.host_reads) {
      auto r = next_controller();
      ASSERT_TRUE(r && !*r);
      error = r->error();
    } else {
      auto r = next_host();
      ASSERT_TRUE(r && !*r);
      error = r->error();
    }
    const std::string& m = error->message();
    EXPECT_TRUE(m.starts_with("encoding error: ") && m.ends_with(c.ends_with)) << m;
    EXPECT_NE(error->find_detail<proto::FrameReadError>(), nullptr);
  }
}

TEST_F(SessionMessages, HostLaneRuleIsEnforced) {
  make(LaneKind::control());
  send_host(proto::HostMsg(proto::host_msg::File{proto::FileMsg(proto::file_msg::Offer{1, {}, false})}));
  auto r = next_host();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "a message on the wrong lane");
}

TEST_F(SessionMessages, ControllerClipboardBelongsOnTheBulkLane) {
  make(LaneKind::control());
  // The Cancel shows that file messages can pass on this lane, so the refusal that follows is due
  // to the Clipboard message itself.
  send_controller(proto::ControllerMsg(
      proto::controller_msg::File{proto::FileMsg(proto::file_msg::Cancel{4})}));
  auto ok = next_controller();
  ASSERT_TRUE(ok && *ok && **ok);
  send_controller(proto::ControllerMsg(proto::controller_msg::Clipboard{"x"}));
  auto r = next_controller();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "a message on the wrong lane");
}

TEST_F(SessionMessages, ControllerListingOnTheBulkLaneAndEndOfTheLane) {
  make(LaneKind::bulk());
  send_controller(proto::ControllerMsg(
      proto::controller_msg::File{proto::FileMsg(proto::file_msg::Listing{2, {}, {}, {}})}));
  auto r = next_controller();
  ASSERT_TRUE(r && *r && **r);
  (void)relay.send->finish();
  r = next_controller();
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r);
}

asio::awaitable<void> write_one(LaneSendStream* s, Clock* c, Bytes b, std::optional<Result<void>>* out) {
  *out = co_await write_session_frame(*s, *c, std::move(b));
}

TEST(WriteSessionFrame, WritesWholeFramesAndGivesUpAfterTenSeconds) {
  asio::io_context io;
  ManualClock clock;
  auto pipe = testing::make_fake_pipe(io.get_executor());
  std::optional<Result<void>> out;
  asio::co_spawn(io, write_one(pipe.send.get(), &clock, Bytes{1, 2, 3}, &out), asio::detached);
  io.poll();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(pipe.probe.written(), (Bytes{1, 2, 3}));

  pipe.probe.stall_writes(true);
  out.reset();
  asio::co_spawn(io, write_one(pipe.send.get(), &clock, Bytes{4}, &out), asio::detached);
  // This poll has to come before the clock moves: the coroutine sets its deadline when it first
  // runs, so advancing earlier would shift the limit.
  io.restart();
  io.poll();
  clock.advance(9'999ms);
  io.restart();
  io.poll();
  EXPECT_FALSE(out);
  // 9,999 ms left the write pending; this last millisecond reaches the 10 s limit exactly, and the
  // timer wins.
  clock.advance(1ms);
  io.restart();
  io.poll();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().message(), "session writer stalled");

  pipe.probe.stall_writes(false);
  // The peer's stop ends the write before the timer, so the stream's own error text comes back
  // instead of the stall message.
  pipe.recv->stop(9);
  out.reset();
  asio::co_spawn(io, write_one(pipe.send.get(), &clock, Bytes{5}, &out), asio::detached);
  io.restart();
  io.poll();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().message(), "stream stopped by peer (code 9)");
}

}  // namespace
}  // namespace corvane::link
