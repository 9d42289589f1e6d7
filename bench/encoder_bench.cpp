// Colour conversion and scaling of the software encoding path, beside the
// libraries a reader would reach for: our BT.709 BGRA to I420 conversion of
// a 1080p frame beside libyuv's BT.601 ARGBToI420 on the same buffer (libyuv
// has no BT.709 path from BGRA), and our Catmull-Rom scaler from 2160p to
// 1080p beside libswscale's bicubic on the same frame, in one band and in
// the pipeline's four.
//
// The conversion is measured per path this processor runs (portable, SSE2,
// AVX2, AVX2 with AVX-VNNI, AVX-512 with VNNI; the last is the one the
// program uses), and the vector paths once more interleaved with libyuv
// frame by frame, whose counters give the speed of ours as a share of
// libyuv's from the same moments of one run in CPU time (the figure to read
// on a busy machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <libyuv.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include "src/host/encoder/color.h"
#include "src/host/encoder/scale.h"

namespace corvane::host::encoder {
namespace {

// A screen-like frame: smooth ramps with some noise, alpha opaque.
std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y + (rng() & 15)) & 0xff);
      p[3] = 255;
    }
  }
  return px;
}

constexpr std::uint32_t kW = 1920, kH = 1080;

// The processor as CPUID names it: vendor, family, model and stepping (the
// extended fields folded in as the vendors' manuals say) and the brand
// string, so that figures from two machines of one brand can be told apart.
std::string processor_identity() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return "CPUID gives no identity";
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  const unsigned signature = eax;
  const unsigned base_family = (signature >> 8) & 0xF, base_model = (signature >> 4) & 0xF;
  const unsigned family = base_family == 0xF ? base_family + ((signature >> 20) & 0xFF) : base_family;
  const unsigned model =
      base_family == 0xF || base_family == 6 ? base_model | ((signature >> 16) & 0xF) << 4 : base_model;
  std::string brand;
  if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) != 0 && eax >= 0x80000004) {
    char text[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002 + leaf, &eax, &ebx, &ecx, &edx);
      const unsigned regs[4] = {eax, ebx, ecx, edx};
      std::memcpy(text + 16 * leaf, regs, 16);
    }
    brand = text;
    brand.erase(0, brand.find_first_not_of(' '));
    brand.erase(brand.find_last_not_of(' ') + 1);
  }
  return std::string(vendor) + " family " + std::to_string(family) + " model " + std::to_string(model) +
         " stepping " + std::to_string(signature & 0xF) + (brand.empty() ? "" : " (" + brand + ")");
#else
  return "not an x86 processor";
#endif
}

// The lines above the table name the processor, the conversion paths it runs
// and the one the program takes, so that a figure is read against the right
// machine and path.
[[maybe_unused]] const bool kPathsNamed = [] {
  benchmark::AddCustomContext("processor", processor_identity());
  std::string runs;
  for (const auto path : detail::usable_paths()) runs += (runs.empty() ? "" : ", ") + std::string(detail::path_name(path));
  benchmark::AddCustomContext("conversion paths this processor runs", runs);
  benchmark::AddCustomContext("the program's conversion", detail::path_name(detail::usable_paths().back()));
  return true;
}();

void BM_Bt709Ours(benchmark::State& state, detail::Path path) {
  const auto& paths = detail::usable_paths();
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    state.SkipWithError("this processor doesn't run this path");
    return;
  }
  const auto src = frame(kW, kH);
  I420Picture pic = I420Picture::allocate(kW, kH);
  for (auto _ : state) {
    detail::bgra_to_i420_by(path, src.data(), pic);
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetLabel(detail::path_name(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * src.size());
}
BENCHMARK_CAPTURE(BM_Bt709Ours, portable, detail::Path::portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bt709Ours, sse2, detail::Path::sse2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bt709Ours, avx2, detail::Path::avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bt709Ours, avx2_vnni, detail::Path::avx2_vnni)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bt709Ours, avx512_vnni, detail::Path::avx512_vnni)->Unit(benchmark::kMicrosecond);

