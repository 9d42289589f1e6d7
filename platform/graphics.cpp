/*
 * Carries out Direct3D-style texture copies, staging maps and one kind of draw on the CPU. A
 * device makes textures, shaders, buffers and views, asking the shared fault plan whether an
 * injected result should replace the real one. Context methods wrap their work in a command, which
 * run() performs at once under the device's lock or records for finish_command_list() to hand out
 * and execute_command_list() to replay. Textures share bytes after a whole copy and part on the
 * next write, drawing new memory from a pool of released blocks. The half-float conversions at the
 * end serve the draw's texel reads and writes.
 */
#include "platform/graphics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/dpapi.h"

namespace corvane::platform::gfx {

Error call_error(std::string_view call, HResult hr) {
  return hresult_error(hr).context(std::string(call));
}

// Walks from the outermost error down its causes and returns the first HRESULT met. A zero code
// tests false and is passed over. The cast turns the signed value of the error code back into the
// unsigned form, so 0x80004005 compares equal to kEFail again.
std::optional<HResult> hresult_of(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    const auto code = e->code();
    if (code && code.category() == hresult_category()) return static_cast<HResult>(code.value());
  }
  return std::nullopt;
}

// A second rule for the same call replaces the first along with its remaining count. The tally in
// counts_ is separate and is changed neither here nor by the clear methods.
void FaultPlan::fail(std::string call, HResult hr, int times) {
  std::lock_guard lock(mutex_);
  rules_[std::move(call)] = Rule{hr, times};
}

void FaultPlan::clear(std::string_view call) {
  std::lock_guard lock(mutex_);
  if (auto it = rules_.find(call); it != rules_.end()) rules_.erase(it);
}

void FaultPlan::clear_all() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Counts the call before looking for a rule, so calls() includes those with nothing injected. The
// transparent comparators let both maps be searched by string_view; a string is built just for a
// name's first count.
std::optional<HResult> FaultPlan::take(std::string_view call) {
  std::lock_guard lock(mutex_);
  auto count = counts_.find(call);
  if (count == counts_.end()) count = counts_.emplace(std::string(call), 0).first;
  ++count->second;
  auto it = rules_.find(call);
  if (it == rules_.end()) return std::nullopt;
  // Copied out first, because the rule may be erased on the next line. With times = 2 the first
  // take leaves 1 and the second reaches 0 and removes the rule; a count that isn't positive
  // doesn't run down.
  const HResult hr = it->second.hr;
  if (it->second.times > 0 && --it->second.times == 0) rules_.erase(it);
  return hr;
}

Result<void> FaultPlan::check(std::string_view call) {
  if (auto hr = take(call); hr && *hr != kOk) return std::unexpected(call_error(call, *hr));
  return {};
}

int FaultPlan::calls(std::string_view call) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

std::string format_text(Format format) {
  return fmt::format("DXGI_FORMAT({})", static_cast<std::uint32_t>(format));
}

std::uint32_t bytes_per_pixel(Format format) {
  switch (format) {
    case Format::R16G16B16A16Float: return 8;
    case Format::B8G8R8A8Unorm: return 4;
    case Format::Nv12: return 1;
    case Format::Unknown: break;
  }
  // Unknown, or a value outside the enumerators, is sized as four bytes.
  return 4;
}

namespace {

// For NV12 the chroma plane adds half the height, rounded up, in rows as long as the luma rows: 4
// × 3 takes 4 * 3 + 4 * 2 = 20 bytes. A 2 × 2 RGBA16F image takes 16 * 2 = 32.
std::size_t texture_size(const TextureDesc& d) {
  const std::size_t row = std::size_t{d.width} * bytes_per_pixel(d.format);
  if (d.format == Format::Nv12) return row * d.height + row * ((d.height + 1) / 2);
  return row * d.height;
}

// Texture memory that no texture holds any more, kept for the next texture
// that needs new memory of that size to write all of it (a driver keeps its
// allocations likewise), so that a stream of whole-image writes allocates
// nothing. Safe from any thread; never destroyed, as textures may outlive
// every static.
class SpareMemory {
 public:
  static SpareMemory& instance() {
    static auto* spares = new SpareMemory;
    return *spares;
  }

