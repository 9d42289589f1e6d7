/*
 * Serves file access in both directions between the console and a session. Remote listings and
 * reads run as coroutines that answer through the outbox, listings as JSON replies and reads as
 * binary frames. Files offered by the console are wrapped so that the session side can list and
 * read them as an ordinary clip source.
 */
#include "link/console/remote_files.h"

#include <algorithm>

#include "link/console/message.h"

namespace corvane::link::console {

namespace asio = boost::asio;
using proto::FileError;

namespace {

// Holds the file's async lock for one read.
class Busy {
 public:
  explicit Busy(Watch<bool>& busy) : busy_(busy) {}
  // A copy would clear the flag a second time, perhaps while another read holds it.
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  // Clears the flag only if this object set it; a read abandoned while still waiting must not
  // release another's lock.
  ~Busy() {
    if (held_) busy_.set(false);
  }
  asio::awaitable<void> acquire() {
    for (;;) {
      auto seen = busy_.snapshot();
      // The update tests the flag again, because another read may have taken it since the
      // snapshot. The loser changes nothing and waits for a version other than the one it saw.
      if (!*seen.value && busy_.update([](const bool& b) -> std::optional<bool> {
            if (b) return std::nullopt;
            return true;
          })) {
        held_ = true;
        co_return;
      }
      co_await busy_.changed(seen.version);
    }
  }

 private:
  Watch<bool>& busy_;
  bool held_ = false;
};

nlohmann::json entry_json(const proto::FileEntry& e) {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = e.path;
  if (auto name = proto::file_kind_name(e.kind)) j["kind"] = *name;
  else j["kind"] = static_cast<std::uint32_t>(e.kind);
  j["size"] = e.size;
  j["mtime"] = e.mtime ? nlohmann::json(*e.mtime) : nlohmann::json(nullptr);
  j["target"] = e.target ? nlohmann::json(*e.target) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json error_json(FileError error) {
  nlohmann::json j = nlohmann::json::object();
  if (auto name = proto::file_error_name(error)) j["error"] = *name;
  else j["error"] = static_cast<std::uint32_t>(error);
  return j;
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::uint8_t>, FileError>> ConsoleRemoteFile::read_at(std::uint64_t offset,
                                                                                              std::uint32_t len) {
  // Seeking and reading share the reader's one position, so the lock spans both; otherwise a
  // second read could move it midway.
  Busy lock(busy_);
  co_await lock.acquire();
  reader_.seek(offset);
  // The length is capped, so a caller may get fewer bytes than it asked for.
  std::vector<std::uint8_t> out(std::min(len, kMaxConsoleRead));
  std::size_t filled = 0;
  // Collects short reads until the buffer is full or a read returns 0, the end of the file. Asking
  // for 10 bytes with 4 left gives 4. An error discards what was already collected.
  while (filled < out.size()) {
    auto got = co_await reader_.read(std::span(out).subspan(filled));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  co_return out;
}

asio::awaitable<void> run_console_remote_list(files::SessionFiles session, std::uint32_t clip, files::FilePath path,
                                              bool recursive, std::optional<std::uint32_t> id, ConsoleOutbox outbox) {
  // Named: GCC 12 destroys a temporary in a co_await expression twice.
  auto listing = files::list_remote_files(std::move(session), clip, std::move(path), recursive);
  auto listed = co_await std::move(listing);
  // Without an id the listing still runs, but its result is dropped.
  if (!id) co_return;
  nlohmann::json value;
  if (listed) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : *listed) entries.push_back(entry_json(e));
    value = nlohmann::json::object();
    value["entries"] = std::move(entries);
  } else {
    // A file error travels inside "ok" as an object with an "error" key, not as the reply's "err".
    value = error_json(listed.error());
  }
  send_listing_reply(outbox, *id, std::move(value));
}

void send_listing_reply(const ConsoleOutbox& outbox, std::uint32_t id, nlohmann::json value) {
  // A listing too large for the outbox fails alone instead of overflowing
  // it, which would end every session of the console.
  auto text = console_message_json(message::Reply{id, std::move(value), std::nullopt});
  if (outbox.try_send_if_room(TextMessage{std::move(text)}) == OutboxSend::Queued) return;
  // Reuses the same id, so the call is still answered, with a short error in place of the listing.
  send_console_reply(outbox, id,
                     std::unexpected(Problem::with_detail(ProblemKind::failed, "the listing is too large to send")));
}

asio::awaitable<void> run_console_remote_read(std::shared_ptr<ConsoleRemoteFile> file, std::uint32_t req,
                                              std::uint64_t offset, std::uint32_t len, ConsoleOutbox outbox) {
  // Stays in place when there is no file, so a null pointer is answered with Expired under the
  // same request number.
  std::expected<std::vector<std::uint8_t>, FileError> result = std::unexpected(FileError::Expired);
  if (file) result = co_await file->read_at(offset, len);
  auto frame = build_remote_read_frame(req, result);
  (void)outbox.try_send_with_byte_permits(
      BinaryMessage{std::make_shared<const std::vector<std::uint8_t>>(std::move(frame))});
}

std::expected<files::Entries, FileError> ConsoleOfferSource::list(const files::FilePath& path) const {
  return source_->list(path);
}

namespace {

// Adapts a console reader to the session's interface by reducing its errors to two: permission
// denied becomes Denied, anything else Io.
class ConsoleOfferReader final : public files::FileReader {
 public:
  explicit ConsoleOfferReader(std::unique_ptr<ConsoleFileReader> reader) : reader_(std::move(reader)) {}
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> out) override {
    auto got = reader_->read(out);
    if (got) return *got;
    if (got.error().code() == std::errc::permission_denied) return std::unexpected(FileError::Denied);
    return std::unexpected(FileError::Io);
  }

 private:
  std::unique_ptr<ConsoleFileReader> reader_;
};

}  // namespace

std::expected<files::ClipFileSource::Opened, FileError> ConsoleOfferSource::open(const files::FilePath& path,
                                                                               std::uint64_t offset) const {
  auto opened = source_->open(path);
  if (!opened) return std::unexpected(opened.error());
  // An offset equal to the size is accepted and starts at the end: for 100 bytes, 100 passes and
  // 101 is Invalid.
  if (offset > opened->size) return std::unexpected(FileError::Invalid);
  opened->reader->seek(offset);
  // The entry's path holds only the last component, so opening dir/f yields just "f".
  proto::FileEntry entry{{path.back()}, proto::FileKind::File, opened->size, opened->mtime, std::nullopt};
  return Opened{std::make_unique<ConsoleOfferReader>(std::move(opened->reader)), std::move(entry)};
}

}  // namespace corvane::link::console
