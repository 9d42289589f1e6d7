// The host session loop: what one admitted controller's session does on the
// host from the end of the handshake until the session ends.
//
// It has two layers. The link layer (log target
// "corvane_link::host::session") watches the session as a connection: the
// controller's confirmation of the handshake and its 10 s deadline, counted
// from the end of the kind's start; the host's disconnect signal, answered
// with `Bye`; the session events of the host streams; the media writer; and
// a liveness check every 5 s (video unacknowledged for 20 s, the controller
// silent for more than 30 s). The session layer (log target
// "corvane_lib::host::session") starts the session by its kind (desktop,
// view-only desktop, application, terminal; unknown kinds are desktops),
// handles the controller's events and keeps the controller told of the
// host's state.
//
// The loop is one task on the session's executor (a strand or a one-thread
// context); every handler runs on it, one at a time, and while a handler
// awaits, nothing else is served. Its waiting loses nothing: each channel it
// reads is read by a task of its own that holds what it received until the
// loop takes it; watched values and timers are compared with what the loop
// saw last; those tasks only wake the loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/watch.h"
#include "link/file_tables.h"
#include "link/files/serve.h"
#include "link/flow.h"
#include "link/host/events.h"
#include "link/host/main_loop.h"
#include "link/host/media_writer.h"
#include "link/host/status.h"
#include "link/host/streams.h"
#include "link/host/terminal.h"
#include "link/queue.h"
#include "proto/handshake.h"
#include "src/host/pipeline.h"
#include "src/host/session.h"
#include "src/host/session_parts.h"