  // Memory of `size` bytes whose contents are left as they were.
  std::shared_ptr<Texture2D::Memory> take(std::size_t size) {
    std::unique_ptr<Texture2D::Memory> memory;
    {
      std::lock_guard lock(mutex_);
      // Searches from the newest spare back and takes an exact size match, since the vector
      // becomes the texture's bytes as it is and its size is the texture's size.
      for (auto it = spares_.rbegin(); it != spares_.rend(); ++it) {
        if ((*it)->size() == size) {
          memory = std::move(*it);
          // A reverse iterator's base() points one element past the one it denotes, so stepping on
          // by one first gives the forward iterator of the match itself.
          spares_.erase(std::next(it).base());
          break;
        }
      }
    }
    // Allocation happens after the lock is released, so other threads can use the pool meanwhile.
    if (!memory) memory = std::make_unique<Texture2D::Memory>(size);
    return adopt(std::move(memory));
  }

  // Memory of `size` zero bytes.
  std::shared_ptr<Texture2D::Memory> zeroed(std::size_t size) {
    // Bypasses the spares, whose bytes are stale; a newly sized vector is zero-filled, which new
    // textures promise.
    return adopt(std::make_unique<Texture2D::Memory>(size));
  }

 private:
  // A few frames' worth: a stream's textures free about as much as its
  // writes take, a frame or two apart.
  static constexpr std::size_t kMaxSpares = 4;

  // Hands the block to a shared_ptr whose deleter returns it to the pool, so the last texture or
  // mapping to let go recycles it. The deleter keeps a plain `this`, which is valid because the
  // pool is never destroyed.
  std::shared_ptr<Texture2D::Memory> adopt(std::unique_ptr<Texture2D::Memory> memory) {
    return std::shared_ptr<Texture2D::Memory>(memory.release(), [this](Texture2D::Memory* m) { give_back(m); });
  }

