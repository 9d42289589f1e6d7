// Remote application windows: a controller lists the host's application
// windows, picks one by its window id and from then on watches only that
// window as stream 0, with its input going to that window. This keeps the
// session's application record: the window list and its ids (unique within
// the session, never reused), the checks that tell whether the chosen window
// can still be shown, the Applications messages (the list form, and the
// chosen form with the shown window alone), and the application stream.
//
// One ApplicationWindows per application session, part of its record; only
// the session task calls it. Window enumeration runs on the blocking pool;
// the WindowTarget's flags are written by the capture side and only read
// here.
//
// Log target "corvane_lib::host::session".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/flow.h"
#include "proto/controller_msg.h"
#include "proto/host_msg.h"
#include "src/host/capture/capture.h"
#include "src/host/capture/windows.h"
#include "src/host/host_msg_sender.h"
#include "src/host/pipeline_control.h"
#include "src/host/session_input.h"

namespace corvane::host {

// The state of HostMsg::Applications: choose, closed, locked (not on the
// default input desktop), active, inactive, minimized, failed; a number from
// a newer peer is kept as it is.
using ApplicationState = proto::ApplicationsState;

// How long a shown window may go without a first frame.
inline constexpr auto kFirstWindowFrameLimit = std::chrono::seconds(8);

// Brings a window forward: restores it when minimised, else makes it the
// foreground window; only on the default input desktop.
using WindowFocuser = std::function<void(const capture::WindowIdentity& window)>;

struct ApplicationEnv {
  std::uint64_t session_id = 0;
  HostMsgSender send;
  // Stream 0's flow, which serves the application stream.
  std::shared_ptr<link::VideoFlow> flow;
  PipelineControl* pipelines = nullptr;
  AppInputStarter start_input = nullptr;
  WindowFocuser focus = nullptr;
  Clock* clock = &Clock::system();
  // The window listing; the default reads the window system's.
  std::function<std::vector<capture::ListedWindow>()> list_windows = capture::list_app_windows;
};

class ApplicationWindows {
 public:
  explicit ApplicationWindows(ApplicationEnv env);
  // A stream still running is dropped (its pipeline ends by itself); the
  // session stops it first with stop_application_stream().
  ~ApplicationWindows();
  ApplicationWindows(const ApplicationWindows&) = delete;
  ApplicationWindows& operator=(const ApplicationWindows&) = delete;

  // Stops any stream, re-reads the window list with new ids and sends it
  // with `state` (locked and an empty list off the default desktop). Fails
  // when the listing task fails, the ids run out ("window id space
  // exhausted") or the push is refused.
  boost::asio::awaitable<Result<void>> send_application_windows(ApplicationState state);

  // The 300 ms tick: without a stream, sends the list again when asked to or
  // when the input desktop changed; with one, checks the chosen window,
  // ends the stream on closed, locked or failed, and otherwise sends the
  // chosen form when the state or the window's title or size changed.
  boost::asio::awaitable<Result<void>> refresh_application_state();

  // Stops the stream (its input thread, then its pipeline) and forgets the
  // window list; the short-side limit goes back to none.
  boost::asio::awaitable<void> stop_application_stream();

  // The controller picked window `id` with the session's `quality`: the
  // shown window is only brought forward; an id not in the list sends the
  // list again as closed; otherwise the window is checked and, unless it is
  // closed, locked or failed, streamed.
  boost::asio::awaitable<Result<void>> pick_application_window(std::uint32_t id,
                                                               const proto::QualitySettings& quality);

  // The session's quality or the stream's own short-side limit changed:
  // the running pipeline gets the combined settings.
  void apply_quality(const proto::QualitySettings& quality);
  void set_view_max_short(std::uint16_t max_short, const proto::QualitySettings& quality);

  // The controller's input batch goes to the shown window's input thread;
  // dropped without a stream.
  void queue_input(std::vector<proto::InputEvent> events);

  // The list is sent again at the next refresh.
  void request_refresh() { refresh_wanted_ = true; }

  bool streaming() const { return stream_ != nullptr; }
  // The application stream's running pipeline; none without a stream.
  PipelineHandle* pipeline() const;
  // The state last reported for the shown window; none without a stream.
  std::optional<ApplicationState> stream_state() const;
  std::optional<std::uint32_t> streamed_window_id() const;
  const std::vector<capture::ListedWindow>& windows() const { return windows_; }
  std::uint16_t view_max_short() const { return view_max_short_; }
  std::uint32_t next_window_id() const { return next_window_id_; }
  // For tests of the id space running out.
  void set_next_window_id(std::uint32_t id) { next_window_id_ = id; }

 private:
  struct Stream;

  // The checks of the chosen window, first match wins; `stamp` is the time
  // of the stream's start or of the window last seen minimised.
  ApplicationState check_window(const capture::WindowTarget& target, Clock::time_point& stamp) const;
  Result<void> send_application_state();
  proto::QualitySettings stream_settings(const proto::QualitySettings& quality) const;

  ApplicationEnv env_;
  std::unique_ptr<Stream> stream_;
  std::vector<capture::ListedWindow> windows_;
  std::uint32_t next_window_id_ = 0;
  std::uint16_t view_max_short_ = 0;
  bool refresh_wanted_ = false;
  bool off_default_desktop_ = false;
};

}  // namespace corvane::host
