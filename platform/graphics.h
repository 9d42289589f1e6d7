// Direct3D 11 and DXGI in the shape of the calls the capture code makes:
// adapters and their outputs, devices with an immediate and deferred
// contexts, 2D textures (BGRA8, RGBA16F, NV12) with staging maps, desktop
// duplication with its frame information and pointer shapes, the cursor and
// monitor questions, the performance counter and the display configuration's
// SDR white level.
//
// Textures live in memory on every back end (there is no GPU here): a
// "texture" is a byte image with the description Direct3D would keep, and
// context operations copy bytes. A whole-texture copy, which a GPU does
// without the CPU, shares the source's bytes until either texture is written,
// so it costs the calling thread nothing either. A staging map hands out rows
// with the device's row pitch, which may be padded past width × bytes per
// pixel as real drivers do. The back ends differ in where outputs and desktop images
// come from: the synthetic display world (platform/sim/display_world.h) or a
// real X server (platform/linux/x11_graphics.h).
//
// Every call that can fail on Windows can fail here, with the HRESULT in the
// error's code (Error::code() in hresult_category()); a fault plan shared by
// the world's objects lets a test make any named call fail.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform::gfx {

using HResult = std::uint32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kEFail = 0x80004005;
inline constexpr HResult kENoInterface = 0x80004002;
inline constexpr HResult kEInvalidArg = 0x80070057;
inline constexpr HResult kEOutOfMemory = 0x8007000E;
inline constexpr HResult kDxgiErrorInvalidCall = 0x887A0001;
inline constexpr HResult kDxgiErrorNotFound = 0x887A0002;
inline constexpr HResult kDxgiErrorMoreData = 0x887A0003;
inline constexpr HResult kDxgiErrorNotCurrentlyAvailable = 0x887A0022;
inline constexpr HResult kDxgiErrorAccessLost = 0x887A0026;
inline constexpr HResult kDxgiErrorWaitTimeout = 0x887A0027;
inline constexpr HResult kDxgiErrorUnsupported = 0x887A0004;
inline constexpr HResult kDxgiErrorDeviceRemoved = 0x887A0005;

// "<call>: <system message> (0x...)", the code kept as Error::code().
Error call_error(std::string_view call, HResult hr);
// The HRESULT along an error's chain, when it has one.
std::optional<HResult> hresult_of(const Error& error);

// Which calls fail next. Shared by every object of one world; safe from any
// thread. A call consults the plan under its Windows name ("CreateTexture2D",
// "Map", "DuplicateOutput" ...); an injected kOk means "succeeds but returns
// no object", which the callers must treat as a failure of that call.
class FaultPlan {
 public:
  // The next `times` calls of `call` fail with `hr` (times < 0: every call).
  void fail(std::string call, HResult hr, int times = 1);
  void clear(std::string_view call);
  void clear_all();
  // For the back ends: the injected result of this call, counting the call.
  std::optional<HResult> take(std::string_view call);
  // The same for calls that return no object: the injected failure as the
  // call's error (an injected kOk is a success).
  Result<void> check(std::string_view call);
  // How many times `call` was made (injected failures included).
  int calls(std::string_view call) const;

 private:
  struct Rule {
    HResult hr;
    int times;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Rule, std::less<>> rules_;
  std::map<std::string, int, std::less<>> counts_;
};

enum class Format : std::uint32_t {
  Unknown = 0,
  R16G16B16A16Float = 10,
  B8G8R8A8Unorm = 87,
  Nv12 = 103,
};
// "DXGI_FORMAT(87)".
std::string format_text(Format format);
// Bytes of one pixel of a packed format; NV12 counts its luma byte.
std::uint32_t bytes_per_pixel(Format format);

enum class Usage : std::uint8_t { Default, Staging };
inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Format format = Format::B8G8R8A8Unorm;
  Usage usage = Usage::Default;
  std::uint32_t bind = 0;
  bool cpu_read = false;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  std::uint32_t sample_count = 1;
};

