#include "link/ws/frame.h"

#include <gtest/gtest.h>

#include "link/stream_error.h"

namespace corvane::link::ws {
namespace {

TEST(WssFrame, EncodesEveryTagLittleEndian) {
  const Bytes data{0xaa, 0xbb};
  EXPECT_EQ(wss_control_data_frame(data), (Bytes{1, 0xaa, 0xbb}));
  EXPECT_EQ(wss_control_end_frame(), (Bytes{2}));
  EXPECT_EQ(wss_open_stream_frame(0x01020304), (Bytes{3, 4, 3, 2, 1, 0, 0, 0, 0}));
  EXPECT_EQ(wss_data_frame(7, data), (Bytes{4, 7, 0, 0, 0, 0xaa, 0xbb}));
  EXPECT_EQ(wss_fin_frame(7), (Bytes{5, 7, 0, 0, 0}));
  EXPECT_EQ(wss_reset_frame(7, 9), (Bytes{6, 7, 0, 0, 0, 9, 0, 0, 0}));
  EXPECT_EQ(wss_stop_frame(7, 0x100), (Bytes{7, 7, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(wss_datagram_frame(data), (Bytes{8, 0xaa, 0xbb}));
  EXPECT_EQ(wss_close_frame(42, "bye"), (Bytes{9, 42, 0, 0, 0, 'b', 'y', 'e'}));
}

TEST(WssFrame, RoundTripsThroughTheParser) {
  const Bytes data{1, 2, 3};
  const Bytes data_frame = wss_data_frame(5, data);
  auto f = parse_wss_frame(data_frame);
  ASSERT_TRUE(f);
  auto* d = std::get_if<frame::Data>(&*f);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 5u);
  EXPECT_EQ(Bytes(d->bytes.begin(), d->bytes.end()), data);

  const Bytes stop_frame = wss_stop_frame(3, 1);
  f = parse_wss_frame(stop_frame);
  ASSERT_TRUE(f);
  auto* s = std::get_if<frame::StopSending>(&*f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, 3u);
  EXPECT_EQ(s->code, 1u);
}

TEST(WssFrame, ShortPayloadsAreDroppedExceptControlDataAndClose) {
  EXPECT_FALSE(parse_wss_frame(Bytes{}));
  for (std::uint8_t tag : {3, 4, 5, 6, 7}) {
    EXPECT_FALSE(parse_wss_frame(Bytes{tag})) << int(tag);
    EXPECT_FALSE(parse_wss_frame(Bytes{tag, 1, 0, 0})) << int(tag);
  }
  EXPECT_FALSE(parse_wss_frame(Bytes{3, 1, 0, 0, 0, 0, 0, 0}));  // Open needs 8 bytes
  EXPECT_FALSE(parse_wss_frame(Bytes{6, 1, 0, 0, 0, 0, 0, 0}));

  auto f = parse_wss_frame(Bytes{1});
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::get<frame::ControlData>(*f).bytes.empty());

  f = parse_wss_frame(Bytes{9, 1});
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<frame::Close>(*f).code, 0u);
  EXPECT_TRUE(std::get<frame::Close>(*f).reason.empty());
}

TEST(WssFrame, ExtraBytesAfterFixedFieldsAreIgnoredAndUnknownTagsKept) {
  auto f = parse_wss_frame(Bytes{5, 2, 0, 0, 0, 99, 99});
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<frame::Fin>(*f).id, 2u);
  f = parse_wss_frame(Bytes{0});
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<frame::Unknown>(*f).tag, 0);
  f = parse_wss_frame(Bytes{200, 1});
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<frame::Unknown>(*f).tag, 200);
}

TEST(StreamErrors, TextsAndCloseReasons) {
  EXPECT_EQ(StreamError::reset(7).text(), "stream reset by peer (code 7)");
  EXPECT_EQ(StreamError::connection_lost("x").text(), "connection lost: x");
  EXPECT_EQ(StreamError::closed_stream().text(), "stream closed");
  EXPECT_EQ(StreamError::too_large().text(), "stream payload exceeded limit");
  EXPECT_EQ(StreamWriteError::stopped(5).text(), "stream stopped by peer (code 5)");
  EXPECT_EQ(StreamWriteError::closed_stream().text(), "stream closed");
  EXPECT_EQ(DatagramSendError::too_large().text(), "datagram too large");
  EXPECT_EQ(DatagramSendError::disabled().text(), "datagrams disabled");
  EXPECT_EQ((RelayClose{42, "bye"}.text()), "application closed (42): bye");
  EXPECT_EQ((RelayClose{0, ""}.text()), "application closed (0)");
  EXPECT_EQ((RelayClose{std::nullopt, "websocket idle timeout"}.text()), "websocket idle timeout");
  EXPECT_EQ(clamp_code(std::uint64_t{1} << 40), 4294967295u);
  EXPECT_EQ(clamp_code(12), 12u);
}

}  // namespace
}  // namespace corvane::link::ws
