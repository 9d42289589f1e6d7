/*
 * Simulates display adapters, their outputs and desktop duplication, and draws numbered test
 * pictures whose frame number can be read back from the pixels. Control runs from the factory to
 * adapters, output handles and then a duplication, which takes scripted or continuous steps, draws
 * a picture and hands out its texture. These objects share one State, whose mutex and condition
 * variable let a test change outputs while another thread acquires frames. A frame must be
 * released before the next is acquired, and a duplication that has lost access has to be destroyed
 * before its output can be duplicated again.
 */
#include "platform/sim/display_world.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace corvane::platform::sim {

using namespace gfx;

namespace {

// The frame number is drawn as a strip of 16 blocks, each 8 × 8 pixels, in the top left corner, so
// it needs a picture at least 128 pixels wide and 8 high to be readable.
constexpr std::uint32_t kBlock = 8;
constexpr std::uint32_t kBits = 16;

// The standard sRGB decoding curve, straight near black and a power above it. Input and output
// both run from 0 to 1, so 255 / 255 stays 1.0 while a middle grey of 0.5 becomes about 0.21.
float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

std::array<std::uint8_t, 4> pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t n) {
  // The leftmost block holds the highest bit. For n = 5 (binary 101) blocks 13 and 15 are white
  // and the rest black. Just the low 16 bits fit, so frame 65536 looks like frame 0.
  if (y < kBlock && x < kBlock * kBits) {
    const bool bit = ((n >> (kBits - 1 - x / kBlock)) & 1) != 0;
    const std::uint8_t v = bit ? 255 : 0;
    return {v, v, v, 255};
  }
  // Blue rises from 32 at the left edge to 223 at the right, and green falls from 224 at the top
  // to 33 at the bottom, so a flipped or rotated picture shows. The test for a size of 1 avoids a
  // division by zero.
  const auto b = static_cast<std::uint8_t>(w > 1 ? 32 + x * 191 / (w - 1) : 32);
  const auto g = static_cast<std::uint8_t>(h > 1 ? 224 - y * 191 / (h - 1) : 224);
  // Red moves by 8 from one frame to the next and stays within 64 to 191, so neighbouring frames
  // differ across the picture. It repeats after 16 frames; telling those apart takes the counter
  // strip.
  const auto r = static_cast<std::uint8_t>(64 + ((n * 8 + (x + y) / 16) % 128));
  return {b, g, r, 255};
}

namespace {

// The blue ramp of a w-wide picture, one byte per column: the same in every
// row and every frame.
std::vector<std::uint8_t> blue_ramp(std::uint32_t w) {
  std::vector<std::uint8_t> ramp(w);
  // The formula has to match the blue in pattern_pixel, which FP16 frames use, or the two kinds of
  // frame would show different pictures.
  for (std::uint32_t x = 0; x < w; ++x) ramp[x] = static_cast<std::uint8_t>(w > 1 ? 32 + x * 191 / (w - 1) : 32);
  return ramp;
}

// Row y of frame n of a ramp.size() × h picture, the pixels pattern_pixel
// gives, written as BGRA into `out` without a division per pixel.
void pattern_row(std::span<const std::uint8_t> ramp, std::uint8_t* out, std::uint32_t y, std::uint32_t h,
                 std::uint32_t n) {
  const auto w = static_cast<std::uint32_t>(ramp.size());
  const auto g = static_cast<std::uint8_t>(h > 1 ? 224 - y * 191 / (h - 1) : 224);
  const std::uint32_t base = n * 8;
  for (std::uint32_t x = 0; x < w; ++x) {
    out[x * 4] = ramp[x];
    out[x * 4 + 1] = g;
    out[x * 4 + 2] = static_cast<std::uint8_t>(64 + ((base + (x + y) / 16) % 128));
    out[x * 4 + 3] = 255;
  }
  // The strip is painted over the finished ramp in the first 8 rows. The limit of min(w, 128)
  // keeps a narrow picture from writing past the end of its row.
  if (y < kBlock) {
    for (std::uint32_t x = 0; x < std::min(w, kBlock * kBits); ++x) {
      const std::uint8_t v = ((n >> (kBits - 1 - x / kBlock)) & 1) != 0 ? 255 : 0;
      out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = v;
    }
  }
}

}  // namespace

