#include "platform/sim/audio_endpoints_sim.h"

#include <utility>

namespace corvane::platform::sim {

namespace {

using audio::call_error;

class Entry final : public audio::CaptureEndpoint {
 public:
  Entry(const SimAudioDevices& devices, SimAudioDevices::Listed listed) : devices_(devices), listed_(std::move(listed)) {}
  Result<std::optional<std::string>> friendly_name() override { return std::optional<std::string>(listed_.name); }
  Result<std::uint32_t> state() override {
    std::lock_guard lock(devices_.mutex());
    if (auto r = devices_.fault_locked("GetState"); !r) return std::unexpected(r.error());
    return listed_.state;
  }

 private:
  const SimAudioDevices& devices_;
  SimAudioDevices::Listed listed_;
};

// A snapshot of the endpoints when the list was made, as a collection is.
class List final : public audio::CaptureEndpointList {
 public:
  List(const SimAudioDevices& devices, std::vector<SimAudioDevices::Listed> listed)
      : devices_(devices), listed_(std::move(listed)) {}
  Result<std::uint32_t> count() override {
    std::lock_guard lock(devices_.mutex());
    if (auto r = devices_.fault_locked("GetCount"); !r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(listed_.size());
  }
  Result<std::unique_ptr<audio::CaptureEndpoint>> item(std::uint32_t index) override {
    if (index >= listed_.size()) return std::unexpected(call_error("Item", 0x80070057, "no such endpoint"));
    return std::make_unique<Entry>(devices_, listed_[index]);
  }

 private:
  const SimAudioDevices& devices_;
  std::vector<SimAudioDevices::Listed> listed_;
};

class Enumerator final : public audio::EndpointEnumerator {
 public:
  explicit Enumerator(const SimAudioDevices& devices) : devices_(devices) {}
  Result<std::unique_ptr<audio::CaptureEndpointList>> capture_endpoints(std::uint32_t state_mask) override {
    std::lock_guard lock(devices_.mutex());
    if (auto r = devices_.fault_locked("EnumAudioEndpoints"); !r) return std::unexpected(r.error());
    std::vector<SimAudioDevices::Listed> chosen;
    for (auto& l : devices_.listed_locked())
      if ((l.state & state_mask) != 0) chosen.push_back(std::move(l));
    return std::make_unique<List>(devices_, std::move(chosen));
  }

 private:
  const SimAudioDevices& devices_;
};

}  // namespace

void SimAudioDevices::plan(const std::string& instance_id, Plan plan) {
  std::lock_guard lock(mutex_);
  plans_[instance_id] = std::move(plan);
}

void SimAudioDevices::arrive(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  arrived_[instance_id] = clock_.now();
  known_.insert(instance_id);
}

void SimAudioDevices::depart(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  arrived_.erase(instance_id);
}

void SimAudioDevices::set_disabled(const std::string& instance_id, bool disabled) {
  std::lock_guard lock(mutex_);
  plans_[instance_id].disabled = disabled;
}

void SimAudioDevices::mark_known(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  known_.insert(instance_id);
}

void SimAudioDevices::add_endpoint(std::string name, std::uint32_t state) {
  std::lock_guard lock(mutex_);
  others_.push_back({std::move(name), state});
}

void SimAudioDevices::fail(const std::string& call, audio::HResult hr) {
  std::lock_guard lock(mutex_);
  if (hr == 0) faults_.erase(call);
  else faults_[call] = hr;
}

std::vector<SimAudioDevices::Listed> SimAudioDevices::listed_locked() const {
  std::vector<Listed> out = others_;
  const auto now = clock_.now();
  for (const auto& [id, at] : arrived_) {
    auto plan = plans_.find(id);
    if (plan == plans_.end() || !plan->second.appears_after || now - at < *plan->second.appears_after) continue;
    out.push_back({plan->second.name, plan->second.disabled ? audio::kDeviceStateDisabled : audio::kDeviceStateActive});
  }
  return out;
}

Result<void> SimAudioDevices::fault_locked(std::string_view call) const {
  if (auto f = faults_.find(call); f != faults_.end()) return std::unexpected(call_error(call, f->second));
  return {};
}

Result<std::unique_ptr<audio::EndpointEnumerator>> SimAudioDevices::create_enumerator() {
  std::lock_guard lock(mutex_);
  if (auto r = fault_locked("CoCreateInstance"); !r) return std::unexpected(r.error());
  return std::make_unique<Enumerator>(*this);
}

bool SimAudioDevices::device_instance_known(std::string_view instance_id) {
  std::lock_guard lock(mutex_);
  return known_.contains(instance_id);
}

}  // namespace corvane::platform::sim
