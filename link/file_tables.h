// The lock-guarded bookkeeping of a session's file transfer: which
// clipboard-file offers of the peer stand, which listing requests wait for
// their answer, which fetches of peer files run with their opening keys, how
// many fetches may run at once, and the numbering of requests and fetches.
//
// `FileTransferTables` is the record; `FilesEngine` is the least of the
// session's file transfer engine that works on it: every rule runs under the
// engine's tables mutex and none waits while holding it (a fetch slot is
// acquired before the mutex is taken).
//
// Fetch numbers never wrap: a fetch's opening key is derived from the
// session's files secret and the fetch number, so a reused number would reuse
// AES-GCM nonces under the same key. After the last number, fetches are
// refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/notifier.h"
#include "base/watch.h"
#include "link/inbox.h"
#include "link/lane_conn.h"
#include "link/secure/primitives.h"
#include "link/secure/seal.h"
#include "proto/file_msg.h"

namespace corvane::link {

// A counting semaphore whose acquisition waits for a permit; closing it
// fails waiting and later acquisitions. Permits go back when dropped.
class FetchSlots {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<FetchSlots> slots) : slots_(std::move(slots)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        slots_ = std::move(o.slots_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    std::shared_ptr<FetchSlots> slots_;
  };

  static std::shared_ptr<FetchSlots> create(std::size_t permits);
  explicit FetchSlots(std::size_t permits) : state_(State{permits, false}) {}

  // Waits while every permit is out; "the session's file transfer has ended"
  // once closed.
  static boost::asio::awaitable<Result<Permit>> acquire(std::shared_ptr<FetchSlots> slots);
  void close();
  std::size_t available() const { return state_.get()->available; }
  bool closed() const { return state_.get()->closed; }
  // Acquisitions waiting now (for tests).
  std::size_t waiting() const { return state_.waiters(); }

 private:
  struct State {
    std::size_t available;
    bool closed;
  };
  Watch<State> state_;
};

inline constexpr std::size_t kFetchSlots = 4;
inline constexpr std::size_t kFetchChunkQueueDepth = 12;
inline constexpr std::size_t kMaxPeerOffers = 2;

// An item of a fetch's chunk queue: opened file data, or why the fetch failed.
using FetchChunk = std::variant<Bytes, proto::FileError>;
using ChunkSender = InboxSender<FetchChunk>;
using ChunkReceiver = InboxReceiver<FetchChunk>;

// The answer to a listing request; the slot closes unanswered when the
// session's file transfer ends.
using ListingSender = InboxSender<proto::file_msg::Listing>;
using ListingReceiver = InboxReceiver<proto::file_msg::Listing>;

// How much of a fetch's chunk queue its reader has taken: the lane's reader
// counts what it queued and waits for room instead of losing a chunk. The
// fetch's reader counts and rings after each item it takes, and marks
// itself gone when it goes.
struct ChunkRoomState {
  explicit ChunkRoomState(boost::asio::any_io_executor executor) : freed(std::move(executor)) {}
  Notifier freed;
  std::atomic<std::uint64_t> taken{0};
  std::atomic<bool> reader_gone{false};
};
using ChunkRoom = std::shared_ptr<ChunkRoomState>;

struct FetchEndpoint {
  std::optional<secure::OpenKey> opening_key;  // until the fetch's file lane takes it
  ChunkSender chunk_sender;
  ChunkRoom room;
  std::uint64_t expected_bytes = 0;  // end offset minus start offset
};

struct FileTransferTables {
  std::deque<std::uint32_t> peer_offers;  // newest last, at most two
  bool peer_offer_withdrawn = false;
  std::map<std::uint32_t, ListingSender> pending_listings;
  std::map<std::uint32_t, FetchEndpoint> fetches;
  std::shared_ptr<FetchSlots> fetch_slots = FetchSlots::create(kFetchSlots);
  std::uint32_t next_list_request = 0;  // the last number handed out
  std::uint32_t next_fetch = 0;         // the last number handed out

  static FileTransferTables create() { return FileTransferTables{}; }