struct Box {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// A 2D texture. Its bytes are tightly packed rows (width × bytes per pixel;
// NV12: the luma plane then the interleaved chroma plane of height / 2 rows,
// rounded up), zero when it is made. Contents change only through a device
// context, which holds the device's lock, or through the back end that owns
// the texture; the accessors below are for back ends and tests.
//
// The bytes may be shared with other textures after a copy (copy_from): a
// write through mutable_bytes() or bytes_to_overwrite() first gives this
// texture memory of its own, so the others keep what they had.
class Texture2D {
 public:
  Texture2D(std::uint64_t device_id, const TextureDesc& desc);
  const TextureDesc& desc() const { return desc_; }
  std::uint64_t device_id() const { return device_id_; }
  std::uint32_t row_bytes() const { return desc_.width * bytes_per_pixel(desc_.format); }
  std::span<const std::uint8_t> bytes() const { return *memory_; }
  // For a write to part of the texture: its bytes, copied into memory of its
  // own first when they are shared.
  std::span<std::uint8_t> mutable_bytes();
  // For a write that replaces every byte: memory of its own, which holds
  // stale bytes when it had to be taken anew, so the caller writes them all.
  std::span<std::uint8_t> bytes_to_overwrite();
  // The whole texture becomes `source`'s bytes (same size), shared with it.
  void copy_from(const Texture2D& source);

  using Memory = std::vector<std::uint8_t>;
  // The memory holding the bytes now; a holder keeps it alive and unchanged
  // (the texture itself moves to memory of its own before it is written).
  std::shared_ptr<const Memory> memory() const { return memory_; }

 private:
  // Whether no other texture or holder shares the bytes.
  bool owns_memory() const;

  std::uint64_t device_id_;
  TextureDesc desc_;
  std::shared_ptr<Memory> memory_;
};

// The CPU form of a compiled shader. Direct3D would run byte code on the GPU;
// here a pixel shader is the function it computes, so the same maths runs on
// the CPU: given the texel at the pixel's integer position (RGBA floats) and
// the constant buffer's floats, it returns the RGBA output.
using PixelFunction =
    std::function<std::array<float, 4>(std::array<float, 4> texel, std::span<const float> constants)>;
struct ShaderCode {
  std::string entry;
  std::string target;
  std::vector<std::uint8_t> bytecode;
  PixelFunction pixel;  // set for pixel shaders
};

struct VertexShader {
  std::string entry;
};
struct PixelShader {
  PixelFunction function;
};
struct ConstantBuffer {
  std::vector<float> values;
};
struct ShaderResourceView {
  std::shared_ptr<Texture2D> texture;
};
struct RenderTargetView {
  std::shared_ptr<Texture2D> texture;
};

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  bool operator==(const Luid&) const = default;
};
struct AdapterDesc {
  std::u16string description;
  Luid luid;
};

// A map for reading (the only kind staging textures with CPU read access
// allow): valid until the texture is unmapped.
struct Mapping {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
};

class Device;

// The pipeline state a context keeps between calls.
struct ContextState {
  float viewport_w = 0, viewport_h = 0;
  std::shared_ptr<VertexShader> vs;
  std::shared_ptr<PixelShader> ps;
  std::shared_ptr<ConstantBuffer> cb;
  std::shared_ptr<ShaderResourceView> srv;
  std::shared_ptr<RenderTargetView> rtv;
};
using ContextCommand = std::function<void(ContextState&)>;

struct CommandList {
  std::vector<ContextCommand> commands;
};

// ID3D11DeviceContext, immediate or deferred. The immediate context runs each
// call at once under the device's lock (multithread protection); a deferred
// one records them into a command list.
class DeviceContext {
 public:
  DeviceContext(Device& device, bool deferred) : device_(device), deferred_(deferred) {}

  void copy_resource(const std::shared_ptr<Texture2D>& dst, const std::shared_ptr<Texture2D>& src);
  void copy_subresource_region(const std::shared_ptr<Texture2D>& dst, std::uint32_t dst_x, std::uint32_t dst_y,
                               const std::shared_ptr<Texture2D>& src, const Box& box);
  void update_subresource(const std::shared_ptr<Texture2D>& dst, const Box& box,
                          std::span<const std::uint8_t> data, std::uint32_t row_pitch);
  // Immediate context only: staging textures with CPU read access.
  Result<Mapping> map(const std::shared_ptr<Texture2D>& texture);
  void unmap(const std::shared_ptr<Texture2D>& texture);
  void flush();

  // The drawing state of the one full-screen draw the HDR conversion needs.
  void ia_set_triangle_list();
  void set_viewport(float width, float height);
  void vs_set_shader(std::shared_ptr<VertexShader> shader);
  void ps_set_shader(std::shared_ptr<PixelShader> shader);
  void ps_set_constant_buffer(std::shared_ptr<ConstantBuffer> buffer);
  void ps_set_shader_resource(std::shared_ptr<ShaderResourceView> view);
  void om_set_render_target(std::shared_ptr<RenderTargetView> view);  // null unbinds
  void draw(std::uint32_t vertex_count, std::uint32_t start);

