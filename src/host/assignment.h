// Which display each of a session's video streams shows (up to four), the
// pipelines that match, and the controller's list of displays: kept current
// when the host's displays change, and switched to the independent virtual
// display (the extension display) while the controller has it on, with the
// streams it had before restored by display name when it goes.
//
// One DisplayAssignment per desktop session, part of the session's record;
// only the session task calls it, one operation at a time. Blocking reads go
// to the blocking pool through the display source. The CursorOwner is shared
// with the pipelines and locked only to set the stream count.
//
// Log target "corvane_lib::host::session".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/flow.h"
#include "proto/controller_msg.h"
#include "proto/host_msg.h"
#include "src/host/cursor.h"
#include "src/host/host_msg_sender.h"
#include "src/host/pipeline_control.h"
#include "src/host/session_input.h"

namespace corvane::host {

namespace virtual_display {
class VirtualDisplayState;
}

inline constexpr std::size_t kMaxStreams = 4;
// The pause before each read of wait_for_displays.
inline constexpr auto kDisplayWaitStep = std::chrono::milliseconds(300);

// The displays and stream views as they were just before the extension
// display took over the whole view.
struct SavedView {
  std::vector<proto::DisplayInfo> displays;
  std::vector<proto::StreamView> views;
};

struct DisplayRead {
  std::vector<proto::DisplayInfo> displays;  // in display order
  std::optional<std::string> virtual_name;   // the virtual display's device name, when sessions may show it
};

// Where the session's displays come from, and its extension request's
// tracking. The real one reads the displays of the desktop and asks the
// process's virtual display state.
class SessionDisplaySource {
 public:
  virtual ~SessionDisplaySource() = default;
  // The displays with the virtual display's name, read on the blocking pool.
  // An error (including a reading task that ended abnormally) is treated by
  // the callers as an empty list.
  virtual boost::asio::awaitable<Result<DisplayRead>> read_displays() = 0;
  // Reads and advances the session's extension request; `appeared`: the
  // virtual display is among the displays now, as an extension.
  virtual proto::ExtensionState track_extension_request(bool appeared) = 0;
};

std::unique_ptr<SessionDisplaySource> virtual_display_source(virtual_display::VirtualDisplayState& state,
                                                             std::uint64_t session_id);

struct DisplayAssignmentEnv {
  std::uint64_t session_id = 0;
  HostMsgSender send;
  // One per stream, created with the session and never replaced.
  std::vector<std::shared_ptr<link::VideoFlow>> flows;
  std::shared_ptr<CursorOwner> cursor;
  PipelineControl* pipelines = nullptr;
  SessionDisplaySource* source = nullptr;
  Clock* clock = &Clock::system();
};

// The text of stream views in log lines: "[0, 2 max_short=720]".
std::string stream_views_text(const std::vector<proto::StreamView>& views);

class DisplayAssignment {
 public:
  explicit DisplayAssignment(DisplayAssignmentEnv env);
  // Pipelines still in their slots are dropped (they end by themselves);
  // the session stops them first with stop_all().
  ~DisplayAssignment();
  DisplayAssignment(const DisplayAssignment&) = delete;
  DisplayAssignment& operator=(const DisplayAssignment&) = delete;

  // Set by the session: its quality settings, the view-only admission and
  // its desktop input thread (none for view only).
  proto::QualitySettings quality;
  bool view_only = false;
  SessionInputThread* input = nullptr;

  const std::vector<proto::DisplayInfo>& displays() const { return displays_; }
  // The session start's first list (before any stream is assigned).
  void set_displays(std::vector<proto::DisplayInfo> displays) { displays_ = std::move(displays); }
  const std::vector<proto::StreamView>& views() const { return views_; }
  bool on_extension_display() const { return saved_.has_value(); }
  const std::optional<SavedView>& saved_view() const { return saved_; }
  // Empty until the session tracks the independent virtual display.
  const std::optional<proto::ExtensionState>& last_sent_extension() const { return last_extension_; }
  bool stream_running(std::size_t stream) const { return stream < kMaxStreams && slots_[stream] != nullptr; }
  // The stream's running pipeline; none when the stream shows nothing.
  PipelineHandle* pipeline(std::size_t stream) const { return stream < kMaxStreams ? slots_[stream].get() : nullptr; }

  // The settings of the pipeline that shows `view`: the session's quality
  // with the two short-side limits combined, and the pointer drawn in for
  // view only and on the extension display.
  proto::QualitySettings stream_settings(const proto::StreamView& view) const;

  // Shows `views` (already normalised): retunes, restarts, starts and stops
  // pipelines to match. True when the displays shown changed (max_short
  // isn't compared); then held keys are released first.
  boost::asio::awaitable<bool> assign_displays_to_streams(std::vector<proto::StreamView> views);

  // Re-reads the displays and brings streams, the display list, Displays and
  // Extension up to date. An enumeration that sees nothing leaves the list
  // as it was. Fails only when a message can't be pushed.
  boost::asio::awaitable<Result<void>> handle_displays_changed();

  // Waits up to `limit` for a display: reads every 300 ms (the first read
  // after 300 ms); empty when none appeared in time.
  boost::asio::awaitable<std::vector<proto::DisplayInfo>> wait_for_displays(Clock::duration limit);

  proto::HostMsg build_displays_message() const;

  // The periodic report: the extension request's state (the virtual display
  // not counted as seen), sent by report_extension_state's rule.
  Result<void> send_extension_state();

  // Sends Extension with `state` unless the session is view only or it
  // equals the last one sent; remembered only once pushed.
  Result<void> report_extension_state(proto::ExtensionState state);

  // The end of the session: every pipeline stopped and its slot emptied.
  boost::asio::awaitable<void> stop_all();

 private:
  link::VideoFlow& flow(std::size_t stream) const;

  DisplayAssignmentEnv env_;
  std::vector<proto::DisplayInfo> displays_;
  std::vector<proto::StreamView> views_;
  std::array<std::unique_ptr<PipelineHandle>, kMaxStreams> slots_;
  std::optional<SavedView> saved_;
  std::optional<proto::ExtensionState> last_extension_;
};

}  // namespace corvane::host