// The buffer must hold at least w * h * 4 bytes with no padding between rows; the size isn't
// checked here.
void render_pattern(std::span<std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  const auto ramp = blue_ramp(w);
  for (std::uint32_t y = 0; y < h; ++y) pattern_row(ramp, bgra.data() + std::size_t{y} * w * 4, y, h, n);
}

// Expects the same unpadded rows as render_pattern writes. It can't tell whether the picture is a
// test pattern: any picture that is large enough yields some number.
std::optional<std::uint16_t> read_frame_counter(std::span<const std::uint8_t> bgra, std::uint32_t w,
                                                std::uint32_t h) {
  if (w < kBlock * kBits || h < kBlock || bgra.size() < std::size_t{w} * h * 4) return std::nullopt;
  std::uint16_t n = 0;
  for (std::uint32_t bit = 0; bit < kBits; ++bit) {
    std::uint32_t sum = 0;
    // The inner 4 × 4 pixels of the block, away from edges that coding blurs.
    for (std::uint32_t y = 2; y < 6; ++y) {
      for (std::uint32_t x = 2; x < 6; ++x) {
        const std::uint8_t* p = bgra.data() + (std::size_t{y} * w + bit * kBlock + x) * 4;
        // Averages the three colours and leaves out alpha. With 16 samples a block, a white block
        // that coding dimmed to 200 sums to 3200, and 3200 / 16 = 200 still counts as a 1.
        sum += (p[0] + p[1] + p[2]) / 3;
      }
    }
    // Shifting left for each block puts the first one read into the highest bit, the order in
    // which the strip is drawn.
    n = static_cast<std::uint16_t>((n << 1) | (sum / 16 >= 128 ? 1 : 0));
  }
  return n;
}

// ---- the world's state ---------------------------------------------------------

namespace {

// Shared by the adapter's list, the output handles and the duplications, so it outlives its
// removal from the world and its holders can still see that it is gone.
struct SimOutput {
  std::uint64_t id = 0;
  SimOutputConfig config;
  bool removed = false;
  std::uint64_t generation = 0;  // bumped whenever open duplications lose access
  std::deque<ScriptStep> script;
  bool continuous = true;
  // Counts the images drawn over the output's whole life, so numbering carries on when a new
  // duplication replaces an old one.
  std::uint32_t frames = 0;
  int duplications = 0;
  Fp16Picture fp16;
};

struct SimAdapterRecord {
  AdapterDesc desc;
  bool video_support = true;
  std::vector<std::shared_ptr<SimOutput>> outputs;
};

}  // namespace

// Held by shared pointer from the world and from the objects it hands out, so a duplication stays
// usable after the world itself is destroyed.
struct SimDisplayWorld::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SimAdapterRecord> adapters;
  std::optional<CursorInfo> cursor = CursorInfo{.showing = true, .handle = 0x10003};
  Result<std::vector<DisplayPath>> paths = std::vector<DisplayPath>{};
  // Simulated time at 10,000 ticks per millisecond. It moves in acquire_next_frame and
  // advance_counter, not with real time.
  std::int64_t counter = 1'000'000'000;
  bool real_waits = false;
  std::uint32_t padding = 0;
  std::uint64_t next_id = 0x10001;
  std::shared_ptr<FaultPlan> faults;
  std::function<void(std::u16string_view, std::uint32_t)> on_present;

  // Call with the mutex held. Returns the first match in adapter order, or null for an unknown or
  // removed output.
  std::shared_ptr<SimOutput> find(std::u16string_view name) {
    for (auto& a : adapters) {
      for (auto& o : a.outputs) {
        if (o->config.name == name) return o;
      }
    }
    return nullptr;
  }
};

