// What the controller makes of each message the host sends on its control
// and bulk lanes: most become a `SessionEvent` for the web UI; the pointer
// becomes cursor packets (with a cache of the host's pointer images), a
// terminal's output becomes text decoded across chunk boundaries, the host's
// clipboard goes to the local clipboard bridge when there is one, and the
// goodbye ends the session with its Problem.
//
// One `HostMessageDispatch` belongs to a session's receive side and is used
// from it alone; what it shares with others (the clipboard bridge, the files
// engine, the host's offer slot, the command queue, the media paths) keeps
// its own lock.
//
// Log target "corvane_link::controller::session".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/watch.h"
#include "link/controller/events.h"
#include "link/controller/queue.h"
#include "link/files/remote_clip.h"
#include "proto/host_msg.h"
#include "proto/media.h"

namespace corvane::link {
class MediaPaths;
}  // namespace corvane::link

namespace corvane::link::controller {

// The local clipboard as the console's shell sees it, when the console runs
// with clipboard sync (the shell's clipboard watcher behind it). Called from
// the session's receive side; implementations lock for each call.
class ClipboardBridge {
 public:
  // What the local clipboard newly holds.
  struct Text {
    std::string text;
  };
  struct Image {
    std::shared_ptr<const std::vector<std::uint8_t>> png;
  };
  struct Files {
    std::vector<std::filesystem::path> paths;
  };
  using Content = std::variant<Text, Image, Files>;

  virtual ~ClipboardBridge() = default;
  virtual bool sync_on() const = 0;
  // The person turned sharing on or off for this session.
  virtual void set_sync(bool /*on*/) {}
  virtual void apply_text(const std::string& text) = 0;
  // The host's offer (filtered to what a paste may place), with the
  // session's exchange to fetch it through; the bridge answers its Ready
  // once its placing is over.
  virtual void apply_files(files::PeerOffer offer) = 0;
  // The local clipboard when it changed since the last poll (one read at a
  // time); nothing otherwise. Called from the session's clipboard loop.
  virtual std::optional<Content> poll() { return std::nullopt; }
};

// The host's latest clipboard-files offer, replaced by each new one; read by
// the console's remote file reads. Safe from any thread.
class PeerOfferSlot {
 public:
  void replace(proto::file_msg::Offer offer);
  // The offer when it is still the latest and numbered `clip`.
  std::optional<proto::file_msg::Offer> find(std::uint32_t clip) const;

 private:
  mutable std::mutex mutex_;
  std::optional<proto::file_msg::Offer> offer_;
};

// The terminals this controller asked the host to open: the console adds
// one when it queues the Open, the host's Exited or Failed takes it out.
// Output for any other id is dropped, so a host can't make the controller
// keep state for ids of its own choosing. Safe from any thread.
class OpenedTerminals {
 public:
  void add(std::uint32_t term);
  void remove(std::uint32_t term);
  bool contains(std::uint32_t term) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> terms_;
};

// The "hello" event of a host hello (see events.h for the rules).
event::Hello normalise_hello(const proto::HostHello& hello);

// What one dispatch works with; the pointers may be null (no clipboard
// bridge, no files engine...), the sink is always there.
struct DispatchContext {
  std::uint32_t sid = 0;
  ConsoleSink sink;
  MediaPaths* paths = nullptr;
  CommandQueue* queue = nullptr;  // answers to the host's file offers
  FilesEngine* files = nullptr;
  PeerOfferSlot* peer_offer = nullptr;
  ClipboardBridge* clipboard = nullptr;
  // Cleared when the host confirms the controller's offer.
  Watch<std::optional<std::uint32_t>>* unconfirmed_offer = nullptr;
  // Terminals opened by this controller; without it no output is taken.
  OpenedTerminals* terminals = nullptr;
  // Serves the host's requests for the controller's own offers.
  files::FilesServer* own_files = nullptr;
  // The session's direct path takes the host's offers (4 waiting at most;
  // more are dropped); null without one.
  Channel<proto::DirectOffer>* direct_offers = nullptr;
  // The session's exchange (`files` and `own_files` shared), through which
  // the clipboard bridge fetches the host's offers.
  files::SessionFiles exchange = {};
};

class HostMessageDispatch {
 public:
  explicit HostMessageDispatch(DispatchContext context) : ctx_(std::move(context)) {}

  // Handles one message. An error ends the session's receive side: the
  // host's goodbye (carrying its Problem), or "the console was closed" when
  // the console refused what must reach it (cursor packets, terminal, chat
  // and file-manager events). Other refused events are lost.
  Result<void> dispatch(proto::HostMsg message);

  // For tests: the pending bytes of a terminal.
  std::size_t pending_terminal_bytes(std::uint32_t term) const;
  // For tests: the terminals with undecoded bytes kept.
  std::size_t terminal_entries() const;

 private:
  // The undecoded end of a terminal's output: at most 3 bytes of a
  // character still arriving.
  struct PendingTail {
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t size = 0;
  };
  struct CachedCursor {
    proto::CursorShape image;
    std::uint64_t generation = 0;
    bool sent = false;
  };

  Result<void> on_cursor(const proto::host_msg::Cursor& cursor);
  Result<void> on_cursor_image(proto::host_msg::CursorImage image);
  Result<void> on_terminal(proto::TermEvent event);
  Result<void> on_fs(proto::FsResponse response);
  void on_clipboard(std::string text);
  void on_file(proto::FileMsg msg);
  Result<void> send_cursor(std::uint8_t slot, bool with_image);
  Result<void> must_deliver(SessionEvent event);
  void may_deliver(SessionEvent event);

  DispatchContext ctx_;
  std::array<std::optional<CachedCursor>, proto::kCursorSlots> cursors_;
  proto::CursorVisibility visibility_ = proto::CursorVisibility::Visible;
  std::optional<proto::CursorRef> pending_cursor_;
  std::map<std::uint32_t, PendingTail> terminals_;
  bool warned_unopened_ = false;
};

}  // namespace corvane::link::controller
