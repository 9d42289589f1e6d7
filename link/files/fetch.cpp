/*
 * Turns sealed frames arriving on file lanes into bytes for a reader or a finished local file.
 * Each accepted lane gets a receiver that claims the key of its fetch, opens the frames and puts
 * them in that fetch's chunk queue; the reader empties the queue, grants credit and starts a new
 * fetch after a seek or a passing failure. Receiver and reader share the queue and, where present,
 * a room record whose counters hold the receiver back. Either side may end the fetch's table entry
 * first, so both cope with finding it gone.
 */
#include "link/files/fetch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "base/task_set.h"
#include "link/files/blocking.h"
#include "link/files/stream.h"
#include "link/wire.h"

namespace corvane::link::files {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using proto::FileError;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvane_link::files::fetch"); }

// A lane's stream failure as the fetch's error: the serving side's reset
// codes 17 and 32 have meanings, anything else means the lane broke.
FileError lane_failure(const FrameReadError& error) {
  // The stream error sits inside the source chain of the I/O error, so it has to be searched for;
  // a missing link at any step falls through to `Closed`, which a reader retries, unlike `Io` and
  // `TooLarge`.
  if (const auto* io = error.io_error(); io && io->source) {
    if (const auto* stream = io->source->find_detail<StreamError>(); stream && stream->kind == StreamError::Kind::Reset) {
      if (stream->code == kLaneCodeServeFailed) return FileError::Io;
      if (stream->code == kLaneCodeTooLarge) return FileError::TooLarge;
    }
  }
  return FileError::Closed;
}

// Queues an item for the fetch's reader once the queue has room: false when
// the reader has gone.
asio::awaitable<bool> queue_for_reader(FilesEngine::FetchLane& lane, std::uint64_t& queued, FetchChunk item) {
  if (lane.room) {
    // `queued` counts what this receiver put in and `taken` what the reader took out, so their
    // difference is what still lies in the queue. The check is repeated after each wake-up, since
    // the wake-up may also mean that the reader has gone.
    while (!lane.room->reader_gone && queued - lane.room->taken >= kFetchChunkQueueDepth) {
      co_await lane.room->freed.wait();
    }
  }
  // A reader that left has dropped its end of the queue, so the send itself reports it, also for a
  // fetch without a room record.
  if (lane.chunks.try_send(std::move(item)) == InboxSend::Closed) co_return false;
  ++queued;
  co_return true;
}

}  // namespace

// ---- listing ----

asio::awaitable<std::expected<Entries, FileError>> list_remote_files(SessionFiles session, std::uint32_t clip,
                                                                     FilePath path, bool recursive) {
  Entries entries;
  std::uint32_t cursor = 0;
  for (;;) {
    // Checked before every page, so a listing of many pages stops between two of them once the
    // session has ended.
    if (session.tables->ended()) co_return std::unexpected(FileError::Closed);
    auto request = session.tables->begin_listing();
    session.files->send_message(proto::file_msg::List{request.request, clip, path, recursive, cursor});
    auto reply = request.reply.receive();
    auto timeout = session.clock->sleep_for(kListingPageWait);
    auto done = co_await (std::move(reply) || std::move(timeout));
    // Needed after a timeout, where the request would otherwise stay in the table waiting for an
    // answer nobody reads. It runs before the outcome is looked at, so every way out below is
    // covered.
    session.tables->abandon_listing(request.request);
    if (done.index() == 1) co_return std::unexpected(FileError::Closed);
    auto& page = std::get<0>(done);
    if (!page) co_return std::unexpected(FileError::Closed);
    if (page->error) co_return std::unexpected(*page->error);
    entries.insert(entries.end(), std::make_move_iterator(page->entries.begin()),
                   std::make_move_iterator(page->entries.end()));
    if (!page->next) co_return entries;
    // The cursor has to grow, or a peer could keep the loop going for ever: after a page with next
    // 5, another 5 ends the listing with `TooMany`. The size limit counts only when more is to
    // come, so a last page may go past it.
    if (*page->next <= cursor || entries.size() > kMaxListedEntries) co_return std::unexpected(FileError::TooMany);
    cursor = *page->next;
  }
}

// ---- reading ----

RemoteFileReader::RemoteFileReader(SessionFiles session, std::uint32_t clip, FilePath path, std::uint64_t size,
                                   std::optional<std::uint64_t> mtime)
    : session_(std::move(session)),
      clip_(clip),
      path_(std::move(path)),
      name_(path_.empty() ? std::string() : path_.back()),
      size_(size),
      mtime_(mtime) {}

