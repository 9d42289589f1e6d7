// The console's clipboard bridge over the simulated clipboard: the host's
// files are placed as virtual files through the virtual-files thread, which
// answers their Ready, are not read back as the local clipboard's content,
// and leave the clipboard with the bridge; the host's picture is the
// writer's image job, answered once, and never placed as files.
#include "src/clipboard/console_bridge.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "link/file_tables.h"
#include "platform/sim/clipboard_sim.h"
#include "src/clipboard/reader.h"
#include "src/clipboard/writer.h"
#include "src/clipfiles/worker.h"

namespace corvane::clipboard {
namespace {

namespace asio = boost::asio;

// The Ready answers the bridge sends the host; written from the worker's
// and the writer's threads.
class ReadySink final : public link::files::FileMsgSink {
 public:
  bool send(proto::FileMsg msg) override {
    std::lock_guard lock(mutex_);
    if (const auto* r = std::get_if<proto::file_msg::Ready>(&msg)) readies_.push_back(r->clip);
    return true;
  }
  void close() override {}
  std::vector<std::uint32_t> readies() const {
    std::lock_guard lock(mutex_);
    return readies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> readies_;
};

class ConsoleBridgeTest : public ::testing::Test {
 protected:
  ConsoleBridgeTest() {
    auto sink = std::make_unique<ReadySink>();
    sink_ = sink.get();
    server = std::make_shared<link::files::FilesServer>(
        io.get_executor(), Clock::system(), std::move(sink),
        std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt), io.get_executor());
    io_thread = std::thread([this] { io.run(); });
  }
  ~ConsoleBridgeTest() override {
    bridge.reset();
    while (!writer.idle()) std::this_thread::yield();
    work.reset();
    io_thread.join();
    pool.join();
  }

  link::files::PeerOffer offer(std::uint32_t clip, std::string name, bool image) {
    return link::files::PeerOffer{
        link::files::SessionFiles{tables, server, &Clock::system()},
        std::make_shared<const link::files::Entries>(link::files::Entries{
            proto::FileEntry{{std::move(name)}, proto::FileKind::File, 68, std::nullopt, std::nullopt}}),
        clip, image};
  }
  void wait_readies(std::size_t count) {
    while (sink_->readies().size() < count) std::this_thread::yield();
  }
  bool holds_remote_files() { return board.is_format_available(board.register_format(kRemoteFilesFormat)); }

  platform::sim::SimClipboard board;
  platform::clip::testing::ScopedClipboard scoped{board};
  asio::thread_pool pool{2};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread io_thread;
  ReadySink* sink_ = nullptr;
  std::shared_ptr<link::files::FilesServer> server;
  std::shared_ptr<link::FilesEngine> tables =
      std::make_shared<link::FilesEngine>(io.get_executor(), link::secure::Bytes32{});
  ClipReadState reads{ClipReadEnv{&board, &Clock::system(), pool.get_executor(), [] { return false; }, {}}};
  ClipWriter writer{ClipWriterEnv{&board, &Clock::system(), pool.get_executor()}};
  clipfiles::ClipFilesWorker worker{&board, Clock::system()};
  std::shared_ptr<link::controller::ClipboardBridge> bridge = make_console_clipboard_bridge(&reads, &writer, &worker);
};

TEST_F(ConsoleBridgeTest, TheHostsFilesArePlacedAreNotReadBackAndLeaveWithTheBridge) {
  bridge->apply_files(offer(3, "a.txt", false));
  wait_readies(1);
  EXPECT_EQ(sink_->readies(), std::vector<std::uint32_t>{3});
  ASSERT_TRUE(holds_remote_files());

  // The clipboard changed, but what is on it is the host's own offer.
  EXPECT_FALSE(bridge->poll());
  while (reads.in_flight() > 0) std::this_thread::yield();
  EXPECT_FALSE(bridge->poll());
  EXPECT_EQ(board.opens(), 0);

  bridge.reset();
  while (holds_remote_files()) std::this_thread::yield();
}

// The picture isn't the host's newest offer here (the exchange never heard
// of it), so the job gives up at its first check: one Ready, the clipboard
// untouched, nothing placed.
TEST_F(ConsoleBridgeTest, TheHostsPictureIsTheWritersJobAnsweredOnce) {
  board.copy_text("the person's own");
  const auto before = board.sequence_number();
  bridge->apply_files(offer(4, "clipboard.png", true));
  wait_readies(1);
  while (!writer.idle()) std::this_thread::yield();
  EXPECT_EQ(sink_->readies(), std::vector<std::uint32_t>{4});
  EXPECT_EQ(board.sequence_number(), before);
  EXPECT_EQ(board.ole_set_calls(), 0);
}

TEST_F(ConsoleBridgeTest, AnOfferWithoutAnExchangeIsAnsweredAtOnce) {
  auto lone = offer(5, "a.txt", false);
  lone.engine.tables = nullptr;
  bridge->apply_files(std::move(lone));
  EXPECT_EQ(sink_->readies(), std::vector<std::uint32_t>{5});
  EXPECT_EQ(board.ole_set_calls(), 0);
}

}  // namespace
}  // namespace corvane::clipboard
