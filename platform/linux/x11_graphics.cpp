#include "platform/linux/x11_graphics.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/x11_errors.h"

namespace corvane::platform::gfx {
namespace {

std::int64_t counter_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using x11::DisplayPtr;

std::u16string output_name(int screen) {
  const std::string s = fmt::format("\\\\.\\DISPLAY{}", screen + 1);
  return {s.begin(), s.end()};
}

// One duplication: its own connection, used by the capture thread only.
class X11Duplication final : public OutputDuplication {
 public:
  static Result<std::unique_ptr<OutputDuplication>> open(const std::string& name, int screen, std::uint64_t device_id,
                                                         const std::shared_ptr<FaultPlan>& faults) {
    DisplayPtr dpy(XOpenDisplay(name.c_str()));
    if (!dpy) return std::unexpected(call_error("DuplicateOutput", kDxgiErrorUnsupported));
    auto d = std::unique_ptr<X11Duplication>(new X11Duplication(std::move(dpy), screen, device_id, faults));
    if (auto r = d->init(); !r) return std::unexpected(std::move(r.error()));
    return std::unique_ptr<OutputDuplication>(std::move(d));
  }

  ~X11Duplication() override {
    Display* d = dpy_.get();
    if (image_ != nullptr) {
      if (shm_attached_) XShmDetach(d, &shm_);
      XDestroyImage(image_);
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    if (damage_ != 0) XDamageDestroy(d, damage_);
    XSync(d, False);
  }

  DuplicationDesc desc() const override { return desc_; }

  Result<AcquiredFrame> acquire_next_frame(std::uint32_t timeout_ms) override {
    if (auto hr = faults_->take("AcquireNextFrame")) return std::unexpected(call_error("AcquireNextFrame", *hr));
    if (holding_) return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorInvalidCall));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      drain_events();
      // The images are the old size's: lost for good, a new duplication
      // takes the new size.
      if (resized_) return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorAccessLost));
      const bool moved = query_pointer();
      if (dirty_ || moved || shape_changed_ || first_) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorWaitTimeout));
      // Pointer moves bring no event, so wait in short slices.
      pollfd p{ConnectionNumber(dpy_.get()), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 10)));
    }

    AcquiredFrame frame;
    const std::int64_t now = counter_now();
    if (dirty_ || first_) {
      if (auto r = grab(); !r) return std::unexpected(std::move(r.error()));
      frame.info.last_present_time = now;
      frame.info.accumulated_frames = 1;
      dirty_ = false;
    }
    if (pointer_news_ || shape_changed_ || first_) {
      frame.info.last_mouse_update_time = now;
      frame.info.pointer = PointerPosition{pointer_x_ - hot_x_, pointer_y_ - hot_y_, true};
      pointer_news_ = false;
    }
    if (shape_changed_) {
      fetch_shape();
      frame.info.last_mouse_update_time = now;
      frame.info.pointer = PointerPosition{pointer_x_ - hot_x_, pointer_y_ - hot_y_, true};
      frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(shape_bytes_.size());
      shape_changed_ = false;
      shape_pending_ = true;
    }
    first_ = false;
    frame.resource = texture_;
    holding_ = true;
    return frame;
  }

  Result<PointerShapeInfo> get_frame_pointer_shape(std::span<std::uint8_t> buffer, std::uint32_t& required) override {
    if (auto hr = faults_->take("GetFramePointerShape")) return std::unexpected(call_error("GetFramePointerShape", *hr));
    if (!holding_ || !shape_pending_) return std::unexpected(call_error("GetFramePointerShape", kDxgiErrorInvalidCall));
    required = static_cast<std::uint32_t>(shape_bytes_.size());
    if (buffer.size() < shape_bytes_.size()) return std::unexpected(call_error("GetFramePointerShape", kDxgiErrorMoreData));
    std::memcpy(buffer.data(), shape_bytes_.data(), shape_bytes_.size());
    return shape_info_;
  }

  Result<void> release_frame() override {
    if (auto hr = faults_->take("ReleaseFrame")) return std::unexpected(call_error("ReleaseFrame", *hr));
    if (!holding_) return std::unexpected(call_error("ReleaseFrame", kDxgiErrorInvalidCall));
    holding_ = false;
    shape_pending_ = false;
    return {};
  }

 private:
  X11Duplication(DisplayPtr dpy, int screen, std::uint64_t device_id, std::shared_ptr<FaultPlan> faults)
      : dpy_(std::move(dpy)), screen_(screen), device_id_(device_id), faults_(std::move(faults)) {
    shm_.shmid = -1;
    shm_.shmaddr = nullptr;
  }

  Result<void> init() {
    Display* d = dpy_.get();
    root_ = RootWindow(d, screen_);
    int event = 0, error = 0;
    if (XRRQueryExtension(d, &randr_event_, &error)) XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    // The size is asked after the notices are selected, so a change after
    // the answer brings one (the size the connection began with may be old).
    Window root_ret = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, root_depth = 0;
    if (!XGetGeometry(d, root_, &root_ret, &x, &y, &w, &h, &border, &root_depth))
      return std::unexpected(call_error("DuplicateOutput", kDxgiErrorAccessLost));
    desc_ = DuplicationDesc{w, h, Format::B8G8R8A8Unorm, ModeRotation::Identity};
    if (!XDamageQueryExtension(d, &damage_event_, &error)) return std::unexpected(call_error("DuplicateOutput", kDxgiErrorUnsupported));
    if (!XFixesQueryExtension(d, &fixes_event_, &error)) return std::unexpected(call_error("DuplicateOutput", kDxgiErrorUnsupported));
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);

    Visual* visual = DefaultVisual(d, screen_);
    const int depth = DefaultDepth(d, screen_);
    if (depth != 24 && depth != 32) return std::unexpected(call_error("DuplicateOutput", kDxgiErrorUnsupported));
    if (XShmQueryExtension(d)) {
      image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                               static_cast<unsigned>(w), static_cast<unsigned>(h));
      if (image_ != nullptr) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                            IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          // Marked for removal now: it goes when both sides detach.
          shmctl(shm_.shmid, IPC_RMID, nullptr);
          shm_.readOnly = False;
          if (shm_.shmaddr != reinterpret_cast<char*>(-1) && attach_shm()) shm_attached_ = true;
        }
        if (!shm_attached_) {
          if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
          shm_.shmaddr = nullptr;
          image_->data = nullptr;
          XDestroyImage(image_);
          image_ = nullptr;
        }
      }
    }
    (void)event;
    texture_ = std::make_shared<Texture2D>(device_id_, TextureDesc{.width = desc_.width, .height = desc_.height});
    hot_x_ = hot_y_ = 0;
    shape_changed_ = true;
    XSync(d, False);
    return {};
  }

  // XShmAttach reports failure through the error handler: the process's
  // one handler, which notes it for this thread (the one that waits for the
  // answer). Swapping the handler here would take other threads' errors
  // meanwhile, and give this one's to theirs.
  bool attach_shm() {
    Bool ok = False;
    return x11::checked(dpy_.get(), [&] { ok = XShmAttach(dpy_.get(), &shm_); }) && ok;
  }

  void drain_events() {
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event_ + XDamageNotify) {
        dirty_ = true;
      } else if (e.type == fixes_event_ + XFixesCursorNotify) {
        shape_changed_ = true;
      } else if (randr_event_ != 0 && e.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&e);
        // A new rate or a rotation at the same size leaves the images as
        // they are.
        resized_ |= std::cmp_not_equal(DisplayWidth(d, screen_), desc_.width) ||
                    std::cmp_not_equal(DisplayHeight(d, screen_), desc_.height);
      }
    }
  }

  bool query_pointer() {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy_.get(), root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    if (rx == pointer_x_ && ry == pointer_y_) return false;
    pointer_x_ = rx;
    pointer_y_ = ry;
    pointer_news_ = true;
    return true;
  }

  Result<void> grab() {
    Display* d = dpy_.get();
    XDamageSubtract(d, damage_, None, None);
    XImage* img = image_;
    XImage* owned = nullptr;
    if (shm_attached_) {
      if (!XShmGetImage(d, root_, image_, 0, 0, AllPlanes)) return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorAccessLost));
    } else {
      owned = XGetImage(d, root_, 0, 0, desc_.width, desc_.height, AllPlanes, ZPixmap);
      if (owned == nullptr) return std::unexpected(call_error("AcquireNextFrame", kDxgiErrorAccessLost));
      img = owned;
    }
    // A texture a consumer still reads stays as it was.
    if (texture_.use_count() > 1) {
      texture_ = std::make_shared<Texture2D>(device_id_, TextureDesc{.width = desc_.width, .height = desc_.height});
    }
    auto out = texture_->bytes_to_overwrite();  // every row is filled below
    const std::size_t row = std::size_t{desc_.width} * 4;
    for (std::uint32_t y = 0; y < desc_.height; ++y) {
      std::uint8_t* dst = out.data() + y * row;
      if (img->bits_per_pixel == 32) {
        std::memcpy(dst, img->data + std::size_t{y} * img->bytes_per_line, row);
        for (std::size_t x = 3; x < row; x += 4) dst[x] = 255;
      } else {
        for (std::uint32_t x = 0; x < desc_.width; ++x) {
          const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
          dst[x * 4 + 0] = static_cast<std::uint8_t>(p & 0xff);
          dst[x * 4 + 1] = static_cast<std::uint8_t>((p >> 8) & 0xff);
          dst[x * 4 + 2] = static_cast<std::uint8_t>((p >> 16) & 0xff);
          dst[x * 4 + 3] = 255;
        }
      }
    }
    if (owned != nullptr) XDestroyImage(owned);
    return {};
  }

  // XFixes cursor images are premultiplied ARGB; DXGI colour shapes are BGRA
  // with straight alpha.
  void fetch_shape() {
    XFixesCursorImage* c = XFixesGetCursorImage(dpy_.get());
    if (c == nullptr) return;
    const std::uint32_t w = c->width, h = c->height;
    shape_bytes_.assign(std::size_t{w} * h * 4, 0);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      const auto argb = static_cast<std::uint32_t>(c->pixels[i]);
      const std::uint32_t a = argb >> 24;
      auto un = [a](std::uint32_t v) { return a == 0 ? 0u : std::min(255u, (v * 255 + a / 2) / a); };
      shape_bytes_[i * 4 + 0] = static_cast<std::uint8_t>(un(argb & 0xff));
      shape_bytes_[i * 4 + 1] = static_cast<std::uint8_t>(un((argb >> 8) & 0xff));
      shape_bytes_[i * 4 + 2] = static_cast<std::uint8_t>(un((argb >> 16) & 0xff));
      shape_bytes_[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    shape_info_ = PointerShapeInfo{PointerShapeType::Color, w, h, w * 4, c->xhot, c->yhot};
    hot_x_ = c->xhot;
    hot_y_ = c->yhot;
    XFree(c);
  }

  DisplayPtr dpy_;
  int screen_;
  std::uint64_t device_id_;
  std::shared_ptr<FaultPlan> faults_;
  Window root_ = 0;
  DuplicationDesc desc_;
  int damage_event_ = 0, fixes_event_ = 0, randr_event_ = 0;
  Damage damage_ = 0;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  XImage* image_ = nullptr;
  std::shared_ptr<Texture2D> texture_;
  bool first_ = true, dirty_ = false, shape_changed_ = false, shape_pending_ = false, pointer_news_ = false;
  bool holding_ = false;
  bool resized_ = false;  // the screen's size is no longer desc_'s
  int pointer_x_ = -1, pointer_y_ = -1, hot_x_ = 0, hot_y_ = 0;
  std::vector<std::uint8_t> shape_bytes_;
  PointerShapeInfo shape_info_;
};

