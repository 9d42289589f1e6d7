/*
 * Joins one session to the process's clipboard reader and writer. poll turns what the reader finds
 * into text, an image source or file paths; paths come back through read_here or
 * read_through_tray, and offer announces the resulting source to the controller. In the other
 * direction apply_text and apply_files hand the controller's content to the writer. Polling and
 * applying both hang on handle_, made by restart_watch and dropped by release_link: without it
 * poll answers Nothing and incoming text is ignored.
 */
#include "src/clipboard/session_clipboard.h"

#include "base/log.h"
#include "link/files/remote_clip.h"
#include "src/clipboard/agent_tray.h"
#include "src/clipboard/reader.h"
#include "src/clipfiles/worker.h"
#include "src/clipboard/writer.h"
#include "src/host/blocking.h"
#include "src/host/virtual_display/device.h"

namespace corvane::clipboard {

namespace asio = boost::asio;

namespace {

// What a ClipFileSource handle of this part holds.
struct OfferSource {
  std::shared_ptr<const link::files::ClipFileSource> source;
  bool image = false;
};

class HostSessionClipboard final : public host::SessionClipboard {
 public:
  explicit HostSessionClipboard(SessionClipboardEnv env) : env_(std::move(env)) {}
  ~HostSessionClipboard() override { release_link(); }

  void restart_watch() override {
    // The old handle goes first, since it holds the offer still placed for this session. The new
    // one starts at the board's current sequence number, so what lies there now counts as already
    // accepted.
    release_link();
    handle_ = std::make_unique<ClipSyncHandle>(board().sequence_number());
  }

  asio::awaitable<host::ClipboardPoll> poll() override {
    if (!handle_) co_return host::clipboard_poll::Nothing{};
    auto content = reader().poll(*handle_);
    if (!content) co_return host::clipboard_poll::Nothing{};
    if (auto* text = std::get_if<content::Text>(&*content)) co_return host::clipboard_poll::Text{std::move(text->utf8)};
    if (auto* image = std::get_if<content::Image>(&*content)) {
      // An image counts as one item, and the true flag travels inside the handle until offer
      // passes it to the files server.
      co_return host::clipboard_poll::Ready{host::ClipFileSource{
          1, std::make_shared<OfferSource>(std::make_shared<link::files::ClipboardImageSource>(image->png), true)}};
    }
    co_return host::clipboard_poll::Paths{std::move(std::get<content::Files>(*content).paths)};
  }

  void apply_text(std::string text) override {
    if (handle_) apply_controller_clipboard_text(*handle_, std::move(text), writer());
  }

  void apply_files(link::host::session_event::RemoteFiles offer) override {
    // No files engine to read the offer through: nothing can be placed.
    if (!handle_ || !env_.files || !offer.engine.tables) {
      // Ready goes out even when no watch is running, so an offer that arrives before
      // restart_watch is still answered.
      ready(offer.clip);
      return;
    }
    // The callback runs before this call returns, and only for offers the writer does not take as
    // a single image.
    apply_controller_clipboard_files(*handle_, std::move(offer), writer(), env_.executor, [this](PeerOffer placed) {
      // In the agent the signed-in user's tray places them on that user's
      // clipboard; here the virtual-files thread does, and answers Ready
      // once its placing is over.
      if (auto tray = tray_of_agent()) {
        tray->place(std::move(placed));
        return;
      }
      send_clip_files(clipfiles::clip_files_request::Place{link::files::remote_clip_files(std::move(placed))});
    });
  }

  void release_offer_source() override {}
  void clear_unconfirmed_offer() override {
    if (env_.files) env_.files->clear_pending_ready();
  }
  bool has_files_engine() override { return env_.files != nullptr && !env_.files->closed(); }
  void offer(host::ClipFileSource source) override {
    if (!env_.files || !source.handle) return;
    // The handle is untyped and the cast unchecked, so it must hold an OfferSource. An empty one,
    // as a failed read returns, has been dropped above.
    const auto& offered = *std::static_pointer_cast<OfferSource>(source.handle);
    env_.files->offer_clipboard_files(offered.source, offered.image);
  }
  void release(host::ClipFileSource) override {}
  bool agent_mode() override { return host::virtual_display::running_as_host_agent(); }
  bool tray_connected() override {
    auto tray = tray_of_agent();
    return tray && tray->connected();
  }
  asio::awaitable<host::ClipFileSource> read_through_tray(std::vector<std::string> paths) override {
    auto tray = tray_of_agent();
    if (!tray) co_return host::ClipFileSource{};
    // Named: GCC 12 destroys a lambda temporary of a co_await expression
    // twice, and these captures own memory.
    auto register_copied = [tray, paths = std::move(paths)]() mutable { return tray->register_copied(std::move(paths)); };
    // The lambda shares ownership of the tray, which therefore lives through the blocking call.
    auto source = co_await host::run_blocking(std::move(register_copied));
    if (!source || !*source) co_return host::ClipFileSource{};
    // Counted before the pointer is moved into the OfferSource.
    const std::size_t items = (*source)->items().size();
    co_return host::ClipFileSource{items, std::make_shared<OfferSource>(std::move(*source), false)};
  }
  asio::awaitable<host::ClipFileSource> read_here(std::vector<std::string> paths) override {
    std::vector<std::filesystem::path> local(paths.begin(), paths.end());
    auto list_items = [local = std::move(local)] { return link::files::clip_items_from_paths(local); };
    auto source = co_await host::run_blocking(std::move(list_items));
    if (!source || !*source) co_return host::ClipFileSource{};
    const std::size_t items = (*source)->size();
    co_return host::ClipFileSource{items, std::make_shared<OfferSource>(std::move(*source), false)};
  }
  void release_link() override {
    // A second call does nothing, so the destructor can follow an explicit release.
    if (!handle_) return;
    // Only the session's last offer is withdrawn; older ones stay readable.
    if (const auto key = take_placed_offer_key(*handle_)) {
      if (auto tray = tray_of_agent()) {
        tray->withdraw(*key);
      } else {
        send_clip_files(clipfiles::clip_files_request::Withdraw{*key});
      }
    }
    // The handle owns the fingerprint cell that writes refer to weakly; once it is gone they are
    // skipped or give up at their next check.
    handle_.reset();
  }

 private:
  // restart_watch takes its starting sequence number from here, so an env with its own reader
  // needs the clipboard that reader polls.
  platform::clip::Clipboard& board() {
    return env_.clipboard != nullptr ? *env_.clipboard : platform::clip::clipboard();
  }
  // The tray's road, in the host agent only.
  std::shared_ptr<AgentTray> tray_of_agent() { return agent_mode() ? agent_tray() : nullptr; }
  ClipReadState& reader() { return env_.reader != nullptr ? *env_.reader : clip_read_state(); }
  ClipWriter& writer() { return env_.writer != nullptr ? *env_.writer : clip_writer(); }

  void send_clip_files(clipfiles::ClipFilesRequest request) {
    if (env_.clip_files != nullptr) {
      env_.clip_files->send(std::move(request));
    } else {
      clipfiles::send_clip_files_request(std::move(request));
    }
  }

  void ready(std::uint32_t clip) {
    if (env_.files) env_.files->send_message(proto::FileMsg{proto::file_msg::Ready{clip}});
  }

  SessionClipboardEnv env_;
  std::unique_ptr<ClipSyncHandle> handle_;
};

}  // namespace

std::unique_ptr<host::SessionClipboard> make_session_clipboard(SessionClipboardEnv env) {
  return std::make_unique<HostSessionClipboard>(std::move(env));
}

}  // namespace corvane::clipboard
