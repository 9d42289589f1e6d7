/*
 * Simulates Windows loopback capture in memory: one shared State holds the endpoints, their packet
 * queues and the counters, and small client objects act on it. Control runs from enumerator to
 * endpoint to audio client to capture client, all sharing that State. An audio client must be
 * initialized before it can start or hand out a capture client. Packets pushed onto an endpoint
 * are then taken with get_buffer and given back with release_buffer. Calls that can be made to
 * fail ask the fault plan first.
 */
#include "platform/sim/loopback_sim.h"

#include <algorithm>

namespace corvane::platform::sim {

using audio::HResult;
using audio::WaveFormat;

// Held through a shared_ptr by the system and by the objects made from it, so a client that
// outlives the SimAudioSystem still has valid data to work on.
struct SimAudioSystem::State {
  struct Endpoint {
    WaveFormat mix;
    bool converts = true;
    std::deque<SimAudioSystem::Packet> packets;
    std::uint64_t generation = 0;  // bumped when removed or replaced
  };
  mutable std::mutex mutex;
  std::map<std::string, Endpoint> endpoints;
  std::optional<std::string> default_id;
  std::optional<WaveFormat> initialized;
  int running = 0;
  // Counts up across all endpoints, so an id that is removed and added again cannot be mistaken
  // for the earlier one.
  std::uint64_t next_generation = 1;
  gfx::FaultPlan faults;

  // The endpoint a client was made for, while it is still there; under the mutex.
  Endpoint* find(const std::string& id, std::uint64_t generation) {
    auto it = endpoints.find(id);
    // An equal id is not enough: if "spk" was added as generation 1 and replaced as generation 2,
    // a client holding 1 gets null here although the id exists. The returned pointer is good only
    // while the mutex stays held.
    if (it == endpoints.end() || it->second.generation != generation) return nullptr;
    return &it->second;
  }

  Result<void> check(std::string_view call) {
    // An injected code of 0 would read as success, so it is turned into kEFail and a planned fault
    // still ends in an error.
    if (auto hr = faults.take(call)) return std::unexpected(audio::call_error(call, *hr == 0 ? audio::kEFail : *hr));
    return {};
  }
};

namespace {

using StatePtr = std::shared_ptr<SimAudioSystem::State>;

// Accepts PCM or float, named either by the tag or, under the extensible tag, by the sub-format,
// which counts only when the extension has at least 22 bytes. A zero channel count, rate or block
// size is refused first.
bool plain_format(const WaveFormat& f) {
  if (f.channels == 0 || f.samples_per_sec == 0 || f.block_align == 0) return false;
  if (f.tag == audio::kWaveFormatPcm || f.tag == audio::kWaveFormatIeeeFloat) return true;
  return f.tag == audio::kWaveFormatExtensible && f.extension_size >= 22 &&
         (f.sub_format == audio::kSubtypePcm || f.sub_format == audio::kSubtypeIeeeFloat);
}

class SimCaptureClient final : public audio::CaptureClient {
 public:
  SimCaptureClient(StatePtr state, std::string id, std::uint64_t generation)
      : state_(std::move(state)), id_(std::move(id)), generation_(generation) {}

  Result<std::uint32_t> get_next_packet_size() override {
    if (auto r = state_->check("GetNextPacketSize"); !r) return std::unexpected(r.error());
    std::lock_guard lock(state_->mutex);
    auto* e = endpoint();
    if (e == nullptr) return invalidated("GetNextPacketSize");
    if (held_) return held_->frames;
    return e->packets.empty() ? 0u : e->packets.front().frames;
  }

  Result<audio::CapturePacket> get_buffer() override {
    if (auto r = state_->check("GetBuffer"); !r) return std::unexpected(r.error());
    std::lock_guard lock(state_->mutex);
    auto* e = endpoint();
    if (e == nullptr) return invalidated("GetBuffer");
    // The front packet moves from the shared queue into held_ and stays there until
    // release_buffer, so a second call without a release returns the same packet and leaves the
    // queue alone.
    if (!held_) {
      if (e->packets.empty()) return std::unexpected(audio::call_error("GetBuffer", 0x08890001, "no packet"));
      held_ = std::move(e->packets.front());
      e->packets.pop_front();
    }
    return audio::CapturePacket{held_->bytes, held_->frames, held_->flags, held_->qpc_position};
  }

