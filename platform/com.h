// The small part of COM that the virtual-files data object and its streams
// need, in the shape of the Windows interfaces the shell calls: reference
// counts, QueryInterface by interface id, HRESULTs, FORMATETC/STGMEDIUM,
// movable global memory and a FORMATETC enumerator. Methods keep their
// Windows slot order and contracts; names are the program's.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>


namespace corvane::platform::com {

using HResult = std::int32_t;
inline constexpr HResult kOk = 0;                                       // S_OK
inline constexpr HResult kFalse = 1;                                    // S_FALSE
inline constexpr HResult kSameFormatEtc = 0x00040130;                   // DATA_S_SAMEFORMATETC
inline constexpr HResult kNotImpl = static_cast<HResult>(0x80004001);   // E_NOTIMPL
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);   // E_POINTER
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);      // E_FAIL
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kAdviseNotSupported = static_cast<HResult>(0x80040003);
inline constexpr HResult kBadFormatEtc = static_cast<HResult>(0x80040064);  // DV_E_FORMATETC
inline constexpr HResult kBadLindex = static_cast<HResult>(0x80040068);     // DV_E_LINDEX
inline constexpr HResult kInvalidFunction = static_cast<HResult>(0x80030001);  // STG_E_INVALIDFUNCTION
inline constexpr HResult kCantOpenClipboard = static_cast<HResult>(0x800401D0);  // CLIPBRD_E_CANT_OPEN

