/*
 * Runs one thread that puts a peer's offered files on the clipboard and takes them off again.
 * Callers go through a process-wide entry point that starts the worker on demand; send() queues
 * under mutex_ and wakes run(), which pops a request and hands it to place() or withdraw() with
 * the lock released. place() remembers the offer's key and the clipboard's sequence number, and
 * withdraw() clears the clipboard when both still match. That record belongs to the thread, so it
 * needs no lock.
 */
#include "src/clipfiles/worker.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/thread.h"
#include "platform/com.h"
#include "src/clipfiles/data_object.h"

namespace corvane::clipfiles {

namespace com = platform::com;

namespace {
constexpr std::string_view kWorkerTarget = "corvane_lib::clipfiles::windows";
}  // namespace

ClipFilesWorker::ClipFilesWorker(platform::clip::Clipboard* clipboard, Clock& clock)
    : clipboard_(clipboard), clock_(clock), thread_([this](std::stop_token stop) { run(stop); }) {}

ClipFilesWorker::~ClipFilesWorker() {
  thread_.request_stop();
  thread_.join();
}

platform::clip::Clipboard& ClipFilesWorker::board() {
  return clipboard_ != nullptr ? *clipboard_ : platform::clip::clipboard();
}

log::WarnOnce& stayed_busy_warning() {
  static log::WarnOnce once;
  return once;
}

void ClipFilesWorker::send(ClipFilesRequest request) {
  // Declared outside the lock's scope, so ready() and perhaps the last release of the older source
  // run with mutex_ free and can't hold up the thread.
  std::shared_ptr<link::files::RemoteClipFiles> overtaken;
  {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<clip_files_request::Place>(request)) {
      const auto waiting = std::find_if(queue_.begin(), queue_.end(), [](const ClipFilesRequest& r) {
        return std::holds_alternative<clip_files_request::Place>(r);
      });
      if (waiting != queue_.end()) {
        overtaken = std::move(std::get<clip_files_request::Place>(*waiting).source);
        queue_.erase(waiting);
      }
    }
    // The newer Place goes to the back, not into the old one's slot: with Place B and Withdraw A
    // queued, Place C leaves Withdraw A, Place C.
    queue_.push_back(std::move(request));
  }
  wake_.notify_one();
  if (overtaken) overtaken->ready();
}

void ClipFilesWorker::run(std::stop_token stop) {
  name_this_thread("corvane-clipfiles");
  for (;;) {
    // One at a time, so a Place sent meanwhile can still overtake the one
    // waiting.
    ClipFilesRequest request;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto* p = std::get_if<clip_files_request::Place>(&request)) {
      place(p->source, stop);
    } else {
      withdraw(std::get<clip_files_request::Withdraw>(request).key);
    }
  }
}

void ClipFilesWorker::place(const std::shared_ptr<link::files::RemoteClipFiles>& source, std::stop_token stop) {
  const std::uint64_t key = source->key();
  auto object = com::Ptr<com::DataObject>::adopt(
      make_peer_files_data_object(source, register_clip_file_formats(board())));
  bool placed = false;
  // A null object skips the loop and still reaches ready(). A wait follows the tenth refusal too,
  // so a clipboard that refuses throughout costs 10 x 50 ms = 500 ms of waiting.
  for (int attempt = 0; object && attempt < kPlaceAttempts && !placed; ++attempt) {
    placed = !com::failed(board().ole_set_clipboard(object.get()));
    if (!placed) clock_.wait_for(kPlaceRetryWait, stop);
  }
  if (placed) {
    log::get(kWorkerTarget)->debug("put the peer's files on the clipboard key={}", key);
    placed_ = PlacedOffer{key, board().sequence_number()};
    // Ends the run of failures, so the next one warns again.
    stayed_busy_warning().end_run();
  } else {
    log::get(kWorkerTarget)->log(stayed_busy_warning().level(), "can't put the peer's files on the clipboard: it stayed busy");
  }
  // Last, so that whoever waits for the answer finds the outcome said.
  source->ready();
}

void ClipFilesWorker::withdraw(std::uint64_t key) {
  if (!placed_ || placed_->key != key) return;
  const std::uint32_t sequence = placed_->sequence;
  // Forgotten even if the clipboard has changed since, so a repeated Withdraw of this key returns
  // above.
  placed_.reset();
  // Someone else's content since: theirs stays.
  if (board().sequence_number() == sequence) board().ole_set_clipboard(nullptr);
}

void send_clip_files_request_to(ClipFilesWorker*& worker, const std::function<ClipFilesWorker*()>& start,
                                ClipFilesRequest request) {
  if (worker == nullptr) {
    try {
      worker = start();
    } catch (const std::system_error& e) {
      log::get(kWorkerTarget)->warn("can't start the virtual-files thread: {}", e.what());
    }
  }
  if (worker != nullptr) {
    worker->send(std::move(request));
    return;
  }
  // Nothing will place the files: the peer is told at once that placing is
  // over, so it doesn't wait for its own time-out.
  if (auto* place = std::get_if<clip_files_request::Place>(&request); place && place->source) place->source->ready();
}

void send_clip_files_request(ClipFilesRequest request) {
  static std::mutex mutex;
  static ClipFilesWorker* worker = nullptr;  // never ended
  // Held through the start and the send, so two first requests can't make two workers. A source's
  // ready() can run under it, so it must not call this function.
  std::lock_guard lock(mutex);
  send_clip_files_request_to(
      worker, [] { return new ClipFilesWorker(nullptr, Clock::system()); }, std::move(request));
}

}  // namespace corvane::clipfiles