  // Deferred contexts: FinishCommandList.
  Result<std::shared_ptr<CommandList>> finish_command_list();
  // Immediate context: ExecuteCommandList, the context's state restored after.
  void execute_command_list(const CommandList& list);

 private:
  void run(ContextCommand command);

  Device& device_;
  bool deferred_;
  ContextState state_;
  std::vector<ContextCommand> recorded_;
};

// ID3D11Device with the interfaces the capture code asks it for.
class Device {
 public:
  Device(std::uint64_t id, AdapterDesc adapter, bool video_support, std::shared_ptr<FaultPlan> faults);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Process-unique, so textures can tell their device.
  std::uint64_t id() const { return id_; }
  bool video_support() const { return video_support_; }
  // The adapter the device was made on (no call, no fault).
  const AdapterDesc& adapter() const { return adapter_; }
  const std::shared_ptr<FaultPlan>& faults() const { return faults_; }

  // CreateTexture2D; an injected kOk returns success with a null texture.
  Result<std::shared_ptr<Texture2D>> create_texture_2d(const TextureDesc& desc);
  DeviceContext& immediate_context() { return immediate_; }
  // QueryInterface for ID3D11VideoDevice.
  Result<void> query_video_device();
  // ID3D11Multithread::SetMultithreadProtected(TRUE).
  Result<void> set_multithread_protected();
  // IDXGIDevice → GetAdapter → IDXGIAdapter::GetDesc.
  Result<AdapterDesc> adapter_desc();

  // CreateDeferredContext, CreateVertexShader, CreatePixelShader, CreateBuffer,
  // CreateShaderResourceView, CreateRenderTargetView. Null results count as
  // the caller's failures as with textures.
  Result<std::unique_ptr<DeviceContext>> create_deferred_context();
  Result<std::shared_ptr<VertexShader>> create_vertex_shader(const ShaderCode& code);
  Result<std::shared_ptr<PixelShader>> create_pixel_shader(const ShaderCode& code);
  Result<std::shared_ptr<ConstantBuffer>> create_constant_buffer(std::span<const float> initial);
  Result<std::shared_ptr<ShaderResourceView>> create_shader_resource_view(std::shared_ptr<Texture2D> texture);
  Result<std::shared_ptr<RenderTargetView>> create_render_target_view(std::shared_ptr<Texture2D> texture);

  // Extra bytes at the end of every row of a staging map (drivers pad rows).
  void set_row_pitch_padding(std::uint32_t bytes) { padding_.store(bytes); }
  std::uint32_t row_pitch_padding() const { return padding_.load(); }

  std::recursive_mutex& lock() { return lock_; }

 private:
  friend class DeviceContext;
  struct MapState {
    std::vector<std::uint8_t> rows;
    std::uint32_t pitch = 0;
    // An unpadded map's memory, held until the unmap so that a later write
    // to the texture can't free or change what the mapping shows.
    std::shared_ptr<const Texture2D::Memory> mapped;
  };
  std::uint64_t id_;
  AdapterDesc adapter_;
  bool video_support_;
  std::shared_ptr<FaultPlan> faults_;
  std::atomic<std::uint32_t> padding_{0};
  std::recursive_mutex lock_;
  DeviceContext immediate_;
  std::map<const Texture2D*, MapState> maps_;
};

// A device id from the process-wide counter the back ends share.
std::uint64_t next_device_id();

// D3D11CreateDevice flags the capture code passes.
inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr std::uint32_t kCreateDeviceVideoSupport = 0x800;

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// DXGI_MODE_ROTATION.
enum class ModeRotation : std::uint32_t { Unspecified = 0, Identity = 1, Rotate90 = 2, Rotate180 = 3, Rotate270 = 4 };

struct OutputDesc {
  std::array<char16_t, 32> device_name{};  // NUL-padded, e.g. u"\\\\.\\DISPLAY1"
  Rect desktop;
  bool attached_to_desktop = true;
  ModeRotation rotation = ModeRotation::Identity;
  std::uint64_t monitor = 0;  // HMONITOR
};

struct DuplicationDesc {
  std::uint32_t width = 0, height = 0;  // the desktop image, unrotated
  Format format = Format::B8G8R8A8Unorm;
  ModeRotation rotation = ModeRotation::Identity;
};

struct PointerPosition {
  std::int32_t x = 0, y = 0;
  bool visible = false;
};

