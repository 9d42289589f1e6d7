// The simulated capture endpoints: endpoints a test lists by hand, and the
// endpoint of a device that arrives (a test host imported it): the device's
// plan says how long after its arrival the system lists its endpoint (or
// never), under which name and whether disabled. An arrived device counts
// as known to the system from then on, also after it departs; a test can
// also mark one known beforehand. Faults make the calls fail under their
// Windows names ("CoCreateInstance", "EnumAudioEndpoints", "GetCount",
// "GetState"). Safe from any thread; times are the given clock's.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/audio_endpoints.h"

namespace corvane::platform::sim {

class SimAudioDevices final : public audio::AudioDevices {
 public:
  struct Plan {
    // None: the system never lists an endpoint for the device.
    std::optional<Clock::duration> appears_after = std::chrono::seconds(1);
    std::string name;
    bool disabled = false;
  };

  explicit SimAudioDevices(Clock& clock) : clock_(clock) {}

  // What the system does when the device instance `instance_id` arrives.
  void plan(const std::string& instance_id, Plan plan);
  void arrive(const std::string& instance_id);
  void depart(const std::string& instance_id);
  // The user enables or disables the device's endpoint.
  void set_disabled(const std::string& instance_id, bool disabled);
  void mark_known(const std::string& instance_id);
  // Another endpoint, listed from now on.
  void add_endpoint(std::string name, std::uint32_t state);
  // Makes `call` fail with `hr` until cleared (0).
  void fail(const std::string& call, audio::HResult hr);

  Result<std::unique_ptr<audio::EndpointEnumerator>> create_enumerator() override;
  bool device_instance_known(std::string_view instance_id) override;

  struct Listed {
    std::string name;
    std::uint32_t state = 0;
  };
  // The endpoints the system lists now; under mutex_.
  std::vector<Listed> listed_locked() const;
  Result<void> fault_locked(std::string_view call) const;
  std::mutex& mutex() const { return mutex_; }

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Plan> plans_;
  std::map<std::string, Clock::time_point> arrived_;
  std::set<std::string, std::less<>> known_;
  std::vector<Listed> others_;
  std::map<std::string, audio::HResult, std::less<>> faults_;
};

}  // namespace corvane::platform::sim
