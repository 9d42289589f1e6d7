/*
 * Writes the controller's text and images to the host clipboard, one at a time on a blocking
 * executor. schedule fills a single pending slot and starts run if no loop is active; a newer
 * write replaces the pending one and moves the generation, which makes the one in progress give
 * up. An image is first fetched, checked and decoded. A successful write stores its fingerprint
 * for the session. Offers that are not a single image skip this queue: they cancel it, are
 * remembered in the handle and go to the caller's place function.
 */
#include "src/clipboard/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "base/log.h"
#include "link/files/fetch.h"
#include "link/files/remote_clip.h"
#include "src/clipboard/content.h"
#include "src/clipboard/facility.h"
#include "src/clipboard/reader.h"

namespace corvane::clipboard {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kWriterTarget = "corvane_lib::clipboard";
}  // namespace

ClipWriter::ClipWriter(ClipWriterEnv env) : env_(std::move(env)) {
  // Writes sleep between attempts and wait on a future, so they need threads that may block.
  if (!env_.blocking) env_.blocking = clipboard_blocking_executor();
}

ClipWriter::~ClipWriter() = default;

platform::clip::Clipboard& ClipWriter::board() const {
  return env_.clipboard != nullptr ? *env_.clipboard : platform::clip::clipboard();
}

bool ClipWriter::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool ClipWriter::idle() const {
  std::lock_guard lock(mutex_);
  return !running_ && !pending_;
}

void ClipWriter::schedule(ClipSyncHandle& handle, WriteContent content) {
  std::optional<PendingWrite> dropped;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // Each schedule or cancel moves the generation, so a write's stored value matches only until
    // the next one. If A holds 4, scheduling B makes it 6, and A stops at its next check.
    generation_.update([](std::uint64_t g) { return std::optional<std::uint64_t>(g + 2); });
    dropped = std::exchange(pending_, PendingWrite{std::move(content), handle.last_fingerprint, *generation_.get()});
    // Set under the same lock in which run finds the slot empty and clears it, so a write is
    // either picked up by the active loop or starts a new one, never stranded.
    start = !std::exchange(running_, true);
  }
  // Released outside the lock: an image write's Ready goes out here.
  dropped.reset();
  // The loop uses a bare this: the writer must outlive it, which is why the tests wait for idle
  // before teardown.
  if (start) asio::post(env_.blocking, [this] { run(); });
}

void ClipWriter::cancel_writes() {
  std::optional<PendingWrite> dropped;
  {
    std::lock_guard lock(mutex_);
    // dropped is declared outside the lock's scope, so the discarded write is destroyed only after
    // the unlock.
    dropped = std::exchange(pending_, std::nullopt);
    generation_.update([](std::uint64_t g) { return std::optional<std::uint64_t>(g + 2); });
  }
}

void ClipWriter::run() {
  for (;;) {
    std::optional<PendingWrite> next;
    {
      std::lock_guard lock(mutex_);
      next = std::exchange(pending_, std::nullopt);
      if (!next) {
        running_ = false;
        return;
      }
    }
    if (!next->session.expired()) write(*next);
  }
}

void ClipWriter::write(PendingWrite& w) {
  bool written = false;
  if (auto* text = std::get_if<std::string>(&w.content)) {
    written = write_text_now(w, *text);
  } else {
    written = write_image_now(w, *std::get<std::unique_ptr<ImageFetchJob>>(w.content));
  }
  if (!written) log::get(kWriterTarget)->debug("clipboard write skipped or failed");
}

bool ClipWriter::write_text_now(PendingWrite& w, const std::string& text) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) env_.clock->wait_for(kAttemptPause, {});
    if (!generation_is(w.generation) || w.session.expired()) return false;
    if (clipboard::write_text(board(), text)) {
      // Stored only after the write succeeded. If the session ended meanwhile, the text stays on
      // the clipboard and nothing is recorded.
      if (auto cell = w.session.lock()) cell->store(text_fingerprint(text));
      return true;
    }
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> ClipWriter::fetch_image(PendingWrite& w, ImageFetchJob& job,
                                                                 std::uint32_t start_seq) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t size = job.entry.size;
  // The size comes from the controller's offer, so it is bounded before the buffer is allocated.
  if (size < 1 || size > kMaxImageFile) return std::nullopt;
  std::vector<std::uint8_t> buffer(size);
  Clock& clock = *env_.clock;
  auto fetch = [&]() -> asio::awaitable<bool> {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      // Each read gets a fresh time limit and the unfilled rest of the buffer: with 10 bytes
      // wanted and 4 read, the next call gets the last 6.
      auto r = co_await (job.read(std::span(buffer).subspan(filled)) || clock.sleep_until(clock.now() + kFetchCallWait));
      if (r.index() == 1) co_return false;  // 30 s without progress
      auto& got = std::get<0>(r);
      if (!got || *got == 0) co_return false;
      filled += *got;
    }
    co_return true;
  };
  auto newer = [&]() -> asio::awaitable<void> {
    auto snapshot = generation_.snapshot();
    while (*snapshot.value == w.generation) snapshot = co_await generation_.changed(snapshot.version);
  };
  // Ends when the write is no longer current. These conditions are polled, with the first check
  // made at once.
  auto still_current = [&]() -> asio::awaitable<void> {
    for (;;) {
      if (w.session.expired() || !job.is_newest() || board().sequence_number() != start_seq) co_return;
      co_await clock.sleep_until(clock.now() + kCurrencyCheckPeriod);
    }
  };
  std::promise<bool> done;
  auto finished = done.get_future();
  // The coroutine uses this frame's locals by reference, which holds because the thread waits
  // below until it completes. That thread must not be the only one running job.executor, or the
  // wait would never end.
  asio::co_spawn(
      job.executor,
      [&]() -> asio::awaitable<bool> {
        // The first to finish without an exception cancels the others; only index 0 with true
        // means the whole file arrived.
        auto r = co_await (fetch() || newer() || still_current());
        co_return r.index() == 0 && std::get<0>(r);
      },
      [&done](std::exception_ptr e, bool fetched) { done.set_value(!e && fetched); });
  if (!finished.get()) return std::nullopt;
  return buffer;
}

