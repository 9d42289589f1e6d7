#include "platform/media_foundation.h"

#include <atomic>
#include <cstring>

#include "platform/dpapi.h"

namespace corvane::platform::mf {

MediaFoundation& system_media_foundation();  // platform/linux/media_foundation_linux.cpp

namespace {

std::atomic<MediaFoundation*> g_replacement{nullptr};

// The injected result of `call`, when the plan has one.
std::optional<HResult> planned(const std::shared_ptr<gfx::FaultPlan>& faults, std::string_view call) {
  return faults ? faults->take(call) : std::nullopt;
}

// Runs a factory call: an injected failure becomes the call's error, an
// injected success a null object.
template <class T, class Make>
Result<std::shared_ptr<T>> made(const std::shared_ptr<gfx::FaultPlan>& faults, std::string_view call, Make make) {
  if (auto hr = planned(faults, call)) {
    if (failed(*hr)) return std::unexpected(gfx::call_error(call, *hr));
    return std::shared_ptr<T>();
  }
  return make();
}

}  // namespace

MediaFoundation& media_foundation() {
  if (MediaFoundation* r = g_replacement.load()) return *r;
  return system_media_foundation();
}

// ---- attributes ----

Result<void> Attributes::set(std::string_view key, Value value) {
  if (auto hr = planned(faults_, key); hr && failed(*hr)) return std::unexpected(hresult_error(*hr));
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
  return {};
}

Result<const Attributes::Value*> Attributes::find(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::unexpected(hresult_error(kMfEAttributeNotFound));
  return &it->second;
}

Result<std::uint32_t> Attributes::get_uint32(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (const auto* n = std::get_if<std::uint32_t>(*v)) return *n;
  return std::unexpected(hresult_error(kMfEInvalidType));
}

Result<std::uint64_t> Attributes::get_uint64(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  const auto* n = std::get_if<std::uint64_t>(*v);
  if (n == nullptr || (*n & kGuidTag) != 0) return std::unexpected(hresult_error(kMfEInvalidType));
  return *n;
}

Result<std::uint32_t> Attributes::get_guid(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  const auto* n = std::get_if<std::uint64_t>(*v);
  if (n == nullptr || (*n & kGuidTag) == 0) return std::unexpected(hresult_error(kMfEInvalidType));
  return static_cast<std::uint32_t>(*n);
}

Result<std::vector<std::uint8_t>> Attributes::get_blob(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(*v)) return *b;
  return std::unexpected(hresult_error(kMfEInvalidType));
}

Result<std::u16string> Attributes::get_string(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (const auto* s = std::get_if<std::u16string>(*v)) return *s;
  return std::unexpected(hresult_error(kMfEInvalidType));
}

