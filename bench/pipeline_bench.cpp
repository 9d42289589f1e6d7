// The software encoding path of one stream at 1080p60 beside raw OpenH264:
// desktop duplication of the synthetic display world with read-back, then
// our BT.709 conversion and the software encoder, against OpenH264 alone
// encoding the same kind of frames already converted to I420, with the same
// settings. Target: the path's frame rate at 95 % or more of raw OpenH264's.
//
// The synthetic world draws every new desktop image on the CPU (a real
// desktop's compositor does that on the GPU, outside the host), so capture is
// measured with that drawing (BM_CaptureAndReadBack) and the drawing alone
// (BM_WorldDrawsAFrame). The simulated device's texture copies share the
// source's bytes until either texture is written, so that, as on a GPU, they
// cost the CPU nothing; BM_SimulatedGpuCopies shows what is left of them.
// Per frame, the path costs
//   capture and read-back − the world's drawing − the GPU copies
//   + conversion and encoding,
// which is what the raw encoder's time per frame is held against. On a
// loaded machine compare CPU times: real times include other processes.
//
// The summary after the runs gives that sum per frame in the process's CPU
// time, stage by stage (conversion measured alone on the captured frames,
// so that conversion and encoding are told apart), and the path's frame
// rate as a share of raw OpenH264's.
//
// The program itself (BM_ProgramCaptureAndEncode) runs paced by its 60 fps
// capture, so it is held against raw OpenH264 paced by the same capture
// (BM_RawOpenH264Paced) for the frame rate, and against raw OpenH264's
// thread, paced and unpaced, for the encoder thread's CPU per frame, with
// the read-back and the encoder thread's share of the conversion
// (BM_ProgramBandedConversion) told apart from the rest.
#include <benchmark/benchmark.h>

#include <ctime>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <wels/codec_api.h>

#include "base/clock.h"
#include "platform/graphics.h"
#include "platform/sim/display_world.h"
#include "src/host/capture/capture.h"
#include "src/host/capture/displays.h"
#include "src/host/capture/dxgi.h"
#include "src/host/capture/frame.h"
#include "src/host/encoder/color.h"
#include "src/host/encoder/openh264.h"
#include "src/host/pipeline_frame.h"