namespace {

using WorldState = SimDisplayWorld::State;

std::uint32_t display_width(const SimOutputConfig& c) { return static_cast<std::uint32_t>(c.desktop.right - c.desktop.left); }
std::uint32_t display_height(const SimOutputConfig& c) { return static_cast<std::uint32_t>(c.desktop.bottom - c.desktop.top); }
bool sideways(ModeRotation r) { return r == ModeRotation::Rotate90 || r == ModeRotation::Rotate270; }

// Size, rotation and format are fixed at construction. A reconfigured output counts as lost before
// anything more is drawn, so the texture size and the output's configuration agree whenever render
// runs.
class SimDuplication final : public OutputDuplication {
 public:
  SimDuplication(std::shared_ptr<WorldState> state, std::shared_ptr<SimOutput> output, std::uint64_t device_id,
                 Format format)
      : state_(std::move(state)), output_(std::move(output)), device_id_(device_id) {
    const auto& c = output_->config;
    desc_.rotation = c.rotation;
    desc_.format = format;
    // The texture is in the panel's unrotated orientation: a 1080 × 1920 desktop at Rotate90 gives
    // a 1920 × 1080 texture.
    desc_.width = sideways(c.rotation) ? display_height(c) : display_width(c);
    desc_.height = sideways(c.rotation) ? display_width(c) : display_height(c);
    // The constructor reads the output without locking because SimOutputHandle::open already holds
    // the mutex.
    generation_ = output_->generation;
  }
  ~SimDuplication() override {
    // The destructor takes the world's mutex, so a duplication must not be destroyed while that
    // mutex is held.
    std::lock_guard lock(state_->mutex);
    --output_->duplications;
  }

  DuplicationDesc desc() const override { return desc_; }

