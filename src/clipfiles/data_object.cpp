/*
 * Offers the peer's files to the local shell as a COM data object, fetching nothing until somebody
 * asks. A paste first asks for the group descriptor, which makes the flat list of the offer, and
 * then asks for contents by index, which opens a stream on one item of that same list. The list is
 * made once and shared, so an index means the same item in both answers. Each stream then reads
 * from the peer on demand, under a lock of its own.
 */
#include "src/clipfiles/data_object.h"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <new>

#include "base/log.h"
#include "base/utf16.h"

namespace corvane::clipfiles {

namespace com = platform::com;

namespace {

constexpr std::string_view kDataObjectTarget = "corvane_lib::clipfiles::windows";
// 1 January 1970 counted in 100 ns ticks since 1601, the start of FILETIME.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// Writes the low byte first whatever the alignment of `at`: 0x01020304 becomes 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The returned view points into `storage`, which must outlive it. The capitalising arithmetic
// holds only for names that start with a lowercase ASCII letter.
std::string_view file_error_text(proto::FileError error, std::string& storage) {
  if (auto name = proto::file_error_name(error)) {
    storage.assign(*name);
    if (!storage.empty()) storage[0] = static_cast<char>(storage[0] - 'a' + 'A');
    return storage;
  }
  storage = "Unknown(" + std::to_string(static_cast<std::uint32_t>(error)) + ")";
  return storage;
}

// A movable, zeroed global block holding a copy of `bytes`.
com::HResult hglobal_medium(std::span<const std::uint8_t> bytes, com::StgMedium* medium) {
  com::HGlobal block = com::global_alloc(com::kGmemMoveable | com::kGmemZeroInit, bytes.size());
  if (block == nullptr) return com::kOutOfMemory;
  void* p = com::global_lock(block);
  if (p == nullptr) {
    // The medium doesn't own the block yet, so a failed lock has to free it here or it leaks.
    com::global_free(block);
    return com::kFail;
  }
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  // Unlocked before it is handed over. `medium` is filled only on success, so a failed call leaves
  // the caller's medium as it was.
  com::global_unlock(block);
  *medium = com::StgMedium{com::kTymedHGlobal, block, nullptr, nullptr};
  return com::kOk;
}

com::HResult dword_medium(std::uint32_t value, com::StgMedium* medium) {
  std::uint8_t bytes[4];
  put_u32(bytes, value);
  return hglobal_medium(bytes, medium);
}

// A read-only COM stream over one remote file. It has no position of its own: read and seek both
// move the reader's, so they share one lock. The destructor is private, so the object ends through
// its reference count and takes the reader with it.
class PeerFileStream final : public com::Stream, public com::RefCounted<PeerFileStream> {
 public:
  PeerFileStream(std::unique_ptr<link::files::RemoteFileHandle> reader, std::optional<std::uint64_t> mtime)
      : mtime_(mtime), reader_(std::move(reader)) {}

  com::HResult query_interface(const com::Guid& iid, void** out) override {
    if (out == nullptr) return com::kPointer;
    if (iid == com::kIidUnknown || iid == com::kIidStream || iid == com::kIidSequentialStream ||
        iid == com::kIidAgileObject) {
      // The caller gets a reference of its own, to be given back with release. On an unknown
      // interface `out` is set to null and the count stays as it is.
      add_ref();
      *out = static_cast<com::Stream*>(this);
      return com::kOk;
    }
    *out = nullptr;
    return com::kNoInterface;
  }
  std::uint32_t add_ref() override { return add_ref_impl(); }
  std::uint32_t release() override { return release_impl(); }