bool ClipWriter::write_image_now(PendingWrite& w, ImageFetchJob& job) {
  // Taken before the fetch, so anything copied on the host while the image travels wins over it.
  const std::uint32_t start_seq = board().sequence_number();
  auto png = fetch_image(w, job, start_seq);
  if (!png || png->size() > kMaxImageFile) return false;
  const auto header = read_png_header(*png);
  // The limits are applied to the header before any pixels are decoded. The product is taken in 64
  // bits, as 65536 by 65536 would wrap to 0 in 32. Colour type 6 at depth 8 is RGBA with four
  // bytes a pixel.
  if (!header || header->width < 1 || header->height < 1 || header->width > kMaxImageSide ||
      header->height > kMaxImageSide || std::uint64_t{header->width} * header->height > kMaxImagePixels ||
      header->colour_type != 6 || header->bit_depth != 8) {
    return false;
  }
  auto image = decode_png_rgba(*png);
  if (!image || image->width != header->width || image->height != header->height ||
      image->rgba.size() != std::size_t{header->width} * header->height * 4 || !png_ends_whole(*png)) {
    return false;
  }
  const std::uint64_t fingerprint = image_fingerprint(image->width, image->height, image->rgba);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) env_.clock->wait_for(kAttemptPause, {});
    // Checked again before each attempt; a sequence number moved by a failed attempt also ends the
    // retries.
    if (!generation_is(w.generation) || w.session.expired() || !job.is_newest() ||
        board().sequence_number() != start_seq) {
      return false;
    }
    if (clipboard::write_image(board(), *image)) {
      if (auto cell = w.session.lock()) cell->store(fingerprint);
      return true;
    }
  }
  return false;
}

ClipWriter& clip_writer() {
  static auto* writer = new ClipWriter(ClipWriterEnv{});  // lives as long as the process
  return *writer;
}

bool clip_writer_running() { return clip_writer().running(); }

void apply_controller_clipboard_text(ClipSyncHandle& handle, std::string text, ClipWriter& writer) {
  if (text.size() > kMaxText) return;
  // While a write runs, the fingerprint may be out of date. With "a" recorded and "b" being
  // written, a new "a" must be scheduled, or "b" would stay.
  if (!writer.running() && text_fingerprint(text) == handle.last_fingerprint->load()) return;
  writer.schedule(handle, std::move(text));
}

// Failing this test does not reject an offer: an image offer with two items, say, is placed as
// files instead.
bool is_image_offer(const PeerOffer& offer) {
  if (!offer.image || !offer.items || offer.items->size() != 1) return false;
  const auto& entry = offer.items->front();
  return entry.kind == proto::FileKind::File && entry.size >= 1 && entry.size <= kMaxImageFile;
}

namespace {

std::unique_ptr<ImageFetchJob> image_fetch_job(const PeerOffer& offer, const asio::any_io_executor& executor) {
  auto job = std::make_unique<ImageFetchJob>();
  job->entry = offer.items->front();
  job->clip = offer.clip;
  job->executor = executor;
  // Shared by the copies of the read callback, so the reader lives as long as the job.
  auto reader = std::make_shared<link::files::RemoteFileReader>(offer.engine, offer.clip, job->entry.path,
                                                                job->entry.size, job->entry.mtime);
  job->read = [reader](std::span<std::uint8_t> buffer) { return reader->read(buffer); };
  job->is_newest = [engine = offer.engine, clip = offer.clip] {
    return engine.tables && engine.files && !engine.files->closed() &&
           link::files::is_current_peer_offer(*engine.tables, clip);
  };
  job->ready = [files = offer.engine.files, clip = offer.clip] {
    if (files) files->send_message(proto::FileMsg{proto::file_msg::Ready{clip}});
  };
  return job;
}

}  // namespace

void apply_controller_clipboard_files(ClipSyncHandle& handle, PeerOffer offer, ClipWriter& writer,
                                      const asio::any_io_executor& executor,
                                      const std::function<void(PeerOffer)>& place) {
  // Zero means nothing counts as seen, so text sent before these files is written again if the
  // controller repeats it.
  handle.last_fingerprint->store(0);
  if (is_image_offer(offer)) {
    writer.schedule(handle, image_fetch_job(offer, executor));
    return;
  }
  writer.cancel_writes();
  {
    std::lock_guard lock(handle.placed_mutex);
    // Recorded before placing, so that a release afterwards finds the offer to withdraw.
    handle.placed = offer;
  }
  place(std::move(offer));
}

std::optional<std::uint64_t> take_placed_offer_key(ClipSyncHandle& handle) {
  std::optional<PeerOffer> placed;
  {
    std::lock_guard lock(handle.placed_mutex);
    // Taking the offer empties the slot, so its key is handed out once.
    placed = std::exchange(handle.placed, std::nullopt);
  }
  if (!placed || !placed->engine.tables) return std::nullopt;
  return link::files::peer_offer_key(placed->engine.tables->engine_number(), placed->clip);
}

}  // namespace corvane::clipboard
