// The serving side of a session's clipboard-file exchange, the same on the
// host and on the controller: this side's own offers (the last two, numbered
// from 1), the marker of the newest offer the peer has not confirmed yet,
// the answers to the peer's List requests (one page each, from a listing
// cached per offer), the checks of the peer's Fetch requests, the sending of
// file messages with a bounded retry, and the listener that hears of files
// that failed.
//
// What an offer is made of sits behind `ClipFileSource`: local files and
// folders (`LocalClipSource`, built by `clip_items_from_paths`) or a
// clipboard image kept in memory (`ClipboardImageSource`). Their operations
// block; the server runs them on its blocking executor.
//
// Every operation is safe from any thread. The serve lock covers the offers
// and the fetch numbers only; it is never held across the sink, a source or
// a wait. Log targets "corvane_link::files" and "corvane_link::files::serve".
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/watch.h"
#include "link/files/blocking.h"
#include "link/inbox.h"
#include "proto/file_msg.h"

namespace corvane::link::files {

using FilePath = std::vector<std::string>;
using Entries = std::vector<proto::FileEntry>;

// How the engine hands its messages to the session. `send` takes the message
// in every case and answers whether the session queued it for the peer;
// after `close` it answers false.
class FileMsgSink {
 public:
  virtual ~FileMsgSink() = default;
  virtual bool send(proto::FileMsg msg) = 0;
  virtual void close() = 0;
};

// A byte reader of one offered file, used from one blocking thread at a time.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to `out.size()` bytes; 0 at the end of the file.
  virtual std::expected<std::size_t, proto::FileError> read(std::span<std::uint8_t> out) = 0;
};

// What an own offer is served from. `items` are the offered roots (each path
// one component, its name); `list` and `open` take paths whose first
// component names a root, and block.
class ClipFileSource {
 public:
  struct Opened {
    std::unique_ptr<FileReader> reader;  // positioned at the asked offset
    proto::FileEntry entry;
  };
  virtual ~ClipFileSource() = default;
  virtual Entries items() const = 0;
  virtual std::expected<Entries, proto::FileError> list(const FilePath& path) const = 0;
  virtual std::expected<Opened, proto::FileError> open(const FilePath& path, std::uint64_t offset) const = 0;
};

// A file error for logs: its name ("notFound"), or the number of one
// without a name.
std::string file_error_text(proto::FileError error);

// Images larger than this are never offered.
inline constexpr std::size_t kMaxClipboardImage = 33'554'432;
inline constexpr std::string_view kClipboardImageName = "clipboard.png";

// One in-memory image (1 to 32 MiB, shared, never copied) offered as the
// single file "clipboard.png".
class ClipboardImageSource final : public ClipFileSource {
 public:
  explicit ClipboardImageSource(std::shared_ptr<const std::vector<std::uint8_t>> png) : png_(std::move(png)) {}
  Entries items() const override;
  std::expected<Entries, proto::FileError> list(const FilePath& path) const override;
  std::expected<Opened, proto::FileError> open(const FilePath& path, std::uint64_t offset) const override;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> png_;
};

// A plain file name with no ':' (so neither a drive nor a data stream).
bool check_item_name(std::string_view name);

// Copied local files and folders, one item per name, in the order copied.
// Never changes once built, so its operations run in parallel unlocked.
class LocalClipSource final : public ClipFileSource {
 public:
  struct Item {
    std::filesystem::path local;  // canonical: absolute, links resolved
    proto::FileEntry entry;
  };
  explicit LocalClipSource(std::vector<Item> items) : items_(std::move(items)) {}

  Entries items() const override;
  // One level, sorted by name byte for byte; links listed, never followed.
  std::expected<Entries, proto::FileError> list(const FilePath& path) const override;
  std::expected<Opened, proto::FileError> open(const FilePath& path, std::uint64_t offset) const override;
  std::size_t size() const { return items_.size(); }

 private:
  std::expected<std::filesystem::path, proto::FileError> resolve(const FilePath& path, bool want_folder) const;
  std::vector<Item> items_;
};

// Blocking: the items of the copied `paths`; what can't be used (gone, no
// usable name, a name taken by an earlier path) is left out silently.
std::shared_ptr<LocalClipSource> clip_items_from_paths(const std::vector<std::filesystem::path>& paths);

// A file that failed while the peer fetched it or this side served it.
struct FileEvent {
  std::string name;
  proto::FileError error = proto::FileError::Io;
};
using FileEventSender = InboxSender<FileEvent>;
using FileEventReceiver = InboxReceiver<FileEvent>;

