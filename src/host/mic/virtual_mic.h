// The thread "corvane-mic": decodes the controller's microphone packets
// into the playout buffer, keeps the virtual USB microphone plugged into the
// dock, waits until the system made a capture endpoint of it, then opens
// the device's input and keeps it fed, reporting each state in its status
// watch. Log targets "corvane_lib::host::mic" and "corvane_lib::host::mic::usb".
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/watch.h"
#include "src/host/mic/control.h"
#include "src/host/mic/packet_queue.h"

namespace corvane::host::mic {

inline constexpr std::string_view kMicUsbLogTarget = "corvane_lib::host::mic::usb";

// Returns when `stop` is set, when the queue is closed, or when the Opus
// decoder can't be made. Only this thread writes `status`.
void run_virtual_mic(MicControl& control, std::shared_ptr<MicPacketQueue> queue,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Watch<MicReport>> status);

// Whether an endpoint's friendly name is the product's: the product string
// itself, or one or more ASCII digits, "- " and the product string.
bool endpoint_name_matches(std::string_view name, std::string_view product);

}  // namespace corvane::host::mic