// A reader dropped in mid-file tells the peer to stop and gives its slot back.
RemoteFileReader::~RemoteFileReader() { cancel_active_fetch(); }

std::uint64_t RemoteFileReader::seek(std::uint64_t offset) {
  // Only the position moves here. The running fetch is left alone until the next read compares
  // offsets, so seeking away and back before reading keeps it. With size 100, seek(250) gives 100
  // and the next read returns 0.
  pos_ = std::min(offset, size_);
  return pos_;
}

asio::awaitable<bool> RemoteFileReader::start_fetch() {
  // May wait for a free slot. The count is the whole rest of the file, and the lane has to deliver
  // exactly that many bytes to end without a failure.
  auto fetch = co_await session_.tables->register_fetch(size_ - pos_);
  if (!fetch) co_return false;
  const std::uint64_t until = std::min(pos_ + kCreditWindow, size_);
  // Copied out first, because the next statement moves the fetch away.
  const std::uint32_t number = fetch->number;
  active_.emplace(Active{std::move(*fetch), {}, 0, pos_, until});
  session_.files->send_message(proto::file_msg::Fetch{number, clip_, path_, pos_, size_, mtime_, until});
  co_return true;
}

void RemoteFileReader::grant_credit() {
  auto& a = *active_;
  // Nothing is sent while the credit reaches the end of the file or 1 MiB of it is left. With
  // 5,000,000 bytes and credit to 2,097,152, reaching 1,100,000 leaves 997,152, so the credit
  // moves to 3,197,152.
  if (a.until >= size_ || a.until - a.at >= kCreditTopUpBelow) return;
  a.until = std::min(a.at + kCreditWindow, size_);
  session_.files->send_message(proto::file_msg::Credit{a.fetch.number, a.until});
}

void RemoteFileReader::drop_active() {
  if (auto& room = active_->fetch.room) {
    // Set before `freed` is closed, so that a receiver woken by the close sees it and leaves its
    // waiting loop instead of waiting again.
    room->reader_gone = true;
    room->freed.close();
  }
  active_.reset();  // the chunk queue and the slot go with it
}

void RemoteFileReader::finish_fetch() {
  // Used when the last byte was handed out: the entry and the slot are given up, and no Cancel
  // goes to the peer.
  if (!active_) return;
  (void)session_.tables->end_fetch(active_->fetch.number);
  drop_active();
}

void RemoteFileReader::cancel_active_fetch() {
  // With no fetch running this does nothing, so the destructor and the error path can call it
  // freely.
  if (!active_) return;
  const std::uint32_t number = active_->fetch.number;
  const bool registered = session_.tables->end_fetch(number);
  // Without an entry the lane ended or the peer failed the fetch; a fetch
  // short of the end is cancelled all the same, in case bytes still come.
  if (registered || active_->at < size_) session_.files->send_message(proto::file_msg::Cancel{number});
  drop_active();
}

asio::awaitable<std::expected<std::size_t, FileError>> RemoteFileReader::take(std::span<std::uint8_t> buffer) {
  auto& a = *active_;
  for (;;) {
    if (a.taken < a.chunk.size()) {
      // A chunk larger than the buffer is handed out over several calls: 100 bytes into a buffer
      // of 64 give 64, then 36. An empty chunk fails the test above and the next item is awaited.
      const std::size_t n = std::min(buffer.size(), a.chunk.size() - a.taken);
      std::memcpy(buffer.data(), a.chunk.data() + a.taken, n);
      a.taken += n;
      pos_ += n;
      a.at += n;
      // Any progress clears the count, so the limit applies to failures in a row and not to the
      // whole file.
      retries_ = 0;
      if (pos_ < size_) grant_credit();
      else finish_fetch();
      co_return n;
    }
    auto event = co_await a.fetch.chunks.receive();
    if (!event) co_return std::unexpected(FileError::Closed);
    if (auto& room = a.fetch.room) {
      // Every item counts, errors included, because the receiver counts its failure item as queued
      // too.
      room->taken.fetch_add(1);
      room->freed.notify();
    }
    if (auto* bytes = std::get_if<Bytes>(&*event)) {
      a.chunk = std::move(*bytes);
      a.taken = 0;
      continue;
    }
    co_return std::unexpected(std::get<FileError>(*event));
  }
}