  Result<AcquiredFrame> acquire_next_frame(std::uint32_t timeout_ms) override {
    // A planned fault answers before the script is looked at, so it doesn't use up a step.
    if (auto hr = state_->faults->take("AcquireNextFrame")) return std::unexpected(call_error("AcquireNextFrame", *hr));
    std::unique_lock lock(state_->mutex);
    if (holding_) return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorInvalidCall));
    // Taken once, before the loop, so that waking up and going round again doesn't lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (lost()) return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorAccessLost));
      std::optional<ScriptStep> step;
      // Scripted steps come first; continuous images fill in once the script is empty.
      if (!output_->script.empty()) {
        step = std::move(output_->script.front());
        output_->script.pop_front();
      } else if (output_->continuous) {
        step = ScriptStep::image();
      }
      if (!step) {
        // Waiting gives up the mutex, so another thread can add steps or change the output
        // meanwhile. Going round again repeats the check for lost access before a step is taken.
        if (state_->real_waits &&
            state_->changed.wait_until(lock, deadline, [&] { return !output_->script.empty() || lost(); })) {
          continue;
        }
        // Without real waits the timeout is returned at once and only simulated time passes: a
        // timeout of 16 ms adds 160,000 ticks.
        state_->counter += std::int64_t{timeout_ms} * 10'000;
        return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorWaitTimeout));
      }
      // Taking a step costs one simulated millisecond, including a step that fails.
      state_->counter += 10'000;
      if (step->fail) return std::unexpected(call_error("AcquireNextFrame", *step->fail));
      // A step with nothing in it plays a timeout, so a script can place quiet periods between
      // images.
      if (!step->new_image && !step->pointer && !step->shape) {
        state_->counter += std::int64_t{timeout_ms} * 10'000;
        return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorWaitTimeout));
      }
      AcquiredFrame frame;
      if (step->new_image) {
        const std::uint32_t n = ++output_->frames;
        render(n);
        // The observer runs with the world's mutex held, so it must not call back into methods
        // that lock the world. The picture is already drawn, but the caller doesn't have the frame
        // yet.
        if (state_->on_present) state_->on_present(output_->config.name, n);
        // Kept at 1 or more because DXGI uses a present time of 0 to say that the frame has no new
        // desktop image.
        frame.info.last_present_time = std::max<std::int64_t>(1, state_->counter - step->present_age);
        frame.info.accumulated_frames = 1;
      }
      if (step->pointer) {
        frame.info.last_mouse_update_time = state_->counter;
        frame.info.pointer = *step->pointer;
      }
      if (step->shape) {
        frame.info.last_mouse_update_time = state_->counter;
        frame.info.pointer = last_pointer_;
        // The size has to be read before the shape is moved out of the step on the next line.
        frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(step->shape->bytes.size());
        shape_ = std::move(step->shape);
      } else {
        // A shape belongs to the frame that brought it. After a frame without one,
        // get_frame_pointer_shape fails instead of returning an old shape.
        shape_.reset();
      }
      if (step->pointer) last_pointer_ = *step->pointer;
      // A pointer update can come before any image. It still needs a texture, so the current frame
      // number is drawn without being counted or reported as a new image.
      if (!texture_) render(output_->frames);
      frame.resource = texture_;
      holding_ = true;
      return frame;
    }
  }

  Result<PointerShapeInfo> get_frame_pointer_shape(std::span<std::uint8_t> buffer, std::uint32_t& required) override {
    if (auto hr = state_->faults->take("GetFramePointerShape")) {
      return std::unexpected(call_error("GetFramePointerShape", *hr));
    }
    std::lock_guard lock(state_->mutex);
    if (!holding_ || !shape_) return std::unexpected(call_error("GetFramePointerShape", kDxgiErrorInvalidCall));
    // Set before the size check so that a caller with too small a buffer learns what to allocate:
    // an empty buffer and a 4096-byte shape give MoreData with required at 4096.
    required = static_cast<std::uint32_t>(shape_->bytes.size());
    if (buffer.size() < shape_->bytes.size()) return std::unexpected(call_error("GetFramePointerShape", kDxgiErrorMoreData));
    std::memcpy(buffer.data(), shape_->bytes.data(), shape_->bytes.size());
    return shape_->info;
  }

  Result<void> release_frame() override {
    if (auto hr = state_->faults->take("ReleaseFrame")) return std::unexpected(call_error("ReleaseFrame", *hr));
    std::lock_guard lock(state_->mutex);
    if (!holding_) return std::unexpected(call_error("ReleaseFrame", kDxgiErrorInvalidCall));
    // Just the flag is cleared. The texture stays with the duplication, and the next image may be
    // drawn into it.
    holding_ = false;
    return {};
  }

 private:
  // Call with the mutex held. Comparing generations also catches an output that was detached and
  // attached again: it looks attached, but its generation went from 0 to 2. Generations only grow,
  // so lost access never comes back.
  bool lost() const {
    return output_->removed || !output_->config.attached || output_->generation != generation_;
  }

  TextureDesc texture_desc() const {
    return TextureDesc{.width = desc_.width, .height = desc_.height, .format = desc_.format, .bind = 0};
  }

  // Draws frame n in display orientation into the unrotated desktop texture.
  // The texture is the duplication's own and is drawn over in place, as
  // DXGI reuses its surfaces; one still referenced by a consumer (who should
  // have copied it before releasing the frame) is left as it was.
  void render(std::uint32_t n) {
    if (!texture_ || texture_.use_count() > 1) texture_ = std::make_shared<Texture2D>(device_id_, texture_desc());
    const auto& c = output_->config;
    const std::uint32_t dw = display_width(c), dh = display_height(c);
    const std::uint32_t tw = desc_.width, th = desc_.height;
    auto bytes = texture_->bytes_to_overwrite();  // every pixel is drawn below
    // Maps a display pixel to its place in the texture. For a 1080 × 1920 display at Rotate90 the
    // texture is 1920 × 1080: display (0, 0) goes to texel (0, 1079) and display (1079, 0) to
    // texel (0, 0).
    auto texture_index = [&](std::uint32_t x, std::uint32_t y) {
      std::uint32_t tx = x, ty = y;
      switch (c.rotation) {
        case ModeRotation::Rotate90: tx = y, ty = th - 1 - x; break;
        case ModeRotation::Rotate180: tx = tw - 1 - x, ty = th - 1 - y; break;
        case ModeRotation::Rotate270: tx = tw - 1 - y, ty = x; break;
        default: break;
      }
      return std::size_t{ty} * tw + tx;
    };
    if (desc_.format == Format::R16G16B16A16Float) {
      for (std::uint32_t y = 0; y < dh; ++y) {
        for (std::uint32_t x = 0; x < dw; ++x) {
          std::array<float, 4> v;
          if (output_->fp16) {
            // A custom picture gets display coordinates, before rotation, and its values are
            // stored as they are, without the sRGB conversion. It is called for each pixel with
            // the world's mutex held.
            v = output_->fp16(x, y, n);
          } else {
            const auto p = pattern_pixel(x, y, dw, dh, n);
            // FP16 pixels are stored red first while pattern_pixel returns blue first, hence the
            // reversed indices.
            v = {srgb_to_linear(p[2] / 255.0f), srgb_to_linear(p[1] / 255.0f), srgb_to_linear(p[0] / 255.0f), 1.0f};
          }
          const std::size_t i = texture_index(x, y);
          for (int k = 0; k < 4; ++k) {
            const std::uint16_t h = float_to_half(v[k]);
            // Each half is stored low byte first: 1.0 is 0x3C00, written as 00 3C.
            bytes[i * 8 + k * 2] = static_cast<std::uint8_t>(h & 0xff);
            bytes[i * 8 + k * 2 + 1] = static_cast<std::uint8_t>(h >> 8);
          }
        }
      }
      return;
    }
    if (ramp_.size() != dw) ramp_ = blue_ramp(dw);
    const bool upright = c.rotation != ModeRotation::Rotate90 && c.rotation != ModeRotation::Rotate180 &&
                         c.rotation != ModeRotation::Rotate270;
    // Without rotation the texture is as wide as the display, so each row can be drawn straight
    // into place.
    if (upright) {
      for (std::uint32_t y = 0; y < dh; ++y) pattern_row(ramp_, bytes.data() + std::size_t{y} * tw * 4, y, dh, n);
      return;
    }
    // For a rotated output each row is drawn upright into a scratch row and its pixels are then
    // copied to their turned positions, which keeps the per-row speed of pattern_row.
    row_.resize(std::size_t{dw} * 4);
    for (std::uint32_t y = 0; y < dh; ++y) {
      pattern_row(ramp_, row_.data(), y, dh, n);
      for (std::uint32_t x = 0; x < dw; ++x) std::memcpy(bytes.data() + texture_index(x, y) * 4, row_.data() + x * 4, 4);
    }
  }

  std::shared_ptr<WorldState> state_;
  std::shared_ptr<SimOutput> output_;
  std::uint64_t device_id_;
  DuplicationDesc desc_;
  std::uint64_t generation_ = 0;
  bool holding_ = false;
  std::shared_ptr<Texture2D> texture_;
  std::vector<std::uint8_t> ramp_, row_;
  std::optional<SimPointerShape> shape_;
  PointerPosition last_pointer_;
};

