#include "src/clipboard/console_bridge.h"

#include <atomic>
#include <mutex>

#include "src/clipboard/reader.h"
#include "src/clipboard/writer.h"

namespace corvane::clipboard {
namespace {

class ConsoleClipboardBridge final : public link::controller::ClipboardBridge {
 public:
  ConsoleClipboardBridge(ClipReadState* reader, ClipWriter* writer)
      : reader_(reader != nullptr ? *reader : clip_read_state()),
        writer_(writer != nullptr ? *writer : clip_writer()),
        handle_(platform::clip::clipboard().sequence_number()) {}

  bool sync_on() const override { return on_.load(); }
  void set_sync(bool on) override { on_.store(on); }

  void apply_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    apply_controller_clipboard_text(handle_, text, writer_);
  }
  // The host's files reach the page through its own offers, not this clipboard.
  void apply_files(const proto::file_msg::Offer&) override {
    std::lock_guard lock(mutex_);
    handle_.last_fingerprint->store(0);
  }

  std::optional<Content> poll() override {
    std::optional<ClipContent> content;
    {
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
  ClipReadState& reader_;
  ClipWriter& writer_;
  std::atomic<bool> on_{true};
  std::mutex mutex_;
  ClipSyncHandle handle_;
};

}  // namespace

std::shared_ptr<link::controller::ClipboardBridge> make_console_clipboard_bridge(ClipReadState* reader,
                                                                                 ClipWriter* writer) {
  return std::make_shared<ConsoleClipboardBridge>(reader, writer);
}

}  // namespace corvane::clipboard
