// The virtual-files thread over the simulated clipboard: a placed offer is
// pasted whole, every Place gets exactly one ready() whether the clipboard
// took it or refused it ten times, and a Withdraw clears only the offer
// that is still on the clipboard.
#include "src/clipfiles/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/log.h"
#include "platform/sim/clipboard_sim.h"
#include "src/clipfiles/fake_source.h"
#include "src/clipfiles/shell_paste.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch_dir.h"

namespace corvane::clipfiles {
namespace {

namespace com = platform::com;
using testing::FakePeerFiles;
using testing::file_entry;

std::shared_ptr<FakePeerFiles> offer(std::uint64_t key) {
  auto source = std::make_shared<FakePeerFiles>();
  source->offer_key = key;
  source->top = {file_entry({"n.txt"}, 3)};
  source->contents[{"n.txt"}] = std::to_string(key).substr(0, 1) + "ab";
  return source;
}

void wait_ready(const FakePeerFiles& source, int count) {
  while (source.readies.load() < count) std::this_thread::yield();
}

bool holds_virtual_files(platform::sim::SimClipboard& board) {
  com::Ptr<com::DataObject> object;
  return board.ole_get_clipboard(object.put()) == com::kOk;
}

TEST(ClipFilesWorker, PlacedFilesPasteAndWithdrawClearsOnlyTheCurrentOffer) {
  platform::sim::SimClipboard board;
  ClipFilesWorker worker(&board, Clock::system());
  auto a = offer(1), b = offer(2);
  worker.send(clip_files_request::Place{a});
  worker.send(clip_files_request::Place{b});
  worker.send(clip_files_request::Withdraw{1});  // not the placed one: nothing
  wait_ready(*b, 1);
  const corvane::testing::ScratchDir scratch("vfiles-worker");
  const auto& folder = scratch.path();
  ASSERT_EQ(testing::shell_paste(board, folder), com::kOk);
  std::ifstream in(folder / "n.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2ab");

  // Withdrawing b empties the clipboard; b placed again and then replaced
  // by a copy of the user's stays replaced.
  worker.send(clip_files_request::Withdraw{2});
  worker.send(clip_files_request::Place{b});
  wait_ready(*b, 2);
  board.copy_text("mine");
  worker.send(clip_files_request::Withdraw{2});
  worker.send(clip_files_request::Place{a});
  wait_ready(*a, 2);
  EXPECT_EQ(a->readies, 2);
  EXPECT_EQ(b->readies, 2);
  EXPECT_TRUE(holds_virtual_files(board));
  worker.send(clip_files_request::Withdraw{1});
  auto c = offer(3);
  board.refuse_ole_sets(0);
  worker.send(clip_files_request::Place{c});  // a marker: the withdraw was handled before it
  wait_ready(*c, 1);
  worker.send(clip_files_request::Withdraw{3});
  // The refusals below must not meet the withdraw's own clearing.
  ASSERT_TRUE(corvane::testing::eventually([&] { return !holds_virtual_files(board); }, std::chrono::seconds(60)));
  auto d = offer(4);
  board.refuse_ole_sets(kPlaceAttempts);  // d refused; the clipboard keeps nothing
  worker.send(clip_files_request::Place{d});
  wait_ready(*d, 1);
  EXPECT_FALSE(holds_virtual_files(board));
}

// Without a thread to place them, the peer's files are ready at once (the
// controller would otherwise wait for its own time-out), and the next
// request tries to start the thread again.
TEST(ClipFilesWorker, AnOfferWhoseThreadCantStartIsReadyAtOnceAndTheNextRequestTriesAgain) {
  log::Capture capture;
  platform::sim::SimClipboard board;
  ClipFilesWorker* worker = nullptr;
  int starts = 0;
  const auto cant_start = [&]() -> ClipFilesWorker* {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto a = offer(1);
  send_clip_files_request_to(worker, cant_start, clip_files_request::Place{a});
  EXPECT_EQ(a->readies, 1);
  send_clip_files_request_to(worker, cant_start, clip_files_request::Withdraw{1});
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(worker, nullptr);
  EXPECT_TRUE(capture.contains("corvane_lib::clipfiles::windows", log::Level::warn, "can't start the virtual-files thread"));

  std::unique_ptr<ClipFilesWorker> started;
  auto b = offer(2);
  send_clip_files_request_to(
      worker, [&] { return (started = std::make_unique<ClipFilesWorker>(&board, Clock::system())).get(); },
      clip_files_request::Place{b});
  wait_ready(*b, 1);
  EXPECT_EQ(worker, started.get());
  EXPECT_TRUE(holds_virtual_files(board));
}

TEST(ClipFilesWorkerSlow, ABusyClipboardIsTriedTenTimesAndReadyComesOnce) {
  platform::sim::SimClipboard board;
  ClipFilesWorker worker(&board, Clock::system());
  for (const int refusals : {kPlaceAttempts - 1, kPlaceAttempts}) {
    board.refuse_ole_sets(refusals);
    const int before = board.ole_set_calls();
    auto source = offer(7);
    worker.send(clip_files_request::Place{source});
    wait_ready(*source, 1);
    EXPECT_EQ(board.ole_set_calls() - before, kPlaceAttempts) << refusals;
    EXPECT_EQ(holds_virtual_files(board), refusals < kPlaceAttempts);
    board.copy_text("reset");
    EXPECT_EQ(source->readies, 1);
  }
}

}  // namespace
}  // namespace corvane::clipfiles
