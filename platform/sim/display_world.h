// The synthetic display world: adapters with outputs whose desktops show a
// deterministic picture, for tests of capture and of the layers that change
// the display configuration (an output can appear, be detached, rotated or
// removed while a duplication runs on it).
//
// Each output has a script of steps that its duplication's AcquireNextFrame
// consumes one per call: a new image (frame n of the picture, n counting from
// 1 per output), pointer moves and shapes, idle periods (the wait times out),
// failures such as access lost. When the script is empty the output either
// presents a new image on every call (the default) or stays still.
//
// The picture of frame n carries n in its top-left corner as 16 blocks of
// 8 × 8 pixels (bit 15 first, white for 1), so a test can read the counter
// back even after lossy coding; the rest is smooth gradients.
//
// Performance-counter time is virtual: 10 MHz, advanced by 1 ms per
// acquisition. With real waits on, an idle acquisition blocks on a real
// condition variable until its timeout or until a step is scripted, so
// capture threads can run against the world in real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/graphics.h"

namespace corvane::platform::sim {

// The BGRA pixel of the picture at display position (x, y) of a w × h
// display in frame n.
std::array<std::uint8_t, 4> pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t n);
// The whole picture, BGRA rows of w × 4 bytes.
void render_pattern(std::span<std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::uint32_t n);
// The frame counter read back from a picture (each block's mean against
// mid-grey), or none when the picture is smaller than the blocks.
std::optional<std::uint16_t> read_frame_counter(std::span<const std::uint8_t> bgra, std::uint32_t w,
                                                std::uint32_t h);

struct SimPointerShape {
  gfx::PointerShapeInfo info;
  std::vector<std::uint8_t> bytes;
};

struct ScriptStep {
  bool new_image = false;
  // How long before its acquisition the image was presented, in counter ticks.
  std::int64_t present_age = 0;
  std::optional<gfx::PointerPosition> pointer;
  std::optional<SimPointerShape> shape;
  // AcquireNextFrame fails with this code (for example access lost).
  std::optional<gfx::HResult> fail;

  static ScriptStep image() {
    ScriptStep s;
    s.new_image = true;
    return s;
  }
  static ScriptStep idle() { return ScriptStep{}; }
  static ScriptStep move(std::int32_t x, std::int32_t y, bool visible = true) {
    ScriptStep s;
    s.pointer = gfx::PointerPosition{x, y, visible};
    return s;
  }
  static ScriptStep pointer_shape(SimPointerShape shape) {
    ScriptStep s;
    s.shape = std::move(shape);
    return s;
  }
  static ScriptStep failure(gfx::HResult hr) {
    ScriptStep s;
    s.fail = hr;
    return s;
  }
};

struct SimOutputConfig {
  std::u16string name;  // the GDI device name, e.g. u"\\\\.\\DISPLAY1"
  gfx::Rect desktop;    // in display orientation
  gfx::ModeRotation rotation = gfx::ModeRotation::Identity;
  gfx::Format format = gfx::Format::B8G8R8A8Unorm;
  bool attached = true;
  // GetMonitorInfoW's primary flag; none makes the call fail.
  std::optional<bool> primary = false;
  bool has_output5 = true;
};

// Linear scRGB (1.0 = 80 nits) of the picture at display position (x, y) in
// frame n, for outputs whose desktop is FP16.
using Fp16Picture = std::function<std::array<float, 4>(std::uint32_t x, std::uint32_t y, std::uint32_t n)>;

class SimDisplayWorld final : public gfx::GraphicsSystem {
 public:
  SimDisplayWorld();
  ~SimDisplayWorld() override;
  SimDisplayWorld(const SimDisplayWorld&) = delete;
  SimDisplayWorld& operator=(const SimDisplayWorld&) = delete;

  // Adds an adapter; returns its index.
  std::size_t add_adapter(std::u16string description, bool video_support = true);
  // Adds an output to an adapter (after its existing ones).
  void add_output(std::size_t adapter, SimOutputConfig config);
  // Removes the output: duplications on it lose access.
  void remove_output(std::u16string_view name);
  // Attaches or detaches it from the desktop: detaching loses access too.
  void set_attached(std::u16string_view name, bool attached);
  void set_primary(std::u16string_view name, std::optional<bool> primary);
  // Changes its desktop (a mode change or rotation): duplications lose access.
  void reconfigure(std::u16string_view name, gfx::Rect desktop, gfx::ModeRotation rotation, gfx::Format format);

  // Appends steps to the output's script.
  void script(std::u16string_view name, std::vector<ScriptStep> steps);
  // What an acquisition does when the script is empty: present a new image
  // (true, the default) or time out.
  void set_continuous(std::u16string_view name, bool continuous);
  void set_fp16_picture(std::u16string_view name, Fp16Picture picture);
  // Called with the output's name and the frame number whenever an output
  // presents a new image: on the acquiring thread, under the world's lock,
  // so it must be quick and must not call into the world.
  void set_present_observer(std::function<void(std::u16string_view, std::uint32_t)> observer);
  // Images presented so far on the output (the last frame number).
  std::uint32_t frames_presented(std::u16string_view name) const;
  // Duplications now open on the output.
  int open_duplications(std::u16string_view name) const;
  // Idle acquisitions block for their timeout (see the header comment).
  void set_real_waits(bool on);

  // Devices made from now on pad every staging row by `bytes`.
  void set_row_pitch_padding(std::uint32_t bytes);

  void set_cursor_info(std::optional<gfx::CursorInfo> info);
  void set_display_paths(Result<std::vector<gfx::DisplayPath>> paths);
  // Adds `ticks` to the performance counter.
  void advance_counter(std::int64_t ticks);

  gfx::FaultPlan& faults() { return *faults_; }
  const std::shared_ptr<gfx::FaultPlan>& fault_plan() const { return faults_; }

  // GraphicsSystem
  Result<std::unique_ptr<gfx::Factory>> create_dxgi_factory1() override;
  Result<gfx::CreatedDevice> d3d11_create_device(gfx::Adapter& adapter, std::uint32_t flags) override;
  std::optional<bool> monitor_is_primary(std::uint64_t monitor) override;
  std::optional<gfx::CursorInfo> get_cursor_info() override;
  std::int64_t query_performance_counter() override;
  std::int64_t query_performance_frequency() override { return 10'000'000; }
  Result<std::vector<gfx::DisplayPath>> query_display_config() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<gfx::FaultPlan> faults_;
};

}  // namespace corvane::platform::sim
