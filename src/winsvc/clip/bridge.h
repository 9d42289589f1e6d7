// The host agent's side of the clipboard through the tray: the agent's
// bridge record (the controller's offers placed on the user's clipboard,
// the link to the current tray, the controller's files the trays are
// reading), the host's requests to the tray (which files are copied, their
// registration as a source the controller may fetch from, the placing and
// withdrawing of the controller's offers) and the handling of what a tray
// sends. Requests block the calling thread; never call them on an async
// worker. Log target corvane_lib::winsvc::clip.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "link/files/fetch.h"
#include "link/files/remote_clip.h"
#include "link/files/serve.h"
#include "src/clipboard/agent_tray.h"
#include "src/clipboard/reader.h"
#include "src/winsvc/clip/connection.h"

namespace corvane::winsvc::clip {

// Replaced offers stay readable while a paste of them runs.
inline constexpr std::size_t kMaxPlacedOffers = 4;

struct PlacedOffer {
  std::uint64_t key = 0;
  link::files::PeerOffer offer;
};

// One per agent process (tests make their own). Its three members are each
// under a lock of their own, never two of them held together except the
// current link's and the open files' at the end of a connection.
class ClipBridgeState {
 public:
  std::shared_ptr<ClipLink> current_link() const;
  void set_current_link(std::shared_ptr<ClipLink> link);
  // Clears the current link when it is still `link`, and releases every
  // open file of the controller's (running reads keep theirs).
  void connection_ended(const ClipLink& link);

  // Adds an offer (one of the same key first removed), keeping the newest four.
  void add_placed(PlacedOffer placed);
  void remove_placed(std::uint64_t key);
  std::optional<link::files::PeerOffer> find_placed(std::uint64_t key) const;
  std::size_t placed_count() const;

  struct OpenRemote {
    std::mutex mutex;  // reads of one file run one after another
    link::files::RemoteFileReader reader;
    OpenRemote(link::files::PeerOffer offer, const Names& path, std::uint64_t size, std::optional<std::uint64_t> mtime)
        : reader(offer.engine, offer.clip, path, size, mtime) {}
  };
  std::shared_ptr<OpenRemote> open_remote(std::uint64_t file) const;
  void add_open_remote(std::uint64_t file, std::shared_ptr<OpenRemote> open);
  void close_remote(std::uint64_t file);
  std::size_t open_remote_count() const;

 private:
  mutable std::mutex placed_mutex_;
  std::deque<PlacedOffer> placed_;
  mutable std::mutex link_mutex_;
  std::shared_ptr<ClipLink> link_;
  mutable std::mutex files_mutex_;
  std::map<std::uint64_t, std::shared_ptr<OpenRemote>> open_;
};

// The process's record, made on first use.
ClipBridgeState& clip_bridge_state();

// Which files the user copied, asked of the tray (up to 35 s). NoAnswer:
// the request couldn't be sent, had no answer or the link went.
clipboard::TrayFilesAnswer read_copied_files_via_tray(ClipLink& link);

// The user's copied `paths` registered with the tray as a source the
// controller may fetch from; none when the tray found nothing usable or
// didn't answer. Dropping the source tells the tray to forget it.
std::shared_ptr<link::files::ClipFileSource> register_copied_files_with_tray(std::shared_ptr<ClipLink> link,
                                                                           Paths paths);

// Puts the controller's offer on the user's clipboard through the current
// tray; the tray's ready confirms it to the controller, or, when it can't
// be asked, Ready is sent at once.
void place_through_tray(ClipBridgeState& state, link::files::PeerOffer offer);
// Takes the offer `key` off the user's clipboard.
void withdraw_through_tray(ClipBridgeState& state, std::uint64_t key);

// The clipboard code's road to the tray over `state`'s current link.
std::shared_ptr<clipboard::AgentTray> make_agent_tray(ClipBridgeState& state);

// What one tray's connection sends to the agent, handed over in arrival
// order; listings and reads of the controller's files run on the
// connection's request threads and answer through the link ("busy" when
// too many wait already). Listings and reads have threads of their own: a
// listing may wait 30 s for each page from the controller, and however many
// do, the reads behind them go on.
class AgentDispatch {
 public:
  AgentDispatch(ClipBridgeState& state, std::shared_ptr<ClipLink> link, RequestWorkers::StartThread start_thread = {})
      : state_(state),
        link_(std::move(link)),
        listings_(kRequestThreads, kQueuedRequests, start_thread),
        reads_(kRequestThreads, kQueuedRequests, start_thread) {}
  ~AgentDispatch() {
    listings_.join();
    reads_.join();
  }
  void operator()(ClipPipeFrame frame);

 private:
  void serve_list(msg::RemoteList m);
  void serve_read(msg::RemoteRead m);

  ClipBridgeState& state_;
  std::shared_ptr<ClipLink> link_;
  RequestWorkers listings_, reads_;
};


}  // namespace corvane::winsvc::clip
