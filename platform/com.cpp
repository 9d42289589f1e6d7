/*
 * Provides in-process versions of the COM helpers that data objects and streams rely on: lockable
 * memory blocks, task memory, medium release and a format enumerator. A block lives on the heap
 * and its pointer serves as the handle, so the lock count is bookkeeping and never moves or pins
 * the bytes. The enumerator owns a copy of its format list plus a cursor, and its methods all work
 * from that cursor.
 */
#include "platform/com.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane::platform::com {

struct GlobalBlock {
  std::vector<std::uint8_t> bytes;
  int locks = 0;
};

HGlobal global_alloc(std::uint32_t, std::size_t bytes) {
  // Zero-initialised whatever the flags: nothing of the program reads
  // uninitialised memory through it.
  auto* block = new (std::nothrow) GlobalBlock;
  if (block == nullptr) return nullptr;
  // The vector allocates separately from the block and throws on failure, so the block is deleted
  // here and the caller sees only a null handle.
  try {
    block->bytes.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    delete block;
    return nullptr;
  }
  return block;
}

void* global_lock(HGlobal block) {
  if (block == nullptr) return nullptr;
  ++block->locks;
  // A zero-byte block still locks to a valid pointer.
  return block->bytes.empty() ? static_cast<void*>(block) : block->bytes.data();
}

bool global_unlock(HGlobal block) {
  if (block == nullptr || block->locks == 0) return false;
  // True means locks remain: after two locks the first unlock returns true and the second false.
  // An unlock too many also returns false, and the count stays at 0.
  return --block->locks > 0;
}

std::size_t global_size(HGlobal block) { return block == nullptr ? 0 : block->bytes.size(); }

HGlobal global_free(HGlobal block) {
  delete block;
  return nullptr;
}

void* task_mem_alloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void task_mem_free(void* p) { std::free(p); }

void release_stg_medium(StgMedium& medium) {
  // A set unk_for_release means the storage belongs to that object, so only this reference is
  // dropped and neither hglobal nor stream is touched.
  if (medium.unk_for_release != nullptr) {
    medium.unk_for_release->release();
  } else if (medium.tymed == kTymedHGlobal) {
    global_free(medium.hglobal);
  } else if (medium.tymed == kTymedIStream && medium.stream != nullptr) {
    medium.stream->release();
  }
  // Clearing the medium makes a second release do nothing.
  medium = StgMedium{};
}

namespace {

class StdEnumFormatEtc final : public EnumFormatEtc, public RefCounted<StdEnumFormatEtc> {
 public:
  explicit StdEnumFormatEtc(std::vector<FormatEtc> formats, std::size_t next = 0)
      : formats_(std::move(formats)), next_(next) {}

  HResult query_interface(const Guid& iid, void** out) override {
    if (out == nullptr) return kPointer;
    if (iid == kIidUnknown || iid == kIidEnumFormatEtc) {
      add_ref();
      *out = static_cast<EnumFormatEtc*>(this);
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  std::uint32_t add_ref() override { return add_ref_impl(); }
  std::uint32_t release() override { return release_impl(); }

  HResult next(std::uint32_t count, FormatEtc* out, std::uint32_t* fetched) override {
    // A short read can't be told from a full one without `fetched`, so it may be null only when at
    // most one entry is asked for.
    if (out == nullptr || (count > 1 && fetched == nullptr)) return kInvalidArg;
    std::uint32_t n = 0;
    while (n < count && next_ < formats_.size()) out[n++] = formats_[next_++];
    if (fetched != nullptr) *fetched = n;
    // With three formats, next(2) gives two and kOk; a second next(2) gives one and kFalse.
    return n == count ? kOk : kFalse;
  }
  HResult skip(std::uint32_t count) override {
    const std::size_t left = formats_.size() - next_;
    // Clamped so the cursor never passes the end: at 1 of 3, skip(5) moves to 3 and returns
    // kFalse.
    next_ += std::min<std::size_t>(count, left);
    return count <= left ? kOk : kFalse;
  }
  HResult reset() override {
    next_ = 0;
    return kOk;
  }
  HResult clone(EnumFormatEtc** out) override {
    if (out == nullptr) return kPointer;
    *out = new (std::nothrow) StdEnumFormatEtc(formats_, next_);
    return *out == nullptr ? kOutOfMemory : kOk;
  }

 private:
  friend class RefCounted<StdEnumFormatEtc>;
  // Private, so that only release_impl() can destroy the object.
  ~StdEnumFormatEtc() = default;
  std::vector<FormatEtc> formats_;
  std::size_t next_ = 0;
};

}  // namespace

HResult create_std_enum_format_etc(const std::vector<FormatEtc>& formats, EnumFormatEtc** out) {
  if (out == nullptr) return kInvalidArg;
  *out = new (std::nothrow) StdEnumFormatEtc(formats);
  return *out == nullptr ? kOutOfMemory : kOk;
}

}  // namespace corvane::platform::com