namespace corvane::host {

namespace audio {
class AudioRegistry;
}

inline constexpr auto kConfirmationDeadline = std::chrono::seconds(10);
inline constexpr auto kLivenessPeriod = std::chrono::seconds(5);
inline constexpr auto kSilenceLimit = std::chrono::seconds(30);
inline constexpr auto kClipboardPollPeriod = std::chrono::milliseconds(300);
inline constexpr auto kDisplayCheckPeriod = std::chrono::seconds(2);
inline constexpr auto kMicRetryPeriod = std::chrono::seconds(5);
inline constexpr auto kGamepadProbePeriod = std::chrono::seconds(5);
inline constexpr auto kApplicationRefreshPeriod = std::chrono::milliseconds(300);
inline constexpr auto kDisplayWaitLimit = std::chrono::seconds(15);

inline constexpr std::string_view kNotConfirmed = "the controller didn't confirm the handshake";
inline constexpr std::string_view kVideoUnacknowledged = "the controller stopped acknowledging video";
inline constexpr std::string_view kControllerSilent = "the controller stopped responding";
inline constexpr std::string_view kTerminalsTurnedOff = "remote terminals were turned off on this computer";

// What a session's parts are made from at its start.
struct SessionPartsInput {
  std::uint64_t session_id = 0;
  proto::SessionMode kind = proto::SessionMode::Desktop;
  // Four for a desktop, one for an application, none for a terminal session.
  const std::vector<std::shared_ptr<link::VideoFlow>>& flows;
  // The session's send queue, for the messages the parts send themselves.
  link::SessionSendQueue queue;
  // Each video stream's packet channel towards the media writer; empty
  // where the session has none (tests of the loop alone).
  std::array<std::shared_ptr<link::host::MediaPacketChannel>, 4> video;
  // The sound packet channel towards the media writer; none likewise.
  std::shared_ptr<link::host::MediaPacketChannel> audio;
  // The controller's identity (its virtual gamepads are kept under it).
  std::array<std::uint8_t, 32> controller_key{};
  // The clipboard-file exchange: the host's own offers and the fetches of
  // the controller's; none where the session has none.
  std::shared_ptr<link::files::FilesServer> files;
  std::shared_ptr<link::FilesEngine> fetches;
  // The session task's executor.
  boost::asio::any_io_executor executor;
};

// What every session of a host shares.
struct SessionLoopEnv {
  link::host::HostStatusCell* status = nullptr;
  Clock* clock = &Clock::system();
  // The session's parts, made at its start. A part left empty is one the
  // host doesn't have.
  std::function<SessionParts(const SessionPartsInput& input)> make_parts;
  // The host's remote terminals; none: terminal requests are answered as by
  // a session without terminals.
  std::shared_ptr<link::host::TerminalRegistry> terminals;
  // The host's remote-terminal switch; a terminal session ends when it goes off.
  Watch<bool>* terminals_allowed = nullptr;
  // (computer name, operating system text) for the hello.
  std::function<std::pair<std::string, std::string>()> platform_info;
};

// What one session's loop starts from.
struct SessionLoopInput {
  explicit SessionLoopInput(link::SessionSendQueue send_queue) : queue(std::move(send_queue)) {}
  std::uint64_t session_id = 0;
  proto::SessionMode kind = proto::SessionMode::Desktop;
  proto::ControllerIntro intro;
  std::array<std::uint8_t, 32> controller_key{};
  // The controller as the relay announced it, and the handshake's safety
  // code: both shown at the host once the controller confirmed.
  proto::Peer peer;
  std::string safety;
  link::SessionSendQueue queue;
  std::shared_ptr<link::host::SessionEventChannel> control_events;
  std::shared_ptr<link::host::SessionEventChannel> bulk_events;
  std::shared_ptr<link::host::ConfirmationSignal> confirmation;
  // The disconnect signal and the version the session acts after.
  std::shared_ptr<link::host::CommandWatch> commands;
  std::uint64_t commands_seen = 0;
  std::shared_ptr<link::host::StreamsShared> shared;
  // Each video stream's packet channel towards the media writer.
  std::array<std::shared_ptr<link::host::MediaPacketChannel>, 4> video;
  std::shared_ptr<link::host::MediaPacketChannel> audio;
  std::shared_ptr<link::files::FilesServer> files;
  std::shared_ptr<link::FilesEngine> fetches;
  // The session task's executor; empty: the loop's own.
  boost::asio::any_io_executor executor;
  std::shared_ptr<TaskOutcome> writer;
  std::shared_ptr<EndingGuard> guard;
  std::shared_ptr<SessionServices> services;
  // Filled with the session's terminals when it opens a terminal service.
  std::shared_ptr<link::host::SessionTerminals>* terminals = nullptr;
  // Called once, after "session started".
  std::function<void()> started;
};

// Success when the controller left or the host said goodbye; else the error
// that ended the session.
boost::asio::awaitable<Result<void>> run_session_loop(const SessionLoopEnv& env, SessionLoopInput input);

// The loop as the session task runs it.
SessionLoop make_session_loop(SessionLoopEnv env);

// What the host's own parts are made with.
struct HostPartsOptions {
  PipelineEnvironment pipelines = default_pipeline_environment();
  Clock* clock = &Clock::system();
  // The shared sound capture; none: the process's own.
  audio::AudioRegistry* audio = nullptr;
};

// The host's own parts for one session.
SessionParts make_host_session_parts(const SessionPartsInput& input, const HostPartsOptions& options);

// The host's answer to a controller's files offer in a session without the
// clipboard: Ready for its clip through the offer's exchange, so that the
// controller goes on at once, then the offer is released.
std::unique_ptr<FilesDecline> make_files_decline();
// The shared power requests as a session holds them.
std::unique_ptr<SessionPower> make_host_power();
// The session joins the virtual display manager's record now, telling it
// whether virtual displays can be used here, and leaves it at `leave()` or
// when the part is dropped.
std::unique_ptr<SessionVirtualDisplays> join_virtual_displays(virtual_display::VirtualDisplayState& state,
                                                              std::uint64_t session_id, bool available);

// The host's own parts: the displays and their encoding pipelines, the power
// requests, the virtual display state, the application windows and the
// desktop's sound; nothing yet for input, clipboard and files.
SessionLoopEnv default_session_loop_env(link::host::HostStatusCell& status, Clock& clock,
                                        HostPartsOptions options = {});

}  // namespace corvane::host
