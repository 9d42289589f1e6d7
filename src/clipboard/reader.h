// Reading the local clipboard for clipboard sync. Reading can hang (an owner
// that copied with delayed rendering and doesn't answer holds every reader),
// so it never happens on the caller's task: one background read at a time
// per process runs on a blocking pool, every session shares its result, and
// a watchdog warns about reads that take 5 s, abandons them when the content
// changed meanwhile, and lets at most 3 hung reads pile up.
//
// A read takes, in this order, the first of: the copied files (CF_HDROP, or
// in the host agent the tray's answer), an image within 16384 x 16384 and
// 16,777,216 pixels whose PNG stays within 32 MiB, a text of 1 byte to
// 1 MiB. Nothing is read while the clipboard holds the peer's virtual files
// ("Corvane Remote Files"). Log target "corvane_lib::clipboard".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "platform/clipboard.h"
#include "src/clipboard/content.h"
#include "src/clipboard/facility.h"
#include "src/clipboard/sync.h"
#include "src/clipfiles/data_object.h"

namespace corvane::clipboard {

inline constexpr auto kNoAnswerAfter = std::chrono::seconds(5);
inline constexpr std::uint32_t kMaxReadsInFlight = 3;
inline constexpr std::uint32_t kFailuresBeforeWarning = 10;
inline constexpr int kReadAttempts = 3;
inline constexpr auto kAttemptPause = std::chrono::milliseconds(40);
inline constexpr std::size_t kMaxText = 1'048'576;
inline constexpr std::size_t kMaxPng = 33'554'432;

// The registered format that marks the peer's virtual files placed by this
// program.
using clipfiles::kRemoteFilesFormat;

// What the host agent's tray said about the copied files.
namespace tray_files {
struct NoAnswer {};  // no tray, no answer within 35 s, or the link went
struct Failed {
  std::string error;
};
struct Paths {
  std::vector<std::string> paths;  // empty: no files
};
}  // namespace tray_files
using TrayFilesAnswer = std::variant<tray_files::NoAnswer, tray_files::Failed, tray_files::Paths>;

struct ClipReadEnv {
  platform::clip::Clipboard* clipboard = nullptr;  // none: the process's
  Clock* clock = &Clock::system();
  boost::asio::any_io_executor blocking;  // empty: the clipboard's own pool
  std::function<bool()> writer_running;   // empty: the process's writer
  // In the host agent with a tray: asks it which files are copied (blocks up
  // to 35 s). Empty or answering none: the files are read here (CF_HDROP).
  std::function<std::optional<TrayFilesAnswer>()> files_via_tray;
};

// The clipboard reads' bookkeeping of one process (tests make their own).
class ClipReadState {
 public:
  explicit ClipReadState(ClipReadEnv env);
  ~ClipReadState();
  ClipReadState(const ClipReadState&) = delete;
  ClipReadState& operator=(const ClipReadState&) = delete;

  // Never waits on the clipboard. Content only when it is new for `handle`.
  // Called from the handle owner's task.
  std::optional<ClipContent> poll(ClipSyncHandle& handle);
  // Reads started and not yet returned, abandoned ones included.
  std::uint32_t in_flight() const { return in_flight_->load(); }

 private:
  using ReadResult = std::variant<std::shared_ptr<const ClipContent>, ClipError>;
  struct PendingRead {
    Clock::time_point started;
    std::uint32_t seq = 0;
    std::future<ReadResult> result;
    bool warned = false;
  };
  void collect(std::uint32_t now_seq);
  void start_read(std::uint32_t seq);
  bool writer_running() const;

  ClipReadEnv env_;
  std::shared_ptr<std::atomic<std::uint32_t>> in_flight_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::mutex mutex_;
  std::optional<std::pair<std::uint32_t, std::shared_ptr<const ClipContent>>> last_;
  std::optional<PendingRead> pending_;
  std::uint32_t failures_ = 0;
  bool stuck_warned_ = false;
};

ClipReadState& clip_read_state();

// The process's read: `clip_read_state().poll(handle)`.
std::optional<ClipContent> poll_local_clipboard(ClipSyncHandle& handle);

// One whole background read, as the pool runs it (blocking; for tests).
ClipResult<std::optional<ClipContent>> read_local_clipboard(const ClipReadEnv& env);

// The clipboard's file list (CF_HDROP) in clipboard order; none without one.
ClipResult<std::optional<std::vector<std::string>>> read_clipboard_file_list(platform::clip::Clipboard& clipboard);

// The pool the clipboard's blocking work runs on: hung reads tie up at most
// 3 of its threads, the writer one more.
boost::asio::any_io_executor clipboard_blocking_executor();

}  // namespace corvane::clipboard