namespace corvane::host::encoder {
namespace {

constexpr std::uint32_t kFrameW = 1920, kFrameH = 1080;
constexpr std::uint8_t kFps = 60;
constexpr std::uint32_t kKbps = 20000;
// The pattern repeats after 16 frames; the raw encoder cycles through as many.
constexpr std::uint32_t kDistinctFrames = 16;
// Frames made before timing starts, so that first-use costs (allocations and
// their page faults, encoder set-up) are left out of the streaming figures:
// enough for the frame pool to hold every frame it recycles.
constexpr std::uint32_t kWarmUpFrames = 8;

// CPU time of the whole process (every thread: the encoder's own, the
// world's), in seconds.
double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Process CPU milliseconds per frame of each benchmark, for the summary.
std::map<std::string, double>& cpu_ms() {
  static std::map<std::string, double> m;
  return m;
}

// Times the state's loop in process CPU time, recorded under `name`.
class CpuPerFrame {
 public:
  CpuPerFrame(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {}
  void start() { began_ = process_cpu(); }
  ~CpuPerFrame() {
    if (began_ > 0 && state_.iterations() > 0 && !state_.error_occurred()) {
      cpu_ms()[name_] = (process_cpu() - began_) * 1000 / static_cast<double>(state_.iterations());
    }
  }

 private:
  benchmark::State& state_;
  std::string name_;
  double began_ = 0;
};

void BM_WorldDrawsAFrame(benchmark::State& state) {
  std::vector<std::uint8_t> px(std::size_t{kFrameW} * kFrameH * 4);
  std::uint32_t n = 0;
  CpuPerFrame cpu(state, "drawing");
  cpu.start();
  for (auto _ : state) {
    platform::sim::render_pattern(px, kFrameW, kFrameH, ++n);
    benchmark::DoNotOptimize(px.data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorldDrawsAFrame)->Unit(benchmark::kMillisecond);

// The two texture copies of a frame on the GPU path (the desktop image into
// the frame's texture, the frame's texture into the staging texture for
// read-back). A GPU does them without the CPU; the simulated device shares
// the bytes instead of copying them, which this shows costs next to nothing.
void BM_SimulatedGpuCopies(benchmark::State& state) {
  platform::gfx::Device device(platform::gfx::next_device_id(), {}, true, nullptr);
  const platform::gfx::TextureDesc desc{.width = kFrameW, .height = kFrameH};
  auto desktop = device.create_texture_2d(desc);
  auto frame = device.create_texture_2d(desc);
  auto staging = device.create_texture_2d(
      {.width = kFrameW, .height = kFrameH, .usage = platform::gfx::Usage::Staging, .cpu_read = true});
  if (!desktop || !frame || !staging) return state.SkipWithError("no texture");
  auto& context = device.immediate_context();
  CpuPerFrame cpu(state, "gpu copies");
  cpu.start();
  for (auto _ : state) {
    context.copy_resource(*frame, *desktop);
    context.copy_resource(*staging, *frame);
    benchmark::DoNotOptimize((*staging)->bytes().data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulatedGpuCopies)->Unit(benchmark::kMillisecond);

// The display world of one 1080p output, installed while it lives.
struct World {
  World() : scope(world) {
    world.add_adapter(u"gpu");
    world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, kFrameW, kFrameH}, .primary = true});
  }
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope;
};

Result<std::unique_ptr<capture::CaptureSource>> open_source() {
  auto outputs = capture::list_desktop_outputs();
  if (!outputs) return std::unexpected(outputs.error());
  if (outputs->empty()) return fail("no output");
  return capture::open_dxgi_source(outputs->front(), 0);
}

// The source's next frame, read back into memory as the encoder gets it;
// `frame` holds the bytes.
struct ReadBack {
  capture::FramePtr frame;
  std::span<const std::uint8_t> bytes;
};
Result<ReadBack> next_read_back(capture::CaptureSource& source, capture::FramePool& pool) {
  auto update = source.next_frame(std::chrono::milliseconds(100), pool, false);
  if (!update || !update->frame) return fail("no frame");
  auto bytes = capture::read_back_gpu_frame(*update->frame);
  if (!bytes) return std::unexpected(bytes.error());
  return ReadBack{std::move(update->frame), *bytes};
}

// Capture: duplication hands over the new desktop image, the source copies it
// into a pooled frame (the source keeps it in the pool, so it is taken again
// once released), and the encoder's read-back maps it into memory.
void BM_CaptureAndReadBack(benchmark::State& state) {
  World world;
  auto source = open_source();
  if (!source) return state.SkipWithError(source.error().chain().c_str());
  capture::FramePool pool;
  // The first frames make the textures, the staging texture and the pixel
  // buffers that every later frame reuses; streaming is what is measured.
  for (std::uint32_t i = 0; i < kWarmUpFrames; ++i) {
    if (!next_read_back(**source, pool)) return state.SkipWithError("no frame");
  }
  CpuPerFrame cpu(state, "capture");
  cpu.start();
  for (auto _ : state) {
    auto got = next_read_back(**source, pool);
    if (!got) return state.SkipWithError(got.error().chain().c_str());
    benchmark::DoNotOptimize(got->bytes.data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// kDistinctFrames frames captured and read back, as the encoder gets them.
Result<std::vector<std::vector<std::uint8_t>>> captured_frames() {
  std::vector<std::vector<std::uint8_t>> frames;
  World world;
  auto source = open_source();
  if (!source) return std::unexpected(source.error());
  capture::FramePool pool;
  while (frames.size() < kDistinctFrames) {
    auto got = next_read_back(**source, pool);
    if (!got) return std::unexpected(got.error());
    frames.emplace_back(got->bytes.begin(), got->bytes.end());
  }
  return frames;
}

// Conversion and encoding of captured frames by the software encoder, one
// frame every 1/60 s on the encoder's clock as in a 60 fps stream.
void BM_ConvertAndEncode(benchmark::State& state) {
  auto captured = captured_frames();
  if (!captured) return state.SkipWithError(captured.error().chain().c_str());
  const auto& frames = *captured;
  ManualClock clock;
  auto encoder = SoftwareEncoder::create(kFrameW, kFrameH, kFps, kKbps, OpenH264Library::system(), clock);
  if (!encoder) return state.SkipWithError(encoder.error().chain().c_str());
  for (std::uint32_t w = 0; w < kWarmUpFrames; ++w) {
    if (!(*encoder)->encode_memory(frames[w % frames.size()], w == 0)) return state.SkipWithError("warm-up failed");
    clock.advance(std::chrono::microseconds(16'667));
  }
  std::size_t i = kWarmUpFrames;
  double bytes = 0;
  CpuPerFrame cpu(state, "convert and encode");
  cpu.start();
  for (auto _ : state) {
    auto out = (*encoder)->encode_memory(frames[i % frames.size()], false);
    if (!out) return state.SkipWithError(out.error().chain().c_str());
    benchmark::DoNotOptimize(out->has_value());
    if (*out) bytes += (*out)->data.size();
    ++i;
    clock.advance(std::chrono::microseconds(16'667));
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = bytes / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvertAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion alone, on captured frames: the part of BM_ConvertAndEncode
// that is ours rather than the encoder's.
void BM_ConversionOfCapturedFrames(benchmark::State& state) {
  auto captured = captured_frames();
  if (!captured) return state.SkipWithError(captured.error().chain().c_str());
  const auto& frames = *captured;
  I420Picture pic = I420Picture::allocate(kFrameW, kFrameH);
  std::size_t i = 0;
  CpuPerFrame cpu(state, "conversion");
  cpu.start();
  for (auto _ : state) {
    auto r = bgra_to_i420(frames[i++ % frames.size()], pic);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(pic.y.data());
  }
}
BENCHMARK(BM_ConversionOfCapturedFrames)->Unit(benchmark::kMillisecond);

// CPU time of the calling thread, in seconds.
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of this process's thread named `name` (the first one), from
// /proc, where names are cut to 15 bytes; none when no such thread runs.
std::optional<double> named_thread_cpu(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::optional<double> out;
  while (const dirent* e = ::readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name.substr(0, 15)) continue;
    double ns = 0;
    if (std::ifstream(task + "/schedstat") >> ns) out = ns / 1e9;
    break;
  }
  ::closedir(tasks);
  return out;
}

// Program figures of the last run, for the summary.
struct ProgramFigures {
  double fps = 0;               // frames the encoder thread finished per second
  double encoder_ms = 0;        // encoder thread CPU per frame
  double read_back_ms = 0;      // of which the read-back
  double capture_ms = 0;        // capture thread CPU per frame it captured
  double waiting_share = 0;     // of the encoder thread's time, waiting for a new frame
  double off_cpu_share = 0;     // of its time, neither on the CPU nor waiting for a frame
  double frame_bytes = 0;       // encoded bytes per frame
  double skipped = 0;           // the share of the capture's frames not encoded
  double fresh_conversion_ms = 0, warm_conversion_ms = 0;
  // The conversion in bands as the software encoder does it, on a frame
  // right after its read-back: the calling (encoder) thread's share, and
  // the CPU of every thread that took part.
  double banded_thread_ms = 0, banded_process_ms = 0;
};
ProgramFigures& program() {
  static ProgramFigures f;
  return f;
}

// The program's capture thread ("corvane-capture-0", started by subscribing
// as a stream does) capturing the display world at the stream's 60 fps, and
// the encoder thread's wait for its newest frame not yet taken.
class CaptureAtStreamRate {
 public:
  CaptureAtStreamRate() : subscription_(capture::subscribe_capture(std::uint8_t{0}, kFps, false)) {
    if (subscription_) word_ = subscription_->shared->wake_word();
  }
  ~CaptureAtStreamRate() {
    if (subscription_) capture::unsubscribe_capture(*subscription_);
  }
  CaptureAtStreamRate(const CaptureAtStreamRate&) = delete;
  CaptureAtStreamRate& operator=(const CaptureAtStreamRate&) = delete;

  Result<void> started() const {
    if (!subscription_) return std::unexpected(subscription_.error());
    return {};
  }
  const capture::CaptureShared& shared() const { return *subscription_->shared; }

  // The newest frame not taken yet; none after 2 s. The time spent waiting
  // for it is added to `waited`.
  capture::FramePtr next_frame() {
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      auto slot = shared().read_slot();
      if (slot.latest_frame && slot.frame_count != seen) {
        seen = slot.frame_count;
        waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return slot.latest_frame;
      }
      if (std::chrono::steady_clock::now() - began > std::chrono::seconds(2)) return nullptr;
      word_ = shared().wait_wake(word_, std::chrono::milliseconds(100));
    }
  }

  std::uint64_t seen = 0;  // the capture's count of the last frame taken
  double waited = 0;       // seconds

 private:
  World world_;
  Result<capture::Subscription> subscription_;
  std::uint32_t word_ = 0;
};

// The program's own threads as they run: the capture thread
// ("corvane-capture-0", started by subscribing as a stream does) captures the
// world at the stream's 60 fps, and this thread does what a stream's encoder
// thread does with each new frame: reads it back and hands it to the
// software encoder, which converts and encodes it. Measured: the frames the
// encoder thread finishes per second, its CPU per frame, the capture
// thread's CPU per frame, and how much of its time the encoder thread waits
// for a new frame (a share above 0 means capture, not encoding, set the pace)
// or is otherwise off the CPU (joining the conversion's bands, or preempted by
// other processes).
void BM_ProgramCaptureAndEncode(benchmark::State& state) {
  CaptureAtStreamRate capture;
  if (auto started = capture.started(); !started) return state.SkipWithError(started.error().chain().c_str());
  auto encoder = SoftwareEncoder::create(kFrameW, kFrameH, kFps, kKbps, OpenH264Library::system(), Clock::system());
  if (!encoder) return state.SkipWithError(encoder.error().chain().c_str());
  FrameScratch scratch(1);
  double read_back = 0;
  for (std::uint32_t i = 0; i < kWarmUpFrames; ++i) {
    auto frame = capture.next_frame();
    if (!frame || !encode_captured_frame(**encoder, scratch, *frame, i == 0)) {
      return state.SkipWithError("warm-up failed");
    }
  }
  capture.waited = 0;
  double bytes_out = 0;
  const std::uint64_t captured_began = capture.seen;
  const auto capture_began = named_thread_cpu("corvane-capture-0");
  const double cpu_began = thread_cpu();
  const auto wall_began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto frame = capture.next_frame();
    if (!frame) {
      state.SkipWithError("no frame for 2 s");
      break;
    }
    const double before = thread_cpu();
    auto bytes = capture::read_back_gpu_frame(*frame);
    read_back += thread_cpu() - before;
    if (!bytes) {
      state.SkipWithError(bytes.error().chain().c_str());
      break;
    }
    auto out = encode_captured_frame(**encoder, scratch, *frame, false);
    if (!out) {
      state.SkipWithError(out.error().chain().c_str());
      break;
    }
    if (*out) bytes_out += static_cast<double>((*out)->data.size());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_began).count();
  const double cpu = thread_cpu() - cpu_began;
  const auto capture_ended = named_thread_cpu("corvane-capture-0");
  if (state.error_occurred() || state.iterations() == 0) return;
  const auto frames = static_cast<double>(state.iterations());
  auto& f = program();
  f.fps = frames / wall;
  f.encoder_ms = cpu * 1000 / frames;
  f.read_back_ms = read_back * 1000 / frames;
  f.waiting_share = capture.waited / wall;
  f.off_cpu_share = std::max(0.0, 1 - cpu / wall - f.waiting_share);
  const auto captured = static_cast<double>(capture.shared().read_slot().frame_count - captured_began);
  f.skipped = captured > 0 ? std::max(0.0, 1 - frames / captured) : 0;
  f.capture_ms = capture_began && capture_ended && captured > 0 ? (*capture_ended - *capture_began) * 1000 / captured : 0;
  state.counters["fps"] = f.fps;
  state.counters["encoder_cpu_ms"] = f.encoder_ms;
  state.counters["capture_cpu_ms"] = f.capture_ms;
  state.counters["waiting_share"] = f.waiting_share;
  f.frame_bytes = bytes_out / frames;
  state.counters["frame_bytes"] = f.frame_bytes;
}
BENCHMARK(BM_ProgramCaptureAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(600);

// The conversion of a frame as the encoder thread meets it, right after its
// read-back, beside the same conversion again once its bytes are in cache.
void BM_ProgramConversion(benchmark::State& state) {
  World world;
  auto source = open_source();
  if (!source) return state.SkipWithError(source.error().chain().c_str());
  capture::FramePool pool;
  I420Picture pic = I420Picture::allocate(kFrameW, kFrameH);
  for (std::uint32_t i = 0; i < kWarmUpFrames; ++i) {
    if (!next_read_back(**source, pool)) return state.SkipWithError("no frame");
  }
  double fresh = 0, warm = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto got = next_read_back(**source, pool);
    if (!got) return state.SkipWithError(got.error().chain().c_str());
    state.ResumeTiming();
    const double t0 = thread_cpu();
    auto r = bgra_to_i420(got->bytes, pic);
    const double t1 = thread_cpu();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    const double t2 = thread_cpu();
    r = bgra_to_i420(got->bytes, pic);
    const double t3 = thread_cpu();
    benchmark::DoNotOptimize(pic.y.data());
    state.ResumeTiming();
    fresh += t1 - t0;
    warm += t3 - t2;
  }
  const auto frames = static_cast<double>(state.iterations());
  program().fresh_conversion_ms = fresh * 1000 / frames;
  program().warm_conversion_ms = warm * 1000 / frames;
  state.counters["fresh_ms"] = program().fresh_conversion_ms;
  state.counters["warm_ms"] = program().warm_conversion_ms;
}
BENCHMARK(BM_ProgramConversion)->Unit(benchmark::kMillisecond)->Iterations(200);

// The conversion as the software encoder does it, in bands on its workers,
// of a frame right after its read-back: what of it falls to the encoder
// thread (its own runs and its waits for the workers) and what it costs all
// threads together.
void BM_ProgramBandedConversion(benchmark::State& state) {
  World world;
  auto source = open_source();
  if (!source) return state.SkipWithError(source.error().chain().c_str());
  capture::FramePool pool;
  I420Picture pic = I420Picture::allocate(kFrameW, kFrameH);
  BandConverter converter(encoder_worker_count());
  for (std::uint32_t i = 0; i < kWarmUpFrames; ++i) {
    auto got = next_read_back(**source, pool);
    if (!got || !converter.convert(got->bytes, pic)) return state.SkipWithError("warm-up failed");
  }
  double on_thread = 0, on_process = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto got = next_read_back(**source, pool);
    if (!got) return state.SkipWithError(got.error().chain().c_str());
    state.ResumeTiming();
    const double t0 = thread_cpu(), p0 = process_cpu();
    auto r = converter.convert(got->bytes, pic);
    on_thread += thread_cpu() - t0;
    on_process += process_cpu() - p0;
    if (!r) return state.SkipWithError(r.error().chain().c_str());
    benchmark::DoNotOptimize(pic.y.data());
  }
  const auto frames = static_cast<double>(state.iterations());
  program().banded_thread_ms = on_thread * 1000 / frames;
  program().banded_process_ms = on_process * 1000 / frames;
  state.counters["thread_ms"] = program().banded_thread_ms;
  state.counters["all_threads_ms"] = program().banded_process_ms;
}
BENCHMARK(BM_ProgramBandedConversion)->Unit(benchmark::kMillisecond)->Iterations(200);

// Raw OpenH264's figures of the last run, unpaced and paced, for the summary.
struct RawFigures {
  double fps = 0;        // frames encoded per second
  double thread_ms = 0;  // CPU of the encoding thread per frame
  double bytes = 0;      // per frame
  double skipped = 0;    // paced: the share of the capture's frames not encoded
};
RawFigures& raw(bool paced) {
  static RawFigures unpaced, at_stream_rate;
  return paced ? at_stream_rate : unpaced;
}

// OpenH264 alone on frames already converted to I420, with the program's
// settings. Unpaced, it encodes as fast as it can; paced, it takes a frame
// each time the program's capture thread has a new one, as the encoder
// thread does, and stamps it with the real time as the program does, so
// that both wait between frames (and come back to caches other processes
// have used meanwhile) alike.
void raw_open_h264(benchmark::State& state, bool paced) {
  std::vector<I420Picture> frames;
  std::vector<std::uint8_t> px(std::size_t{kFrameW} * kFrameH * 4);
  for (std::uint32_t n = 1; n <= kDistinctFrames; ++n) {
    platform::sim::render_pattern(px, kFrameW, kFrameH, n);
    frames.push_back(I420Picture::allocate(kFrameW, kFrameH));
    if (!bgra_to_i420(px, frames.back())) return state.SkipWithError("conversion failed");
  }
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) return state.SkipWithError("no OpenH264");
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt params;
  fill_params(*encoder, params, kFrameW, kFrameH, kFps, kKbps);
  if (encoder->InitializeExt(&params) != 0) {
    WelsDestroySVCEncoder(encoder);
    return state.SkipWithError("InitializeExt failed");
  }
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  const auto created = std::chrono::steady_clock::now();
  long long timestamp = 0;
  auto encode = [&](I420Picture& pic, SFrameBSInfo& out) {
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = kFrameW;
    src.iPicHeight = kFrameH;
    src.iStride[0] = kFrameW;
    src.iStride[1] = src.iStride[2] = kFrameW / 2;
    src.pData[0] = pic.y.data();
    src.pData[1] = pic.u.data();
    src.pData[2] = pic.v.data();
    if (paced) {
      timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created)
                      .count();
    }
    src.uiTimeStamp = timestamp;
    if (!paced) timestamp += 16;  // ms, a 60 fps stream
    return encoder->EncodeFrame(&src, &out) == cmResultSuccess;
  };
  // Paced, each frame waits for the next one of the program's capture
  // thread, as the encoder thread does (which also has that thread run
  // beside it, as in the program).
  std::optional<CaptureAtStreamRate> capture;
  if (paced) {
    capture.emplace();
    if (auto started = capture->started(); !started) {
      encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
      return state.SkipWithError(started.error().chain().c_str());
    }
  }
  auto wait_for_frame = [&] { return !paced || capture->next_frame() != nullptr; };

  std::size_t i = 0;
  for (; i < kWarmUpFrames; ++i) {
    SFrameBSInfo out{};
    if (!wait_for_frame() || !encode(frames[i % frames.size()], out)) {
      encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
      return state.SkipWithError("EncodeFrame failed");
    }
  }
  double bytes = 0;
  CpuPerFrame cpu(state, paced ? "raw paced" : "raw");
  cpu.start();
  const std::uint64_t seen_began = paced ? capture->seen : 0;
  const double thread_began = thread_cpu();
  const auto raw_began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!wait_for_frame()) {
      state.SkipWithError("no frame for 2 s");
      break;
    }
    // Paced, the picture of the capture's frame: a frame the capture
    // delivered while this one was encoded is skipped, as the encoder
    // thread skips it, so both encode pictures as far apart.
    const std::size_t picture = paced ? capture->seen : i++;
    SFrameBSInfo out{};
    if (!encode(frames[picture % frames.size()], out)) {
      state.SkipWithError("EncodeFrame failed");
      break;
    }
    benchmark::DoNotOptimize(out.iFrameSizeInBytes);
    bytes += out.iFrameSizeInBytes;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - raw_began).count();
  const double thread = thread_cpu() - thread_began;
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  if (state.error_occurred() || state.iterations() == 0) return;
  const auto n = static_cast<double>(state.iterations());
  auto& r = raw(paced);
  r.fps = n / wall;
  r.thread_ms = thread * 1000 / n;
  r.bytes = bytes / n;
  r.skipped = paced ? std::max(0.0, 1 - n / static_cast<double>(capture->seen - seen_began)) : 0;
  state.counters["fps"] = r.fps;
  state.counters["thread_cpu_ms"] = r.thread_ms;
  state.counters["frame_bytes"] = r.bytes;
}

void BM_RawOpenH264(benchmark::State& state) { raw_open_h264(state, false); }
void BM_RawOpenH264Paced(benchmark::State& state) { raw_open_h264(state, true); }
// As many frames as the program's run, so that on a busy machine both rates
// cover a like stretch of time (a short run's rate swings with the load).
BENCHMARK(BM_RawOpenH264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(600);
BENCHMARK(BM_RawOpenH264Paced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(600);

// The program's threads as they run, against raw OpenH264 in the same run,
// in two ways: frame rates against raw paced at the stream's 60 fps as the
// program is (raw unpaced is shown too, though past 60 fps the program's
// share of it is capped), and the encoder thread's CPU per frame against raw
// OpenH264's thread, paced and unpaced, with the read-back and the encoder
// thread's share of the conversion told apart from the rest.
void print_program_summary() {
  const auto& f = program();
  const auto& unpaced = raw(false);
  const auto& paced = raw(true);
  if (f.fps == 0 || unpaced.fps == 0 || paced.fps == 0) return;
  std::printf("\nSummary: the program's capture thread and encoder thread as they run, 1080p\n");
  std::printf("  encoder thread               %6.1f fps, CPU %.2f ms per frame (read-back %.2f), waiting %.1f %%,\n"
              "                                       otherwise off the CPU %.1f %%\n",
              f.fps, f.encoder_ms, f.read_back_ms, 100 * f.waiting_share, 100 * f.off_cpu_share);
  std::printf("  capture thread CPU           %6.2f ms per captured frame (on its own thread, the world's\n"
              "                                       drawing included)\n", f.capture_ms);
  std::printf("  raw OpenH264 paced by it     %6.1f fps, thread CPU %.2f ms per frame\n", paced.fps, paced.thread_ms);
  std::printf("  raw OpenH264 unpaced         %6.1f fps, thread CPU %.2f ms per frame\n", unpaced.fps,
              unpaced.thread_ms);
  std::printf("  frame bytes: program %.0f, raw paced %.0f, raw unpaced %.0f\n", f.frame_bytes, paced.bytes,
              unpaced.bytes);
  std::printf("  captured frames skipped: program %.1f %%, raw paced %.1f %%\n", 100 * f.skipped,
              100 * paced.skipped);
  std::printf("\n  Frame rate, like with like (both paced by the %u fps capture):\n", unsigned{kFps});
  const double rate = f.fps / paced.fps;
  std::printf("  program / raw paced          %6.1f %%  (target >= 95 %%: %s)\n", 100 * rate,
              rate >= 0.95 ? "met" : "MISSED");
  // The capture thread delivers the stream's 60 frames a second and no more,
  // so past 60 fps raw the share of unpaced raw can't reach 100 %.
  std::printf("  program / raw unpaced        %6.1f %%  (the capture's %u fps allow %.1f %% at most)\n",
              100 * f.fps / unpaced.fps, unsigned{kFps}, std::min(100.0, 100 * kFps / unpaced.fps));
  std::printf("\n  Encoder thread CPU per frame (ms), against raw OpenH264's thread:\n");
  const double beside = f.encoder_ms - f.read_back_ms - f.banded_thread_ms;
  std::printf("  encoder thread               %6.2f\n", f.encoder_ms);
  std::printf("    read-back                  %6.2f\n", f.read_back_ms);
  if (f.banded_thread_ms > 0) {
    std::printf("    its share of the conversion%6.2f  (all threads %.2f, measured alone on fresh frames)\n",
                f.banded_thread_ms, f.banded_process_ms);
    std::printf("    the rest                   %6.2f\n", beside);
  }
  std::printf("  raw paced                    %6.2f  raw / encoder thread %.1f %%", paced.thread_ms,
              100 * paced.thread_ms / f.encoder_ms);
  if (f.banded_thread_ms > 0) std::printf(", the rest over raw %+.1f %%", 100 * (beside / paced.thread_ms - 1));
  std::printf("\n  raw unpaced                  %6.2f  raw / encoder thread %.1f %%", unpaced.thread_ms,
              100 * unpaced.thread_ms / f.encoder_ms);
  if (f.banded_thread_ms > 0) std::printf(", the rest over raw %+.1f %%", 100 * (beside / unpaced.thread_ms - 1));
  std::printf("\n");
  if (f.warm_conversion_ms > 0) {
    const double ratio = f.fresh_conversion_ms / f.warm_conversion_ms;
    std::printf("  conversion after read-back   %6.2f ms, warm %.2f ms: %.2fx  (target <= 1.3x: %s)\n",
                f.fresh_conversion_ms, f.warm_conversion_ms, ratio, ratio <= 1.3 ? "met" : "MISSED");
  }
}

void print_pipeline_summary() {
  print_program_summary();
  auto& m = cpu_ms();
  for (const char* k : {"drawing", "gpu copies", "capture", "conversion", "convert and encode", "raw"}) {
    if (!m.contains(k)) return;
  }
  const double capture = m["capture"] - m["drawing"] - m["gpu copies"];
  const double encoding = m["convert and encode"] - m["conversion"];
  const double path = capture + m["convert and encode"];
  std::printf("\nSummary: one 1080p60 stream, process CPU per frame (ms)\n");
  std::printf("  capture and read-back        %6.2f  (%.2f measured, less the world's drawing %.2f and the\n"
              "                                       simulated GPU copies %.2f, which a GPU does)\n",
              capture, m["capture"], m["drawing"], m["gpu copies"]);
  std::printf("  conversion (BT.709)          %6.2f\n", m["conversion"]);
  std::printf("  encoding                     %6.2f\n", encoding);
  std::printf("  the path                     %6.2f\n", path);
  std::printf("  raw OpenH264                 %6.2f\n", m["raw"]);
  const double ratio = m["raw"] / path;
  std::printf("  path / raw frame rate        %6.1f %%  (target >= 95 %%: %s)\n", 100 * ratio,
              ratio >= 0.95 ? "met" : "MISSED");
}

}  // namespace
}  // namespace corvane::host::encoder

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corvane::host::encoder::print_pipeline_summary();
  return 0;
}
