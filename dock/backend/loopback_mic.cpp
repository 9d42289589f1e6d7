/*
 * Stands in for the system's handling of USB microphones: it accepts devices with an audio
 * streaming interface, lists each as an endpoint and appends their samples to one file. The
 * importer drives it through two callbacks: imported checks and names the device, plans its
 * arrival and starts a reader, and detached joins that reader after the connection has closed.
 * Readers deliver samples through append and take their endpoint off the list when they end. One
 * mutex guards the stream map, another the file.
 */
#include "dock/backend/loopback_mic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"

namespace corvane::dock::backend {

namespace {

auto loopback_log() { return log::get("corvane_dock::backend::loopback"); }

// Whether a configuration blob has an interface of the audio class's
// streaming subclass.
bool has_audio_streaming(std::span<const std::uint8_t> configuration) {
  // Each descriptor starts with its length and type, and the walk steps by that length; a length
  // under 2 ends it, since 0 would never advance. After a 9-byte configuration descriptor, an
  // interface at 9 has its class at 14 and its subclass at 15.
  for (std::size_t at = 0; at + 1 < configuration.size() && configuration[at] >= 2; at += configuration[at]) {
    const bool interface = configuration[at + 1] == 4 && at + 7 <= configuration.size() && configuration[at] >= 9;
    if (interface && configuration[at + 5] == 1 && configuration[at + 6] == 2) return true;
  }
  return false;
}

// A string descriptor's UTF-16LE text as UTF-8; empty when the device can't
// give it.
std::string read_string(testing::TestHostConnection& host, std::uint8_t index) {
  // In USB, string index 0 means that the device has no such string.
  if (index == 0) return {};
  auto reply = host.control_in_sync(0x80, 6, static_cast<std::uint16_t>(0x0300 | index), 0x0409, 255);
  if (!reply || reply->status != 0 || reply->data.size() < 2) return {};
  // Trusts neither length alone: the smaller of the descriptor's own and the received one bounds
  // the loop. A length of 8 gives three units, from bytes 2 to 7.
  const std::size_t end = std::min<std::size_t>(reply->data[0], reply->data.size());
  std::u16string units;
  for (std::size_t i = 2; i + 1 < end; i += 2) units.push_back(static_cast<char16_t>(reply->data[i] | (reply->data[i + 1] << 8)));
  return utf16_to_utf8(units);
}

// How the system names an enumerated device: its instance id
// ("USB\VID_1D6B&PID_0101\<serial>", the bus id without a serial) and its
// product string.
struct DeviceNames {
  std::string instance_id, product;
};
Result<DeviceNames> read_device_names(testing::TestHostConnection& host, const std::string& busid) {
  auto device = host.control_in_sync(0x80, 6, 0x0100, 0, 18);
  if (!device || device->status != 0 || device->data.size() != 18) return fail("GET_DESCRIPTOR(device, 18) failed");
  const auto& d = device->data;
  // USB sends these fields low byte first: 6B 1D reads as 0x1D6B.
  const unsigned vendor = d[8] | (d[9] << 8), product = d[10] | (d[11] << 8);
  std::string serial = read_string(host, d[16]);
  DeviceNames names;
  names.instance_id = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", vendor, product, serial.empty() ? busid : serial);
  names.product = read_string(host, d[15]);
  // The product string becomes the endpoint's name, so a device without one is refused.
  if (names.product.empty()) return fail("the device has no product string");
  return names;
}

}  // namespace

// The variable is read on the first call only; later calls return the same system, or the same
// null.
LoopbackMicSystem* LoopbackMicSystem::from_environment() {
  // Never destroyed: streams may still run when the process exits.
  static LoopbackMicSystem* const system = []() -> LoopbackMicSystem* {
    const char* path = std::getenv(kLoopbackMicVariable);
    if (path == nullptr || *path == '\0') return nullptr;
    loopback_log()->warn("{} is set: the dock imports microphones itself and writes their samples to {}",
                         kLoopbackMicVariable, path);
    return new LoopbackMicSystem(path, Clock::system());
  }();
  return system;
}

LoopbackMicSystem::LoopbackMicSystem(std::filesystem::path samples, Clock& clock)
    : samples_path_(std::move(samples)), devices_(clock) {
  // Both callbacks hold a bare this, so the importer must not call them once this object is gone.
  importer_->imported = [this](const std::string& busid, const testing::ListedDevice& device,
                               std::span<const std::uint8_t> configuration,
                               const std::shared_ptr<testing::TestHostConnection>& connection) {
    return imported(busid, device, configuration, connection);
  };
  importer_->detached = [this](const std::string& busid) { detached(busid); };
}

// Readers call back into the file and the device list, so they are destroyed here while those
// members still exist, and outside the lock because that joins them.
LoopbackMicSystem::~LoopbackMicSystem() {
  std::map<std::string, std::unique_ptr<testing::MicReader>> streams;
  {
    std::lock_guard lock(streams_mutex_);
    streams.swap(streams_);
  }
  streams.clear();
}

DockSetup LoopbackMicSystem::dock_setup() {
  DockSetup setup = loopback_dock_setup(importer_, DockOptions{true, static_cast<int>(::getpid())});
  setup.ports = default_dock_setup_ports();
  return setup;
}

BackendProbe LoopbackMicSystem::probe() const {
  return BackendProbe{true, DockErrorKind::Io,
                      fmt::format("the loopback microphone system of {} (microphones only)", kLoopbackMicVariable)};
}

DockResult<void> LoopbackMicSystem::imported(const std::string& busid, const testing::ListedDevice& device,
                                             std::span<const std::uint8_t> configuration,
                                             const std::shared_ptr<testing::TestHostConnection>& connection) {
  // An empty configuration, as when enumeration is off, is refused here too.
  if (!has_audio_streaming(configuration)) {
    return dock_fail(DockErrorKind::AttachFailed,
                     fmt::format("the loopback microphone system imports microphones only, not {:04x}:{:04x}",
                                 device.vendor, device.product));
  }
  auto names = read_device_names(*connection, busid);
  if (!names) return dock_fail(DockErrorKind::AttachFailed, "can't name the microphone: " + names.error().chain());
  {
    std::lock_guard lock(file_mutex_);
    // The first microphone opens the file and later ones share it; a failed open returns before
    // any endpoint is listed.
    if (!file_) {
      platform::UniqueFd fd(::open(samples_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (!fd) {
        return dock_fail(DockErrorKind::Io, fmt::format("can't open {}", samples_path_.string()),
                         std::error_code(errno, std::generic_category()));
      }
      file_ = std::move(fd);
    }
  }
  // The endpoint is listed from now until the stream ends, whatever ends it.
  const std::string instance_id = names->instance_id;
  // Planned and listed before the reader starts, because its end callback may remove the endpoint
  // at any moment after that. The callback keeps its own copy of the id, as it outlives this call.
  devices_.plan(instance_id, {Clock::duration::zero(), names->product, false});
  devices_.arrive(instance_id);
  auto reader = testing::MicReader::start(
      connection, [this](std::span<const std::int16_t> samples) { append(samples); },
      [this, instance_id] { devices_.depart(instance_id); });
  if (!reader) {
    devices_.depart(instance_id);
    return dock_fail(DockErrorKind::AttachFailed, "can't stream the microphone: " + reader.error().chain());
  }
  loopback_log()->info("streaming {} ({}) from {}", names->product, instance_id, busid);
  std::lock_guard lock(streams_mutex_);
  streams_[busid] = std::move(*reader);
  return {};
}

// The reader is moved out under the lock and joined after it, so a slow end doesn't hold up other
// streams. A bus id without a stream is ignored.
void LoopbackMicSystem::detached(const std::string& busid) {
  std::unique_ptr<testing::MicReader> reader;
  {
    std::lock_guard lock(streams_mutex_);
    if (auto it = streams_.find(busid); it != streams_.end()) {
      reader = std::move(it->second);
      streams_.erase(it);
    }
  }
  // Joins the reader, which ends with the connection the importer closed.
  reader.reset();
}

void LoopbackMicSystem::append(std::span<const std::int16_t> samples) {
  // Held for the whole block, so blocks from two microphones don't mix within the file.
  std::lock_guard lock(file_mutex_);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    // Low byte first whatever the host's byte order: -2 is written as FE FF.
    bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
  }
  std::size_t done = 0;
  // A write may take only part of the block, so the loop goes on from done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only the first failure is logged. The rest of this block is dropped, but later blocks are
      // still tried.
      if (!std::exchange(write_failed_, true))
        loopback_log()->warn("can't write the microphone's samples to {}: {}", samples_path_.string(), std::strerror(errno));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace corvane::dock::backend