  Result<void> release_buffer(std::uint32_t frames) override {
    if (auto r = state_->check("ReleaseBuffer"); !r) return std::unexpected(r.error());
    std::lock_guard lock(state_->mutex);
    if (endpoint() == nullptr) return std::unexpected(invalidated("ReleaseBuffer").error());
    // The whole packet must be released at once: with 480 frames held, releasing 0 or 240 fails
    // and the packet stays held.
    if (!held_ || frames != held_->frames)
      return std::unexpected(audio::call_error("ReleaseBuffer", 0x88890005, "no such buffer"));
    held_.reset();
    return {};
  }

 private:
  SimAudioSystem::State::Endpoint* endpoint() { return state_->find(id_, generation_); }
  static std::unexpected<Error> invalidated(std::string_view call) {
    return std::unexpected(audio::call_error(call, audio::kAudclntEDeviceInvalidated, "the device was removed"));
  }

  StatePtr state_;
  std::string id_;
  std::uint64_t generation_;
  std::optional<SimAudioSystem::Packet> held_;
};

class SimAudioClient final : public audio::AudioClient {
 public:
  SimAudioClient(StatePtr state, std::string id, std::uint64_t generation)
      : state_(std::move(state)), id_(std::move(id)), generation_(generation) {}
  ~SimAudioClient() override { (void)stop(); }

  Result<void> initialize(std::uint32_t flags, std::int64_t duration, const WaveFormat& format) override {
    if (auto r = state_->check("Initialize"); !r) return r;
    std::lock_guard lock(state_->mutex);
    auto* e = endpoint();
    if (e == nullptr) return std::unexpected(audio::call_error("Initialize", audio::kAudclntEDeviceInvalidated));
    if (initialized_ || duration <= 0 || (flags & audio::kStreamFlagsLoopback) == 0)
      return std::unexpected(audio::call_error("Initialize", 0x80070057));
    // Conversion needs both the caller's flag and an endpoint that converts. With a 48000 Hz mix,
    // a 44100 Hz PCM request passes only then; otherwise the format must equal the mix exactly.
    const bool converting = (flags & audio::kStreamFlagsAutoConvertPcm) != 0 && e->converts;
    if (!plain_format(format) || (!converting && format != e->mix))
      return std::unexpected(audio::call_error("Initialize", audio::kAudclntEUnsupportedFormat));
    initialized_ = true;
    state_->initialized = format;
    return {};
  }

  Result<WaveFormat> get_mix_format() override {
    if (auto r = state_->check("GetMixFormat"); !r) return std::unexpected(r.error());
    std::lock_guard lock(state_->mutex);
    auto* e = endpoint();
    if (e == nullptr) return std::unexpected(audio::call_error("GetMixFormat", audio::kAudclntEDeviceInvalidated));
    return e->mix;
  }

  Result<std::unique_ptr<audio::CaptureClient>> get_capture_client() override {
    if (auto r = state_->check("GetService"); !r) return std::unexpected(r.error());
    if (!initialized_) return std::unexpected(audio::call_error("GetService", 0x88890001));
    return std::make_unique<SimCaptureClient>(state_, id_, generation_);
  }

  Result<void> start() override {
    if (auto r = state_->check("Start"); !r) return r;
    std::lock_guard lock(state_->mutex);
    if (!initialized_ || started_) return std::unexpected(audio::call_error("Start", 0x88890001));
    started_ = true;
    ++state_->running;
    return {};
  }

  // Takes no fault and does not look up the endpoint, so a client can be stopped after its device
  // is gone. It does nothing unless started, so the destructor may call it after an explicit stop
  // without lowering the running count twice.
  Result<void> stop() override {
    std::lock_guard lock(state_->mutex);
    if (!started_) return {};
    started_ = false;
    --state_->running;
    return {};
  }

 private:
  SimAudioSystem::State::Endpoint* endpoint() { return state_->find(id_, generation_); }