void Attributes::remove(std::string_view key) {
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

// ---- buffers and samples ----

MediaBuffer::MediaBuffer(std::uint32_t max_length, std::shared_ptr<gfx::FaultPlan> faults)
    : faults_(std::move(faults)), bytes_(max_length) {}

MediaBuffer::MediaBuffer(std::shared_ptr<gfx::Texture2D> texture, std::shared_ptr<gfx::FaultPlan> faults)
    : texture_(std::move(texture)), faults_(std::move(faults)) {
  // A surface buffer starts with the texture's whole length current.
  current_ = static_cast<std::uint32_t>(texture_->bytes().size());
}

Result<std::span<std::uint8_t>> MediaBuffer::lock() {
  if (auto hr = planned(faults_, "Lock"); hr && failed(*hr)) return std::unexpected(hresult_error(*hr));
  if (locked_) return std::unexpected(hresult_error(gfx::kEFail));
  locked_ = true;
  if (texture_) return texture_->mutable_bytes();
  return std::span<std::uint8_t>(bytes_);
}

void MediaBuffer::unlock() { locked_ = false; }

Result<void> MediaBuffer::set_current_length(std::uint32_t length) {
  if (auto hr = planned(faults_, "SetCurrentLength"); hr && failed(*hr)) return std::unexpected(hresult_error(*hr));
  const std::size_t max = texture_ ? texture_->bytes().size() : bytes_.size();
  if (length > max) return std::unexpected(hresult_error(gfx::kEInvalidArg));
  current_ = length;
  return {};
}

std::optional<Result<std::uint32_t>> MediaBuffer::contiguous_length() const {
  if (!texture_) return std::nullopt;
  if (auto hr = planned(faults_, "GetContiguousLength"); hr && failed(*hr)) {
    return Result<std::uint32_t>(std::unexpected(hresult_error(*hr)));
  }
  return Result<std::uint32_t>(static_cast<std::uint32_t>(texture_->bytes().size()));
}

Result<void> Sample::add_buffer(std::shared_ptr<MediaBuffer> buffer) {
  if (auto hr = planned(faults_, "AddBuffer"); hr && failed(*hr)) return std::unexpected(hresult_error(*hr));
  if (!buffer) return std::unexpected(hresult_error(gfx::kEInvalidArg));
  buffers_.push_back(std::move(buffer));
  return {};
}

Result<std::shared_ptr<MediaBuffer>> Sample::convert_to_contiguous_buffer() {
  if (auto hr = planned(faults_, "ConvertToContiguousBuffer"); hr && failed(*hr)) {
    return std::unexpected(hresult_error(*hr));
  }
  if (buffers_.empty()) return std::unexpected(hresult_error(gfx::kEInvalidArg));
  if (buffers_.size() == 1) return buffers_.front();
  std::uint32_t total = 0;
  for (const auto& b : buffers_) total += b->current_length();
  auto joined = std::make_shared<MediaBuffer>(total, faults_);
  auto into = joined->lock();
  if (!into) return std::unexpected(into.error());
  std::size_t at = 0;
  for (const auto& b : buffers_) {
    auto bytes = b->lock();
    if (!bytes) {
      joined->unlock();
      return std::unexpected(bytes.error());
    }
    std::memcpy(into->data() + at, bytes->data(), b->current_length());
    at += b->current_length();
    b->unlock();
  }
  joined->unlock();
  (void)joined->set_current_length(total);
  return joined;
}

Result<void> DxgiDeviceManager::reset_device(std::shared_ptr<gfx::Device> device, std::uint32_t token) {
  if (auto hr = planned(faults_, "ResetDevice"); hr && failed(*hr)) return std::unexpected(hresult_error(*hr));
  if (!device || token != token_) return std::unexpected(hresult_error(gfx::kEInvalidArg));
  device_ = std::move(device);
  return {};
}

std::string_view message_name(TransformMessage message) {
  switch (message) {
    case TransformMessage::CommandFlush: return "MFT_MESSAGE_COMMAND_FLUSH";
    case TransformMessage::SetD3dManager: return "MFT_MESSAGE_SET_D3D_MANAGER";
    case TransformMessage::NotifyBeginStreaming: return "MFT_MESSAGE_NOTIFY_BEGIN_STREAMING";
    case TransformMessage::NotifyEndStreaming: return "MFT_MESSAGE_NOTIFY_END_STREAMING";
    case TransformMessage::NotifyEndOfStream: return "MFT_MESSAGE_NOTIFY_END_OF_STREAM";
    case TransformMessage::NotifyStartOfStream: return "MFT_MESSAGE_NOTIFY_START_OF_STREAM";
  }
  return "MFT_MESSAGE_UNKNOWN";
}

// ---- object factories ----

Result<std::shared_ptr<MediaType>> MediaFoundation::create_media_type() {
  auto f = faults();
  return made<MediaType>(f, "MFCreateMediaType", [&] { return std::make_shared<MediaType>(f); });
}

Result<std::shared_ptr<Sample>> MediaFoundation::create_sample() {
  auto f = faults();
  return made<Sample>(f, "MFCreateSample", [&] { return std::make_shared<Sample>(f); });
}

Result<std::shared_ptr<MediaBuffer>> MediaFoundation::create_memory_buffer(std::uint32_t max_length) {
  auto f = faults();
  return made<MediaBuffer>(f, "MFCreateMemoryBuffer", [&] { return std::make_shared<MediaBuffer>(max_length, f); });
}

Result<std::shared_ptr<MediaBuffer>> MediaFoundation::create_dxgi_surface_buffer(
    std::shared_ptr<gfx::Texture2D> texture) {
  auto f = faults();
  if (!texture) return std::unexpected(gfx::call_error("MFCreateDXGISurfaceBuffer", gfx::kEInvalidArg));
  return made<MediaBuffer>(f, "MFCreateDXGISurfaceBuffer",
                           [&] { return std::make_shared<MediaBuffer>(std::move(texture), f); });
}

Result<std::shared_ptr<DxgiDeviceManager>> MediaFoundation::create_dxgi_device_manager() {
  static std::atomic<std::uint32_t> next_token{1};
  auto f = faults();
  return made<DxgiDeviceManager>(f, "MFCreateDXGIDeviceManager",
                                 [&] { return std::make_shared<DxgiDeviceManager>(next_token++, f); });
}

namespace testing {
ScopedMediaFoundation::ScopedMediaFoundation(MediaFoundation& replacement) { g_replacement.store(&replacement); }
ScopedMediaFoundation::~ScopedMediaFoundation() { g_replacement.store(nullptr); }
}  // namespace testing

}  // namespace corvane::platform::mf
