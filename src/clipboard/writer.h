// Writing the controller's clipboard to the local clipboard. One writer per
// process runs on the clipboard's blocking pool and always works on the
// newest request: a newer text, image or files offer makes an older write
// give up at its next check. An image arrives as an offer of one PNG file;
// the writer fetches it from the peer, decodes it within fixed limits and
// writes it only while the offer is the peer's newest and nobody else
// changed the clipboard since the job began. Every image job answers the
// peer's offer with Ready exactly once, however it ends. After a write the
// session's fingerprint cell holds what was written, so the read side
// doesn't send it back. Log target "corvane_lib::clipboard".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/watch.h"
#include "platform/clipboard.h"
#include "proto/file_msg.h"
#include "src/clipboard/sync.h"

namespace corvane::clipboard {

inline constexpr std::size_t kMaxImageFile = 33'554'432;
inline constexpr auto kFetchCallWait = std::chrono::seconds(30);
inline constexpr auto kCurrencyCheckPeriod = std::chrono::milliseconds(300);
inline constexpr int kWriteAttempts = 3;

// One offered clipboard image to fetch, decode and write. Dropping it sends
// the offer's Ready (once), and ends its fetch.
struct ImageFetchJob {
  ImageFetchJob() = default;
  ImageFetchJob(const ImageFetchJob&) = delete;
  ImageFetchJob& operator=(const ImageFetchJob&) = delete;
  ~ImageFetchJob() {
    if (ready) ready();
  }
  proto::FileEntry entry;  // the offer's one file
  std::uint32_t clip = 0;
  // The next bytes of the file at the job's position (0 at its end); runs
  // on `executor`.
  std::function<boost::asio::awaitable<std::expected<std::size_t, proto::FileError>>(std::span<std::uint8_t>)> read;
  // Whether the offer is still the peer's newest.
  std::function<bool()> is_newest;
  // Sends FileMsg::Ready{clip}.
  std::function<void()> ready;
  boost::asio::any_io_executor executor;
};

using WriteContent = std::variant<std::string, std::unique_ptr<ImageFetchJob>>;

struct ClipWriterEnv {
  platform::clip::Clipboard* clipboard = nullptr;  // none: the process's
  Clock* clock = &Clock::system();
  boost::asio::any_io_executor blocking;  // empty: the clipboard's pool
};

class ClipWriter {
 public:
  explicit ClipWriter(ClipWriterEnv env);
  ~ClipWriter();
  ClipWriter(const ClipWriter&) = delete;
  ClipWriter& operator=(const ClipWriter&) = delete;

  // The newest write for `handle`'s session; a write waiting is dropped.
  void schedule(ClipSyncHandle& handle, WriteContent content);
  // A files offer: the waiting write is dropped, a running one gives up.
  void cancel_writes();
  bool running() const;
  // For tests: whether the writer task has ended and nothing waits.
  bool idle() const;

 private:
  struct PendingWrite {
    WriteContent content;
    std::weak_ptr<FingerprintCell> session;
    std::uint64_t generation = 0;
  };
  void run();
  void write(PendingWrite& write);
  bool write_text_now(PendingWrite& write, const std::string& text);
  bool write_image_now(PendingWrite& write, ImageFetchJob& job);
  std::optional<std::vector<std::uint8_t>> fetch_image(PendingWrite& write, ImageFetchJob& job,
                                                       std::uint32_t start_seq);
  bool generation_is(std::uint64_t generation) const { return *generation_.get() == generation; }
  platform::clip::Clipboard& board() const;

  ClipWriterEnv env_;
  mutable std::mutex mutex_;
  std::optional<PendingWrite> pending_;
  bool running_ = false;
  Watch<std::uint64_t> generation_{0};
};

ClipWriter& clip_writer();
bool clip_writer_running();

// The controller copied text: over 1 MiB is dropped; with the writer idle,
// text equal to the session's last fingerprint is dropped too.
void apply_controller_clipboard_text(ClipSyncHandle& handle, std::string text, ClipWriter& writer = clip_writer());

// Whether the writer fetches `offer` as a clipboard image: flagged, one
// file of 1 byte to 32 MiB.
bool is_image_offer(const PeerOffer& offer);

// The controller's files offer (on the controller's side: the host's). The
// session's last fingerprint is reset, so the next text or image is written
// even if it equals the last one. An image offer becomes the writer's image
// job, whose reads run on `executor`; any other offer cancels the writes,
// replaces the handle's placed offer (the earlier one isn't withdrawn) and
// goes to `place`, which answers its Ready. Called from the session's task.
void apply_controller_clipboard_files(ClipSyncHandle& handle, PeerOffer offer, ClipWriter& writer,
                                      const boost::asio::any_io_executor& executor,
                                      const std::function<void(PeerOffer)>& place);

// Takes the handle's placed offer out and answers its key for a Withdraw;
// none when nothing was placed (or it was taken already).
std::optional<std::uint64_t> take_placed_offer_key(ClipSyncHandle& handle);

}  // namespace corvane::clipboard
