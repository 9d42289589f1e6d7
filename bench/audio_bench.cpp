// The host's cost of its system sound: one 20 ms packet from the loopback
// device converted to 48 kHz stereo float, gated, Opus-encoded and offered to
// one session's audio queue (drained as the media writer would), per
// iteration. `core_pct` is the share of one core that 48 kHz stereo sound
// costs in real time (time per iteration ÷ 20 ms); the target is under 2 %.
// Two device formats: the 48 kHz stereo float that the system converts to,
// and a 44.1 kHz 16-bit mix that the capture resamples itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <boost/asio/system_executor.hpp>

#include "platform/sim/loopback_sim.h"
#include "src/host/audio/capture.h"

namespace corvane::host::audio {
namespace {

using platform::sim::SimAudioSystem;

void run(benchmark::State& state, MixConverter converter, std::uint32_t rate, bool integer) {
  auto encoder = create_audio_encoder();
  if (!encoder) {
    state.SkipWithError("can't create the encoder");
    return;
  }
  SimAudioSystem sim;
  AudioRegistry registry(CaptureEnv{.system = &sim, .start_thread = [](std::string, std::function<void()>) {}});
  auto queue = std::make_shared<link::host::MediaPacketChannel>(boost::asio::system_executor(), 16);
  auto sub = registry.subscribe(queue, [](const proto::Notice&) -> Result<void> { return {}; });
  auto shared = registry.current();
  // 20 ms of music-like sound in the device's format.
  const std::size_t frames = rate / 50;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1234 * t);
    for (int ch = 0; ch < 2; ++ch) {
      if (integer) {
        const auto s = static_cast<std::int16_t>(v * 32767);
        bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
      } else {
        const auto f = static_cast<float>(v);
        std::uint8_t b[4];
        std::memcpy(b, &f, 4);
        bytes.insert(bytes.end(), b, b + 4);
      }
    }
  }
  std::vector<float> converted;
  converted.reserve(9600);
  std::vector<float> pending;
  const auto now = Clock::system().now();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    converted.clear();
    converter.convert({bytes, static_cast<std::uint32_t>(frames), 0, 0}, converted);
    pending.insert(pending.end(), converted.begin(), converted.end());
    while (pending.size() >= kFrameFloats) {
      std::copy_n(pending.begin(), kFrameFloats, encoder->frame.begin());
      pending.erase(pending.begin(), pending.begin() + kFrameFloats);
      if (!encode_audio_frame(*encoder, now, *shared)) state.SkipWithError("encoding failed");
    }
    while (queue->try_receive()) {
    }
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
  state.counters["core_pct"] = spent.count() / (static_cast<double>(state.iterations()) * 0.02) * 100.0;
}

void BM_SoundFloat48k(benchmark::State& state) { run(state, MixConverter::pass_through(), 48000, false); }
void BM_SoundPcm44k(benchmark::State& state) {
  run(state, *MixConverter::from_mix_format(SimAudioSystem::mix_format(2, 44100, 16, false)), 44100, true);
}
BENCHMARK(BM_SoundFloat48k)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SoundPcm44k)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace corvane::host::audio