asio::awaitable<std::expected<std::size_t, FileError>> RemoteFileReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || pos_ >= size_) co_return 0;
  // True after a seek: the running fetch would deliver bytes from the wrong offset, so it is
  // cancelled and a new one starts at `pos_`.
  if (active_ && active_->at != pos_) cancel_active_fetch();
  for (;;) {
    if (!active_) {
      const bool started = co_await start_fetch();
      if (!started) co_return std::unexpected(FileError::Closed);
    }
    auto got = co_await take(buffer);
    if (got) co_return got;
    const FileError error = got.error();
    // Comes before the retry so that the old fetch returns its slot; otherwise the new one would
    // have to find a second slot while the first was still held.
    cancel_active_fetch();
    const bool again = error == FileError::Busy || error == FileError::Closed;
    if (again && retries_ < kFetchRetries && !session_.tables->ended()) {
      ++retries_;
      // The count was raised just before, so the waits are 300, 600 and 900 ms. `pos_` has not
      // moved, and the next fetch asks for the first byte not yet handed out.
      co_await session_.clock->sleep_for(kFetchRetryStep * retries_);
      continue;
    }
    logger()->debug("reading a clipboard file failed name={} error={}", name_, file_error_text(error));
    session_.files->send_file_event(name_, error);
    co_return std::unexpected(error);
  }
}

// ---- into a local folder ----

bool is_safe_local_name(std::string_view name) {
  // The length test is stricter than the one for plain names: a name of 300 bytes can pass the
  // first check and still be refused here.
  return proto::is_plain_file_name(name) && name.size() <= 255 && name.find(':') == std::string_view::npos;
}

namespace {

// A temporary file that is removed unless it was put in place.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { discard(); }

  // Blocking: a new file in `folder` that no one else created.
  std::expected<void, FileError> create(const std::filesystem::path& folder) {
    // Shared by all part files of the process, so that parallel fetches into one folder get
    // different names; the process id keeps two processes apart.
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto candidate = folder / fmt::format(".corvane-fetch-{}-{}.part", ::getpid(), counter.fetch_add(1));
      // The "x" makes opening fail when the name exists, so a file already there is not
      // overwritten. Only that case tries the next number, at most 16 times.
      std::FILE* f = std::fopen(candidate.c_str(), "wbx");
      if (f) {
        file_ = f;
        path_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST) return std::unexpected(errno == EACCES || errno == EPERM ? FileError::Denied : FileError::Io);
    }
    return std::unexpected(FileError::Io);
  }
  // Blocking.
  std::expected<void, FileError> write(std::span<const std::uint8_t> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return std::unexpected(FileError::Io);
    return {};
  }
  // Blocking: flushed, closed and renamed to `target`.
  std::expected<void, FileError> commit(const std::filesystem::path& target) {
    // The data is forced to disk before the rename, so that the final name does not come to stand
    // for a file whose contents were still on their way.
    const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    const bool closed = std::fclose(file_) == 0;
    // The stream is gone even when fclose reports an error, and `discard` must not close it a
    // second time.
    file_ = nullptr;
    if (!flushed || !closed) return std::unexpected(FileError::Io);
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (ec) return std::unexpected(FileError::Io);
    // The file now belongs to the target name; an empty path keeps the destructor from trying to
    // remove it. After a failed rename the path stays set and the part file is deleted.
    path_.clear();
    return {};
  }
  void discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      path_.clear();
    }
  }

 private:
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace

asio::awaitable<std::expected<std::filesystem::path, FileError>> fetch_remote_file(
    SessionFiles session, std::uint32_t clip, FilePath path, std::uint64_t size, std::optional<std::uint64_t> mtime,
    std::filesystem::path folder, FetchProgress progress, asio::any_io_executor blocking) {
  if (!blocking) blocking = files_blocking_pool();
  if (path.empty() || !proto::is_valid_file_path(path) || !is_safe_local_name(path.back())) {
    co_return std::unexpected(FileError::Invalid);
  }
  // Built before `path` is moved into the reader below.
  const auto target = folder / path.back();
  // Shared with the blocking jobs, which may outlive a cancelled wait.
  auto part = std::make_shared<PartFile>();
  {
    auto creating = call_on(blocking, [part, folder] { return part->create(folder); });
    if (auto created = co_await std::move(creating); !created) co_return std::unexpected(created.error());
  }
  RemoteFileReader reader(session, clip, std::move(path), size, mtime);
  auto buffer = std::make_shared<Bytes>(kFileChunk);
  std::uint64_t written = 0;
  for (;;) {
    auto got = co_await reader.read(*buffer);
    if (!got) co_return std::unexpected(got.error());
    // The reader gives 0 at the end of the file. For a file of size 0 that is the first answer, so
    // no fetch is started and an empty file is put in place.
    if (*got == 0) break;
    auto writing = call_on(blocking, [part, buffer, n = *got] { return part->write(std::span(*buffer).first(n)); });
    // Waiting for each write keeps the pieces in order and leaves the shared buffer free for the
    // next read.
    if (auto w = co_await std::move(writing); !w) co_return std::unexpected(w.error());
    written += *got;
    if (progress) progress(written, size);
  }
  auto committing = call_on(blocking, [part, target] { return part->commit(target); });
  if (auto c = co_await std::move(committing); !c) co_return std::unexpected(c.error());
  co_return target;
}

