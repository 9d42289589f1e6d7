/*
 * Runs the microphone thread's loop. Each round moves waiting packets into the playout, then
 * either tops up the open device or, once a check is due, looks for one to open. check_device
 * plugs the device if needed and look_for_endpoint judges its capture endpoint; their Outcome
 * decides the published status and the time of the next check. The writer switches between the two
 * halves: while it exists no check runs, and dropping it after an error brings the checks back.
 * The plug record and the cached failure are used under the plug slot's mutex, while playout,
 * resampler and writer are the thread's own.
 */
#include "src/host/mic/virtual_mic.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "src/host/mic/playout.h"

namespace corvane::host::mic {

namespace {

auto thread_logger() { return log::get(kMicLogTarget); }
auto usb_logger() { return log::get(kMicUsbLogTarget); }

using platform::audio::kDeviceStateActive;
using platform::audio::kDeviceStateDisabled;

// Stores the status only when it differs; a stored change wakes the readers.
void publish_mic_status(Watch<MicReport>& status, MicReport value) {
  status.update([&](const MicReport& current) -> std::optional<MicReport> {
    if (current == value) return std::nullopt;
    return std::move(value);
  });
}

namespace outcome {
// Nothing is wrong yet: the loop publishes Preparing and checks again.
struct Wait {};
// A report that is published as it stands, without counting as an open error.
struct Reported {
  MicReport report;
};
// Shares ownership of the device, so the writer can be made after the plug slot is unlocked.
struct Open {
  std::shared_ptr<dock::devices::MicrophoneDevice> device;
};
struct Failed {
  Error error;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Wait, outcome::Reported, outcome::Open, outcome::Failed>;

// The message of a dock error with its cause: what the controller is told.
std::string plug_detail(const dock::DockError& e) { return e.display(); }

// Looks for the plugged device's capture endpoint; under the plug slot.
Outcome look_for_endpoint(MicControl& control, MicControl::PluggedRecord& plugged) {
  Clock& clock = control.clock();
  auto enumerator = control.devices().create_enumerator();
  if (!enumerator) return outcome::Failed{enumerator.error().context("can't create MMDeviceEnumerator")};
  // Disabled endpoints are asked for too, so that a microphone switched off in the settings can be
  // told from one that isn't there yet.
  auto list = (*enumerator)->capture_endpoints(kDeviceStateActive | kDeviceStateDisabled);
  if (!list) return outcome::Failed{list.error()};
  auto count = (*list)->count();
  if (!count) return outcome::Failed{count.error()};
  // The first matching endpoint that is active, else the last matching one.
  std::unique_ptr<platform::audio::CaptureEndpoint> chosen;
  std::optional<std::uint32_t> chosen_state;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto item = (*list)->item(i);
    // An entry that can't be read is passed over, as it may belong to another device. Once the
    // name matches, an unreadable state fails the whole look.
    if (!item) continue;
    auto name = (*item)->friendly_name();
    if (!name || !*name || !endpoint_name_matches(**name, kMicProduct)) continue;
    auto state = (*item)->state();
    if (!state) return outcome::Failed{state.error()};
    chosen = std::move(*item);
    chosen_state = *state;
    if (*state == kDeviceStateActive) break;
  }
  const auto now = clock.now();
  if (!chosen) {
    if (now - plugged.plugged_at < kEndpointWait) return outcome::Wait{};
    return outcome::Reported{mic_report(proto::MicState::Failed, fmt::format("Windows hasn't set up {} yet", kMicProduct))};
  }
  if (*chosen_state == kDeviceStateActive) {
    // The settle time runs from the first check that saw the endpoint active. With a settle time
    // of zero the device opens on that same check.
    if (!plugged.active_since) plugged.active_since = now;
    if (now - *plugged.active_since < plugged.settle) return outcome::Wait{};
    return outcome::Open{plugged.device};
  }
  // An endpoint that goes inactive must settle anew when it comes back.
  plugged.active_since.reset();
  // A zero settle time marks a device the system knew before the plug, so being disabled is
  // reported at once. A new one may still be being set up and gets until kEndpointWait after the
  // plug.
  if (plugged.settle == Clock::duration::zero() || now - plugged.plugged_at >= kEndpointWait)
    return outcome::Failed{Error(fmt::format("{} is disabled in the Windows sound settings", kMicProduct))};
  plugged.settle = kSettleFirstInactive;
  return outcome::Wait{};
}

// The device check: replugs a device the system dropped, replays a recent
// plug failure, plugs when a session uses the microphone, then looks for
// the endpoint. Holds the plug slot throughout.
Outcome check_device(MicControl& control) {
  Clock& clock = control.clock();
  auto& slot = control.plug_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.plugged && !slot.plugged->handle->connected()) {
    usb_logger()->warn("the virtual microphone was unplugged, plugging it in again");
    // The old handle is unplugged before its record goes; the next block can then plug a new
    // device in the same call.
    slot.plugged->handle->unplug();
    slot.plugged.reset();
  }
  if (!slot.plugged) {
    const auto now = clock.now();
    // Until the retry time the last failure is repeated without touching the dock, whether or not
    // a session uses the microphone.
    if (slot.cached && now < slot.cached->retry) return outcome::Reported{mic_report(slot.cached->state, slot.cached->detail)};
    if (!control.has_users()) return outcome::Wait{};
    // Asked before the plug, since plugging makes the device known and the answer picks the settle
    // time.
    const bool known = control.devices().device_instance_known(virtual_mic_instance_id());
    auto device = dock::devices::MicrophoneDevice::create(virtual_mic_options(), clock);
    // A device that can't be created takes the same path as a failed plug, including the cached
    // failure.
    auto plugged = device ? control.dock().plug(*device) : std::unexpected(device.error());
    if (!plugged) {
      usb_logger()->warn("can't plug the virtual microphone: {}", plugged.error().display());
      const auto state = plugged.error().kind == dock::DockErrorKind::BackendUnavailable ? proto::MicState::NoDriver
                                                                                         : proto::MicState::Failed;
      slot.cached = MicControl::CachedFailure{state, plug_detail(plugged.error()), now + kPlugRetry};
      return outcome::Reported{mic_report(state, slot.cached->detail)};
    }
    if (!known) usb_logger()->info("this computer hasn't seen the virtual microphone before, Windows is setting it up");
    usb_logger()->info("plugged the virtual microphone plugged={}", (*plugged)->describe());
    slot.cached.reset();
    // plugged_at is the time read before the plug, so the time plugging took counts towards
    // kEndpointWait.
    slot.plugged = MicControl::PluggedRecord{std::move(*plugged), *device, now,
                                             known ? Clock::duration::zero() : Clock::duration(kSettleUnknown), {}};
  }
  return look_for_endpoint(control, *slot.plugged);
}

// The sample type is set here, not read from the device's format.
MicFormat mic_format_of(const dock::devices::Format& f) {
  return MicFormat{SampleFormat::I16, f.channels, f.rate, f.block_align};
}

std::string debug_form(const dock::devices::Format& f) {
  return fmt::format("Format {{ sample: I16, channels: {}, rate: {}, block_align: {} }}", f.channels, f.rate,
                     f.block_align);
}

}  // namespace

bool endpoint_name_matches(std::string_view name, std::string_view product) {
  if (name == product) return true;
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // "- Corvane Microphone" ends here: the separator counts only after a number.
  if (digits == 0) return false;
  const std::string_view rest = name.substr(digits);
  // For "2- Corvane Microphone" the rest is "- Corvane Microphone". The exact length rejects
  // anything after the product, as in "2- Corvane Microphone 2".
  return rest.size() == 2 + product.size() && rest.starts_with("- ") && rest.substr(2) == product;
}

void run_virtual_mic(MicControl& control, std::shared_ptr<MicPacketQueue> queue, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<Watch<MicReport>> status) {
  auto playout = MicPlayout::create();
  if (!playout) {
    thread_logger()->warn("can't create the Opus decoder: {:#}", playout.error());
    publish_mic_status(*status, mic_report(proto::MicState::Failed, fmt::format("Opus: {:#}", playout.error())));
    return;
  }
  // Above-normal priority needs a privilege here; the thread keeps the
  // default (a failure to raise it is ignored anyway).
  Clock& clock = control.clock();
  MicResampler resampler;
  std::optional<dock::devices::MicrophoneWriter> writer;
  MicFormat format;
  // Due at once, so the first round already checks the device.
  auto next_check = clock.now();
  std::uint32_t open_errors = 0;
  while (!stop->load()) {
    bool closed = false;
    // This wait also paces the loop: without packets it ends after kPacketWait, and the device is
    // still fed or checked.
    if (auto packet = queue->take(clock, kPacketWait, closed)) {
      receive_mic_packet(*playout, *packet);
      // Takes in the whole backlog, such as packets that came while a plug held up this thread,
      // before the device is fed.
      while (auto more = queue->try_take(closed)) {
        if (stop->load()) return;
        receive_mic_packet(*playout, *more);
      }
    }
    if (closed) return;
    if (stop->load()) return;

    if (writer) {
      auto st = writer->status();
      if (!st) {
        thread_logger()->info("the virtual microphone stopped, reopening: {}", st.error().display());
        publish_mic_status(*status, mic_report(proto::MicState::Failed, st.error().display()));
        writer.reset();
        next_check = clock.now() + kCheckAfterWriterFailure;
        continue;
      }
      // Keeps 40 ms in the device, or its capacity if that is less. At 48 kHz the target is 1920,
      // so with 1440 buffered 480 more are written. While the playout is buffering these are
      // silence.
      const std::size_t target = std::min<std::size_t>(format.rate / 25, st->capacity);
      if (st->buffered < target) {
        writer->write(target - st->buffered, [&](std::span<std::uint8_t> out) {
          fill_mic_usb_buffer(format, resampler, *playout, out);
        });
      }
      continue;
    }
    // Packets are still decoded between checks, so the queue doesn't fill up while the endpoint is
    // awaited.
    if (clock.now() < next_check) continue;

    auto outcome = check_device(control);
    if (auto* open = std::get_if<outcome::Open>(&outcome)) {
      writer.emplace(open->device);
      const auto f = writer->format();
      format = mic_format_of(f);
      thread_logger()->info("the virtual microphone is open fmt={}", debug_form(f));
      publish_mic_status(*status, mic_report(proto::MicState::Ready));
      // Made anew at each opening, because the rate comes from the writer's format and no position
      // may carry over from an earlier one.
      resampler = MicResampler::for_rate(format.rate);
      resampler.reset();
      open_errors = 0;
    } else if (auto* failed = std::get_if<outcome::Failed>(&outcome)) {
      // Logs the first failure in a row, then the 30th, the 60th and so on; opening the device
      // starts the count again.
      if (open_errors == 0 || (open_errors + 1) % 30 == 0)
        thread_logger()->warn("can't open the virtual microphone: {:#}", failed->error);
      ++open_errors;
      publish_mic_status(*status, mic_report(proto::MicState::Failed, failed->error.chain()));
      next_check = clock.now() + kCheckAfterFailure;
    } else if (auto* reported = std::get_if<outcome::Reported>(&outcome)) {
      // Not logged here: check_device logs a plug failure when it happens, not each time it is
      // repeated.
      publish_mic_status(*status, reported->report);
      next_check = clock.now() + kCheckAfterFailure;
    } else {
      publish_mic_status(*status, mic_report(proto::MicState::Preparing));
      next_check = clock.now() + kCheckAfterPreparing;
    }
  }
}

}  // namespace corvane::host::mic