  void add_peer_offer(std::uint32_t clip);
  void withdraw_peer_offer() { peer_offer_withdrawn = true; }
  // `ended`: the engine's ended flag, kept outside this record.
  bool is_peer_offer_current(std::uint32_t clip, bool ended) const;
  // The next listing request number: +1, wrapping to 0.
  std::uint32_t take_list_request_number();
  // The next fetch number: +1 from 1; nothing once 4,294,967,295 was used.
  std::optional<std::uint32_t> take_fetch_number();
};

// The least of a session's file transfer engine that the tables need.
// Host and controller build one after the end-to-end handshake.
class FilesEngine {
 public:
  FilesEngine(boost::asio::any_io_executor executor, const secure::Bytes32& files_receive_secret);
  ~FilesEngine();
  FilesEngine(const FilesEngine&) = delete;
  FilesEngine& operator=(const FilesEngine&) = delete;

  // The table part of a file message from the peer: an offer, a listing
  // answer or a fetch failure. Answers false for the other kinds, which the
  // rest of the engine handles.
  bool handle_file_message(const proto::FileMsg& msg);

  // The peer's clipboard-file offer, its clipboard text, and the check the
  // clipboard writer makes before placing the peer's offered files.
  void on_peer_offer(std::uint32_t clip);
  void withdraw_peer_offer();
  bool is_peer_offer_current(std::uint32_t clip) const;
  // One of the peer's two latest offers.
  bool has_peer_offer(std::uint32_t clip) const;

  // A listing request registered before it goes out; the answer's handler
  // completes it, a requester that stops waiting removes it.
  struct ListingRequest {
    std::uint32_t request = 0;
    ListingReceiver reply;
  };
  ListingRequest begin_listing();
  void on_listing(proto::file_msg::Listing answer);
  void abandon_listing(std::uint32_t request);

  // A fetch: waits for a slot, then registers the fetch under the next
  // number with its opening key and chunk queue. Fails once the session's
  // file transfer has ended, or when the fetch numbers are used up.
  struct Fetch {
    std::uint32_t number = 0;
    FetchSlots::Permit slot;  // kept by the fetch's reader
    ChunkReceiver chunks;
    ChunkRoom room;
  };
  boost::asio::awaitable<Result<Fetch>> register_fetch(std::uint64_t expected_bytes);

  // What the reader of a file lane takes for the fetch number it read: the
  // opening key (taken, so a second lane finds none), a copy of the chunk
  // sender and the byte count. Nothing when the lane belongs to no live fetch.
  struct FetchLane {
    secure::OpenKey key;
    ChunkSender chunks;
    ChunkRoom room;
    std::uint64_t expected_bytes = 0;
  };
  std::optional<FetchLane> claim_fetch_lane(std::uint32_t fetch);

  // The peer reports the fetch failed: the entry goes, and the failure is put
  // into its chunk queue when there is room.
  void on_fetch_failed(std::uint32_t fetch, proto::FileError error);
  // The fetch's reader ended: removes its entry; answers whether it was
  // still there.
  bool end_fetch(std::uint32_t fetch);

  // The session's file transfer ends: listings close unanswered, fetches get
  // a "closed" failure where their queue has room, and the slots close.
  void end_session();
  bool ended() const { return *ended_.get(); }
  Watch<bool>& ended_flag() { return ended_; }

  // The runtime the engine's tasks run on.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // Tells this session's exchange apart from every other one of the
  // process: the clipboard code keys the offers it placed by this number
  // (high 32 bits) and the clip id (low 32 bits).
  std::uint64_t engine_number() const { return engine_number_; }

  // For tests.
  std::size_t pending_listing_count() const;
  std::size_t fetch_count() const;
  std::shared_ptr<FetchSlots> fetch_slots() const;
  void set_next_fetch_for_test(std::uint32_t last_handed_out);

 private:
  boost::asio::any_io_executor executor_;
  const std::uint64_t engine_number_;
  secure::Bytes32 files_receive_secret_;
  mutable std::mutex mutex_;
  FileTransferTables tables_;
  Watch<bool> ended_{false};
};

}  // namespace corvane::link
