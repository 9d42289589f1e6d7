// A session without the clipboard answers the controller's files offer at
// once, so the controller's paste doesn't wait for its own time-out.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/file_tables.h"
#include "link/files/remote_clip.h"
#include "src/host/session_loop.h"

namespace corvane::host {
namespace {

// Appends each message to the vector the test passed by reference, which therefore has to outlive
// the sink. The sink itself is handed over to the FilesServer, so the vector is the test's only
// view of what went out.
class RecordingSink final : public link::files::FileMsgSink {
 public:
  explicit RecordingSink(std::vector<proto::FileMsg>& sent) : sent_(sent) {}
  bool send(proto::FileMsg msg) override {
    sent_.push_back(std::move(msg));
    return true;
  }
  void close() override {}

 private:
  std::vector<proto::FileMsg>& sent_;
};

// The first offer carries a server and clip 9, so exactly one Ready with clip 9 comes out. No
// io_context is run before the check, so the answer has to be sent within decline() itself.
TEST(FilesDecline, AnOfferIsAnsweredReadyForItsClipAndAnOfferWithoutExchangeIsDropped) {
  boost::asio::io_context io;
  ManualClock clock;
  std::vector<proto::FileMsg> sent;
  auto server = std::make_shared<link::files::FilesServer>(
      io.get_executor(), clock, std::make_unique<RecordingSink>(sent),
      std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt));
  auto tables = std::make_shared<link::FilesEngine>(io.get_executor(), link::secure::Bytes32{});
  auto decline = make_files_decline();

  decline->decline(link::files::PeerOffer{link::files::SessionFiles{tables, server, &clock},
                                          std::make_shared<const link::files::Entries>(), 9, false});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::file_msg::Ready>(sent[0]).clip, 9u);

  // A default offer names no exchange to answer through; the count staying at 1 shows that nothing
  // more was sent.
  decline->decline(link::files::PeerOffer{});
  EXPECT_EQ(sent.size(), 1u);
  server->end_session();
}

}  // namespace
}  // namespace corvane::host