class X11Output final : public Output {
 public:
  X11Output(std::string name, int screen, OutputDesc desc, Luid luid, std::shared_ptr<FaultPlan> faults)
      : name_(std::move(name)), screen_(screen), desc_(desc), luid_(luid), faults_(std::move(faults)) {}
  Result<OutputDesc> desc() override {
    if (auto hr = faults_->take("IDXGIOutput::GetDesc")) return std::unexpected(call_error("IDXGIOutput::GetDesc", *hr));
    return desc_;
  }
  bool has_output5() override { return true; }
  Result<std::unique_ptr<OutputDuplication>> duplicate_output1(Device& device, std::span<const Format>) override {
    return duplicate("DuplicateOutput1", device);
  }
  Result<std::unique_ptr<OutputDuplication>> duplicate_output(Device& device) override {
    return duplicate("DuplicateOutput", device);
  }

 private:
  Result<std::unique_ptr<OutputDuplication>> duplicate(std::string_view call, Device& device) {
    if (auto hr = faults_->take(call)) {
      if (*hr == kOk) return std::unique_ptr<OutputDuplication>();
      return std::unexpected(call_error(call, *hr));
    }
    if (device.adapter().luid != luid_) return std::unexpected(call_error(call, kEInvalidArg));
    return X11Duplication::open(name_, screen_, device.id(), faults_);
  }
  std::string name_;
  int screen_;
  OutputDesc desc_;
  Luid luid_;
  std::shared_ptr<FaultPlan> faults_;
};

