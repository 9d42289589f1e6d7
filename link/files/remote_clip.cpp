/*
 * Turns the session's asynchronous file requests into calls that block the calling thread. A
 * `PeerOffer` is built from the peer's message with its roots filtered, then wrapped by
 * `remote_clip_files`; a listing goes straight through `run_to_completion`, while `open` hands out
 * a reader whose reads take the same way. That function starts the task on the session's executor
 * and waits on a future, after checking that the caller is not a thread the task needs. Engine
 * number and clip id together identify an offer.
 */
#include "link/files/remote_clip.h"

#include <exception>
#include <future>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.h"

namespace corvane::link::files {

namespace asio = boost::asio;
using proto::FileError;

namespace {

// Whether waiting here for a task of `executor` could never end: the
// calling thread is the one that would have to run it.
bool cannot_wait_for(const asio::any_io_executor& executor) {
  // An empty executor can run nothing, so a wait for it would never end either.
  if (!executor) return true;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* pool = executor.target<asio::thread_pool::executor_type>()) return pool->running_in_this_thread();
  // A strand's tasks need its inner executor's threads as well.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    // The recursion unwraps a strand over a strand, down to the context whose threads do the work.
    return strand->running_in_this_thread() || cannot_wait_for(strand->get_inner_executor());
  }
  // An executor of a kind not tested above is taken as one that can be waited for.
  return false;
}

// Runs `task` on `executor` and waits for its result on this thread. A task
// that the runtime drops unfinished (it went away) answers `closed`.
template <class T>
std::expected<T, FileError> run_to_completion(const asio::any_io_executor& executor,
                                              asio::awaitable<std::expected<T, FileError>> task) {
  if (cannot_wait_for(executor)) return std::unexpected(FileError::Closed);
  std::promise<std::expected<T, FileError>> promise;
  auto result = promise.get_future();
  asio::co_spawn(executor, std::move(task),
                 [promise = std::move(promise)](std::exception_ptr e, std::expected<T, FileError> value) mutable {
                   // An exception of the task travels through the future and is thrown again by
                   // `get` on the waiting thread.
                   if (e) promise.set_exception(e);
                   else promise.set_value(std::move(value));
                 });
  try {
    // When the handler is destroyed without having been called, its promise goes with it and `get`
    // throws broken_promise, which is a `future_error`.
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected(FileError::Closed);
  }
}

// A boxed `RemoteFileReader` behind the blocking interface.
class RemoteFileReaderHandle final : public RemoteFileHandle {
 public:
  explicit RemoteFileReaderHandle(std::unique_ptr<RemoteFileReader> reader) : reader_(std::move(reader)) {}
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> buffer) override {
    return read_remote_file_blocking(*reader_, buffer);
  }
  std::uint64_t seek(std::uint64_t offset) override { return reader_->seek(offset); }
  std::uint64_t position() const override { return reader_->position(); }
  std::uint64_t size() const override { return reader_->size(); }
  std::string name() const override { return reader_->name(); }

 private:
  std::unique_ptr<RemoteFileReader> reader_;
};

class PeerOfferFiles final : public RemoteClipFiles {
 public:
  explicit PeerOfferFiles(PeerOffer offer) : offer_(std::move(offer)) {}
  Entries items() const override { return offer_.items ? *offer_.items : Entries{}; }
  std::expected<Entries, FileError> list(const FilePath& path, bool recursive) override {
    return list_remote_files_blocking(offer_.engine, offer_.clip, path, recursive);
  }
  std::unique_ptr<RemoteFileHandle> open(const FilePath& path, std::uint64_t size,
                                         std::optional<std::uint64_t> mtime) override {
    return std::make_unique<RemoteFileReaderHandle>(
        std::make_unique<RemoteFileReader>(offer_.engine, offer_.clip, path, size, mtime));
  }
  void ready() override { offer_.engine.files->send_message(proto::file_msg::Ready{offer_.clip}); }
  std::uint64_t key() const override { return peer_offer_key(offer_.engine.tables->engine_number(), offer_.clip); }

 private:
  PeerOffer offer_;
};

}  // namespace

Entries keep_plain_offer_items(const Entries& items) {
  // The views point into `items`, which outlives the set. Views into `kept` would dangle once its
  // growth moves the strings.
  std::set<std::string_view> names;
  Entries kept;
  for (const auto& item : items) {
    if (item.path.size() != 1 || !proto::is_plain_file_name(item.path[0])) continue;
    // Of "a.txt", "A.txt", "a.txt" the first two stay, since the comparison is by bytes.
    if (!names.insert(item.path[0]).second) continue;
    kept.push_back(item);
  }
  return kept;
}

PeerOffer accept_peer_offer(SessionFiles engine, const proto::file_msg::Offer& offer) {
  auto items = std::make_shared<const Entries>(keep_plain_offer_items(offer.items));
  log::get("corvane_link::files::fetch")
      ->debug("the peer offered clipboard files clip={} items={}", offer.clip, items->size());
  // Counted on the message, not on the kept items: two items of which one was dropped are no
  // image, though one remains.
  const bool image = offer.image && offer.items.size() == 1;
  return PeerOffer{std::move(engine), std::move(items), offer.clip, image};
}

std::expected<Entries, FileError> list_remote_files_blocking(const SessionFiles& session, std::uint32_t clip,
                                                             FilePath path, bool recursive) {
  return run_to_completion<Entries>(session.tables->executor(),
                                    list_remote_files(session, clip, std::move(path), recursive));
}

std::expected<std::size_t, FileError> read_remote_file_blocking(RemoteFileReader& reader,
                                                                std::span<std::uint8_t> buffer) {
  return run_to_completion<std::size_t>(reader.executor(), reader.read(buffer));
}

std::uint64_t peer_offer_key(std::uint64_t engine_number, std::uint32_t clip) {
  // Engine 3 and clip 7 give 0x300000007. The clip is 32 bits wide, so it can't reach into the
  // engine's half.
  return (engine_number << 32) | clip;
}

std::shared_ptr<RemoteClipFiles> remote_clip_files(PeerOffer offer) {
  return std::make_shared<PeerOfferFiles>(std::move(offer));
}

bool is_current_peer_offer(const FilesEngine& engine, std::uint32_t clip) { return engine.is_peer_offer_current(clip); }

}  // namespace corvane::link::files
