/*
 * Keeps the books for file transfer: a waitable counter of fetch slots, the plain record of
 * offers, requests and fetches, and the engine that guards that record with one mutex. A listing
 * or fetch is entered in its map under a fresh number, and a later message or call with that
 * number finds the entry and takes it out. The engine's own functions mostly move senders and keys
 * into locals that outlive the lock, so queues close after it is released. Ending the session
 * raises the ended flag first and empties the maps second, an order register_fetch relies on.
 */
#include "link/file_tables.h"

#include <algorithm>

#include "link/secure/keys.h"

namespace corvane::link {

namespace asio = boost::asio;

// ---- fetch slots ----

void FetchSlots::Permit::release() {
  // A moved-from or already released permit holds null, so each slot is given back once. The
  // closed flag is copied along, so a permit returned after close() doesn't reopen the slots.
  if (!slots_) return;
  slots_->state_.update([](const State& s) { return std::optional<State>(State{s.available + 1, s.closed}); });
  slots_.reset();
}

std::shared_ptr<FetchSlots> FetchSlots::create(std::size_t permits) {
  return std::make_shared<FetchSlots>(permits);
}

// Taking `slots` by value keeps the object alive in the coroutine frame while the call waits.
asio::awaitable<Result<FetchSlots::Permit>> FetchSlots::acquire(std::shared_ptr<FetchSlots> slots) {
  for (;;) {
    auto seen = slots->state_.snapshot();
    if (seen.value->closed) co_return fail("the session's file transfer has ended");
    // Checking and counting down happen inside one update, so when two callers go for the last
    // permit, one gets it and the other sees 0. An empty result leaves the state as it was and
    // makes `taken` false.
    const bool taken = slots->state_.update([](const State& s) -> std::optional<State> {
      if (s.closed || s.available == 0) return std::nullopt;
      return State{s.available - 1, false};
    });
    if (taken) co_return Permit(slots);
    // Waits from the version seen before the attempt, so that a permit returned in between counts
    // as a change.
    co_await slots->state_.changed(seen.version);
  }
}

void FetchSlots::close() {
  state_.update([](const State& s) -> std::optional<State> {
    if (s.closed) return std::nullopt;
    return State{s.available, true};
  });
}

// ---- the record ----

void FileTransferTables::add_peer_offer(std::uint32_t clip) {
  // After offers 1, 2 and 3 the deque holds 2 and 3. A new offer also lifts an earlier withdrawal.
  peer_offers.push_back(clip);
  while (peer_offers.size() > kMaxPeerOffers) peer_offers.pop_front();
  peer_offer_withdrawn = false;
}

bool FileTransferTables::is_peer_offer_current(std::uint32_t clip, bool ended) const {
  // Only the newest offer can be current. has_peer_offer is looser: it still finds the older one,
  // and withdrawn ones too.
  return !peer_offer_withdrawn && !peer_offers.empty() && peer_offers.back() == clip && !ended;
}

std::uint32_t FileTransferTables::take_list_request_number() {
  next_list_request += 1;  // wraps from 4,294,967,295 to 0
  return next_list_request;
}

std::optional<std::uint32_t> FileTransferTables::take_fetch_number() {
  // Tested before adding, so the counter stays at its maximum and each later call is refused as
  // well. From 4,294,967,294 one more number is given out, then none.
  if (next_fetch == UINT32_MAX) return std::nullopt;
  next_fetch += 1;
  return next_fetch;
}

// ---- the engine ----

namespace {
std::uint64_t take_engine_number() {
  // Shared by all engines of the process and starting at 1. Relaxed order is enough because the
  // number only has to be unique and orders no other memory.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

FilesEngine::FilesEngine(asio::any_io_executor executor, const secure::Bytes32& files_receive_secret)
    : executor_(std::move(executor)), engine_number_(take_engine_number()), files_receive_secret_(files_receive_secret) {}

FilesEngine::~FilesEngine() { secure::wipe(files_receive_secret_); }

bool FilesEngine::handle_file_message(const proto::FileMsg& msg) {
  if (auto* offer = std::get_if<proto::file_msg::Offer>(&msg)) {
    on_peer_offer(offer->clip);
    return true;
  }
  if (auto* listing = std::get_if<proto::file_msg::Listing>(&msg)) {
    on_listing(*listing);
    return true;
  }
  if (auto* failed = std::get_if<proto::file_msg::Failed>(&msg)) {
    on_fetch_failed(failed->fetch, failed->error);
    return true;
  }
  return false;
}

void FilesEngine::on_peer_offer(std::uint32_t clip) {
  std::lock_guard lock(mutex_);
  tables_.add_peer_offer(clip);
}

void FilesEngine::withdraw_peer_offer() {
  std::lock_guard lock(mutex_);
  tables_.withdraw_peer_offer();
}

bool FilesEngine::is_peer_offer_current(std::uint32_t clip) const {
  std::lock_guard lock(mutex_);
  return tables_.is_peer_offer_current(clip, ended());
}

bool FilesEngine::has_peer_offer(std::uint32_t clip) const {
  std::lock_guard lock(mutex_);
  return std::find(tables_.peer_offers.begin(), tables_.peer_offers.end(), clip) != tables_.peer_offers.end();
}

FilesEngine::ListingRequest FilesEngine::begin_listing() {
  auto [tx, rx] = make_inbox<proto::file_msg::Listing>(executor_, 1);
  // Declared before the lock, so it is destroyed after the unlock and the old queue doesn't close
  // under the mutex. abandon_listing and end_fetch order their locals the same way.
  ListingSender replaced;  // an entry still waiting under a wrapped number closes unanswered
  std::lock_guard lock(mutex_);
  const std::uint32_t r = tables_.take_list_request_number();
  if (auto it = tables_.pending_listings.find(r); it != tables_.pending_listings.end()) {
    replaced = std::move(it->second);
    tables_.pending_listings.erase(it);
  }
  tables_.pending_listings.emplace(r, std::move(tx));
  return ListingRequest{r, std::move(rx)};
}

void FilesEngine::on_listing(proto::file_msg::Listing answer) {
  ListingSender slot;
  {
    std::lock_guard lock(mutex_);
    auto it = tables_.pending_listings.find(answer.req);
    // An answer to an unknown, abandoned or already answered request is dropped. Removing the
    // entry means each queue of depth 1 gets at most one answer.
    if (it == tables_.pending_listings.end()) return;
    slot = std::move(it->second);
    tables_.pending_listings.erase(it);
  }
  slot.try_send(std::move(answer));
}

void FilesEngine::abandon_listing(std::uint32_t request) {
  ListingSender slot;
  std::lock_guard lock(mutex_);
  if (auto it = tables_.pending_listings.find(request); it != tables_.pending_listings.end()) {
    slot = std::move(it->second);
    tables_.pending_listings.erase(it);
  }
}

// Waits for a slot with the mutex free, then takes the number, derives the key and adds the entry
// under one lock. On the failure paths after the wait, `permit` is dropped and its slot goes back.
asio::awaitable<Result<FilesEngine::Fetch>> FilesEngine::register_fetch(std::uint64_t expected_bytes) {
  std::shared_ptr<FetchSlots> slots;
  {
    std::lock_guard lock(mutex_);
    slots = tables_.fetch_slots;
  }
  auto permit = co_await FetchSlots::acquire(slots);
  if (!permit) co_return std::unexpected(permit.error().context("can't start a fetch"));
  auto [tx, rx] = make_inbox<FetchChunk>(executor_, kFetchChunkQueueDepth);
  std::lock_guard lock(mutex_);
  // The session may have ended during the wait. end_session sets the flag before it takes this
  // mutex, so if the flag is still clear here, its sweep comes later and will find the entry added
  // below.
  if (ended()) co_return fail("can't start a fetch: the session's file transfer has ended");
  auto number = tables_.take_fetch_number();
  if (!number) co_return fail("can't start a fetch: the session's fetch numbers are used up");
  secure::AeadKey derived = secure::derive_file_fetch_key(files_receive_secret_, *number);
  secure::OpenKey key(derived, secure::ReplayMode::Strict);
  // The key object has been built from it by now, so the loose copy of the derived key is erased.
  secure::wipe(derived);
  auto room = std::make_shared<ChunkRoomState>(executor_);
  tables_.fetches.insert_or_assign(*number, FetchEndpoint{std::move(key), std::move(tx), room, expected_bytes});
  co_return Fetch{*number, std::move(*permit), std::move(rx), std::move(room)};
}

std::optional<FilesEngine::FetchLane> FilesEngine::claim_fetch_lane(std::uint32_t fetch) {
  std::lock_guard lock(mutex_);
  auto it = tables_.fetches.find(fetch);
  if (it == tables_.fetches.end() || !it->second.opening_key) return std::nullopt;
  FetchLane lane{std::move(*it->second.opening_key), it->second.chunk_sender, it->second.room,
                 it->second.expected_bytes};
  // Moving the key out leaves the optional engaged; without this reset a second lane would pass
  // the check above and get a moved-from key. The entry itself stays, so a failure or end_fetch
  // can still find it.
  it->second.opening_key.reset();
  return lane;
}

void FilesEngine::on_fetch_failed(std::uint32_t fetch, proto::FileError error) {
  ChunkSender sender;
  {
    std::lock_guard lock(mutex_);
    auto it = tables_.fetches.find(fetch);
    if (it == tables_.fetches.end()) return;
    // Once the entry is removed, a later end_fetch for this number answers false. The slot isn't
    // freed here; it goes back when the permit in Fetch is dropped.
    sender = std::move(it->second.chunk_sender);
    tables_.fetches.erase(it);
  }
  sender.try_send(FetchChunk(error));
}

bool FilesEngine::end_fetch(std::uint32_t fetch) {
  std::optional<FetchEndpoint> gone;
  std::lock_guard lock(mutex_);
  auto it = tables_.fetches.find(fetch);
  if (it == tables_.fetches.end()) return false;
  gone = std::move(it->second);
  tables_.fetches.erase(it);
  return true;
}

void FilesEngine::end_session() {
  // Must come before the lock, as register_fetch reads the flag under the mutex to decide whether
  // it may still add an entry.
  ended_.set(true);
  std::map<std::uint32_t, ListingSender> listings;
  std::map<std::uint32_t, FetchEndpoint> fetches;
  std::shared_ptr<FetchSlots> slots;
  {
    std::lock_guard lock(mutex_);
    listings.swap(tables_.pending_listings);
    fetches.swap(tables_.fetches);
    for (auto& [number, endpoint] : fetches) {
      endpoint.chunk_sender.try_send(FetchChunk(proto::FileError::Closed));
    }
    slots = tables_.fetch_slots;
    // Wakes acquirers that wait for a slot, and they fail. A second end_session finds empty maps
    // and closed slots and changes nothing.
    slots->close();
  }
  // The listing slots and chunk senders close here, outside the lock.
}

std::size_t FilesEngine::pending_listing_count() const {
  std::lock_guard lock(mutex_);
  return tables_.pending_listings.size();
}

std::size_t FilesEngine::fetch_count() const {
  std::lock_guard lock(mutex_);
  return tables_.fetches.size();
}

std::shared_ptr<FetchSlots> FilesEngine::fetch_slots() const {
  std::lock_guard lock(mutex_);
  return tables_.fetch_slots;
}

// The next fetch gets this value plus one; passing 4,294,967,295 makes the next registration fail
// as used up.
void FilesEngine::set_next_fetch_for_test(std::uint32_t last_handed_out) {
  std::lock_guard lock(mutex_);
  tables_.next_fetch = last_handed_out;
}

}  // namespace corvane::link