class SimOutputHandle final : public Output {
 public:
  SimOutputHandle(std::shared_ptr<WorldState> state, std::shared_ptr<SimOutput> output, Luid adapter)
      : state_(std::move(state)), output_(std::move(output)), adapter_(adapter) {}

  Result<OutputDesc> desc() override {
    if (auto hr = state_->faults->take("IDXGIOutput::GetDesc")) {
      return std::unexpected(call_error("IDXGIOutput::GetDesc", *hr));
    }
    std::lock_guard lock(state_->mutex);
    OutputDesc d;
    const auto& name = output_->config.name;
    // A name longer than the fixed array is cut to fit.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), d.device_name.size()), d.device_name.begin());
    d.desktop = output_->config.desktop;
    d.attached_to_desktop = output_->config.attached && !output_->removed;
    d.rotation = output_->config.rotation;
    // The number that monitor_is_primary looks up.
    d.monitor = output_->id;
    return d;
  }

  bool has_output5() override { return output_->config.has_output5; }

  Result<std::unique_ptr<OutputDuplication>> duplicate_output1(Device& device, std::span<const Format> formats) override {
    if (!output_->config.has_output5) return std::unexpected(call_error("DuplicateOutput1", kENoInterface));
    if (auto hr = state_->faults->take("DuplicateOutput1")) {
      // A planned kOk plays a call that reports success but hands back no object.
      if (*hr == kOk) return std::unique_ptr<OutputDuplication>();
      return std::unexpected(call_error("DuplicateOutput1", *hr));
    }
    // An FP16 desktop is delivered as FP16 only if the caller lists that format, and otherwise as
    // BGRA. A desktop in some third format keeps it, whatever the caller lists.
    Format format = Format::B8G8R8A8Unorm;
    if (output_->config.format == Format::R16G16B16A16Float &&
        std::find(formats.begin(), formats.end(), Format::R16G16B16A16Float) != formats.end()) {
      format = Format::R16G16B16A16Float;
    } else if (output_->config.format != Format::B8G8R8A8Unorm &&
               output_->config.format != Format::R16G16B16A16Float) {
      format = output_->config.format;
    }
    return open(device, format, "DuplicateOutput1");
  }