// ---- file lanes ----

asio::awaitable<void> accept_file_lanes(std::shared_ptr<FilesEngine> tables, InboxReceiver<IncomingLane> inbox,
                                        Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // Destroyed when this task ends or is cancelled: the receivers with it.
  TaskSet receivers(ex, "corvane_link::files::fetch");
  for (;;) {
    // The inbox ending returns from here, which destroys the task set and cancels the lanes still
    // being received.
    auto lane = co_await inbox.receive();
    if (!lane) co_return;
    receivers.spawn("file lane", receive_file_frames(tables, std::move(lane->stream), clock));
  }
}

// The tables are held by a shared pointer for as long as the lane runs, but the clock is only
// referred to and has to outlive the coroutine.
asio::awaitable<void> receive_file_frames(std::shared_ptr<FilesEngine> tables, RecvStreamPtr lane, Clock& clock) {
  std::array<std::uint8_t, 4> prefix{};
  {
    auto reading = lane->read_exact(prefix);
    auto timeout = clock.sleep_for(kFetchNumberWait);
    auto done = co_await (std::move(reading) || std::move(timeout));
    if (done.index() == 1 || !std::get<0>(done)) {
      lane->stop(kLaneCodeUnwanted);
      co_return;
    }
  }
  // The lowest byte comes first: 1, 2, 0, 0 is fetch 513. Each byte is widened before the shift so
  // that the top one cannot run into the sign bit of an int.
  const std::uint32_t number = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                               std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
  // A number can be claimed once, so a second lane for the same fetch is turned away like one for
  // an unknown number.
  auto claimed = tables->claim_fetch_lane(number);
  if (!claimed) {
    lane->stop(kLaneCodeUnwanted);
    co_return;
  }
  std::uint64_t received = 0;
  std::uint64_t queued = 0;
  std::optional<FileError> failure;  // none: the lane carried the whole range
  for (;;) {
    auto length = co_await read_frame_length(*lane, kFileLaneFrameLimit);
    if (!length) {
      failure = length.error().frame_error() ? FileError::Io : lane_failure(length.error());
      break;
    }
    if (!*length) {
      // The lane ended between two frames, which is a success only if the count fits: of 100 bytes
      // expected, 60 and 40 are complete, 60 alone is an error.
      if (received != claimed->expected_bytes) failure = FileError::Io;
      break;
    }
    Bytes body;
    if (auto read = co_await read_frame_body(*lane, **length, body); !read) {
      const auto* io = read.error().io_error();
      // A lane cut off inside a frame counts as `Closed`, so the reader tries again from where it
      // stood.
      failure = io && io->kind == proto::IoError::Kind::UnexpectedEof ? FileError::Closed : lane_failure(read.error());
      break;
    }
    auto opened = claimed->key.open_in_place(body);
    if (!opened) {
      logger()->debug("a clipboard file frame failed authentication fetch={}", number);
      failure = FileError::Io;
      break;
    }
    received += opened->size();
    // Checked before queueing, so the frame that goes past the requested range does not reach the
    // reader.
    if (received > claimed->expected_bytes) {
      failure = FileError::Io;
      break;
    }
    // The opened bytes lie at the front of `body`; what follows them is cut off before the chunk
    // is queued.
    body.resize(opened->size());
    // Named: GCC 12 destroys a temporary in a co_await expression twice.
    FetchChunk data(std::move(body));
    // While this waits for room no further frame is read from the lane, so a slow reader holds the
    // lane back.
    auto queueing = queue_for_reader(*claimed, queued, std::move(data));
    if (!co_await std::move(queueing)) {
      lane->stop(kLaneCodeUnwanted);  // the reader has gone
      co_return;
    }
  }
  if (failure) lane->stop(kLaneCodeUnwanted);
  (void)tables->end_fetch(number);
  // The failure goes into the queue behind the data already there, so the reader first gets every
  // byte that arrived intact. A complete fetch queues nothing more, since the reader knows the end
  // from the file's size.
  if (failure) {
    FetchChunk failed(*failure);
    auto queueing = queue_for_reader(*claimed, queued, std::move(failed));
    (void)co_await std::move(queueing);
  }
}

}  // namespace corvane::link::files
