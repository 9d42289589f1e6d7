// The host's view of the device dock's availability: the back-end probe
// turned into the gamepad support status and the microphone's state.
// Log target corvane_lib::host::dock.
#pragma once

#include "dock/probe.h"
#include "src/host/session_parts.h"

namespace corvane::host {

// Probes and publishes the gamepad support (blocking; run on the blocking pool).
GamepadReport probe_gamepad_support_task();
GamepadReport gamepad_report_of(const dock::BackendProbe& probe);
// The microphone's state: 2 ready, 8 no driver, 4 failed.
MicReport mic_report_of(const dock::BackendProbe& probe);
MicReport probe_mic_backend_task();

}  // namespace corvane::host