class X11Adapter final : public Adapter {
 public:
  X11Adapter(std::string name, std::vector<OutputDesc> outputs, AdapterDesc desc, std::shared_ptr<FaultPlan> faults)
      : name_(std::move(name)), outputs_(std::move(outputs)), desc_(std::move(desc)), faults_(std::move(faults)) {}
  Result<AdapterDesc> desc() override { return desc_; }
  Result<std::shared_ptr<Output>> enum_outputs(std::uint32_t index) override {
    if (index >= outputs_.size()) return std::unexpected(call_error("EnumOutputs", kDxgiErrorNotFound));
    return std::make_shared<X11Output>(name_, static_cast<int>(index), outputs_[index], desc_.luid, faults_);
  }
  const AdapterDesc& record() const { return desc_; }

 private:
  std::string name_;
  std::vector<OutputDesc> outputs_;
  AdapterDesc desc_;
  std::shared_ptr<FaultPlan> faults_;
};

class X11Graphics final : public GraphicsSystem {
 public:
  X11Graphics(std::string name, DisplayPtr dpy) : name_(std::move(name)), dpy_(std::move(dpy)) {
    const std::string text = "X11 " + name_;
    adapter_.description.assign(text.begin(), text.end());
    adapter_.luid = Luid{0x11, 0};
    Display* d = dpy_.get();
    int error = 0;
    if (XRRQueryExtension(d, &randr_event_, &error)) {
      for (int s = 0; s < ScreenCount(d); ++s) XRRSelectInput(d, RootWindow(d, s), RRScreenChangeNotifyMask);
    }
  }

