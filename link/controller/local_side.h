// Two of the session's loops that carry what arises on the controller's own
// side: the local clipboard watch (text to the host on the bulk lane, images
// and copied files as offers of the session's files server) and the files
// that failed, passed to the web UI as "fileError" events. Both run inside
// the session task and never finish on their own.
//
// Log target "corvane_link::controller::session".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "link/controller/dispatch.h"
#include "link/controller/events.h"
#include "link/files/serve.h"

namespace corvane::link::controller {

inline constexpr auto kClipboardPollTick = std::chrono::milliseconds(300);

// The next multiple of `tick` after `now`, counted from `start`: a loop held
// up skips the ticks it missed instead of catching up.
inline Clock::time_point next_tick(Clock::time_point start, Clock::time_point now, Clock::duration tick) {
  return start + ((now - start) / tick + 1) * tick;
}

// Every 300 ms, the first at once: what the local clipboard newly holds goes
// to the host while sync is on (text: the unconfirmed offer stops mattering
// and the text goes on the bulk lane; an image of 1 byte to 32 MiB and
// copied files become offers). A change made while sync is off is dropped
// for good. Without a bridge it only waits.
boost::asio::awaitable<Result<void>> clipboard_sync_loop(ClipboardBridge* bridge, files::FilesServer& files,
                                                         Channel<Frame>& bulk, Clock& clock);

// Each failed file as the event "fileError"; a console that is gone is
// noticed elsewhere. Idle once every sender is gone.
boost::asio::awaitable<Result<void>> file_error_loop(files::FileEventReceiver& errors, const ConsoleSink& sink,
                                                     Clock& clock);

}  // namespace corvane::link::controller