// DXGI_OUTDUPL_FRAME_INFO; times are performance-counter values, 0 when the
// frame brings no new image (or no pointer update).
struct FrameInfo {
  std::int64_t last_present_time = 0;
  std::int64_t last_mouse_update_time = 0;
  std::uint32_t accumulated_frames = 0;
  PointerPosition pointer;
  std::uint32_t pointer_shape_buffer_size = 0;
};

enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShapeInfo {
  PointerShapeType type = PointerShapeType::Color;
  std::uint32_t width = 0, height = 0, pitch = 0;
  std::int32_t hot_x = 0, hot_y = 0;
};

struct AcquiredFrame {
  FrameInfo info;
  std::shared_ptr<Texture2D> resource;  // the desktop image (IDXGIResource as a texture)
};

// IDXGIOutputDuplication.
class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  virtual DuplicationDesc desc() const = 0;
  // AcquireNextFrame: kDxgiErrorWaitTimeout when nothing came within the
  // timeout, kDxgiErrorAccessLost when the duplication must be recreated.
  virtual Result<AcquiredFrame> acquire_next_frame(std::uint32_t timeout_ms) = 0;
  // GetFramePointerShape into `buffer`; `required` is the size it needs.
  virtual Result<PointerShapeInfo> get_frame_pointer_shape(std::span<std::uint8_t> buffer,
                                                           std::uint32_t& required) = 0;
  virtual Result<void> release_frame() = 0;
};

// IDXGIOutput1, with the IDXGIOutput5 query.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<OutputDesc> desc() = 0;
  virtual bool has_output5() = 0;
  virtual Result<std::unique_ptr<OutputDuplication>> duplicate_output1(Device& device,
                                                                       std::span<const Format> formats) = 0;
  virtual Result<std::unique_ptr<OutputDuplication>> duplicate_output(Device& device) = 0;
};

// IDXGIAdapter1.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<AdapterDesc> desc() = 0;
  // EnumOutputs: kDxgiErrorNotFound past the last one.
  virtual Result<std::shared_ptr<Output>> enum_outputs(std::uint32_t index) = 0;
};

// IDXGIFactory1.
class Factory {
 public:
  virtual ~Factory() = default;
  // EnumAdapters1: kDxgiErrorNotFound past the last one.
  virtual Result<std::shared_ptr<Adapter>> enum_adapters1(std::uint32_t index) = 0;
};

struct CreatedDevice {
  std::shared_ptr<Device> device;  // may be null after a "successful" call
  DeviceContext* context = nullptr;
};

struct CursorInfo {
  bool showing = false;
  bool suppressed = false;
  std::uint64_t handle = 0;  // HCURSOR; UINT64_MAX stands for (HCURSOR)-1
  std::int32_t x = 0, y = 0;
};

// One active path of the display configuration: its source's GDI device name
// and its target's SDR white level (1000 = 80 nits), each request may fail.
struct DisplayPath {
  Result<std::u16string> source_name;
  Result<std::uint32_t> sdr_white_level;
};

// Everything above that a process starts from.
class GraphicsSystem {
 public:
  virtual ~GraphicsSystem() = default;
  // CreateDXGIFactory1.
  virtual Result<std::unique_ptr<Factory>> create_dxgi_factory1() = 0;
  // D3D11CreateDevice on `adapter` with `flags`.
  virtual Result<CreatedDevice> d3d11_create_device(Adapter& adapter, std::uint32_t flags) = 0;
  // GetMonitorInfoW's primary flag; none when the call fails.
  virtual std::optional<bool> monitor_is_primary(std::uint64_t monitor) = 0;
  // GetCursorInfo; none when the call fails.
  virtual std::optional<CursorInfo> get_cursor_info() = 0;
  virtual std::int64_t query_performance_counter() = 0;
  virtual std::int64_t query_performance_frequency() = 0;
  // QueryDisplayConfig over the active paths (GetDisplayConfigBufferSizes
  // first); each path then answers DisplayConfigGetDeviceInfo's requests.
  virtual Result<std::vector<DisplayPath>> query_display_config() = 0;
};

// The graphics world of this process: the one a test installed, else the X
// server named by $DISPLAY, else a world with no adapters.
GraphicsSystem& graphics();

namespace testing {

// Makes graphics() answer with the replacement while it lives. Not nestable.
using ScopedGraphics = platform::testing::ScopedReplacement<GraphicsSystem>;

}  // namespace testing

// IEEE half-precision conversions for RGBA16F textures.
float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);

}  // namespace corvane::platform::gfx
