// The console's calls that bypass the command queue, against a session
// entry of the client's table: microphone packets, clipboard text and
// file-manager requests on the bulk lane, the host's offer for remote reads,
// and the files engine's sink.
#include "link/controller/requests.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/fake_lane_conn.h"
#include "proto/controller_msg.h"

namespace corvane::link::controller {
namespace {

namespace cmsg = proto::controller_msg;

// Fills in just the two bytes the check reads, the kind at 0 and the header length at 3. The
// guards allow sizes too short to have them.
Bytes mic_packet(std::size_t size, std::uint8_t kind = 3, std::uint8_t header_len = 24) {
  Bytes p(size, 0);
  if (size > 0) p[0] = kind;
  if (size > 3) p[3] = header_len;
  return p;
}

// Skips the 4-byte length prefix. The frame can be decoded directly because sealing happens later,
// in the lane's writer.
proto::ControllerMsg decode(const Frame& frame) {
  auto m = proto::decode_controller_msg(std::span(*frame).subspan(4));
  EXPECT_TRUE(m && !m->is_newer());
  return *m->message;
}

// The session is assembled by hand and its loops aren't started, so whatever a call queues stays
// there until the test takes it out.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientEnv env;
    env.clock = &clock;
    client = std::make_shared<ControllerClient>(
        io.get_executor(),
        std::make_shared<const relay::RelaySettings>(relay::RelaySettings{"127.0.0.1:1", "pc", "os", std::nullopt, {}}),
        secure::generate_static_keypair(), nullptr, env);
    auto [ours, theirs] = link::testing::make_fake_conn_pair(io.get_executor());
    // Holding the far end keeps the connection pair whole for the length of the test.
    peer = theirs;
    session = std::make_shared<ControllerSession>();
    session->sid = 1;
    session->queue = std::make_shared<CommandQueue>(io.get_executor(), clock);
    // The lane and the microphone queue get the depths named by the shared constants, which the
    // tests below count against when they fill them.
    session->bulk = std::make_shared<Channel<Frame>>(io.get_executor(), kBulkFrames);
    session->mic = std::make_shared<Channel<Bytes>>(io.get_executor(), kMicQueueDepth);
    session->shared = std::make_shared<SessionShared>(io.get_executor(), clock, ours, secure::SealKey(secure::AeadKey{}), 5);
    // The table and the fixture share one entry, so a test can look into the queues that a call
    // reached by sid.
    client->insert_session(1, session);
  }
  void TearDown() override { client->close_all_sessions(); }

  // Empties the queue as it counts, so that each check starts from nothing.
  std::vector<Bytes> queued_mic() {
    std::vector<Bytes> out;
    while (auto p = session->mic->try_receive()) out.push_back(std::move(*p));
    return out;
  }

  // Declared before the client and the session so that both outlive them on destruction.
  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<ControllerClient> client;
  std::shared_ptr<link::testing::FakeConn> peer;
  std::shared_ptr<ControllerSession> session;
};

TEST_F(RequestsTest, MicrophonePacketsAreCheckedAndQueuedOnlyWhileTheMicrophoneIsOn) {
  EXPECT_EQ(queue_console_mic_packet(*client, 2, mic_packet(30)).error(), Problem::of(ProblemKind::noSession));
  ASSERT_TRUE(queue_console_mic_packet(*client, 1, mic_packet(30)));
  EXPECT_TRUE(queued_mic().empty());  // off

  session->mic_on = true;
  struct Case {
    Bytes packet;
    bool queued;
  };
  // Pairs on either side of each limit: 963 and 964 bytes, a header length of 23 just below the
  // minimum and one of 31 just past a 30-byte packet. The last packet is too short to have a
  // header length at all.
  const Case cases[] = {
      {mic_packet(963), true},     {mic_packet(964), false},    {mic_packet(24), true},
      {mic_packet(30, 3, 23), false}, {mic_packet(30, 3, 31), false}, {mic_packet(30, 1), false},
      {mic_packet(3), false},
  };
  for (const Case& c : cases) {
    // A dropped packet is reported as success as well, so only the queue's size tells the cases
    // apart.
    ASSERT_TRUE(queue_console_mic_packet(*client, 1, c.packet));
    EXPECT_EQ(queued_mic().size(), c.queued ? 1u : 0u) << c.packet.size();
  }
  // One packet more than the queue holds; the extra one is dropped and its call still succeeds.
  for (std::size_t i = 0; i < kMicQueueDepth + 1; ++i) ASSERT_TRUE(queue_console_mic_packet(*client, 1, mic_packet(30)));
  EXPECT_EQ(queued_mic().size(), kMicQueueDepth);
}