  // Runs as the deleter, on whichever thread drops the last reference. The released block is owned
  // again at once, so an empty one is simply freed by the early return.
  void give_back(Texture2D::Memory* released) {
    std::unique_ptr<Texture2D::Memory> memory(released);
    if (memory->empty()) return;
    // Declared before the lock so that it is destroyed after it: locals go in reverse order, and
    // the evicted block is freed once the mutex is free. With four spares kept, a fifth pushes out
    // the oldest.
    std::unique_ptr<Texture2D::Memory> dropped;  // freed outside the lock
    std::lock_guard lock(mutex_);
    spares_.push_back(std::move(memory));
    if (spares_.size() > kMaxSpares) {
      dropped = std::move(spares_.front());
      spares_.erase(spares_.begin());
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Texture2D::Memory>> spares_;  // oldest first
};

}  // namespace

Texture2D::Texture2D(std::uint64_t device_id, const TextureDesc& desc)
    : device_id_(device_id), desc_(desc), memory_(SpareMemory::instance().zeroed(texture_size(desc))) {}

// Holders obtained through memory(), such as an unpadded mapping, count as sharers too, so a write
// while one exists moves the texture to other memory.
bool Texture2D::owns_memory() const {
  if (memory_.use_count() != 1) return false;
  // The last other holder let go with a release; its reads of the bytes
  // happen before this texture's writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Spans and pointers taken from this texture earlier may refer to the old block after this call,
// so fetch them again. The old block lives on with its other holders.
std::span<std::uint8_t> Texture2D::mutable_bytes() {
  if (!owns_memory()) {
    auto own = SpareMemory::instance().take(memory_->size());
    std::memcpy(own->data(), memory_->data(), memory_->size());
    memory_ = std::move(own);
  }
  return *memory_;
}

std::span<std::uint8_t> Texture2D::bytes_to_overwrite() {
  // Skips the copy that mutable_bytes() makes, so the new block may show another texture's old
  // image until the caller has written it fully.
  if (!owns_memory()) memory_ = SpareMemory::instance().take(memory_->size());
  return *memory_;
}

void Texture2D::copy_from(const Texture2D& source) {
  // Compares byte counts alone; copy_resource() checks width, height and format before it gets
  // here. A different size leaves this texture as it was.
  if (source.memory_->size() == memory_->size()) memory_ = source.memory_;
}

std::uint64_t next_device_id() {
  // Ids start at 1, and the atomic increment gives threads asking at once different ones.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// ---- contexts --------------------------------------------------------------

void DeviceContext::run(ContextCommand command) {
  // A deferred context leaves its own state_ alone here: even the state setters take effect when
  // the list is executed. recorded_ has no lock, so one thread at a time should record.
  if (deferred_) {
    recorded_.push_back(std::move(command));
    return;
  }
  // The lock is recursive, so a thread already holding it through Device::lock() can still make
  // context calls.
  std::lock_guard lock(device_.lock());
  command(state_);
}

void DeviceContext::copy_resource(const std::shared_ptr<Texture2D>& dst, const std::shared_ptr<Texture2D>& src) {
  // The call returns nothing, so an injected result is used up without effect and the plan serves
  // to count. On a deferred context the count rises at recording, not at replay.
  device_.faults()->take("CopyResource");
  // Capturing the shared pointers by value keeps both textures alive until the command, or the
  // list holding it, is gone.
  run([dst, src](ContextState&) {
    // Direct3D ignores a copy between resources of different shapes.
    if (!dst || !src || dst->desc().width != src->desc().width || dst->desc().height != src->desc().height ||
        dst->desc().format != src->desc().format) {
      return;
    }
    // The GPU's copy: the bytes are shared until either texture is written.
    dst->copy_from(*src);
  });
}

void DeviceContext::copy_subresource_region(const std::shared_ptr<Texture2D>& dst, std::uint32_t dst_x,
                                            std::uint32_t dst_y, const std::shared_ptr<Texture2D>& src,
                                            const Box& box) {
  device_.faults()->take("CopySubresourceRegion");
  run([dst, dst_x, dst_y, src, box](ContextState&) {
    // The offsets below assume one packed plane, which NV12 doesn't have. A box that is empty or
    // reaches outside the source, like one that doesn't fit the destination, also makes the copy
    // do nothing.
    if (!dst || !src || dst->desc().format != src->desc().format || dst->desc().format == Format::Nv12) return;
    const auto& s = src->desc();
    const auto& d = dst->desc();
    if (box.right > s.width || box.bottom > s.height || box.left >= box.right || box.top >= box.bottom) return;
    const std::uint32_t w = box.right - box.left;
    const std::uint32_t h = box.bottom - box.top;
    if (dst_x + w > d.width || dst_y + h > d.height) return;
    const std::uint32_t bpp = bytes_per_pixel(s.format);
    // The source's bytes first: making the destination's memory its own
    // leaves them where they are, even when both textures are one.
    const std::uint8_t* from = src->bytes().data();
    std::uint8_t* to = dst->mutable_bytes().data();
    if (src == dst) from = to;
    for (std::uint32_t r = 0; r < h; ++r) {
      // Offsets count whole pixels before scaling: dst_x = 2, dst_y = 1 in a BGRA texture 8 pixels
      // wide starts at (1 * 8 + 2) * 4 = byte 40. Source and destination use their own widths as
      // stride.
      std::memcpy(to + (std::size_t{dst_y + r} * d.width + dst_x) * bpp,
                  from + (std::size_t{box.top + r} * s.width + box.left) * bpp, std::size_t{w} * bpp);
    }
  });
}

void DeviceContext::update_subresource(const std::shared_ptr<Texture2D>& dst, const Box& box,
                                       std::span<const std::uint8_t> data, std::uint32_t row_pitch) {
  device_.faults()->take("UpdateSubresource");
  // The caller's span need not outlive this call, but a recorded command runs later, so the
  // command owns a copy of the data.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  run([dst, box, copy = std::move(copy), row_pitch](ContextState&) {
    if (!dst || dst->desc().format == Format::Nv12) return;
    const auto& d = dst->desc();
    if (box.right > d.width || box.bottom > d.height || box.left >= box.right || box.top >= box.bottom) return;
    const std::uint32_t bpp = bytes_per_pixel(d.format);
    const std::size_t w = std::size_t{box.right - box.left} * bpp;
    for (std::uint32_t r = 0; r < box.bottom - box.top; ++r) {
      // The last row needs its pixels but not its padding: with 8-byte rows at pitch 16, two rows
      // need 24 bytes, not 32. Data that runs out stops the update there, leaving the earlier rows
      // written.
      if (std::size_t{r} * row_pitch + w > copy.size()) return;
      std::memcpy(dst->mutable_bytes().data() + (std::size_t{box.top + r} * d.width + box.left) * bpp,
                  copy.data() + std::size_t{r} * row_pitch, w);
    }
  });
}

Result<Mapping> DeviceContext::map(const std::shared_ptr<Texture2D>& texture) {
  if (auto hr = device_.faults()->take("Map")) return std::unexpected(call_error("Map", *hr));
  if (deferred_ || !texture || texture->desc().usage != Usage::Staging || !texture->desc().cpu_read) {
    return std::unexpected(call_error("Map", kEInvalidArg));
  }
  std::lock_guard lock(device_.lock());
  // A staging texture's memory is the driver's: unpadded rows are handed
  // out where they lie (held until the unmap); padded ones come from a
  // padded copy that the device keeps for the texture (refreshed on every
  // map, kept after unmapping, as a driver keeps its memory).
  const std::uint32_t row = texture->row_bytes();
  const std::uint32_t padding = device_.row_pitch_padding();
  // Keyed by the texture's address, without keeping the texture alive. The entry is created on the
  // first map and stays in the device after unmap().
  auto& m = device_.maps_[texture.get()];
  if (padding == 0) {
    // This extra reference makes owns_memory() false, so writing the texture while it is mapped
    // moves it to another block and the mapping goes on showing the bytes as they were.
    m.mapped = texture->memory();
    return Mapping{m.mapped->data(), row};
  }
  // NV12 maps both planes in one run, so a height of 5 gives 5 + 3 = 8 rows.
  const std::uint32_t rows =
      texture->desc().format == Format::Nv12 ? texture->desc().height + (texture->desc().height + 1) / 2
                                             : texture->desc().height;
  m.pitch = row + padding;
  // A changed size refills the buffer with 0xCD; the row copies then overwrite the pixels but not
  // the padding. At 2 BGRA pixels and 8 bytes of padding, each 16-byte row holds 8 bytes of image.
  // Mapping again reuses this buffer, so an earlier padded mapping of the same texture doesn't
  // keep its contents.
  if (m.rows.size() != std::size_t{m.pitch} * rows) m.rows.assign(std::size_t{m.pitch} * rows, 0xCD);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::memcpy(m.rows.data() + std::size_t{r} * m.pitch, texture->bytes().data() + std::size_t{r} * row, row);
  }
  return Mapping{m.rows.data(), m.pitch};
}

// The padded copy stays with the device for the next map of the texture (a
// later texture at the same address finds it resized and refilled).
void DeviceContext::unmap(const std::shared_ptr<Texture2D>& texture) {
  device_.faults()->take("Unmap");
  std::lock_guard lock(device_.lock());
  // Dropping the reference lets the texture be written in place again, if nothing else shares its
  // bytes. A texture with no entry is ignored.
  if (auto it = device_.maps_.find(texture.get()); it != device_.maps_.end()) it->second.mapped.reset();
}

void DeviceContext::flush() { device_.faults()->take("Flush"); }

// There is no topology to store: draw() accepts just a single three-vertex triangle.
void DeviceContext::ia_set_triangle_list() {}

// Like the setters after it, this goes through run(), so on a deferred context the value belongs
// to the list and reaches the state at replay.
void DeviceContext::set_viewport(float width, float height) {
  run([width, height](ContextState& s) {
    s.viewport_w = width;
    s.viewport_h = height;
  });
}
void DeviceContext::vs_set_shader(std::shared_ptr<VertexShader> shader) {
  run([shader](ContextState& s) { s.vs = shader; });
}
void DeviceContext::ps_set_shader(std::shared_ptr<PixelShader> shader) {
  run([shader](ContextState& s) { s.ps = shader; });
}
void DeviceContext::ps_set_constant_buffer(std::shared_ptr<ConstantBuffer> buffer) {
  run([buffer](ContextState& s) { s.cb = buffer; });
}
void DeviceContext::ps_set_shader_resource(std::shared_ptr<ShaderResourceView> view) {
  run([view](ContextState& s) { s.srv = view; });
}
void DeviceContext::om_set_render_target(std::shared_ptr<RenderTargetView> view) {
  run([view](ContextState& s) { s.rtv = view; });
}

namespace {

// Returns RGBA whatever the storage order. BGRA bytes {255, 0, 0, 255} become {0, 0, 1, 1}, which
// is blue; halves are stored low byte first, so 00 3C reads as 0x3C00, or 1.0. The caller checks
// that x and y lie inside the texture.
std::array<float, 4> load_texel(const Texture2D& t, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = std::size_t{y} * t.desc().width + x;
  if (t.desc().format == Format::R16G16B16A16Float) {
    std::array<float, 4> v{};
    for (int c = 0; c < 4; ++c) {
      const std::uint8_t* p = t.bytes().data() + i * 8 + c * 2;
      v[c] = half_to_float(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    }
    return v;
  }
  const std::uint8_t* p = t.bytes().data() + i * 4;
  return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
}

// `bytes` are the texture's own, taken for writing.
void store_texel(const Texture2D& t, std::span<std::uint8_t> bytes, std::uint32_t x, std::uint32_t y,
                 std::array<float, 4> v) {
  const std::size_t i = std::size_t{y} * t.desc().width + x;
  if (t.desc().format == Format::R16G16B16A16Float) {
    for (int c = 0; c < 4; ++c) {
      const std::uint16_t h = float_to_half(v[c]);
      bytes[i * 8 + c * 2] = static_cast<std::uint8_t>(h & 0xff);
      bytes[i * 8 + c * 2 + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    return;
  }
  // UNORM conversion: clamp to [0, 1], scale, round to nearest.
  auto unorm = [](float f) {
    // NaN is handled first because clamp would pass it through and rounding it gives no defined
    // value. For ordinary input, 0.5 scales to 127.5 and rounds to 128.
    f = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(std::lround(f * 255.0f));
  };
  std::uint8_t* p = bytes.data() + i * 4;
  p[0] = unorm(v[2]);
  p[1] = unorm(v[1]);
  p[2] = unorm(v[0]);
  p[3] = unorm(v[3]);
}

}  // namespace

void DeviceContext::draw(std::uint32_t vertex_count, std::uint32_t start) {
  run([vertex_count, start](ContextState& s) {
    // The one draw the capture code makes: a vertex-less triangle covering
    // the viewport, so every pixel of the viewport runs the pixel shader.
    if (vertex_count != 3 || start != 0 || !s.vs || !s.ps || !s.srv || !s.rtv || !s.ps->function) return;
    const auto& in = *s.srv->texture;
    auto& out = *s.rtv->texture;
    // The viewport starts at the origin, loses any fraction and is clipped to the target, so the
    // loops can't leave the target's bytes.
    const auto w = std::min<std::uint32_t>({static_cast<std::uint32_t>(s.viewport_w), out.desc().width});
    const auto h = std::min<std::uint32_t>({static_cast<std::uint32_t>(s.viewport_h), out.desc().height});
    // Static, so the span made from it stays valid; a shader run with no buffer bound sees four
    // zeros.
    static const std::vector<float> no_constants(4, 0.0f);
    std::span<const float> constants = s.cb ? std::span<const float>(s.cb->values) : no_constants;
    // A draw over the whole target replaces every byte. Taking the target's
    // memory leaves the input's bytes as they were, even when the two
    // shared them; a target that is its own input keeps its bytes.
    const bool whole = w == out.desc().width && h == out.desc().height && &in != &out;
    const auto bytes = whole ? out.bytes_to_overwrite() : out.mutable_bytes();
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Pixels beyond the input's edge get an all-zero texel, so a target larger than its source
        // is still filled. When input and target are one texture, each pixel is read before it is
        // overwritten and no other position is consulted.
        const auto texel = x < in.desc().width && y < in.desc().height ? load_texel(in, x, y)
                                                                        : std::array<float, 4>{};
        store_texel(out, bytes, x, y, s.ps->function(texel, constants));
      }
    }
  });
}

Result<std::shared_ptr<CommandList>> DeviceContext::finish_command_list() {
  // An injected result discards the recording even when it is kOk, so the next list starts empty.
  // With kOk the caller gets success and a null list.
  if (auto hr = device_.faults()->take("FinishCommandList")) {
    recorded_.clear();
    if (*hr == kOk) return std::shared_ptr<CommandList>();
    return std::unexpected(call_error("FinishCommandList", *hr));
  }
  auto list = std::make_shared<CommandList>();
  list->commands = std::move(recorded_);
  // A moved-from vector has no specified contents, so clearing it makes the next recording certain
  // to start empty.
  recorded_.clear();
  state_ = {};
  return list;
}

// The lock is held for the whole list, so other threads' commands on this device can't fall
// between its steps. The list starts from blank state, so it must set its own viewport, shaders
// and views, and it leaves this context's bindings as they were.
void DeviceContext::execute_command_list(const CommandList& list) {
  device_.faults()->take("ExecuteCommandList");
  std::lock_guard lock(device_.lock());
  ContextState saved = state_;
  state_ = {};
  for (const auto& c : list.commands) c(state_);
  state_ = std::move(saved);
}

// ---- device ----------------------------------------------------------------

Device::Device(std::uint64_t id, AdapterDesc adapter, bool video_support, std::shared_ptr<FaultPlan> faults)
    : id_(id),
      adapter_(std::move(adapter)),
      video_support_(video_support),
      faults_(faults ? std::move(faults) : std::make_shared<FaultPlan>()),
      immediate_(*this, false) {}

Device::~Device() = default;

namespace {

// Gives the ready-made object back unless the plan has a result for the call, in which case the
// object is dropped: kOk yields success with null, other codes an error. Callers validate
// arguments first, so a rejected argument neither counts as a call nor uses up a rule.
template <class T>
Result<std::shared_ptr<T>> made(FaultPlan& faults, std::string_view call, std::shared_ptr<T> object) {
  if (auto hr = faults.take(call)) {
    if (*hr == kOk) return std::shared_ptr<T>();
    return std::unexpected(call_error(call, *hr));
  }
  return object;
}

}  // namespace

Result<std::shared_ptr<Texture2D>> Device::create_texture_2d(const TextureDesc& desc) {
  // Here the plan is asked before the arguments are checked, so an invalid description still
  // counts as a call.
  if (auto hr = faults_->take("CreateTexture2D")) {
    if (*hr == kOk) return std::shared_ptr<Texture2D>();
    return std::unexpected(call_error("CreateTexture2D", *hr));
  }
  // Each side must be 1 to 16384 pixels, and a staging texture can't be bound to the pipeline.
  if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
      (desc.usage == Usage::Staging && desc.bind != 0)) {
    return std::unexpected(call_error("CreateTexture2D", kEInvalidArg));
  }
  return std::make_shared<Texture2D>(id_, desc);
}

Result<void> Device::query_video_device() {
  if (auto hr = faults_->take("QueryInterface(ID3D11VideoDevice)")) {
    // Success without an object can't be expressed by a void result, so an injected kOk is
    // reported as a missing interface. An injected result also takes precedence over
    // video_support_.
    return std::unexpected(call_error("QueryInterface(ID3D11VideoDevice)", *hr == kOk ? kENoInterface : *hr));
  }
  if (!video_support_) return std::unexpected(call_error("QueryInterface(ID3D11VideoDevice)", kENoInterface));
  return {};
}

Result<void> Device::set_multithread_protected() {
  if (auto hr = faults_->take("ID3D11Multithread")) {
    return std::unexpected(call_error("ID3D11Multithread", *hr == kOk ? kENoInterface : *hr));
  }
  return {};
}

Result<AdapterDesc> Device::adapter_desc() {
  if (auto hr = faults_->take("IDXGIAdapter::GetDesc")) {
    return std::unexpected(call_error("IDXGIAdapter::GetDesc", *hr == kOk ? kEFail : *hr));
  }
  return adapter_;
}

Result<std::unique_ptr<DeviceContext>> Device::create_deferred_context() {
  if (auto hr = faults_->take("CreateDeferredContext")) {
    if (*hr == kOk) return std::unique_ptr<DeviceContext>();
    return std::unexpected(call_error("CreateDeferredContext", *hr));
  }
  // The context holds a plain reference to this device, so its owner must let it go before the
  // device is destroyed.
  return std::make_unique<DeviceContext>(*this, true);
}

Result<std::shared_ptr<VertexShader>> Device::create_vertex_shader(const ShaderCode& code) {
  // The byte code is checked for presence and then left behind; what the shader keeps is its entry
  // name.
  if (code.bytecode.empty()) return std::unexpected(call_error("CreateVertexShader", kEInvalidArg));
  return made(*faults_, "CreateVertexShader", std::make_shared<VertexShader>(VertexShader{code.entry}));
}

Result<std::shared_ptr<PixelShader>> Device::create_pixel_shader(const ShaderCode& code) {
  // A pixel shader also needs its CPU function, since that is what draw() calls for each pixel.
  if (code.bytecode.empty() || !code.pixel) return std::unexpected(call_error("CreatePixelShader", kEInvalidArg));
  return made(*faults_, "CreatePixelShader", std::make_shared<PixelShader>(PixelShader{code.pixel}));
}

Result<std::shared_ptr<ConstantBuffer>> Device::create_constant_buffer(std::span<const float> initial) {
  // Constant buffers come in 16-byte registers, so the floats must come in fours: 8 are accepted,
  // 6 are refused.
  if (initial.size() % 4 != 0) return std::unexpected(call_error("CreateBuffer", kEInvalidArg));
  return made(*faults_, "CreateBuffer",
              std::make_shared<ConstantBuffer>(ConstantBuffer{std::vector<float>(initial.begin(), initial.end())}));
}

Result<std::shared_ptr<ShaderResourceView>> Device::create_shader_resource_view(std::shared_ptr<Texture2D> texture) {
  // The texture must have been created with the matching bind flag. The view then shares
  // ownership, so the texture lives at least as long as the view.
  if (!texture || (texture->desc().bind & kBindShaderResource) == 0) {
    return std::unexpected(call_error("CreateShaderResourceView", kEInvalidArg));
  }
  return made(*faults_, "CreateShaderResourceView",
              std::make_shared<ShaderResourceView>(ShaderResourceView{std::move(texture)}));
}

Result<std::shared_ptr<RenderTargetView>> Device::create_render_target_view(std::shared_ptr<Texture2D> texture) {
  if (!texture || (texture->desc().bind & kBindRenderTarget) == 0) {
    return std::unexpected(call_error("CreateRenderTargetView", kEInvalidArg));
  }
  return made(*faults_, "CreateRenderTargetView",
              std::make_shared<RenderTargetView>(RenderTargetView{std::move(texture)}));
}

// ---- the process's world ----------------------------------------------------

namespace detail {
GraphicsSystem& default_graphics();  // platform/linux
}

GraphicsSystem& graphics() { return replaceable(detail::default_graphics); }

// ---- half floats -------------------------------------------------------------

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  const std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Shifts until the leading one reaches the implicit-bit position, counting in e. For 0x0001
      // that takes ten shifts, leaving e = 9 and exponent 127 - 15 - 9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    // A zero mantissa stays infinity; a nonzero one stays NaN, with its payload moved up.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7fffffffu;
  // NaN gets a mantissa bit of its own, without which it would turn into infinity; its payload
  // isn't kept.
  if (abs >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0));
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536. From there rounding
  // leaves the finite range, and smaller values can't round up to infinity below.
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflow to infinity
  if (abs < 0x38800000u) {                                                    // subnormal or zero
    // Below 2^-25, half the smallest subnormal, the result is a zero that keeps its sign.
    if (abs < 0x33000000u) return sign;
    const std::uint32_t e = abs >> 23;
    const std::uint32_t m = (abs & 0x7fffffu) | 0x800000u;
    // Makes the result count units of 2^-24. For 2^-24 itself e is 103 and shift is 23, so the
    // mantissa with its restored leading one becomes 1.
    const std::uint32_t shift = 126 - e;  // 14 ... 24
    std::uint32_t half = m >> shift;
    // Round to nearest even.
    const std::uint32_t rest = m & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Subtracting 112 << 23 rebiases the exponent in place, so 0x3f800000 (1.0) becomes 0x07800000
  // and then 0x3C00.
  std::uint32_t half = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rest = abs & 0x1fffu;
  // Ties go to the even neighbour: 0x3f801000 stays 0x3C00, while 0x3f803000 goes from 0x3C01 to
  // 0x3C02. A carry out of the mantissa runs into the exponent, as intended: 0x3fffffff gives
  // 0x3FFF, then 0x4000, which is 2.0.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

}  // namespace corvane::platform::gfx
