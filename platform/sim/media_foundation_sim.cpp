#include "platform/sim/media_foundation_sim.h"

#include "platform/dpapi.h"

namespace corvane::platform::sim {

struct SimMediaFoundation::State {
  mutable std::mutex mutex;
  std::map<std::uint32_t, std::vector<SimEncoderEntry>> encoders;
  std::map<std::uint32_t, int> enumerations;
  std::optional<std::string> startup_failure;
  std::optional<std::uint32_t> enumeration_failure;
  int held = 0;
};

namespace {

class SimActivate final : public mf::Activate {
 public:
  SimActivate(std::shared_ptr<SimMediaFoundation::State> state, SimEncoderEntry entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  ~SimActivate() override;
  std::optional<std::u16string> friendly_name() const override { return entry_.friendly_name; }
  std::optional<std::uint64_t> adapter_luid() const override { return entry_.adapter_luid; }

 private:
  std::shared_ptr<SimMediaFoundation::State> state_;
  SimEncoderEntry entry_;
};

}  // namespace

SimActivate::~SimActivate() {
  std::lock_guard lock(state_->mutex);
  --state_->held;
}

SimMediaFoundation::SimMediaFoundation() : state_(std::make_shared<State>()) {}
SimMediaFoundation::~SimMediaFoundation() = default;

void SimMediaFoundation::add_encoder(std::uint32_t subtype, SimEncoderEntry entry) {
  std::lock_guard lock(state_->mutex);
  state_->encoders[subtype].push_back(std::move(entry));
}

void SimMediaFoundation::fail_startup(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->startup_failure = std::move(message);
}

void SimMediaFoundation::fail_enumeration(std::uint32_t hresult) {
  std::lock_guard lock(state_->mutex);
  state_->enumeration_failure = hresult;
}

Result<void> SimMediaFoundation::startup() {
  std::lock_guard lock(state_->mutex);
  if (state_->startup_failure) return fail("{}", *state_->startup_failure);
  return {};
}

Result<std::vector<std::unique_ptr<mf::Activate>>> SimMediaFoundation::enum_hardware_encoders(
    std::uint32_t subtype) {
  std::lock_guard lock(state_->mutex);
  ++state_->enumerations[subtype];
  if (state_->enumeration_failure) return fail(hresult_error(*state_->enumeration_failure).context("MFTEnumEx"));
  std::vector<std::unique_ptr<mf::Activate>> list;
  for (const auto& entry : state_->encoders[subtype]) {
    list.push_back(std::make_unique<SimActivate>(state_, entry));
    ++state_->held;
  }
  return list;
}

int SimMediaFoundation::enumerations(std::uint32_t subtype) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->enumerations.find(subtype);
  return it == state_->enumerations.end() ? 0 : it->second;
}

int SimMediaFoundation::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

}  // namespace corvane::platform::sim