  // Loops until the buffer is full: the shell takes a short read as the end.
  com::HResult read(void* buffer, std::uint32_t cb, std::uint32_t* read_out) override {
    if (buffer == nullptr) return com::kInvalidArg;
    // Held over the whole loop, so a seek from another thread can't land between two partial reads
    // and mix bytes of two places in one buffer.
    std::lock_guard lock(mutex_);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint32_t done = 0;
    com::HResult hr = com::kOk;
    // With cb 10, reads of 4 and 6 bytes end in kOk without asking the reader again; reads of 6
    // and then 0 end in kFalse with 6 reported.
    while (done < cb) {
      auto n = reader_->read(std::span(bytes + done, cb - done));
      if (!n) {
        std::string storage;
        log::get(kDataObjectTarget)->debug("reading a pasted file failed name={} e={}", reader_->name(),
                                           file_error_text(n.error(), storage));
        // Bytes that arrived before the failure stay in the buffer and are still counted in
        // `read_out`.
        hr = com::kFail;
        break;
      }
      if (*n == 0) {
        hr = com::kFalse;
        break;
      }
      done += static_cast<std::uint32_t>(*n);
    }
    if (read_out != nullptr) *read_out = done;
    return hr;
  }
  com::HResult write(const void*, std::uint32_t, std::uint32_t*) override { return com::kInvalidFunction; }
  com::HResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* new_position) override {
    std::lock_guard lock(mutex_);
    std::int64_t base = 0;
    switch (origin) {
      case com::kSeekSet: break;
      case com::kSeekCur: base = static_cast<std::int64_t>(reader_->position()); break;
      case com::kSeekEnd: base = static_cast<std::int64_t>(reader_->size()); break;
      default: return com::kInvalidFunction;
    }
    std::int64_t target = 0;
    // Either refusal leaves the reader where it was. In a file of 100 bytes, -10 from the end
    // gives 90, while -101 from the end gives -1 and is refused.
    if (__builtin_add_overflow(base, move, &target) || target < 0) return com::kInvalidFunction;
    reader_->seek(static_cast<std::uint64_t>(target));
    // Asked from the reader rather than taken from `target`, so the caller learns the position the
    // reader really has.
    if (new_position != nullptr) *new_position = reader_->position();
    return com::kOk;
  }
  com::HResult set_size(std::uint64_t) override { return com::kInvalidFunction; }
  com::HResult copy_to(com::Stream*, std::uint64_t, std::uint64_t*, std::uint64_t*) override { return com::kNotImpl; }
  // Writes are refused, so there is never anything to commit or revert, and both simply succeed.
  com::HResult commit(std::uint32_t) override { return com::kOk; }
  com::HResult revert() override { return com::kOk; }
  com::HResult lock_region(std::uint64_t, std::uint64_t, std::uint32_t) override { return com::kInvalidFunction; }
  com::HResult unlock_region(std::uint64_t, std::uint64_t, std::uint32_t) override { return com::kInvalidFunction; }
  com::HResult stat(com::StatStg* out, std::uint32_t flags) override {
    if (out == nullptr) return com::kInvalidArg;
    std::lock_guard lock(mutex_);
    *out = com::StatStg{};
    if (flags != com::kStatFlagNoName) {
      const std::u16string name = utf8_to_utf16(reader_->name());
      // COM's task allocator, because the caller of stat frees the name with it. If the allocation
      // fails the name stays null and the other fields are still answered.
      auto* p = static_cast<char16_t*>(com::task_mem_alloc((name.size() + 1) * sizeof(char16_t)));
      if (p != nullptr) {
        std::memcpy(p, name.c_str(), (name.size() + 1) * sizeof(char16_t));
        out->pwcs_name = p;
      }
    }
    out->type = com::kStgTyStream;
    out->cb_size = reader_->size();
    out->mtime = file_time(mtime_);
    return com::kOk;
  }
  com::HResult clone(com::Stream**) override { return com::kNotImpl; }

 private:
  friend class com::RefCounted<PeerFileStream>;
  ~PeerFileStream() = default;

  const std::optional<std::uint64_t> mtime_;
  std::mutex mutex_;  // serialises read, seek and stat; held while the peer answers
  std::unique_ptr<link::files::RemoteFileHandle> reader_;
};

// The state before the first listing. It is left once, for an error or a list, and never entered
// again.
struct NotListed {};
// The list is shared, never copied: each of a paste's thousands of
// FileContents requests looks one item up in it.
using FlatList = std::shared_ptr<const std::vector<FlatItem>>;
using ListState = std::variant<NotListed, proto::FileError, FlatList>;

// Answers four formats: two are built from the peer's list, the other two are small values known
// locally. The list state is the only thing that changes after construction, and the mutex guards
// it.
class PeerFilesDataObject final : public com::DataObject, public com::RefCounted<PeerFilesDataObject> {
 public:
  PeerFilesDataObject(std::shared_ptr<link::files::RemoteClipFiles> source, ClipFileFormats formats)
      : source_(std::move(source)), formats_(formats) {}

  com::HResult query_interface(const com::Guid& iid, void** out) override {
    if (out == nullptr) return com::kPointer;
    if (iid == com::kIidUnknown || iid == com::kIidDataObject || iid == com::kIidAgileObject) {
      add_ref();
      *out = static_cast<com::DataObject*>(this);
      return com::kOk;
    }
    *out = nullptr;
    return com::kNoInterface;
  }
  std::uint32_t add_ref() override { return add_ref_impl(); }
  std::uint32_t release() override { return release_impl(); }