  Result<std::unique_ptr<Factory>> create_dxgi_factory1() override {
    if (auto hr = faults_->take("CreateDXGIFactory1")) return std::unexpected(call_error("CreateDXGIFactory1", *hr));
    std::vector<OutputDesc> outputs;
    {
      std::lock_guard lock(mutex_);
      follow_screen_changes();
      for (int s = 0; s < ScreenCount(dpy_.get()); ++s) {
        OutputDesc d;
        const auto name = output_name(s);
        std::copy_n(name.begin(), std::min(name.size(), d.device_name.size()), d.device_name.begin());
        d.desktop = Rect{0, 0, DisplayWidth(dpy_.get(), s), DisplayHeight(dpy_.get(), s)};
        d.monitor = static_cast<std::uint64_t>(s) + 1;
        outputs.push_back(d);
      }
    }
    class OneAdapter final : public Factory {
     public:
      explicit OneAdapter(std::shared_ptr<X11Adapter> a) : a_(std::move(a)) {}
      Result<std::shared_ptr<Adapter>> enum_adapters1(std::uint32_t i) override {
        if (i > 0) return std::unexpected(call_error("EnumAdapters1", kDxgiErrorNotFound));
        return a_;
      }
      std::shared_ptr<X11Adapter> a_;
    };
    return std::make_unique<OneAdapter>(std::make_shared<X11Adapter>(name_, std::move(outputs), adapter_, faults_));
  }