// Bounds of an offer and of one listing page.
inline constexpr std::size_t kMaxOfferItems = 10'000;
inline constexpr std::size_t kOfferBudget = 1'048'576;
inline constexpr std::size_t kMaxOwnOffers = 2;
inline constexpr std::size_t kMaxPageEntries = 1000;
inline constexpr std::size_t kPageBudget = 1'048'576;
inline constexpr std::size_t kListingCacheSize = 8;
inline constexpr std::size_t kMaxWalkEntries = 100'000;
inline constexpr std::size_t kMaxServes = 8;
// A refused message is tried again every 50 ms, at most 200 times.
inline constexpr auto kSendRetryPause = std::chrono::milliseconds(50);
inline constexpr int kSendRetries = 200;

// One offer this side made; shared by the offer list and whoever serves it,
// so a serve that started on it runs on after the offer was pushed out.
struct OwnOffer {
  std::uint32_t clip = 0;
  Entries items;
  std::shared_ptr<const ClipFileSource> source;

  // The folders listed so far, newest last, at most 8.
  struct CachedListing {
    FilePath path;
    bool recursive = false;
    std::shared_ptr<const Entries> entries;
  };
  std::mutex cache_mutex;
  std::deque<CachedListing> listing_cache;

  // Whether the whole offer fits the session's relay limit: computed once,
  // by the first serve through the relay while a limit is set, with that
  // serve's limit; callers that come meanwhile wait for its answer.
  std::once_flag relay_fit_once;
  bool relay_fit = false;
};

// One page of `entries` from `cursor`: at most 1000 entries and an estimated
// 1 MiB, but at least one entry while any remain.
proto::file_msg::Listing listing_page(std::uint32_t req, const Entries& entries, std::uint32_t cursor);

// What a folder walk found: the entries (paths relative to the walked
// folder) and the sum of their sizes in bytes.
struct FolderWalk {
  Entries entries;
  std::uint64_t total = 0;
};

// Blocking: the folder `root` and everything below it, breadth first; a
// folder whose path would reach 64 components is left out with its contents.
// With `stop_early`, the walk ends as soon as the total passes `budget` and
// answers what it found so far.
std::expected<FolderWalk, proto::FileError> walk_folder(const ClipFileSource& source, const FilePath& root,
                                                        bool stop_early = false, std::uint64_t budget = 0);

// Blocking: whether the offer's items, folders with everything below them,
// add up to at most `limit` bytes. Stops listing once the sum is past the
// limit; a folder that can't be walked makes the offer not fit. An offer
// without items fits.
bool offer_fits_relay_limit(const OwnOffer& offer, std::uint64_t limit);

// Blocking: the offer's relay fit, computed with `limit` by the first caller
// (later callers wait for it and get its answer, whatever limit they give).
bool check_relay_fit(OwnOffer& offer, std::uint64_t limit);

// `check_relay_fit` on the blocking executor. The job can't be interrupted: a
// waiter that is cancelled resumes once it has finished. An exception of the
// job is rethrown here.
boost::asio::awaitable<bool> spawn_relay_fit_check(boost::asio::any_io_executor blocking,
                                                   std::shared_ptr<OwnOffer> offer, std::uint64_t limit);

// Blocking: the listing of `path` in `offer`, from its cache when the same
// folder was listed the same way before.
std::expected<std::shared_ptr<const Entries>, proto::FileError> list_offer_folder(OwnOffer& offer,
                                                                                   const FilePath& path,
                                                                                   bool recursive);

// The peer's hold on one running serve: the credit limit (an absolute file
// offset that Credit only raises) and the cancel flag (Cancel, or the end of
// the session). Written by the server's dispatch, read by the serve task.
struct ServeControl {
  explicit ServeControl(std::uint64_t until) : credit(until) {}
  Watch<std::uint64_t> credit;
  Watch<bool> cancel{false};
};

// An accepted Fetch, for the task that streams it on a file lane. The serve
// counts as running (toward the limit of 8, and for Credit and Cancel) until
// the last copy of `ticket` goes.
struct ServeRequest {
  std::shared_ptr<OwnOffer> offer;
  proto::file_msg::Fetch fetch;
  std::shared_ptr<ServeControl> control;
  std::shared_ptr<void> ticket;
  // The session's relay limit in bytes: a serve that has to go through the
  // relay is refused `tooLarge` unless the whole offer fits it.
  std::optional<std::uint64_t> relay_limit;
};