  Result<std::unique_ptr<OutputDuplication>> duplicate_output(Device& device) override {
    if (auto hr = state_->faults->take("DuplicateOutput")) {
      if (*hr == kOk) return std::unique_ptr<OutputDuplication>();
      return std::unexpected(call_error("DuplicateOutput", *hr));
    }
    // The old call can't duplicate an FP16 desktop.
    if (output_->config.format == Format::R16G16B16A16Float) {
      return std::unexpected(call_error("DuplicateOutput", kDxgiErrorUnsupported));
    }
    return open(device, output_->config.format, "DuplicateOutput");
  }

 private:
  Result<std::unique_ptr<OutputDuplication>> open(Device& device, Format format, std::string_view call) {
    std::lock_guard lock(state_->mutex);
    if (device.adapter().luid != adapter_) return std::unexpected(call_error(call, kEInvalidArg));
    if (output_->removed || !output_->config.attached) return std::unexpected(call_error(call, kDxgiErrorUnsupported));
    // A duplication that lost access still counts until it is destroyed, so a caller recovering
    // from AccessLost has to drop the old one before asking for a new one.
    if (output_->duplications > 0) return std::unexpected(call_error(call, kDxgiErrorNotCurrentlyAvailable));
    ++output_->duplications;
    return std::make_unique<SimDuplication>(state_, output_, device.id(), format);
  }

  std::shared_ptr<WorldState> state_;
  std::shared_ptr<SimOutput> output_;
  Luid adapter_;
};

// Description and video support are copies from the time of enumeration. The index stays valid
// because adapters are added but not removed.
class SimAdapter final : public Adapter {
 public:
  SimAdapter(std::shared_ptr<WorldState> state, std::size_t index, AdapterDesc desc, bool video)
      : state_(std::move(state)), index_(index), desc_(std::move(desc)), video_(video) {}

  Result<AdapterDesc> desc() override {
    if (auto hr = state_->faults->take("IDXGIAdapter::GetDesc")) {
      return std::unexpected(call_error("IDXGIAdapter::GetDesc", *hr));
    }
    return desc_;
  }

  Result<std::shared_ptr<Output>> enum_outputs(std::uint32_t index) override {
    if (auto hr = state_->faults->take("EnumOutputs")) return std::unexpected(call_error("EnumOutputs", *hr));
    std::lock_guard lock(state_->mutex);
    // The list is read live, so after output 0 is removed the former output 1 answers at index 0.
    const auto& outputs = state_->adapters.at(index_).outputs;
    if (index >= outputs.size()) return std::unexpected(call_error("EnumOutputs", kDxgiErrorNotFound));
    return std::make_shared<SimOutputHandle>(state_, outputs[index], desc_.luid);
  }

  // Gives the description without asking the fault plan, so creating a device doesn't trigger a
  // fault meant for desc.
  const AdapterDesc& record() const { return desc_; }
  bool video() const { return video_; }

 private:
  std::shared_ptr<WorldState> state_;
  std::size_t index_;
  AdapterDesc desc_;
  bool video_;
};

class SimFactory final : public Factory {
 public:
  explicit SimFactory(std::shared_ptr<WorldState> state) : state_(std::move(state)) {}
  Result<std::shared_ptr<Adapter>> enum_adapters1(std::uint32_t index) override {
    if (auto hr = state_->faults->take("EnumAdapters1")) return std::unexpected(call_error("EnumAdapters1", *hr));
    std::lock_guard lock(state_->mutex);
    // The first index past the end gives NotFound, which is how a DXGI enumeration loop knows to
    // stop.
    if (index >= state_->adapters.size()) return std::unexpected(call_error("EnumAdapters1", kDxgiErrorNotFound));
    const auto& a = state_->adapters[index];
    return std::make_shared<SimAdapter>(state_, index, a.desc, a.video_support);
  }