// One of our paths and libyuv on alternate frames, each call timed in the
// thread's CPU time (a shared machine's preemptions stay out): counters give
// each one's time per frame and ours' speed as a share of libyuv's.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_Bt709BesideLibyuv(benchmark::State& state, detail::Path path) {
  const auto& paths = detail::usable_paths();
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    state.SkipWithError("this processor doesn't run this path");
    return;
  }
  const auto src = frame(kW, kH);
  I420Picture pic = I420Picture::allocate(kW, kH);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_us();
    detail::bgra_to_i420_by(path, src.data(), pic);
    benchmark::DoNotOptimize(pic.y.data());
    const double t1 = thread_cpu_us();
    libyuv::ARGBToI420(src.data(), kW * 4, pic.y.data(), kW, pic.u.data(), kW / 2, pic.v.data(), kW / 2, kW, kH);
    benchmark::DoNotOptimize(pic.y.data());
    ours += t1 - t0;
    theirs += thread_cpu_us() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n;
  state.counters["libyuv_us"] = theirs / n;
  state.counters["speed_vs_libyuv_%"] = 100.0 * theirs / ours;
  state.SetLabel(std::string(detail::path_name(path)) + (path == paths.back() ? " (the program's)" : ""));
}
BENCHMARK_CAPTURE(BM_Bt709BesideLibyuv, avx2, detail::Path::avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bt709BesideLibyuv, avx2_vnni, detail::Path::avx2_vnni)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bt709BesideLibyuv, avx512_vnni, detail::Path::avx512_vnni)->Unit(benchmark::kMicrosecond);

void BM_Bt601Libyuv(benchmark::State& state) {
  const auto src = frame(kW, kH);
  I420Picture pic = I420Picture::allocate(kW, kH);
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), kW * 4, pic.y.data(), kW, pic.u.data(), kW / 2, pic.v.data(), kW / 2, kW, kH);
    benchmark::DoNotOptimize(pic.y.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * src.size());
}
BENCHMARK(BM_Bt601Libyuv)->Unit(benchmark::kMicrosecond);

constexpr std::uint32_t kSw = 3840, kSh = 2160, kDw = 1920, kDh = 1080;

void BM_ScaleOursOneBand(benchmark::State& state) {
  const auto src = frame(kSw, kSh);
  std::vector<std::uint8_t> dst(std::size_t{kDw} * kDh * 4);
  const ScaleInputs in = scale_inputs(SourceImage{src, kSw, kSh}, kDw, kDh);
  FrameScaler scaler;
  for (auto _ : state) {
    auto r = scale_frame(in, scaler, 0, dst);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * src.size());
}
BENCHMARK(BM_ScaleOursOneBand)->Unit(benchmark::kMillisecond);

void BM_ScaleOursFourBands(benchmark::State& state) {
  const auto src = frame(kSw, kSh);
  std::vector<std::uint8_t> dst(std::size_t{kDw} * kDh * 4);
  std::vector<FrameScaler> scalers(4);
  for (auto _ : state) {
    auto r = scale_in_bands(SourceImage{src, kSw, kSh}, kDw, kDh, scalers, dst);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * src.size());
}
BENCHMARK(BM_ScaleOursFourBands)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScaleSwscaleBicubic(benchmark::State& state) {
  const auto src = frame(kSw, kSh);
  std::vector<std::uint8_t> dst(std::size_t{kDw} * kDh * 4);
  SwsContext* ctx = sws_getContext(kSw, kSh, AV_PIX_FMT_BGRA, kDw, kDh, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const std::uint8_t* src_planes[1] = {src.data()};
  const int src_stride[1] = {static_cast<int>(kSw * 4)};
  std::uint8_t* dst_planes[1] = {dst.data()};
  const int dst_stride[1] = {static_cast<int>(kDw * 4)};
  for (auto _ : state) {
    sws_scale(ctx, src_planes, src_stride, 0, kSh, dst_planes, dst_stride);
    benchmark::DoNotOptimize(dst.data());
  }
  sws_freeContext(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * src.size());
}
BENCHMARK(BM_ScaleSwscaleBicubic)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::host::encoder
