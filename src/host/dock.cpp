/*
 * Turns a dock back-end probe into the gamepad and microphone reports: an available back end gives
 * Ready without detail, otherwise the probe's error kind picks the state and its detail is passed
 * on.
 */
#include "src/host/dock.h"

#include "src/host/gamepad.h"

namespace corvane::host {

GamepadReport gamepad_report_of(const dock::BackendProbe& probe) {
  if (probe.available) return GamepadReport{proto::GamepadSupport::Ready, std::nullopt};
  return GamepadReport{gamepad::support_of(probe.kind), probe.detail};
}

GamepadReport probe_gamepad_support_task() {
  auto report = gamepad_report_of(dock::probe_dock_backend());
  gamepad::publish_gamepad_support(report.state, report.detail);
  return report;
}

MicReport mic_report_of(const dock::BackendProbe& probe) {
  if (probe.available) return MicReport{proto::MicState::Ready, std::nullopt};
  // Only BackendUnavailable means a missing driver; any other kind is reported as Failed.
  return MicReport{probe.kind == dock::DockErrorKind::BackendUnavailable ? proto::MicState::NoDriver : proto::MicState::Failed,
                   probe.detail};
}

MicReport probe_mic_backend_task() { return mic_report_of(dock::probe_dock_backend()); }

}  // namespace corvane::host
