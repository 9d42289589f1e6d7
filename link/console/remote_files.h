// The console's side of clipboard files that cross a controller session:
// the host's offers, which the web UI lists and reads (`remoteList`,
// `remoteRead`) through the session's fetching side, and the web UI's own
// files, which `offerFiles` offers to the host through the file bridge.
//
// The list and read tasks run in the connection's task set; readers stay in
// the connection's reader table until `remoteClose` or the end of the
// connection. Reads of one file are answered one at a time, in order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/watch.h"
#include "link/console/file_bridge.h"
#include "link/console_outbox.h"
#include "link/files/fetch.h"
#include "link/files/serve.h"
#include "link/problem.h"

namespace corvane::link::console {

// One file of a host offer as the web UI reads it: the reader behind an
// async lock, so that overlapping reads of one file run in their order.
class ConsoleRemoteFile {
 public:
  ConsoleRemoteFile(files::SessionFiles session, std::uint32_t clip, files::FilePath path, std::uint64_t size,
                    std::optional<std::uint64_t> mtime)
      : reader_(std::move(session), clip, std::move(path), size, mtime) {}

  // Up to `len` bytes (at most 1 MiB) from `offset`, fewer only at the end
  // of the file; a failed read discards what came before it.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, proto::FileError>> read_at(std::uint64_t offset,
                                                                                           std::uint32_t len);

 private:
  files::RemoteFileReader reader_;
  Watch<bool> busy_{false};
};

// (sid, the web UI's file number) to its open reader.
using RemoteFileTable = std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<ConsoleRemoteFile>>;

// Answers call `id` with `value`; when the outbox has no room for it (a
// listing of a huge offer), with `failed` "the listing is too large to send"
// instead, leaving the connection up.
void send_listing_reply(const ConsoleOutbox& outbox, std::uint32_t id, nlohmann::json value);

// Answers call `id` with {"entries": [...]} or {"error": name}; a reply too
// large for the outbox is answered `failed` instead.
boost::asio::awaitable<void> run_console_remote_list(files::SessionFiles session, std::uint32_t clip,
                                                     files::FilePath path, bool recursive,
                                                     std::optional<std::uint32_t> id, ConsoleOutbox outbox);

// Answers remote read `req` with its answer frame: the bytes, or `expired`
// when the dispatcher found no offer (`file` empty), or the read's error.
boost::asio::awaitable<void> run_console_remote_read(std::shared_ptr<ConsoleRemoteFile> file, std::uint32_t req,
                                                     std::uint64_t offset, std::uint32_t len, ConsoleOutbox outbox);

// The web UI's offered files as an offer's source: listings and reads go
// through the file bridge (blocking, so the files server runs them on its
// blocking executor).
class ConsoleOfferSource final : public files::ClipFileSource {
 public:
  ConsoleOfferSource(std::shared_ptr<ConsoleFileBridge> bridge, std::vector<proto::FileEntry> items)
      : source_(std::make_shared<ConsoleClipFileSource>(std::move(bridge), std::move(items))) {}
  files::Entries items() const override { return source_->items(); }
  std::expected<files::Entries, proto::FileError> list(const files::FilePath& path) const override;
  std::expected<Opened, proto::FileError> open(const files::FilePath& path, std::uint64_t offset) const override;

 private:
  std::shared_ptr<ConsoleClipFileSource> source_;
};

}  // namespace corvane::link::console
