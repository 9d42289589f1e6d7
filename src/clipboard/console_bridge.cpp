/*
 * Joins a controller session to the local clipboard in both directions. What the host sends is
 * applied through the writer or, for files, turned into requests to the virtual-files worker; what
 * is copied locally is polled from the reader and converted to the session's own content types.
 * Both directions share one sync handle, so applying and polling take the same mutex.
 */
#include "src/clipboard/console_bridge.h"

#include <atomic>
#include <mutex>

#include "link/files/remote_clip.h"
#include "src/clipboard/reader.h"
#include "src/clipboard/writer.h"
#include "src/clipfiles/worker.h"

namespace corvane::clipboard {
namespace {

class ConsoleClipboardBridge final : public link::controller::ClipboardBridge {
 public:
  ConsoleClipboardBridge(ClipReadState* reader, ClipWriter* writer, clipfiles::ClipFilesWorker* clip_files)
      : reader_(reader != nullptr ? *reader : clip_read_state()),
        writer_(writer != nullptr ? *writer : clip_writer()),
        clip_files_(clip_files),
        handle_(platform::clip::clipboard().sequence_number()) {}
  // The session's last placed files leave the clipboard with it.
  ~ConsoleClipboardBridge() override {
    // No lock is taken here: the bridge is shared, so its destructor runs once the last reference
    // is gone. With no key recorded in the handle there is nothing to withdraw.
    if (const auto key = take_placed_offer_key(handle_)) send(clipfiles::clip_files_request::Withdraw{*key});
  }

  bool sync_on() const override { return on_.load(); }
  void set_sync(bool on) override { on_.store(on); }

  void apply_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    apply_controller_clipboard_text(handle_, text, writer_);
  }
  // The host's picture is fetched and written here as an image; its files
  // go to the virtual-files thread, which answers their Ready (at once
  // where the clipboard takes no virtual files).
  void apply_files(link::files::PeerOffer offer) override {
    std::lock_guard lock(mutex_);
    if (!offer.engine.tables) {  // no exchange to fetch it through
      if (offer.engine.files) offer.engine.files->send_message(proto::FileMsg{proto::file_msg::Ready{offer.clip}});
      return;
    }
    // Fetched before the call because the same argument list moves the offer away, and arguments
    // have no fixed order of evaluation.
    auto executor = offer.engine.tables->executor();
    apply_controller_clipboard_files(handle_, std::move(offer), writer_, executor, [this](link::files::PeerOffer placed) {
      // send takes no lock, so this callback can also run while apply_files still holds the mutex,
      // which isn't recursive.
      send(clipfiles::clip_files_request::Place{link::files::remote_clip_files(std::move(placed))});
    });
  }

  std::optional<Content> poll() override {
    std::optional<ClipContent> content;
    {
      // The lock covers only the use of the handle; the content is a local value afterwards and is
      // converted without it.
      std::lock_guard lock(mutex_);
      content = reader_.poll(handle_);
    }
    if (!content) return std::nullopt;
    if (auto* text = std::get_if<content::Text>(&*content)) return Text{std::move(text->utf8)};
    if (auto* image = std::get_if<content::Image>(&*content)) return Image{image->png};
    auto& paths = std::get<content::Files>(*content).paths;
    return Files{std::vector<std::filesystem::path>(paths.begin(), paths.end())};
  }

 private:
  void send(clipfiles::ClipFilesRequest request) {
    if (clip_files_ != nullptr) {
      clip_files_->send(std::move(request));
    } else {
      clipfiles::send_clip_files_request(std::move(request));
    }
  }

  ClipReadState& reader_;
  ClipWriter& writer_;
  clipfiles::ClipFilesWorker* clip_files_;
  // Kept only for sync_on and set_sync; applying and polling here go ahead whatever its value.
  std::atomic<bool> on_{true};
  std::mutex mutex_;
  ClipSyncHandle handle_;
};

}  // namespace

std::shared_ptr<link::controller::ClipboardBridge> make_console_clipboard_bridge(
    ClipReadState* reader, ClipWriter* writer, clipfiles::ClipFilesWorker* clip_files) {
  return std::make_shared<ConsoleClipboardBridge>(reader, writer, clip_files);
}

}  // namespace corvane::clipboard
