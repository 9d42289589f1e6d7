// What a host session asks of the host's other parts: displays and video
// streams, power requests, input and gamepads, sound and microphone,
// clipboard and clipboard files, privacy mode and the independent virtual
// display, application windows. The session loop reaches each through one
// small interface here; the parts that implement them are built beside it
// (the stream assignment, the pipelines, the power request) or later (input,
// sound, clipboard, files), and tests hand the loop recording ones.
//
// Every call is made from the session's task (one at a time). Calls that
// return an awaitable may take the blocking pool; the others never block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/watch.h"
#include "link/flow.h"
#include "link/host/events.h"
#include "link/host/streams.h"
#include "proto/controller_msg.h"
#include "proto/host_msg.h"
#include "src/host/virtual_display/state.h"

namespace corvane::host {

inline constexpr std::size_t kStreamSlots = 4;

// A reported state with its optional detail text (microphone, privacy,
// gamepads). Two are equal when both parts are byte for byte equal.
template <class State>
struct StateReport {
  State state{};
  std::optional<std::string> detail;
  bool operator==(const StateReport&) const = default;
};
using MicReport = StateReport<proto::MicState>;
using PrivacyStateReport = virtual_display::PrivacyReport;
using GamepadReport = StateReport<proto::GamepadSupport>;

// One running encoding pipeline as the session's handlers use it.
class StreamPipeline {
 public:
  virtual ~StreamPipeline() = default;
  // New settings for the pipeline's next frame (its settings generation).
  virtual void update_settings(const proto::QualitySettings& settings) = 0;
  // The next frame is a keyframe.
  virtual void want_keyframe() = 0;
  // The frame number of the last keyframe sent; 0 before the first.
  virtual std::uint32_t last_keyframe() const = 0;
};

// The desktop session's displays and streams: the part of the session record
// that the stream assignment and the pipelines keep. The session's handlers
// read it; only `DesktopStreams` changes it.
class InputThread;

struct DesktopView {
  std::vector<proto::DisplayInfo> displays;
  std::vector<proto::StreamView> view;
  std::array<std::shared_ptr<StreamPipeline>, kStreamSlots> streams;
  // The independent virtual display is shown: the view is fixed meanwhile.
  bool saved_view = false;
  // The extension state last sent; none before the first report.
  std::optional<proto::ExtensionState> last_extension;
  // The session's desktop input thread (none for view only), told to release
  // every held key and button when the displays shown change.
  std::weak_ptr<InputThread> input;
};

// What the desktop start reads off the host on the blocking pool.
struct DesktopStartInfo {
  std::vector<proto::DisplayInfo> displays;
  std::vector<proto::Codec> codecs;
  std::optional<proto::Notice> notice;  // WindowsToGo
};

// Display and stream assignment and the pipelines it starts, for one desktop
// session (joined with the stream assignment's own work).
class DesktopStreams {
 public:
  virtual ~DesktopStreams() = default;
  // The display list, the codecs and the start notice; an error counts as
  // an empty list with no codecs and no notice.
  virtual boost::asio::awaitable<Result<DesktopStartInfo>> read_start_info() = 0;
  // Virtual displays are available here, so a display can come.
  virtual bool virtual_displays_available() = 0;
  // Waits at most `limit` for a display to appear; the list then.
  virtual boost::asio::awaitable<std::vector<proto::DisplayInfo>> wait_for_displays(Clock::duration limit) = 0;
  // Shows `view` (already normalised) with `settings`: starts and stops
  // pipelines and updates `desktop`. Answers whether what is shown changed.
  virtual boost::asio::awaitable<Result<bool>> assign_displays_to_streams(DesktopView& desktop,
                                                                          std::vector<proto::StreamView> view,
                                                                          const proto::QualitySettings& settings) = 0;
  // The displays may have changed (the 2 s check, the virtual display
  // state's change notice, an extension request): re-reads them and
  // restarts what changed. Answers the session's extension state, which the
  // session reports when it differs from the last one sent; none while
  // virtual displays are unavailable.
  virtual boost::asio::awaitable<Result<std::optional<proto::ExtensionState>>> handle_displays_changed(
      DesktopView& desktop, const proto::QualitySettings& settings) = 0;
  // The end of the session: every pipeline stopped and its thread ended.
  virtual boost::asio::awaitable<void> stop_all(DesktopView& desktop) {
    desktop.streams = {};
    co_return;
  }
};

// The shared power requests (one count per holding session).
class SessionPower {
 public:
  virtual ~SessionPower() = default;
  virtual void keep_display_awake() = 0;
  virtual void release_display_awake() = 0;
  // Resets the display's idle timer once.
  virtual void reset_display_idle() = 0;
  // Keeps the computer (not the display) awake while the returned hold
  // lives; none when the request couldn't be created (already logged).
  virtual std::shared_ptr<void> keep_system_awake_for_terminal() = 0;
};

// The session's desktop input thread.
class InputThread {
 public:
  virtual ~InputThread() = default;
  enum class Command : std::uint8_t { Prepare, ReleaseAll };
  virtual void send_command(Command command) = 0;
  // The batch goes to the thread with the geometry of each shown stream.
  virtual void queue_batch(std::vector<proto::InputEvent> events, std::vector<proto::DisplayInfo> shown) = 0;
  // Sets the stop flag and drops the sender: the thread ends by itself.
  virtual void stop() = 0;
};

// Input injection and the controller's virtual gamepads.
class SessionInput {
 public:
  virtual ~SessionInput() = default;
  // None when the thread can't start (logged by the input side).
  virtual std::shared_ptr<InputThread> start_input_thread() = 0;
  virtual void handle_gamepad_events(const std::vector<proto::InputEvent>& batch) = 0;
  virtual void attach_to_gamepads() = 0;
  // At the session's end, after `attach_to_gamepads`: the session's gamepad
  // routes leave the controller's entry (a route never used is just
  // dropped); pads no other session uses wait 30 s for the controller.
  virtual void leave_gamepads() {}
  // After `leave_gamepads`, when the session ended without an error (a
  // goodbye or a kick): the pads its controller left go at once.
  virtual void unplug_departed_pads() {}
  // The process-wide gamepad support.
  virtual Watch<GamepadReport>& gamepad_support() = 0;
  // Probes the device dock on the blocking pool and publishes the result in
  // `gamepad_support`; none when the probe task failed.
  virtual boost::asio::awaitable<std::optional<GamepadReport>> probe_gamepads() = 0;
};

// A subscription to the shared sound capture; dropping it unsubscribes.
class AudioSubscription {
 public:
  virtual ~AudioSubscription() = default;
  // The capture's failure text; none while it works.
  virtual Watch<std::optional<std::string>>& status() = 0;
  // The version of `status` whose value the subscription already told the
  // controller of; a later change is the session's to report.
  virtual std::uint64_t seen_version() { return status().version(); }
};

// The controller's microphone playing on the host; dropping it stops it.
class MicPassthrough {
 public:
  virtual ~MicPassthrough() = default;
  virtual Watch<MicReport>& state() = 0;
};

// A start of the microphone: the passthrough when this session now owns it
// (none when another session does or the thread didn't start), and the
// state to tell the controller.
struct MicStart {
  std::shared_ptr<MicPassthrough> passthrough;
  MicReport report;
};

class SessionSound {
 public:
  virtual ~SessionSound() = default;
  virtual Result<std::shared_ptr<AudioSubscription>> subscribe_audio() = 0;
  // The virtual microphone's state for this session (a failed probe task is
  // Failed with its text).
  virtual boost::asio::awaitable<MicReport> probe_mic() = 0;
  // Starts the microphone thread, which reports its own states from then on.
  virtual Result<MicStart> start_mic() = 0;
  // The process-wide record of which session owns the virtual microphone.
  virtual Watch<std::optional<std::uint64_t>>& mic_owner() = 0;
  // At the end of a session that started the microphone: it no longer uses
  // the virtual microphone, which the last user leaving unplugs 30 s later.
  virtual void leave_virtual_mic() {}
  // After `leave_virtual_mic`, when the session ended without an error (a
  // goodbye or a kick): the last user's unplug happens at once.
  virtual void end_virtual_mic_use() {}
  // Where the host link hands the controller's microphone packets; none
  // when the session has no microphone.
  virtual std::shared_ptr<link::host::MicSink> mic_sink() { return nullptr; }
};

// Files the host can offer the controller from its clipboard.
struct ClipFileSource {
  std::size_t items = 0;
  std::shared_ptr<void> handle;  // the clipboard side's own
};

namespace clipboard_poll {
struct Nothing {};
struct Text {
  std::string text;
};
struct Ready {
  ClipFileSource source;
};
struct Paths {
  std::vector<std::string> paths;
};
}  // namespace clipboard_poll
using ClipboardPoll =
    std::variant<clipboard_poll::Nothing, clipboard_poll::Text, clipboard_poll::Ready, clipboard_poll::Paths>;

// The local clipboard and the clipboard-file exchange of one full-control
// desktop session.
class SessionClipboard {
 public:
  virtual ~SessionClipboard() = default;
  // Restarts watching from now: the current sequence number is the
  // baseline, placed files are withdrawn, the offer state is released.
  virtual void restart_watch() = 0;
  virtual boost::asio::awaitable<ClipboardPoll> poll() = 0;
  virtual void apply_text(std::string text) = 0;
  virtual void apply_files(link::host::session_event::RemoteFiles offer) = 0;
  // The session's local file source goes to the files engine.
  virtual void release_offer_source() = 0;
  // The host's own unconfirmed clipboard-files offer is cleared.
  virtual void clear_unconfirmed_offer() = 0;
  virtual bool has_files_engine() = 0;
  virtual void offer(ClipFileSource source) = 0;
  virtual void release(ClipFileSource source) = 0;
  // The process runs as the host agent: copied files belong to the signed-in
  // user and are read through the tray.
  virtual bool agent_mode() = 0;
  virtual bool tray_connected() = 0;
  // The file source of copied paths, read through the tray or in this
  // process, on the blocking pool.
  virtual boost::asio::awaitable<ClipFileSource> read_through_tray(std::vector<std::string> paths) = 0;
  virtual boost::asio::awaitable<ClipFileSource> read_here(std::vector<std::string> paths) = 0;
  // At the session's end: withdraws the file offer the session placed on the
  // local clipboard, if any, and lets the clipboard go.
  virtual void release_link() {}
};

// Answers a controller's clipboard-files offer with Ready for its clip and
// releases it (a session that takes no files).
class FilesDecline {
 public:
  virtual ~FilesDecline() = default;
  virtual void decline(link::host::session_event::RemoteFiles offer) = 0;
};

// Privacy mode and the independent virtual display (the host's virtual
// display state).
class SessionVirtualDisplays {
 public:
  virtual ~SessionVirtualDisplays() = default;
  virtual void set_privacy(bool on) = 0;
  virtual void set_extension(bool on) = 0;
  // The session's extension state; none while virtual displays are unavailable.
  virtual std::optional<proto::ExtensionState> track_extension() = 0;
  virtual Watch<PrivacyStateReport>& privacy() = 0;
  // Bumped whenever the sessions should re-read their displays.
  virtual Watch<std::uint64_t>& changes() = 0;
  // The session leaves the virtual display manager's record: its requests
  // go (the last privacy requester leaving holds privacy mode 90 s, until
  // the end of remote control lets it go). Once; later calls do nothing.
  virtual void leave() {}
};

// The application session's window stream.
class SessionApplications {
 public:
  virtual ~SessionApplications() = default;
  virtual boost::asio::awaitable<std::vector<proto::Codec>> read_codecs() = 0;
  // The 300 ms refresh (only once the handshake is confirmed).
  virtual boost::asio::awaitable<Result<void>> refresh() = 0;
  // The controller picked `window` (none: asks for the list); a stream it
  // starts shows with `settings`, the session's own with the pointer off.
  virtual boost::asio::awaitable<Result<void>> pick(std::optional<std::uint32_t> window,
                                                    const proto::QualitySettings& settings) = 0;
  // The window stream runs.
  virtual bool running() = 0;
  virtual void update_settings(const proto::QualitySettings& settings) = 0;
  virtual void set_max_short(std::uint16_t max_short) = 0;
  virtual StreamPipeline* pipeline() = 0;
  // An input batch for the shown window (dropped without one).
  virtual void queue_input(std::vector<proto::InputEvent> /*events*/) {}
  // The end of the session: the window stream stopped and its thread ended.
  virtual boost::asio::awaitable<void> stop() { co_return; }
};

// One session's parts, made at its start.
struct SessionParts {
  std::unique_ptr<DesktopStreams> streams;
  std::unique_ptr<SessionPower> power;
  std::unique_ptr<SessionInput> input;
  std::unique_ptr<SessionSound> sound;
  std::unique_ptr<SessionClipboard> clipboard;
  std::unique_ptr<FilesDecline> files;
  std::unique_ptr<SessionVirtualDisplays> virtual_displays;
  std::unique_ptr<SessionApplications> applications;
};

}  // namespace corvane::host