  Result<CreatedDevice> d3d11_create_device(Adapter& adapter, std::uint32_t) override {
    if (auto hr = faults_->take("D3D11CreateDevice")) {
      if (*hr == kOk) return CreatedDevice{};
      return std::unexpected(call_error("D3D11CreateDevice", *hr));
    }
    auto* x = dynamic_cast<X11Adapter*>(&adapter);
    if (x == nullptr) return std::unexpected(call_error("D3D11CreateDevice", kEInvalidArg));
    auto device = std::make_shared<Device>(next_device_id(), x->record(), true, faults_);
    return CreatedDevice{device, &device->immediate_context()};
  }

  std::optional<bool> monitor_is_primary(std::uint64_t monitor) override {
    if (monitor == 0) return std::nullopt;
    return monitor == 1;
  }

  std::optional<CursorInfo> get_cursor_info() override {
    std::lock_guard lock(mutex_);
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy_.get(), DefaultRootWindow(dpy_.get()), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
      return std::nullopt;
    }
    return CursorInfo{.showing = true, .suppressed = false, .handle = 1, .x = rx, .y = ry};
  }

  std::int64_t query_performance_counter() override { return counter_now(); }
  std::int64_t query_performance_frequency() override { return 1'000'000'000; }
  Result<std::vector<DisplayPath>> query_display_config() override { return std::vector<DisplayPath>{}; }

 private:
  // Takes in RandR's notices of new screen sizes, so that DisplayWidth and
  // DisplayHeight give the sizes now. A round trip first: a change the
  // server made before this call has its notice read by then.
  void follow_screen_changes() {
    Display* d = dpy_.get();
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (randr_event_ != 0 && e.type == randr_event_ + RRScreenChangeNotify) XRRUpdateConfiguration(&e);
    }
  }

  std::string name_;
  std::mutex mutex_;
  DisplayPtr dpy_;
  int randr_event_ = 0;
  AdapterDesc adapter_;
  std::shared_ptr<FaultPlan> faults_ = std::make_shared<FaultPlan>();
};

}  // namespace

Result<std::unique_ptr<GraphicsSystem>> make_x11_graphics(const std::string& display_name) {
  // A request that races a change of the screen (an image of a size that
  // just went away) fails as an error the calls report, never through
  // Xlib's default handler, which would end the process.
  x11::init_threads_and_errors();
  DisplayPtr dpy(XOpenDisplay(display_name.c_str()));
  if (!dpy) return fail("can't open the X display {}", display_name);
  int event = 0, error = 0;
  if (!XDamageQueryExtension(dpy.get(), &event, &error)) return fail("the X server {} has no DAMAGE extension", display_name);
  if (!XFixesQueryExtension(dpy.get(), &event, &error)) return fail("the X server {} has no XFIXES extension", display_name);
  return std::make_unique<X11Graphics>(display_name, std::move(dpy));
}

}  // namespace corvane::platform::gfx