  com::HResult get_data(const com::FormatEtc* format, com::StgMedium* medium) override {
    if (format == nullptr || medium == nullptr) return com::kInvalidArg;
    // `tymed` is a set of bits, so a caller may accept several media. A known format asked for
    // only in a medium not offered falls through to kBadFormatEtc.
    if (format->cf_format == formats_.group_descriptor && (format->tymed & com::kTymedHGlobal) != 0) {
      auto items = list_peer_files();
      if (!items) {
        std::string storage;
        log::get(kDataObjectTarget)->debug("can't list the peer's files e={}", file_error_text(items.error(), storage));
        return com::kFail;
      }
      return hglobal_medium(file_group_descriptor(**items), medium);
    }
    if (format->cf_format == formats_.contents && (format->tymed & com::kTymedIStream) != 0) {
      auto items = list_peer_files();
      if (!items) return com::kFail;
      const auto& list = **items;
      // The index counts the same list the descriptor was made from. The -1 in the offered formats
      // stands for no particular item, so it is refused here.
      if (format->lindex < 0 || static_cast<std::size_t>(format->lindex) >= list.size()) return com::kBadLindex;
      const FlatItem& item = list[static_cast<std::size_t>(format->lindex)];
      // Folders take up an index but have no bytes: with a folder at 0 and its file at 1, only
      // index 1 opens a stream.
      if (item.kind != FlatKind::File) return com::kBadLindex;
      // Opened by the peer's own path; the local path is used only for the name in the descriptor.
      auto* stream = new (std::nothrow) PeerFileStream(source_->open(item.peer_path, item.size, item.mtime), item.mtime);
      if (stream == nullptr) return com::kOutOfMemory;
      *medium = com::StgMedium{com::kTymedIStream, nullptr, stream, nullptr};
      return com::kOk;
    }
    if (format->cf_format == formats_.drop_effect && (format->tymed & com::kTymedHGlobal) != 0) {
      return dword_medium(1, medium);  // DROPEFFECT_COPY
    }
    if (format->cf_format == formats_.remote_files && (format->tymed & com::kTymedHGlobal) != 0) {
      return dword_medium(static_cast<std::uint32_t>(::getpid()), medium);
    }
    return com::kBadFormatEtc;
  }
  com::HResult get_data_here(const com::FormatEtc*, com::StgMedium*) override { return com::kNotImpl; }
  com::HResult query_get_data(const com::FormatEtc* format) override {
    if (format == nullptr) return com::kBadFormatEtc;
    // Checks format and medium only and never waits for the peer, so a kOk here doesn't promise
    // that get_data succeeds: the listing can still fail.
    for (const auto& offered : offered_formats()) {
      if (format->cf_format == offered.cf_format && (format->tymed & offered.tymed) != 0) return com::kOk;
    }
    return com::kBadFormatEtc;
  }
  com::HResult get_canonical_format_etc(const com::FormatEtc*, com::FormatEtc* out) override {
    if (out != nullptr) out->ptd = nullptr;
    return com::kSameFormatEtc;
  }
  // The shell reports the drop's outcome this way; nothing of it is kept.
  com::HResult set_data(const com::FormatEtc*, com::StgMedium* medium, bool release) override {
    // With `release` set the medium now belongs to this object, and not freeing it would leak it.
    if (medium != nullptr && release) com::release_stg_medium(*medium);
    return com::kOk;
  }
  com::HResult enum_format_etc(std::uint32_t direction, com::EnumFormatEtc** out) override {
    if (direction != com::kDataDirGet) return com::kNotImpl;
    return com::create_std_enum_format_etc(offered_formats(), out);
  }
  com::HResult d_advise(const com::FormatEtc*, std::uint32_t, com::AdviseSink*, std::uint32_t*) override {
    return com::kAdviseNotSupported;
  }
  com::HResult d_unadvise(std::uint32_t) override { return com::kAdviseNotSupported; }
  com::HResult enum_d_advise(com::EnumStatData**) override { return com::kAdviseNotSupported; }

 private:
  friend class com::RefCounted<PeerFilesDataObject>;
  ~PeerFilesDataObject() = default;

  // Both query_get_data and the enumerator answer from this list, so a format added to get_data
  // must be added here too or callers won't find it.
  std::vector<com::FormatEtc> offered_formats() const {
    return {{formats_.group_descriptor, nullptr, com::kAspectContent, -1, com::kTymedHGlobal},
            {formats_.contents, nullptr, com::kAspectContent, -1, com::kTymedIStream},
            {formats_.drop_effect, nullptr, com::kAspectContent, -1, com::kTymedHGlobal},
            {formats_.remote_files, nullptr, com::kAspectContent, -1, com::kTymedHGlobal}};
  }

