// The fetching side of a session's clipboard-file exchange, the same on the
// host and on the controller: listing folders of the peer's offer page by
// page, reading the peer's files through credit-paced fetches, and taking
// the file lanes the peer opens for them.
//
// A read starts a fetch (Fetch with a 2 MiB credit window), takes the bytes
// that the lane's frame receiver opened and queued, and tops the credit up
// (Credit) whenever less than 1 MiB of it is left unconsumed. A fetch that
// failed with `busy` or `closed` is tried again from where it stood, at most
// three times in a row, 300, 600 and 900 ms later.
//
// The bookkeeping (fetch numbers, opening keys, slots, waiting listings) is
// the session's `FilesEngine` (link/file_tables.h); messages go out through
// the session's `FilesServer`, which also hears of the files that failed.
// Log target "corvane_link::files::fetch".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "link/file_tables.h"
#include "link/files/serve.h"
#include "link/lanes.h"

namespace corvane::link::files {

inline constexpr std::uint64_t kCreditWindow = 2'097'152;
inline constexpr std::uint64_t kCreditTopUpBelow = 1'048'576;
inline constexpr auto kListingPageWait = std::chrono::seconds(30);
inline constexpr std::size_t kMaxListedEntries = 100'000;
inline constexpr auto kFetchNumberWait = std::chrono::seconds(30);
inline constexpr std::uint8_t kFetchRetries = 3;
inline constexpr auto kFetchRetryStep = std::chrono::milliseconds(300);

// One session's exchange as the fetching side uses it. Copies share it.
struct SessionFiles {
  std::shared_ptr<FilesEngine> tables;
  std::shared_ptr<FilesServer> files;
  Clock* clock = nullptr;
};

// Every entry the peer lists under `path` of its offer `clip`, in the order
// received. `closed` when the exchange ended or a page took over 30 s;
// `tooMany` for a cursor that does not move on or over 100,000 entries with
// more to come; otherwise the peer's error.
boost::asio::awaitable<std::expected<Entries, proto::FileError>> list_remote_files(SessionFiles session,
                                                                                   std::uint32_t clip,
                                                                                   FilePath path, bool recursive);

// A reader of one file of the peer's offer. Used by one caller at a time
// (callers that share one hold an async lock around it); opening sends
// nothing, the first read starts the first fetch; dropping it cancels the
// running fetch.
class RemoteFileReader {
 public:
  RemoteFileReader(SessionFiles session, std::uint32_t clip, FilePath path, std::uint64_t size,
                   std::optional<std::uint64_t> mtime);
  ~RemoteFileReader();
  RemoteFileReader(const RemoteFileReader&) = delete;
  RemoteFileReader& operator=(const RemoteFileReader&) = delete;

  // The next bytes into the start of `buffer`: at least 1 unless `buffer`
  // is empty or the end was reached, never more than one received frame
  // holds. A caller that stops waiting loses nothing. Errors are logged and
  // reported to the server's listener; `closed` at once when no fetch can
  // start.
  boost::asio::awaitable<std::expected<std::size_t, proto::FileError>> read(std::span<std::uint8_t> buffer);
  // Moves to min(offset, size); the next read starts a new fetch there.
  std::uint64_t seek(std::uint64_t offset);
  std::uint64_t position() const { return pos_; }
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // The runtime its reads run on.
  const boost::asio::any_io_executor& executor() const { return session_.tables->executor(); }

 private:
  struct Active {
    FilesEngine::Fetch fetch;  // number, slot, chunk queue
    Bytes chunk;               // the frame being handed out
    std::size_t taken = 0;     // bytes of `chunk` already handed out
    std::uint64_t at = 0;      // file offset of the next byte
    std::uint64_t until = 0;   // credit granted so far
  };
  boost::asio::awaitable<bool> start_fetch();
  boost::asio::awaitable<std::expected<std::size_t, proto::FileError>> take(std::span<std::uint8_t> buffer);
  void grant_credit();
  void finish_fetch();
  void drop_active();
  void cancel_active_fetch();

  SessionFiles session_;
  std::uint32_t clip_;
  FilePath path_;
  std::string name_;
  std::uint64_t size_;
  std::optional<std::uint64_t> mtime_;
  std::uint64_t pos_ = 0;
  std::optional<Active> active_;
  std::uint8_t retries_ = 0;
};

// Whether a name from the peer may name a file in a local folder: a plain
// name (1 to 1,024 bytes, not "." or "..", no NUL, '/' or '\\') that this
// file system can hold (at most 255 bytes) and no ':'.
bool is_safe_local_name(std::string_view name);

// Called after every piece written: bytes written so far, of `total`.
using FetchProgress = std::function<void(std::uint64_t written, std::uint64_t total)>;

// Fetches the peer's file `path` of offer `clip` into `folder`, under its
// last path component: the bytes go to a new hidden temporary file in that
// folder, which is renamed into place once complete (replacing a file of
// that name). On any failure, and when the task is cancelled, the
// temporary file is removed and nothing else is touched. `invalid` for a
// name that could leave the folder; file writes run on `blocking`.
boost::asio::awaitable<std::expected<std::filesystem::path, proto::FileError>> fetch_remote_file(
    SessionFiles session, std::uint32_t clip, FilePath path, std::uint64_t size, std::optional<std::uint64_t> mtime,
    std::filesystem::path folder, FetchProgress progress = {}, boost::asio::any_io_executor blocking = {});

// The session's file-lane acceptor: every lane from `inbox` gets a frame
// receiver; when the inbox ends (or this task is cancelled) the receivers
// still running are cancelled.
boost::asio::awaitable<void> accept_file_lanes(std::shared_ptr<FilesEngine> tables,
                                               InboxReceiver<IncomingLane> inbox, Clock& clock);

// One file lane: its fetch number (within 30 s), then sealed frames opened
// with that fetch's key and queued for its reader, exactly as many bytes as
// the fetch asked for. A lane of no live fetch is stopped with code 16.
boost::asio::awaitable<void> receive_file_frames(std::shared_ptr<FilesEngine> tables, RecvStreamPtr lane,
                                                 Clock& clock);

}  // namespace corvane::link::files