 private:
  std::shared_ptr<WorldState> state_;
};

}  // namespace

// ---- SimDisplayWorld ------------------------------------------------------------

SimDisplayWorld::SimDisplayWorld()
    : state_(std::make_shared<State>()), faults_(std::make_shared<FaultPlan>()) {
  // World and State share one plan, so faults set through the world also reach adapters, outputs
  // and duplications handed out earlier.
  state_->faults = faults_;
}

SimDisplayWorld::~SimDisplayWorld() = default;

std::size_t SimDisplayWorld::add_adapter(std::u16string description, bool video_support) {
  std::lock_guard lock(state_->mutex);
  SimAdapterRecord a;
  a.desc.description = std::move(description);
  // Built from the count before the new adapter is added, so the first gets 0x1000 and the second
  // 0x1001. Output handles compare these values to reject a device from another adapter.
  a.desc.luid = Luid{static_cast<std::uint32_t>(0x1000 + state_->adapters.size()), 0};
  a.video_support = video_support;
  state_->adapters.push_back(std::move(a));
  return state_->adapters.size() - 1;
}

void SimDisplayWorld::add_output(std::size_t adapter, SimOutputConfig config) {
  std::lock_guard lock(state_->mutex);
  auto o = std::make_shared<SimOutput>();
  o->id = state_->next_id++;
  o->config = std::move(config);
  // An unknown adapter index throws std::out_of_range.
  state_->adapters.at(adapter).outputs.push_back(std::move(o));
  state_->changed.notify_all();
}

void SimDisplayWorld::remove_output(std::u16string_view name) {
  std::lock_guard lock(state_->mutex);
  for (auto& a : state_->adapters) {
    for (auto it = a.outputs.begin(); it != a.outputs.end(); ++it) {
      if ((*it)->config.name == name) {
        (*it)->removed = true;
        ++(*it)->generation;
        a.outputs.erase(it);
        state_->changed.notify_all();
        // Erasing invalidates the iterator, so the loops must end here.
        return;
      }
    }
  }
}

void SimDisplayWorld::set_attached(std::u16string_view name, bool attached) {
  std::lock_guard lock(state_->mutex);
  if (auto o = state_->find(name)) {
    // Only a real change costs access; setting the value it already has leaves an open duplication
    // working.
    if (o->config.attached != attached) ++o->generation;
    o->config.attached = attached;
  }
  state_->changed.notify_all();
}

void SimDisplayWorld::set_primary(std::u16string_view name, std::optional<bool> primary) {
  std::lock_guard lock(state_->mutex);
  if (auto o = state_->find(name)) o->config.primary = primary;
}

void SimDisplayWorld::reconfigure(std::u16string_view name, Rect desktop, ModeRotation rotation, Format format) {
  std::lock_guard lock(state_->mutex);
  if (auto o = state_->find(name)) {
    o->config.desktop = desktop;
    o->config.rotation = rotation;
    o->config.format = format;
    // Open duplications lose access even if the new values equal the old ones.
    ++o->generation;
  }
  state_->changed.notify_all();
}

// Steps are added behind those still waiting and belong to the output, so a later duplication
// carries on with what an earlier one left. Steps for an unknown name are dropped.
void SimDisplayWorld::script(std::u16string_view name, std::vector<ScriptStep> steps) {
  std::lock_guard lock(state_->mutex);
  if (auto o = state_->find(name)) {
    for (auto& s : steps) o->script.push_back(std::move(s));
  }
  state_->changed.notify_all();
}

void SimDisplayWorld::set_continuous(std::u16string_view name, bool continuous) {
  std::lock_guard lock(state_->mutex);
  if (auto o = state_->find(name)) o->continuous = continuous;
  state_->changed.notify_all();
}

void SimDisplayWorld::set_fp16_picture(std::u16string_view name, Fp16Picture picture) {
  std::lock_guard lock(state_->mutex);
  if (auto o = state_->find(name)) o->fp16 = std::move(picture);
}

