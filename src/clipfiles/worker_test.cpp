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
#include <thread>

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
  board.refuse_ole_sets(10);  // d refused all ten times; the clipboard keeps nothing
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

// Ten attempts 50 ms apart: nine refusals still place the offer at the
// tenth, ten give it up with the busy warning, said once a run (a placed
// offer ends the run).
TEST(ClipFilesWorker, ABusyClipboardIsTriedTenTimesAndReadyComesOnce) {
  stayed_busy_warning().end_run();
  log::Capture capture;
  platform::sim::SimClipboard board;
  ManualClock clock;
  ClipFilesWorker worker(&board, clock);
  for (const int refusals : {10, 10, 9, 10}) {
    board.refuse_ole_sets(refusals);
    const int before = board.ole_set_calls();
    auto source = offer(7);
    worker.send(clip_files_request::Place{source});
    // Each refused attempt waits 50 ms on the clock before the next.
    while (source->readies.load() < 1) {
      clock.advance(std::chrono::milliseconds(50));
      std::this_thread::yield();
    }
    EXPECT_EQ(board.ole_set_calls() - before, 10) << refusals;
    EXPECT_EQ(holds_virtual_files(board), refusals < 10);
    board.copy_text("reset");
    EXPECT_EQ(source->readies, 1);
  }
  const std::string_view busy = "can't put the peer's files on the clipboard: it stayed busy";
  EXPECT_EQ(capture.count("corvane_lib::clipfiles::windows", log::Level::warn, busy), 2u);
  EXPECT_EQ(capture.count("corvane_lib::clipfiles::windows", log::Level::debug, busy), 1u);
}

// A peer floods offers while the clipboard keeps the thread busy: only the
// newest waits, each older one is answered ready() at once and let go, so
// what the queue holds stays two offers (the one in hand and the newest)
// however many arrive.
TEST(ClipFilesWorker, AFloodOfOffersKeepsOnlyTheNewestWaiting) {
  platform::sim::SimClipboard board;
  ManualClock clock;
  ClipFilesWorker worker(&board, clock);
  board.refuse_ole_sets(1000);
  auto first = offer(1);
  worker.send(clip_files_request::Place{first});
  while (board.ole_set_calls() == 0) std::this_thread::yield();  // the thread is placing `first`

  constexpr int kFlood = 900;
  constexpr int kItems = 1000;
  std::vector<std::weak_ptr<FakePeerFiles>> sent;
  std::vector<std::shared_ptr<FakePeerFiles>> watched;  // a few kept to see their answer
  int most_alive = 0;
  for (int i = 0; i < kFlood; ++i) {
    auto next = offer(100 + i);
    next->top.assign(kItems, file_entry({"flood.bin"}, 1));
    sent.push_back(next);
    if (i % 100 == 50) watched.push_back(next);
    worker.send(clip_files_request::Place{std::move(next)});
    int alive = 0;  // held by the worker alone
    for (int j = std::max(0, i - 2); j <= i; ++j) alive += sent[j].expired() || j % 100 == 50 ? 0 : 1;
    most_alive = std::max(most_alive, alive);
  }
  EXPECT_EQ(most_alive, 1);  // the newest waits; `first` is in hand
  int alive = 0;
  for (int i = 0; i < kFlood; ++i) alive += sent[i].expired() || i % 100 == 50 ? 0 : 1;
  EXPECT_EQ(alive, 1);
  for (const auto& w : watched) EXPECT_EQ(w->readies, 1);  // answered as it was overtaken
  board.refuse_ole_sets(0);
  auto newest = sent.back().lock();
  ASSERT_TRUE(newest);
  while (newest->readies.load() < 1) {
    clock.advance(std::chrono::milliseconds(50));
    std::this_thread::yield();
  }
  EXPECT_EQ(first->readies, 1);
  EXPECT_EQ(newest->readies, 1);
  EXPECT_TRUE(holds_virtual_files(board));
}

// Withdrawals keep their place among the requests when a Place overtakes
// another: Place A (placed), Place B (waiting), Withdraw A, Place C leaves
// the clipboard empty of A and C on it.
TEST(ClipFilesWorker, AnOvertakenPlaceLeavesTheWithdrawalsInOrder) {
  platform::sim::SimClipboard board;
  ManualClock clock;
  ClipFilesWorker worker(&board, clock);
  auto a = offer(1);
  worker.send(clip_files_request::Place{a});
  wait_ready(*a, 1);
  board.refuse_ole_sets(1000);
  auto hold = offer(9);
  worker.send(clip_files_request::Place{hold});
  while (board.ole_set_calls() < 2) std::this_thread::yield();  // busy with `hold`
  auto b = offer(2), c = offer(3);
  worker.send(clip_files_request::Place{b});
  worker.send(clip_files_request::Withdraw{1});
  worker.send(clip_files_request::Place{c});
  EXPECT_EQ(b->readies, 1);  // overtaken: answered at once
  board.refuse_ole_sets(0);
  while (c->readies.load() < 1) {
    clock.advance(std::chrono::milliseconds(50));
    std::this_thread::yield();
  }
  EXPECT_EQ(hold->readies, 1);
  EXPECT_EQ(b->readies, 1);
  const corvane::testing::ScratchDir scratch("vfiles-order");
  ASSERT_EQ(testing::shell_paste(board, scratch.path()), com::kOk);
  std::ifstream in(scratch / "n.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "3ab");
}

}  // namespace
}  // namespace corvane::clipfiles