constexpr bool failed(HResult hr) { return hr < 0; }

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};
inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidDataObject{0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidSequentialStream{0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr Guid kIidStream{0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidEnumFormatEtc{0x00000103, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidAgileObject{0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

class Unknown {
 public:
  virtual HResult query_interface(const Guid& iid, void** out) = 0;
  virtual std::uint32_t add_ref() = 0;
  virtual std::uint32_t release() = 0;

 protected:
  ~Unknown() = default;  // objects go through release()
};

// One owned reference; releases it when it goes.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  // Takes over a reference the caller already holds.
  static Ptr adopt(T* p) {
    Ptr out;
    out.p_ = p;
    return out;
  }
  Ptr(const Ptr& other) : p_(other.p_) {
    if (p_) p_->add_ref();
  }
  Ptr(Ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ptr& operator=(Ptr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ptr() {
    if (p_) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Out parameter of a call that hands out a reference.
  T** put() {
    *this = Ptr();
    return &p_;
  }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// The reference count of an object made with `new` and one reference;
// free-threaded. The last release deletes it.
template <class Derived>
class RefCounted {
 public:
  std::uint32_t add_ref_impl() { return ++count_; }
  std::uint32_t release_impl() {
    const std::uint32_t left = --count_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<std::uint32_t> count_{1};
};

// Movable global memory (GlobalAlloc, GlobalLock, GlobalUnlock, GlobalSize,
// GlobalFree). A null handle is a failed allocation.
struct GlobalBlock;
using HGlobal = GlobalBlock*;
inline constexpr std::uint32_t kGmemMoveable = 0x0002;
inline constexpr std::uint32_t kGmemZeroInit = 0x0040;
HGlobal global_alloc(std::uint32_t flags, std::size_t bytes);
void* global_lock(HGlobal block);  // null: none
bool global_unlock(HGlobal block);
std::size_t global_size(HGlobal block);
HGlobal global_free(HGlobal block);  // null on success

// CoTaskMemAlloc / CoTaskMemFree.
void* task_mem_alloc(std::size_t bytes);
void task_mem_free(void* p);

inline constexpr std::uint32_t kTymedHGlobal = 1;
inline constexpr std::uint32_t kTymedIStream = 4;
inline constexpr std::uint32_t kAspectContent = 1;  // DVASPECT_CONTENT
inline constexpr std::uint32_t kDataDirGet = 1;
inline constexpr std::uint32_t kDataDirSet = 2;

struct FormatEtc {
  std::uint32_t cf_format = 0;  // a clipboard format number
  void* ptd = nullptr;
  std::uint32_t dw_aspect = kAspectContent;
  std::int32_t lindex = -1;
  std::uint32_t tymed = 0;
};

class Stream;
struct StgMedium {
  std::uint32_t tymed = 0;
  HGlobal hglobal = nullptr;
  Stream* stream = nullptr;
  Unknown* unk_for_release = nullptr;
};
// ReleaseStgMedium: frees the global block or releases the stream.
void release_stg_medium(StgMedium& medium);

class EnumFormatEtc : public Unknown {
 public:
  virtual HResult next(std::uint32_t count, FormatEtc* out, std::uint32_t* fetched) = 0;
  virtual HResult skip(std::uint32_t count) = 0;
  virtual HResult reset() = 0;
  virtual HResult clone(EnumFormatEtc** out) = 0;

 protected:
  ~EnumFormatEtc() = default;
};
// SHCreateStdEnumFmtEtc: an enumerator over a copy of `formats`.
HResult create_std_enum_format_etc(const std::vector<FormatEtc>& formats, EnumFormatEtc** out);

class AdviseSink;
class EnumStatData;

class DataObject : public Unknown {
 public:
  virtual HResult get_data(const FormatEtc* format, StgMedium* medium) = 0;
  virtual HResult get_data_here(const FormatEtc* format, StgMedium* medium) = 0;
  virtual HResult query_get_data(const FormatEtc* format) = 0;
  virtual HResult get_canonical_format_etc(const FormatEtc* in, FormatEtc* out) = 0;
  virtual HResult set_data(const FormatEtc* format, StgMedium* medium, bool release) = 0;
  virtual HResult enum_format_etc(std::uint32_t direction, EnumFormatEtc** out) = 0;
  virtual HResult d_advise(const FormatEtc* format, std::uint32_t advf, AdviseSink* sink, std::uint32_t* connection) = 0;
  virtual HResult d_unadvise(std::uint32_t connection) = 0;
  virtual HResult enum_d_advise(EnumStatData** out) = 0;

 protected:
  ~DataObject() = default;
};

inline constexpr std::uint32_t kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2;
inline constexpr std::uint32_t kStatFlagDefault = 0, kStatFlagNoName = 1;
inline constexpr std::uint32_t kStgTyStream = 2;

struct StatStg {
  char16_t* pwcs_name = nullptr;  // from task_mem_alloc; the caller frees it
  std::uint32_t type = 0;
  std::uint64_t cb_size = 0;
  std::uint64_t mtime = 0, ctime = 0, atime = 0;  // FILETIME
  std::uint32_t grf_mode = 0, grf_locks_supported = 0;
  Guid clsid;
  std::uint32_t grf_state_bits = 0, reserved = 0;
};

class Stream : public Unknown {
 public:
  // ISequentialStream
  virtual HResult read(void* buffer, std::uint32_t cb, std::uint32_t* read) = 0;
  virtual HResult write(const void* buffer, std::uint32_t cb, std::uint32_t* written) = 0;
  // IStream
  virtual HResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* new_position) = 0;
  virtual HResult set_size(std::uint64_t size) = 0;
  virtual HResult copy_to(Stream* target, std::uint64_t cb, std::uint64_t* read, std::uint64_t* written) = 0;
  virtual HResult commit(std::uint32_t flags) = 0;
  virtual HResult revert() = 0;
  virtual HResult lock_region(std::uint64_t offset, std::uint64_t cb, std::uint32_t type) = 0;
  virtual HResult unlock_region(std::uint64_t offset, std::uint64_t cb, std::uint32_t type) = 0;
  virtual HResult stat(StatStg* out, std::uint32_t flags) = 0;
  virtual HResult clone(Stream** out) = 0;

 protected:
  ~Stream() = default;
};

}  // namespace corvane::platform::com