  StatePtr state_;
  std::string id_;
  std::uint64_t generation_;
  bool initialized_ = false;
  bool started_ = false;
};

// Neither call checks that the endpoint still exists: after a removal both still succeed, and the
// loss first shows in the audio client's get_mix_format or initialize.
class SimEndpoint final : public audio::Endpoint {
 public:
  SimEndpoint(StatePtr state, std::string id, std::uint64_t generation)
      : state_(std::move(state)), id_(std::move(id)), generation_(generation) {}
  Result<std::string> id() override {
    if (auto r = state_->check("GetId"); !r) return std::unexpected(r.error());
    return id_;
  }
  Result<std::unique_ptr<audio::AudioClient>> activate() override {
    if (auto r = state_->check("Activate"); !r) return std::unexpected(r.error());
    return std::make_unique<SimAudioClient>(state_, id_, generation_);
  }

 private:
  StatePtr state_;
  std::string id_;
  std::uint64_t generation_;
};

class SimEnumerator final : public audio::DeviceEnumerator {
 public:
  explicit SimEnumerator(StatePtr state) : state_(std::move(state)) {}
  Result<std::unique_ptr<audio::Endpoint>> default_render_endpoint() override {
    if (auto r = state_->check("GetDefaultAudioEndpoint"); !r) return std::unexpected(r.error());
    std::lock_guard lock(state_->mutex);
    if (!state_->default_id) {
      return std::unexpected(audio::call_error("GetDefaultAudioEndpoint", audio::kENotFound, "no render endpoint"));
    }
    const auto& id = *state_->default_id;
    // The lookup with at cannot miss: set_default takes only known ids, and remove_endpoint clears
    // the default when it names the removed id.
    return std::make_unique<SimEndpoint>(state_, id, state_->endpoints.at(id).generation);
  }

 private:
  StatePtr state_;
};

}  // namespace

SimAudioSystem::SimAudioSystem() : state_(std::make_shared<State>()) {}
SimAudioSystem::~SimAudioSystem() = default;

gfx::FaultPlan& SimAudioSystem::faults() { return state_->faults; }

void SimAudioSystem::add_endpoint(std::string id, WaveFormat mix, bool converts) {
  std::lock_guard lock(state_->mutex);
  // Replacing an id drops its queued packets and gives it a new generation, so earlier clients
  // fail as invalidated. A default set to this id stays and now means the new endpoint.
  state_->endpoints[std::move(id)] = State::Endpoint{std::move(mix), converts, {}, state_->next_generation++};
}

void SimAudioSystem::remove_endpoint(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->endpoints.erase(id);
  if (state_->default_id == id) state_->default_id.reset();
}

void SimAudioSystem::set_default(std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  // An unknown id clears the default rather than keeping the previous one.
  if (id && !state_->endpoints.contains(*id)) id.reset();
  state_->default_id = std::move(id);
}

void SimAudioSystem::push_packet(const std::string& id, Packet packet) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->endpoints.find(id); it != state_->endpoints.end()) it->second.packets.push_back(std::move(packet));
}

std::size_t SimAudioSystem::queued(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->endpoints.find(id);
  // A packet held by a capture client has left the queue and is not counted.
  return it == state_->endpoints.end() ? 0 : it->second.packets.size();
}

std::optional<WaveFormat> SimAudioSystem::initialized_format() const {
  std::lock_guard lock(state_->mutex);
  return state_->initialized;
}

int SimAudioSystem::running_clients() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

Result<std::unique_ptr<audio::DeviceEnumerator>> SimAudioSystem::create_enumerator() {
  if (auto r = state_->check("CoCreateInstance"); !r) return std::unexpected(r.error());
  return std::make_unique<SimEnumerator>(state_);
}

WaveFormat SimAudioSystem::float_stereo_48k() { return mix_format(2, 48000, 32, true); }

WaveFormat SimAudioSystem::mix_format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                      bool float_samples, std::uint16_t tag) {
  WaveFormat f;
  f.tag = tag;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  // For 2 channels of 32 bits this is 2 * 32 / 8 = 8 bytes per frame, and at 48000 Hz the next
  // line gives 384000 bytes per second.
  f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  if (tag == audio::kWaveFormatExtensible) {
    f.extension_size = 22;
    f.valid_bits = bits;
    f.channel_mask = channels == 2 ? 0x3u : channels == 6 ? 0x3Fu : channels == 1 ? 0x4u : 0u;
    f.sub_format = std::string(float_samples ? audio::kSubtypeIeeeFloat : audio::kSubtypePcm);
  } else if (tag == audio::kWaveFormatPcm && float_samples) {
    f.tag = audio::kWaveFormatIeeeFloat;
  }
  return f;
}

}  // namespace corvane::platform::sim
