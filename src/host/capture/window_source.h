// Window capture: the capture back end for one application window, on
// Windows.Graphics.Capture (platform/window_system.h). A free-threaded frame
// pool of two buffers calls its FrameArrived handler on a platform worker
// thread; the handler only posts into a channel of capacity 2 (dropping
// when full), and next_frame on the capture thread waits on that channel,
// checks that the window may still be shown, follows size changes by
// recreating the pool, and copies the captured surface into a pooled
// texture. The source never draws or reports the cursor and logs nothing:
// the capture thread logs its failures.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "proto/host_msg.h"
#include "src/host/capture/capture.h"
#include "src/host/capture/frame.h"

namespace corvane::host::capture {

// Windows larger than this in either direction, or in area, are refused.
inline constexpr std::int32_t kMaxWindowSide = 16384;
inline constexpr std::int64_t kMaxWindowArea = 8192LL * 4320;

// The capture thread's opening of a window: the Windows Runtime for the
// thread, the input desktop and target checks ("window is unavailable"), the
// capture item and its size ("invalid window dimensions"), a device with
// video support on adapter 0, the Closed subscription and a started session.
// `clock` stamps the frames.
Result<std::unique_ptr<CaptureSource>> open_window_source(const std::shared_ptr<WindowTarget>& target,
                                                          Clock& clock = Clock::system());

// The window's state as the application logic reports it, first match wins:
// Locked (another input desktop), Closed (closed or no longer a valid
// target), Failed (its capture ended), Minimized, Active (the enabled
// foreground window), else Inactive.
proto::ApplicationsState window_state(const WindowTarget& target);

// Whether window capture works on this computer at all.
bool window_capture_supported();

}  // namespace corvane::host::capture