  // The offer's flat list, made once: the first caller lists the peer under
  // the lock, later ones wait for it and get its outcome.
  std::expected<FlatList, proto::FileError> list_peer_files() {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<NotListed>(state_)) {
      auto flat = flatten_peer_offer(*source_);
      if (flat) {
        state_ = std::make_shared<const std::vector<FlatItem>>(std::move(*flat));
      } else {
        // The error is kept like a list would be: later requests on this object get it again
        // without another try.
        state_ = flat.error();
      }
    }
    if (const auto* error = std::get_if<proto::FileError>(&state_)) return std::unexpected(*error);
    // Hands out a shared reference, so the caller can go on using the list after the lock is gone.
    return std::get<FlatList>(state_);
  }

  const std::shared_ptr<link::files::RemoteClipFiles> source_;
  const ClipFileFormats formats_;
  std::mutex mutex_;
  ListState state_;
};

}  // namespace

// The ids are given at run time, and get_data compares against them, so the data object needs the
// formats registered here.
ClipFileFormats register_clip_file_formats(platform::clip::Clipboard& clipboard) {
  ClipFileFormats formats;
  formats.group_descriptor = clipboard.register_format("FileGroupDescriptorW");
  formats.contents = clipboard.register_format("FileContents");
  formats.drop_effect = clipboard.register_format("Preferred DropEffect");
  formats.remote_files = clipboard.register_format(kRemoteFilesFormat);
  return formats;
}

// Milliseconds to 100 ns ticks: 1000 ms becomes 116444736010000000. An unknown time becomes 0, not
// the Unix epoch.
std::uint64_t file_time(std::optional<std::uint64_t> unix_ms) {
  return unix_ms ? *unix_ms * 10000 + kUnixEpochAsFileTime : 0;
}

std::vector<std::uint8_t> file_group_descriptor(const std::vector<FlatItem>& items) {
  // A count, then records of fixed size. An empty list still gets one blank record, as the Windows
  // structure declares at least one. Fields not set below stay zero.
  std::vector<std::uint8_t> block(4 + kFileDescriptorBytes * std::max<std::size_t>(items.size(), 1), 0);
  put_u32(block.data(), static_cast<std::uint32_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FlatItem& item = items[i];
    std::uint8_t* d = block.data() + 4 + i * kFileDescriptorBytes;
    put_u32(d, kDescriptorFlags);
    // The offsets from here on are those of FILEDESCRIPTORW: attributes at 36, last write time at
    // 56, the size's high half at 64 and low half at 68, the name at 72.
    put_u32(d + 36, item.kind == FlatKind::Folder ? kAttributeDirectory : kAttributeNormal);
    put_u64(d + 56, file_time(item.mtime));
    // High half first: 5 GiB is 0x140000000, stored as 1 and then 0x40000000.
    put_u32(d + 64, static_cast<std::uint32_t>(item.size >> 32));
    put_u32(d + 68, static_cast<std::uint32_t>(item.size & 0xFFFFFFFF));
    std::string joined;
    for (std::size_t c = 0; c < item.local_path.size(); ++c) {
      // Windows separators, with none in front: "a" and "b.txt" become a\b.txt.
      if (c > 0) joined += '\\';
      joined += item.local_path[c];
    }
    // The flattening keeps every path within 259 units; the NUL is the
    // block's own zero.
    const std::u16string name = utf8_to_utf16(joined);
    // The last unit copied ends at byte 589 of the record, so the name can't run into the next
    // record and the two bytes after it stay zero.
    const std::size_t units = std::min<std::size_t>(name.size(), 259);
    for (std::size_t u = 0; u < units; ++u) {
      d[72 + 2 * u] = static_cast<std::uint8_t>(name[u] & 0xFF);
      d[72 + 2 * u + 1] = static_cast<std::uint8_t>(name[u] >> 8);
    }
  }
  return block;
}

platform::com::DataObject* make_peer_files_data_object(std::shared_ptr<link::files::RemoteClipFiles> source,
                                                       ClipFileFormats formats) {
  // Lists nothing yet; the peer is first asked by get_data. Answers null when there is no memory,
  // so the caller has to check.
  return new (std::nothrow) PeerFilesDataObject(std::move(source), formats);
}

}  // namespace corvane::clipfiles
