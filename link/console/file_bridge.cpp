/*
 * Carries file listings and reads between blocked worker threads and the page that holds the
 * files. ConsoleClipFileSource and ConsoleFileReader call the bridge, whose ask() files a slot
 * under a fresh request number, sends the message and waits; deliver() finds the slot by that
 * number, fills it and wakes the waiter. The slot map is guarded by the bridge's mutex, which is
 * not held during the wait. Listings are remembered, so a file below an offered folder can be
 * opened only after a listing gave it.
 */
#include "link/console/file_bridge.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "link/console/message.h"

namespace corvane::link::console {

namespace {

// Reads little-endian: bytes 01 02 00 00 give 513. The caller must make sure that four bytes exist
// from `at`.
std::uint32_t bridge_u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

}  // namespace

std::optional<std::pair<std::uint32_t, FileAnswer>> parse_console_file_data(std::span<const std::uint8_t> frame) {
  // At least 9 bytes are needed, since the err word occupies offsets 5 to 8. A frame of exactly 9
  // bytes with an ok err is a successful read of no data.
  if (frame.size() <= 8 || frame[0] != 3) return std::nullopt;
  const std::uint32_t req = bridge_u32_at(frame, 1);
  const std::uint32_t err = bridge_u32_at(frame, 5);
  if (err == kFileDataOk) {
    const auto data = frame.subspan(9);
    return std::pair{req, FileAnswer{std::vector<std::uint8_t>(data.begin(), data.end())}};
  }
  return std::pair{req, FileAnswer{proto::FileError{err}}};
}

std::vector<std::uint8_t> build_remote_read_frame(
    std::uint32_t req, const std::expected<std::vector<std::uint8_t>, proto::FileError>& result) {
  std::vector<std::uint8_t> frame;
  // 12 is the three u32 words ahead of the data.
  frame.reserve(12 + (result ? result->size() : 0));
  put_u32(frame, 0xFFFF'FFFF);
  put_u32(frame, req);
  put_u32(frame, result ? kFileDataOk : static_cast<std::uint32_t>(result.error()));
  if (result) frame.insert(frame.end(), result->begin(), result->end());
  return frame;
}

// ---- the bridge ----

template <class Message>
std::optional<FileAnswer> ConsoleFileBridge::ask(Message message) {
  // The atomic counter gives concurrent askers different numbers; this one replaces the 0 that
  // ask_list and ask_read put in the message.
  const std::uint32_t req = next_req_.fetch_add(1);
  message.req = req;
  auto slot = std::make_shared<Slot>();
  // Taken before the request is visible, so a clock moved on meanwhile counts.
  const auto deadline = clock_.now() + kFileAnswerLimit;
  {
    std::lock_guard lock(mutex_);
    // Filed before the message is sent, or a quick answer would find no slot and be dropped.
    pending_[req] = slot;
  }
  const bool refused = write_console_message_json(outbox_, ConsoleMessage{std::move(message)});
  // Ends early when deliver() requests the stop. How the wait ended isn't checked, because the
  // slot itself tells whether an answer came.
  if (!refused) clock_.wait_until(deadline, slot->answered.get_token());
  std::lock_guard lock(mutex_);
  // Does nothing if deliver() already took the entry; after a timeout or a refused send it removes
  // it, so a late answer is dropped. An answer that slips in between the timeout and this lock is
  // still returned.
  pending_.erase(req);
  return std::move(slot->answer);
}

std::optional<FileAnswer> ConsoleFileBridge::ask_list(std::vector<std::string> path) {
  return ask(message::FileList{0, std::move(path)});
}

std::optional<FileAnswer> ConsoleFileBridge::ask_read(std::vector<std::string> path, std::uint64_t offset,
                                                      std::uint32_t len) {
  return ask(message::FileRead{0, std::move(path), offset, len});
}

void ConsoleFileBridge::deliver(std::uint32_t req, FileAnswer answer) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(req);
  if (it == pending_.end()) return;
  auto slot = std::move(it->second);
  // Removed at once, so a second answer to the same request is ignored. The shared slot stays
  // alive through the pointers held here and in ask().
  pending_.erase(it);
  // Stored before the stop is requested, so the woken thread finds the answer in place.
  slot->answer = std::move(answer);
  slot->answered.request_stop();
}

std::size_t ConsoleFileBridge::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// ---- the offered files ----

std::expected<std::vector<proto::FileEntry>, proto::FileError> ConsoleClipFileSource::list(
    const std::vector<std::string>& path) {
  auto answer = bridge_->ask_list(path);
  if (!answer) return std::unexpected(proto::FileError::Closed);
  if (const auto* error = std::get_if<proto::FileError>(&*answer)) return std::unexpected(*error);
  auto* entries = std::get_if<std::vector<proto::FileEntry>>(&*answer);
  if (entries == nullptr) return std::unexpected(proto::FileError::Invalid);
  // Locked only after the page has answered, so open() on another thread isn't held up by the
  // wait.
  std::lock_guard lock(mutex_);
  for (const auto& entry : *entries) {
    // Entry paths are relative to the listed folder: listing ["docs"] with an entry ["a.txt"] is
    // stored under ["docs","a.txt"], the form open() looks up. A repeated listing replaces the
    // older entry.
    std::vector<std::string> full = path;
    full.insert(full.end(), entry.path.begin(), entry.path.end());
    listed_.insert_or_assign(std::move(full), entry);
  }
  return std::move(*entries);
}

std::expected<ConsoleClipFileSource::Opened, proto::FileError> ConsoleClipFileSource::open(
    const std::vector<std::string>& path) {
  std::optional<proto::FileEntry> found;
  // One part means an offered item, searched without the lock because items_ isn't changed after
  // construction.
  if (path.size() == 1) {
    auto it = std::ranges::find_if(
        items_, [&](const proto::FileEntry& e) { return e.path.size() == 1 && e.path[0] == path[0]; });
    if (it != items_.end()) found = *it;
  } else {
    std::lock_guard lock(mutex_);
    if (auto it = listed_.find(path); it != listed_.end()) found = it->second;
  }
  if (!found) return std::unexpected(proto::FileError::NotFound);
  return Opened{std::make_unique<ConsoleFileReader>(bridge_, path, found->size), found->size, found->mtime};
}

// ---- reading ----

Result<std::size_t> ConsoleFileReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= end_) return 0;
  // Asks for the least of the buffer, the rest of the file and 1 MiB, which also makes the cast to
  // 32 bits lossless. With a 4 MiB buffer and 1,572,864 bytes left, this asks for 1,048,576 and
  // the next read for 524,288.
  const auto n = static_cast<std::uint32_t>(
      std::min<std::uint64_t>({buffer.size(), end_ - position_, std::uint64_t{kMaxConsoleRead}}));
  auto answer = bridge_->ask_read(path_, position_, n);
  if (answer) {
    if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&*answer)) {
      const std::size_t count = std::min(data->size(), buffer.size());
      if (count > 0) std::memcpy(buffer.data(), data->data(), count);
      // Advances by what arrived, not by what was asked, so after a short answer the next read
      // continues at the right offset.
      position_ += count;
      return count;
    }
    const auto* error = std::get_if<proto::FileError>(&*answer);
    if (error != nullptr && *error == proto::FileError::Denied) {
      return fail(Error::from_code(std::make_error_code(std::errc::permission_denied)));
    }
  }
  // Reached for no answer, for an error other than Denied and for an answer of the wrong kind;
  // position_ is unchanged, so the same range can be asked for again.
  return fail(Error(std::string(kConsoleDidntGiveFile)));
}

}  // namespace corvane::link::console
