// The one thread of the process that places the peer's files on the
// clipboard as virtual files ("corvane-clipfiles") and withdraws them.
// Requests queue in order and the thread takes them one at a time; every
// Place is answered with `ready()` of its source exactly once, placed or not.
// At most one Place waits: a newer one takes its place in the queue, and the
// older is answered `ready()` at once and released, as one that can't be
// delivered is (placing an offer the peer already replaced is pointless, and
// a peer that floods offers would otherwise hold every one of them).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "base/warn_once.h"
#include "link/files/remote_clip.h"
#include "platform/clipboard.h"

namespace corvane::clipfiles {

namespace clip_files_request {
struct Place {
  std::shared_ptr<link::files::RemoteClipFiles> source;
};
struct Withdraw {
  std::uint64_t key = 0;
};
}  // namespace clip_files_request
using ClipFilesRequest = std::variant<clip_files_request::Place, clip_files_request::Withdraw>;

inline constexpr int kPlaceAttempts = 10;
inline constexpr std::chrono::milliseconds kPlaceRetryWait{50};

// Where the clipboard can't carry virtual files at all (an X display) every
// offer ends busy: the warning is said once a run, the rest at debug level.
log::WarnOnce& stayed_busy_warning();

class ClipFilesWorker {
 public:
  // Starts the thread; `clipboard` (none: the process's, looked up at each
  // use) and `clock` outlive the worker.
  ClipFilesWorker(platform::clip::Clipboard* clipboard, Clock& clock);
  // Stops the thread after the request in hand and joins it; requests still
  // queued are dropped without `ready()`, as when the process ends.
  ~ClipFilesWorker();
  ClipFilesWorker(const ClipFilesWorker&) = delete;
  ClipFilesWorker& operator=(const ClipFilesWorker&) = delete;

  // Any thread; waits only for the queue's lock. A Place waiting in the
  // queue is answered `ready()` here, on the caller's thread.
  void send(ClipFilesRequest request);

 private:
  struct PlacedOffer {
    std::uint64_t key = 0;
    std::uint32_t sequence = 0;
  };
  void run(std::stop_token stop);
  void place(const std::shared_ptr<link::files::RemoteClipFiles>& source, std::stop_token stop);
  void withdraw(std::uint64_t key);

  platform::clip::Clipboard& board();

  platform::clip::Clipboard* clipboard_;
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<ClipFilesRequest> queue_;
  std::optional<PlacedOffer> placed_;  // the thread's alone
  std::jthread thread_;                // last: starts after the members it uses
};

// The process's worker over the process's clipboard, started by the first
// request and never ended. While its thread can't be started, a Place is
// answered Ready at once (nothing will place it) and a later request tries
// again.
void send_clip_files_request(ClipFilesRequest request);

// Hands `request` to `worker`; without one, as above. `start` makes the
// worker, and throws std::system_error when its thread can't start.
void send_clip_files_request_to(ClipFilesWorker*& worker, const std::function<ClipFilesWorker*()>& start,
                                ClipFilesRequest request);

}  // namespace corvane::clipfiles
