// The scriptable synthetic loopback source: endpoints with an id and a mix
// format (and whether their engine converts a requested format), a default
// endpoint that a test sets, removes or switches, packets a test queues on
// an endpoint (bytes in the format its client was initialised with, flags,
// position on the performance counter), the counter itself, and a fault plan
// that makes any call fail under its Windows name ("CoCreateInstance",
// "GetDefaultAudioEndpoint", "GetId", "Activate", "Initialize",
// "GetMixFormat", "GetService", "Start", "GetNextPacketSize", "GetBuffer",
// "ReleaseBuffer"). A client of an endpoint that was removed fails its
// packet calls with AUDCLNT_E_DEVICE_INVALIDATED. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/loopback_capture.h"

namespace corvane::platform::sim {

class SimAudioSystem final : public audio::AudioSystem {
 public:
  struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t qpc_position = 0;
  };

  SimAudioSystem();
  ~SimAudioSystem() override;

  // Adds (or replaces) an endpoint; `converts`: Initialize with the
  // auto-convert flag accepts any PCM or float format, else only the mix
  // format itself.
  void add_endpoint(std::string id, audio::WaveFormat mix, bool converts = true);
  // Removes it: its open clients fail as invalidated; no longer the default.
  void remove_endpoint(const std::string& id);
  void set_default(std::optional<std::string> id);
  // Queues a packet on the endpoint (kept until a started client takes it).
  void push_packet(const std::string& id, Packet packet);
  std::size_t queued(const std::string& id) const;

  // The format the last successful Initialize used; none before.
  std::optional<audio::WaveFormat> initialized_format() const;
  // Clients started and not yet stopped or released.
  int running_clients() const;

  void set_performance_counter(std::int64_t value) { counter_ = value; }
  void set_performance_frequency(std::int64_t value) { frequency_ = value; }

  gfx::FaultPlan& faults();

  Result<std::unique_ptr<audio::DeviceEnumerator>> create_enumerator() override;
  std::int64_t performance_frequency() override { return frequency_; }
  std::int64_t performance_counter() override { return counter_; }

  // 48 kHz stereo 32-bit float, extensible: the format the capture asks for.
  static audio::WaveFormat float_stereo_48k();
  // A mix format of `channels` × `bits` integer (`float_samples`: float)
  // samples at `rate`, as `tag` (extensible by default).
  static audio::WaveFormat mix_format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                      bool float_samples,
                                      std::uint16_t tag = audio::kWaveFormatExtensible);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::atomic<std::int64_t> counter_{0};
  std::atomic<std::int64_t> frequency_{10'000'000};
};

}  // namespace corvane::platform::sim
