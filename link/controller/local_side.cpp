/*
 * Moves local clipboard changes towards the host and turns failed files into console events. On
 * each tick one polled change takes one of three routes: text straight to the bulk lane, an image
 * or copied files through the files server. Both loops take their waiting from the session's clock
 * and park on it when nothing can arrive any more.
 */
#include "link/controller/local_side.h"

#include "base/log.h"
#include "link/controller/requests.h"

namespace corvane::link::controller {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> send_local_content(ClipboardBridge::Content content, files::FilesServer& files,
                                         Channel<Frame>& bulk) {
  if (auto* text = std::get_if<ClipboardBridge::Text>(&content)) {
    // New text replaces the files the host may still be confirming.
    files.clear_pending_ready();
    send_clipboard_text(bulk, std::move(text->text));
  } else if (auto* image = std::get_if<ClipboardBridge::Image>(&content)) {
    (void)files.offer_clipboard_image(std::move(image->png));
  } else if (auto* copied = std::get_if<ClipboardBridge::Files>(&content)) {
    (void)co_await files.offer_local_files(std::move(copied->paths));
  }
}

}  // namespace

asio::awaitable<Result<void>> clipboard_sync_loop(ClipboardBridge* bridge, files::FilesServer& files,
                                                  Channel<Frame>& bulk, Clock& clock) {
  if (!bridge) {
    co_await clock.sleep_until(Clock::time_point::max());
    co_return Result<void>{};
  }
  for (const auto start = clock.now();;) {
    auto content = bridge->poll();
    // Ticks that fall due while copied files are read are skipped.
    if (content && bridge->sync_on()) co_await send_local_content(std::move(*content), files, bulk);
    // Counted from `start`: at 1.3 s the next tick is 1.5 s.
    co_await clock.sleep_until(next_tick(start, clock.now(), kClipboardPollTick));
  }
}

asio::awaitable<Result<void>> file_error_loop(files::FileEventReceiver& errors, const ConsoleSink& sink,
                                              Clock& clock) {
  for (;;) {
    auto failed = co_await errors.receive();
    if (!failed) {
      // Returning would count as the loop's end, so it sleeps instead.
      co_await clock.sleep_until(Clock::time_point::max());
      co_return Result<void>{};
    }
    (void)sink.send_event(event::FileError{std::move(failed->name), failed->error});
  }
}

}  // namespace corvane::link::controller
