// The session record that the session loop's files share: the session's
// parameters, its parts and what its handlers keep between events. Belongs
// to the session's task; nothing here is touched from another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/host/events.h"
#include "link/host/terminal.h"
#include "proto/host_msg.h"
#include "src/host/session_loop.h"
#include "src/host/session_parts.h"

namespace corvane::host::session {

inline constexpr std::string_view kLinkTarget = "corvane_link::host::session";
inline constexpr std::string_view kSessionTarget = "corvane_lib::host::session";
inline constexpr std::string_view kTerminalTarget = "corvane_lib::host::terminal";
inline constexpr std::string_view kClipTarget = "corvane_lib::winsvc::clip";
// The version the hello names.
inline constexpr std::string_view kHostVersion = "0.4.4";

enum class Kind : std::uint8_t { Desktop, Application, Terminal };
// 0 and 3 (view only) and every unknown kind are desktops.
Kind kind_of(proto::SessionMode mode);

// A periodic timer whose missed ticks are skipped: its first tick comes one
// period after it starts.
class Interval {
 public:
  Interval() = default;
  Interval(Clock::time_point start, Clock::duration period) : period_(period), next_(start + period) {}
  bool due(Clock::time_point now) const { return period_.count() > 0 && now >= next_; }
  // Takes the tick: the next one is the first of the schedule after `now`.
  void take(Clock::time_point now) {
    while (next_ <= now) next_ += period_;
  }
  Clock::time_point next() const { return next_; }

 private:
  Clock::duration period_{};
  Clock::time_point next_ = Clock::time_point::max();
};

struct SessionState {
  SessionState(const SessionLoopEnv& env, SessionLoopInput& input);
  // Releases what is left (a session dropped half-way): see `release`.
  ~SessionState();
  // The loop's end, before the release: the input thread is told to stop,
  // the pipelines are stopped and their threads waited for, then the sound
  // subscription and the microphone end.
  boost::asio::awaitable<void> stop_media();
  // Gives back what the session holds, in the fixed order of its kind
  // (release.h): the state's send queue handle, the pipelines (signalled,
  // not waited for), the input thread, sound, clipboard, microphone, the
  // virtual display manager's record, the display-awake count, the loop's
  // reference of the ending guard, the gamepads. A part given back before
  // is skipped, so it may run any number of times. The parts whose watched
  // values the loop's waiting tasks may still hold go with the record itself.
  void release();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  const SessionLoopEnv& env;
  SessionLoopInput& in;
  Clock& clock;
  const std::uint64_t id;
  const Kind kind;
  const bool view_only;
  proto::QualitySettings quality;
  bool audio = false;
  bool privacy = false;
  bool confirmed = false;

  std::vector<std::shared_ptr<link::VideoFlow>> flows;
  SessionParts parts;

  // Desktop sessions.
  DesktopView desktop;
  std::shared_ptr<InputThread> input;
  bool clipboard = false;  // the session watches the local clipboard
  std::shared_ptr<AudioSubscription> audio_subscription;
  std::uint64_t audio_seen = 0;
  std::shared_ptr<MicPassthrough> mic;
  std::uint64_t mic_seen = 0;
  bool mic_requested = false;
  std::optional<MicReport> last_mic;
  std::optional<PrivacyStateReport> last_privacy;
  std::optional<GamepadReport> last_gamepad;
  bool display_awake = false;
  bool remote_control = false;
  // The session started the microphone: it counts among its users.
  bool mic_user = false;
  bool gamepads_attached = false;
  // The session is in the virtual display manager's record.
  bool in_virtual_displays = false;
  bool queue_released = false;

  // Terminal sessions.
  std::shared_ptr<void> system_awake;
  std::shared_ptr<link::host::SessionTerminals> terminals;

  // Frames `msg` and pushes it on the send queue; a refusal is the error
  // that ends the session.
  Result<void> push(const proto::HostMsg& msg);
};

// Kind starts and the hello (session_start.cpp).
boost::asio::awaitable<Result<void>> start_session(SessionState& s);
proto::HostHello make_hello(const SessionState& s, std::vector<proto::Codec> codecs);
void keep_display_awake(SessionState& s);

// Controller events (session_messages.cpp).
boost::asio::awaitable<Result<void>> handle_event(SessionState& s, link::host::SessionEvent event);
// The session's settings as its desktop streams take them: the pointer is
// drawn in by the host in a view-only session and while the independent
// virtual display is shown.
proto::QualitySettings desktop_settings(const SessionState& s);
// The max_short a stream shows with: the smaller of two non-zero limits,
// else whichever is non-zero.
std::uint16_t combined_max_short(std::uint16_t settings, std::uint16_t stream);
// Whether a keyframe request asks the pipeline for one: not when its last
// keyframe is later than `after`.
bool keyframe_wanted(std::uint32_t last_keyframe, std::uint32_t after);

// Reports (session_reports.cpp).
// The displays may have changed: the stream assignment re-reads them, and
// the extension state it answers is reported.
boost::asio::awaitable<Result<void>> handle_displays_changed(SessionState& s);
Result<void> send_mic_state(SessionState& s, MicReport state);
// Starts the microphone for the session and tells the controller the state.
Result<void> start_session_mic(SessionState& s);
Result<void> send_privacy_state(SessionState& s);
Result<void> send_extension_state(SessionState& s, std::optional<proto::ExtensionState> state);
Result<void> send_gamepad_state(SessionState& s, GamepadReport state);
boost::asio::awaitable<Result<void>> send_first_reports(SessionState& s);
boost::asio::awaitable<void> poll_clipboard(SessionState& s);
Result<void> report_audio_status(SessionState& s);
// The owner of the virtual microphone changed, or the retry came: start the
// microphone when the controller asked for it, else report its state.
boost::asio::awaitable<Result<void>> retry_mic(SessionState& s);

// Helpers.
void install_input_thread(SessionState& s, std::shared_ptr<InputThread> handle);
void mark_remote_control(SessionState& s);

}  // namespace corvane::host::session