TEST_F(RequestsTest, ClipboardTextFitsOneMebibyteAndAFullLaneDropsIt) {
  send_clipboard_text(*session->bulk, "");
  send_clipboard_text(*session->bulk, std::string(kMaxClipboardText + 1, 'x'));
  EXPECT_EQ(session->bulk->size(), 0u);
  send_clipboard_text(*session->bulk, std::string(kMaxClipboardText, 'x'));
  ASSERT_EQ(session->bulk->size(), 1u);
  // Taking the frame out leaves the lane empty, so the loop below overfills it by exactly one.
  EXPECT_EQ(std::get<cmsg::Clipboard>(decode(*session->bulk->try_receive())).text.size(), kMaxClipboardText);
  for (std::size_t i = 0; i < kBulkFrames + 1; ++i) send_clipboard_text(*session->bulk, "t");
  EXPECT_EQ(session->bulk->size(), kBulkFrames);
}

// A rename whose new name makes the framed request exactly `size` bytes.
proto::FsRequest rename_of_frame_size(std::size_t size) {
  proto::fs_request::Rename r{1, "a", ""};
  // Measured with an empty name, whose length header takes 1 byte. For a base of 40 and a size of
  // 2,097,152 the name gets 2,097,108 characters: 40 + 4 + 2,097,108 is the size again. This holds
  // only for names past 65535 characters.
  const std::size_t base = proto::encode_controller_msg_frame(cmsg::Fs{proto::FsRequest{r}}).size();
  // The text's length header grows from 1 to 5 bytes past 65535 characters.
  r.to.assign(size - base - 4, 'n');
  EXPECT_EQ(proto::encode_controller_msg_frame(cmsg::Fs{proto::FsRequest{r}}).size(), size);
  return r;
}

TEST_F(RequestsTest, FileManagerRequestsAreLimitedInSizeAndByTheLane) {
  EXPECT_EQ(send_file_manager_request(*client, 9, proto::fs_request::Roots{1}).error(),
            Problem::of(ProblemKind::noSession));
  // This frame stays in the lane and takes one of its places.
  ASSERT_TRUE(send_file_manager_request(*client, 1, rename_of_frame_size(kMaxBulkFrame)));
  // One byte over is refused before the lane is tried, so it takes no place.
  EXPECT_EQ(send_file_manager_request(*client, 1, rename_of_frame_size(kMaxBulkFrame + 1)).error(),
            Problem::with_detail(ProblemKind::failed, std::string(kFsRequestTooLarge)));
  while (session->bulk->size() < kBulkFrames) send_clipboard_text(*session->bulk, "t");
  // Clipboard text filled the remaining places: both kinds of message share the lane, so either
  // can crowd out the other.
  EXPECT_EQ(send_file_manager_request(*client, 1, proto::fs_request::Roots{2}).error(),
            Problem::with_detail(ProblemKind::failed, std::string(kBulkLaneBusy)));
}

TEST_F(RequestsTest, OnlyTheHostsLatestOfferIsFound) {
  // The second offer takes the place of the first, so clip 3 can no longer be found although the
  // session is still there.
  session->shared->peer_offer.replace(proto::file_msg::Offer{3, {}, false});
  session->shared->peer_offer.replace(proto::file_msg::Offer{4, {}, true});
  EXPECT_EQ(lookup_session_files(*client, 1, 4)->clip, 4u);
  EXPECT_EQ(lookup_session_files(*client, 1, 3).error(),
            Problem::with_detail(ProblemKind::failed, std::string(kClipFilesGone)));
  EXPECT_EQ(lookup_session_files(*client, 2, 4).error(), Problem::of(ProblemKind::noSession));
}

TEST_F(RequestsTest, TheFileSinkSendsListsOnTheBulkLaneAndTheRestThroughTheQueue) {
  ControllerFileSink sink(session->queue, session->bulk);
  proto::FileEntry big;
  // The path alone is as long as the limit, so the rest of the frame pushes it over.
  big.path = {std::string(kMaxBulkFrame, 'p')};
  EXPECT_FALSE(sink.send(proto::file_msg::Offer{1, {big}, false}));  // over 2 MiB
  EXPECT_TRUE(sink.send(proto::file_msg::Listing{}));
  EXPECT_TRUE(sink.send(proto::file_msg::Credit{}));
  // The refused offer left nothing behind: the lane holds the listing and the queue the credit.
  EXPECT_EQ(session->bulk->size(), 1u);
  EXPECT_EQ(session->queue->entries().size(), 1u);
  while (session->bulk->size() < kBulkFrames) send_clipboard_text(*session->bulk, "t");
  EXPECT_FALSE(sink.send(proto::file_msg::Listing{}));  // the lane is full
  EXPECT_TRUE(sink.send(proto::file_msg::Credit{}));    // the queue still takes it
  sink.close();
  EXPECT_FALSE(sink.send(proto::file_msg::Credit{}));
  // The two credits taken before `close`; the one after it was not added.
  EXPECT_EQ(session->queue->entries().size(), 2u);
}

TEST(ConsoleRefusals, CarryTheirTexts) {
  EXPECT_EQ(err_invalid_terminal_token(), Problem::with_detail(ProblemKind::failed, "invalid terminal token"));
  EXPECT_EQ(err_invalid_base64_chunk(),
            Problem::with_detail(ProblemKind::failed, "invalid base64 chunk in fsUploadChunk"));
}

}  // namespace
}  // namespace corvane::link::controller
