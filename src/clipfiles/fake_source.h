// An offer of the peer's files for tests: fixed items, listings or errors
// per folder, file bytes per peer path, readers that can fail once at a
// position; counts what was asked.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "link/files/remote_clip.h"

namespace corvane::clipfiles::testing {

using link::files::Entries;
using link::files::FilePath;

inline proto::FileEntry file_entry(FilePath path, std::uint64_t size = 0,
                                   std::optional<std::uint64_t> mtime = std::nullopt) {
  return proto::FileEntry{std::move(path), proto::FileKind::File, size, mtime, std::nullopt};
}
inline proto::FileEntry folder_entry(FilePath path) {
  return proto::FileEntry{std::move(path), proto::FileKind::Dir, 0, std::nullopt, std::nullopt};
}
// The last value is a placeholder target; the flattening looks only at the kind.
inline proto::FileEntry link_entry(FilePath path) {
  return proto::FileEntry{std::move(path), proto::FileKind::Link, 0, std::nullopt, std::string("elsewhere")};
}

// Tests set the public fields before use. The readers keep a plain pointer to this object and look
// up bytes and failure settings in it at each read, so it must outlive them.
class FakePeerFiles final : public link::files::RemoteClipFiles {
 public:
  struct Reader final : link::files::RemoteFileHandle {
    FakePeerFiles* owner = nullptr;
    FilePath path;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::expected<std::size_t, proto::FileError> read(std::span<std::uint8_t> buffer) override {
      // `at` throws for a path without contents, so a stream opened under a wrong path shows up as
      // soon as it is read.
      const std::string& bytes = owner->contents.at(path);
      // Clearing `fail_at` before returning makes the failure happen once; the position doesn't
      // move, so a retry goes on from the same byte.
      if (owner->fail_at && position_ >= *owner->fail_at) {
        owner->fail_at.reset();
        return std::unexpected(proto::FileError::Io);
      }
      // A read stops at the nearest of the end of the bytes, the buffer, `chunk` and `fail_at`.
      // With 3000 bytes, a chunk of 1000 and `fail_at` 1500, the reads give 1000, 500, the error,
      // 1000 and 500.
      std::uint64_t end = std::min<std::uint64_t>(bytes.size(), position_ + std::min(buffer.size(), owner->chunk));
      if (owner->fail_at) end = std::min(end, *owner->fail_at);
      // `size_` is the offered size and may exceed the bytes held, so a seek can land behind them.
      // The comparison then gives 0 instead of a wrapped difference.
      const std::size_t n = end > position_ ? static_cast<std::size_t>(end - position_) : 0;
      std::memcpy(buffer.data(), bytes.data() + position_, n);
      position_ += n;
      ++owner->reads;
      return n;
    }
    std::uint64_t seek(std::uint64_t offset) override { return position_ = std::min(offset, size_); }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::string name() const override { return path.empty() ? std::string{} : path.back(); }
  };

  Entries top;
  // Keyed by the folder's full path, while the entries inside have paths relative to it. A folder
  // without an entry here answers NotFound.
  std::map<FilePath, std::expected<Entries, proto::FileError>> listings;
  std::map<FilePath, std::string> contents;
  std::size_t chunk = 1000;                 // the most one read places
  std::optional<std::uint64_t> fail_at;     // the next read at or past this fails once
  std::atomic<int> lists = 0;
  std::atomic<int> reads = 0;
  std::atomic<int> readies = 0;
  std::vector<FilePath> opened;
  std::uint64_t offer_key = 0x1'0000'0007;

  Entries items() const override { return top; }
  std::expected<Entries, proto::FileError> list(const FilePath& path, bool recursive) override {
    // Counted before anything can fail, so that tests can see a failed listing isn't repeated.
    ++lists;
    if (!recursive) return std::unexpected(proto::FileError::Invalid);
    const auto found = listings.find(path);
    if (found == listings.end()) return std::unexpected(proto::FileError::NotFound);
    return found->second;
  }
  std::unique_ptr<link::files::RemoteFileHandle> open(const FilePath& path, std::uint64_t size,
                                                      std::optional<std::uint64_t>) override {
    {
      // Streams may be opened from several threads at once, and the vector, unlike the atomic
      // counters, needs a lock for that.
      std::lock_guard lock(mutex_);
      opened.push_back(path);
    }
    auto reader = std::make_unique<Reader>();
    reader->owner = this;
    reader->path = path;
    reader->size_ = size;
    return reader;
  }
  void ready() override { ++readies; }
  std::uint64_t key() const override { return offer_key; }

 private:
  std::mutex mutex_;
};

}  // namespace corvane::clipfiles::testing