void SimDisplayWorld::set_present_observer(std::function<void(std::u16string_view, std::uint32_t)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->on_present = std::move(observer);
}

std::uint32_t SimDisplayWorld::frames_presented(std::u16string_view name) const {
  std::lock_guard lock(state_->mutex);
  auto o = state_->find(name);
  return o ? o->frames : 0;
}

// Includes duplications that lost access but still exist. A removed output gives 0 even while one
// is held, since its name is no longer found.
int SimDisplayWorld::open_duplications(std::u16string_view name) const {
  std::lock_guard lock(state_->mutex);
  auto o = state_->find(name);
  return o ? o->duplications : 0;
}

void SimDisplayWorld::set_real_waits(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->real_waits = on;
}

void SimDisplayWorld::set_row_pitch_padding(std::uint32_t bytes) {
  std::lock_guard lock(state_->mutex);
  // Read when a device is created, so devices that already exist keep their padding.
  state_->padding = bytes;
}

void SimDisplayWorld::set_cursor_info(std::optional<CursorInfo> info) {
  std::lock_guard lock(state_->mutex);
  state_->cursor = info;
}

void SimDisplayWorld::set_display_paths(Result<std::vector<DisplayPath>> paths) {
  std::lock_guard lock(state_->mutex);
  state_->paths = std::move(paths);
}

void SimDisplayWorld::advance_counter(std::int64_t ticks) {
  std::lock_guard lock(state_->mutex);
  state_->counter += ticks;
}

Result<std::unique_ptr<Factory>> SimDisplayWorld::create_dxgi_factory1() {
  if (auto hr = faults_->take("CreateDXGIFactory1")) return std::unexpected(call_error("CreateDXGIFactory1", *hr));
  return std::make_unique<SimFactory>(state_);
}

Result<CreatedDevice> SimDisplayWorld::d3d11_create_device(Adapter& adapter, std::uint32_t flags) {
  if (auto hr = faults_->take("D3D11CreateDevice")) {
    // As with duplication, a planned kOk gives success with nothing in it.
    if (*hr == kOk) return CreatedDevice{};
    return std::unexpected(call_error("D3D11CreateDevice", *hr));
  }
  // Only adapters from this simulation carry the record a device needs; any other Adapter is
  // refused as an invalid argument.
  auto* sim = dynamic_cast<SimAdapter*>(&adapter);
  if (sim == nullptr) return std::unexpected(call_error("D3D11CreateDevice", kEInvalidArg));
  if ((flags & kCreateDeviceVideoSupport) != 0 && !sim->video()) {
    return std::unexpected(call_error("D3D11CreateDevice", kEInvalidArg));
  }
  auto device = std::make_shared<Device>(next_device_id(), sim->record(), sim->video(), faults_);
  {
    std::lock_guard lock(state_->mutex);
    device->set_row_pitch_padding(state_->padding);
  }
  CreatedDevice created{device, &device->immediate_context()};
  // A separate fault name, so a test can get a valid device together with a null context.
  if (auto hr = faults_->take("D3D11CreateDevice.context"); hr && *hr == kOk) created.context = nullptr;
  return created;
}

std::optional<bool> SimDisplayWorld::monitor_is_primary(std::uint64_t monitor) {
  // Any planned fault gives nullopt whatever its code, the same answer as for an unknown monitor
  // or an output whose primary flag is unset.
  if (faults_->take("GetMonitorInfoW")) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  for (auto& a : state_->adapters) {
    for (auto& o : a.outputs) {
      if (o->id == monitor) return o->config.primary;
    }
  }
  return std::nullopt;
}

std::optional<CursorInfo> SimDisplayWorld::get_cursor_info() {
  if (faults_->take("GetCursorInfo")) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->cursor;
}

std::int64_t SimDisplayWorld::query_performance_counter() {
  std::lock_guard lock(state_->mutex);
  return state_->counter;
}

Result<std::vector<DisplayPath>> SimDisplayWorld::query_display_config() {
  if (auto hr = faults_->take("QueryDisplayConfig")) return std::unexpected(call_error("QueryDisplayConfig", *hr));
  std::lock_guard lock(state_->mutex);
  return state_->paths;
}

}  // namespace corvane::platform::sim
