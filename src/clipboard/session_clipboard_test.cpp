// A desktop session's clipboard part over the simulated clipboard and a real
// files server: the host's copied image goes to the controller as an image
// offer and its text as text, files a file manager copied on an X display
// are offered from here, and a controller's files offer that can't be
// placed here is answered with Ready at once, also before the watch starts.
#include "src/clipboard/session_clipboard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x_clipboard_fixture.h"
#include "platform/sim/clipboard_sim.h"
#include "src/clipboard/facility.h"
#include "src/clipboard/reader.h"
#include "src/clipboard/writer.h"
#include "tests/support/scratch_dir.h"

namespace corvane::clipboard {
namespace {

namespace asio = boost::asio;

class RecordingSink final : public link::files::FileMsgSink {
 public:
  explicit RecordingSink(std::vector<proto::FileMsg>& out) : out_(out) {}
  bool send(proto::FileMsg msg) override {
    out_.push_back(std::move(msg));
    return true;
  }
  void close() override {}

 private:
  std::vector<proto::FileMsg>& out_;
};

class SessionClipboardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    part.reset();
    while (!writer.idle()) std::this_thread::yield();
    pool.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    io.restart();
    io.run();
    return std::move(*out);
  }
  // Polls until the part answers something.
  host::ClipboardPoll poll_until_answer() {
    for (;;) {
      auto polled = run(part->poll());
      if (!std::holds_alternative<host::clipboard_poll::Nothing>(polled)) return polled;
      std::this_thread::yield();
    }
  }

  platform::sim::SimClipboard board;
  asio::thread_pool pool{2};
  asio::io_context io;
  std::vector<proto::FileMsg> sent;
  std::shared_ptr<link::files::FilesServer> server = std::make_shared<link::files::FilesServer>(
      io.get_executor(), Clock::system(), std::make_unique<RecordingSink>(sent),
      std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt), io.get_executor());
  ClipReadState reads{ClipReadEnv{&board, &Clock::system(), pool.get_executor(), [] { return false; }, {}}};
  ClipWriter writer{ClipWriterEnv{&board, &Clock::system(), pool.get_executor()}};
  std::unique_ptr<host::SessionClipboard> part = make_session_clipboard(SessionClipboardEnv{
      server, nullptr, io.get_executor(), &Clock::system(), &reads, &writer, &board});
};

TEST_F(SessionClipboardTest, TheHostsImageAndTextGoToTheController) {
  part->restart_watch();
  board.copy({{platform::clip::kDibV5, dibv5_of(RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0x33)}), {}}});
  auto polled = poll_until_answer();
  auto* ready = std::get_if<host::clipboard_poll::Ready>(&polled);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(part->has_files_engine());
  part->offer(std::move(ready->source));
  io.restart();
  io.poll();
  ASSERT_EQ(sent.size(), 1u);
  const auto* offer = std::get_if<proto::file_msg::Offer>(&sent[0]);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->image);
  ASSERT_EQ(offer->items.size(), 1u);
  EXPECT_EQ(offer->items[0].path, std::vector<std::string>{"clipboard.png"});

  board.copy_text("copied here");
  polled = poll_until_answer();
  auto* text = std::get_if<host::clipboard_poll::Text>(&polled);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "copied here");
}

// A file manager copies two files on the host's X display (a text/uri-list
// owner): the part reads their paths and offers them from here, named as
// the files are. The paths travel to the blocking pool and back.
TEST_F(SessionClipboardTest, FilesCopiedOnTheXDisplayAreOfferedFromHere) {
  if (!platform::testing::x_clipboard_tools_installed()) GTEST_SKIP() << "Xvfb or xclip is not installed";
  const platform::testing::XClipboardDisplay x;
  ASSERT_TRUE(x.board) << x.error;
  ClipReadState x_reads{ClipReadEnv{x.board.get(), &Clock::system(), pool.get_executor(), [] { return false; }, {}}};
  auto x_part = make_session_clipboard(
      SessionClipboardEnv{server, nullptr, io.get_executor(), &Clock::system(), &x_reads, &writer, x.board.get()});
  x_part->restart_watch();

  // Names longer than a short string holds: their bytes live on the heap.
  const corvane::testing::ScratchDir scratch("clip-session-files");
  const std::vector<std::string> names = {"quarterly report of the north office.txt", "photographs from the trip.bin"};
  std::string uris;
  for (const auto& name : names) {
    std::ofstream(scratch / name) << name;
    uris += "file://" + (scratch / name).string() + "\r\n";
  }
  std::string escaped;
  for (char c : uris) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
  std::ofstream(scratch / "uris") << escaped;
  ASSERT_TRUE(platform::testing::copy_with_xclip(x.display(), (scratch / "uris").string(), "text/uri-list"));

  host::clipboard_poll::Paths copied;
  for (;;) {
    auto polled = run(x_part->poll());
    if (auto* paths = std::get_if<host::clipboard_poll::Paths>(&polled)) {
      copied = std::move(*paths);
      break;
    }
    ASSERT_TRUE(std::holds_alternative<host::clipboard_poll::Nothing>(polled));
    std::this_thread::yield();
  }
  ASSERT_EQ(copied.paths, (std::vector<std::string>{(scratch / names[0]).string(), (scratch / names[1]).string()}));
  auto source = run(x_part->read_here(copied.paths));
  EXPECT_EQ(source.items, 2u);
  x_part->offer(std::move(source));
  io.restart();
  io.poll();
  ASSERT_EQ(sent.size(), 1u);
  const auto* offer = std::get_if<proto::file_msg::Offer>(&sent[0]);
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->image);
  ASSERT_EQ(offer->items.size(), 2u);
  EXPECT_EQ(offer->items[0].path, std::vector<std::string>{names[0]});
  EXPECT_EQ(offer->items[1].path, std::vector<std::string>{names[1]});
}

TEST_F(SessionClipboardTest, AFilesOfferIsAnsweredAtOnce) {
  link::files::PeerOffer offer;
  offer.engine.files = server;
  offer.items = std::make_shared<const link::files::Entries>(
      link::files::Entries{proto::FileEntry{{"a.txt"}, proto::FileKind::File, 3, std::nullopt, std::nullopt}});
  offer.clip = 5;
  part->apply_files(offer);  // before the watch: a session that takes no files
  part->restart_watch();
  offer.clip = 6;
  part->apply_files(offer);
  io.restart();
  io.poll();
  std::vector<std::uint32_t> readies;
  for (const auto& m : sent) {
    if (const auto* r = std::get_if<proto::file_msg::Ready>(&m)) readies.push_back(r->clip);
  }
  EXPECT_EQ(readies, (std::vector<std::uint32_t>{5, 6}));
}

}  // namespace
}  // namespace corvane::clipboard