class FilesServer : public std::enable_shared_from_this<FilesServer> {
 public:
  // `pending_ready` is the watched marker of the newest unconfirmed own
  // offer (shared with whoever holds input back meanwhile). Blocking work
  // runs on `blocking` (a shared pool when empty). `relay_limit` (bytes,
  // none for no limit) is the session's bound on what is served through the
  // relay; it goes with every accepted fetch.
  FilesServer(boost::asio::any_io_executor executor, Clock& clock, std::unique_ptr<FileMsgSink> sink,
              std::shared_ptr<Watch<std::optional<std::uint32_t>>> pending_ready,
              boost::asio::any_io_executor blocking = {}, std::optional<std::uint64_t> relay_limit = std::nullopt);
  ~FilesServer();
  FilesServer(const FilesServer&) = delete;
  FilesServer& operator=(const FilesServer&) = delete;

  // Offers the source's items (at most 10,000, cut by quarters to about
  // 1 MiB of names), marks the offer pending and sends it. None when there
  // is nothing to offer.
  std::optional<std::uint32_t> offer_clipboard_files(std::shared_ptr<const ClipFileSource> source, bool image);
  // An image of 1 byte to 32 MiB as "clipboard.png"; anything else is dropped.
  std::optional<std::uint32_t> offer_clipboard_image(std::shared_ptr<const std::vector<std::uint8_t>> png);

  // Copied local files and folders: their items are built on the blocking
  // executor, then offered when any are left. The task that waits may be
  // cancelled; the blocking job then runs to its end unheard.
  boost::asio::awaitable<std::optional<std::uint32_t>> offer_local_files(std::vector<std::filesystem::path> paths);

  // Sends now, or parks the message in a retry task while the sink refuses.
  void send_message(proto::FileMsg msg);

  // What the peer asks of this side's offers (Ready, List, Fetch, Credit,
  // Cancel); answers false for the kinds the fetching side handles (Offer,
  // Listing, Failed). Dropped once the session ended.
  bool handle_file_message(const proto::FileMsg& msg);

  // The unconfirmed offer no longer matters (new clipboard text replaced it).
  void clear_pending_ready();
  Watch<std::optional<std::uint32_t>>& pending_ready() { return *pending_ready_; }

  // The listener of failed files, replacing (and closing) an earlier one.
  void set_listener(FileEventSender listener);
  void send_file_event(std::string name, proto::FileError error);

  // Accepted fetches go to `serve` (the file-lane streamer); without one
  // they are refused with `io` after the checks.
  void set_fetch_server(std::function<void(ServeRequest)> serve);

  // The session ended: later messages are dropped, offers forgotten, every
  // running serve cancelled, the marker cleared and the sink closed.
  void end_session();
  bool closed() const { return *closed_.get(); }

  // For tests.
  std::size_t own_offer_count() const;
  std::size_t serve_count() const;
  void set_next_clip_for_test(std::uint32_t last_handed_out);

 private:
  std::expected<std::shared_ptr<OwnOffer>, proto::FileError> resolve_offer_request(std::uint32_t clip,
                                                                                  const FilePath& path,
                                                                                  bool directory) const;
  void on_list(const proto::file_msg::List& list);
  void on_fetch(const proto::file_msg::Fetch& fetch);
  void on_credit(const proto::file_msg::Credit& credit);
  void on_cancel(std::uint32_t fetch);
  boost::asio::awaitable<void> send_later(std::weak_ptr<FilesServer> self);
  boost::asio::awaitable<void> serve_list(std::shared_ptr<OwnOffer> offer, proto::file_msg::List list);

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
  const std::optional<std::uint64_t> relay_limit_;
  Clock& clock_;
  std::unique_ptr<FileMsgSink> sink_;
  std::shared_ptr<Watch<std::optional<std::uint32_t>>> pending_ready_;
  Watch<bool> closed_{false};

  // Messages the sink refused, oldest first, sent by one retry task; the
  // lock is held across the sink so that sends keep their order.
  std::mutex send_mutex_;
  std::deque<proto::FileMsg> parked_;

  mutable std::mutex serve_mutex_;
  std::deque<std::shared_ptr<OwnOffer>> own_offers_;
  std::optional<std::uint32_t> last_fetch_;
  std::uint32_t next_clip_ = 0;
  std::function<void(ServeRequest)> fetch_server_;
  std::map<std::uint32_t, std::shared_ptr<ServeControl>> serves_;

  std::mutex listener_mutex_;
  FileEventSender listener_;
};

}  // namespace corvane::link::files
