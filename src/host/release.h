// Releasing a session's state: what a session holds on the host's shared
// facilities, and the ordered release that leaves them waiting for a
// possible reconnect (the virtual microphone and the gamepads are handed to
// their 30 s timers rather than unplugged; the virtual display manager is
// told that the session is gone).
//
// Each kind's holdings release in a fixed order when the session task asks
// (after its explicit stops) and again when they are dropped, also half-way
// through a session. Every step empties its part, so a part that was
// released before, one by one or by an earlier release, is skipped: the
// release can run any number of times. Stopping a worker only signals it;
// no thread is waited for here. Runs on whatever thread drops the state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "link/host/media_writer.h"
#include "link/queue.h"
#include "src/host/session.h"
#include "src/host/session_parts.h"

namespace corvane::host {

// A thread the session started (an encoding pipeline, the input thread, an
// application stream), as its owner's code implements it.
class SessionWorker {
 public:
  virtual ~SessionWorker() = default;
  // Sets the stop flag and wakes the thread: a pipeline bumps its wake word
  // and wakes every waiter on it; the input thread also drops its command
  // sender. Never waits for the thread.
  virtual void request_stop() = 0;
};

struct WorkerHandle {
  std::shared_ptr<SessionWorker> worker;
  // Closed by the release (detached), never joined: the thread ends on its
  // own once it sees the flag.
  std::thread thread;
};

// A sending end of a media channel. Copies share one record; when the last
// copy goes, the channel closes, and its receiver drains what was sent and
// then sees the end.
class MediaSender {
 public:
  MediaSender() = default;
  explicit MediaSender(std::shared_ptr<link::host::MediaPacketChannel> channel);
  link::host::MediaPacketChannel* channel() const { return closer_ ? closer_->channel.get() : nullptr; }
  void reset() { closer_.reset(); }

 private:
  struct Closer {
    explicit Closer(std::shared_ptr<link::host::MediaPacketChannel> c) : channel(std::move(c)) {}
    ~Closer() {
      if (channel) channel->close();
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    std::shared_ptr<link::host::MediaPacketChannel> channel;
  };
  std::shared_ptr<Closer> closer_;
};

// The later subsystems' side of a release (sound, clipboard, microphone,
// gamepads), as those subsystems implement it. Each default does nothing: a
// host without that part has nothing to give back.
class ReleaseServices {
 public:
  virtual ~ReleaseServices() = default;
  // The session's sound subscription ends; capture stops with the last one.
  virtual void unsubscribe_session_audio(std::uint64_t /*session_id*/) {}
  // Withdraws the file offer the session placed on the local clipboard, if
  // any, and releases the session's clipboard link.
  virtual void release_clipboard_link(std::uint64_t /*session_id*/) {}
  // The session's microphone passthrough ends.
  virtual void release_session_mic(std::uint64_t /*session_id*/) {}
  // The session stops using the virtual microphone; the last user leaving
  // schedules its unplug 30 s later. A session that was not a user changes
  // nothing.
  virtual void leave_virtual_mic(std::uint64_t /*session_id*/) {}
  // The session's gamepad routes leave the controller's registry entry;
  // without routes of other sessions, the pads go neutral and are unplugged
  // 30 s later unless the controller comes back.
  virtual void leave_gamepads(const std::array<std::uint8_t, 32>& /*controller_key*/,
                              std::uint64_t /*session_id*/) {}
};

// What a desktop session state holds.
struct DesktopHoldings {
  std::uint64_t session_id = 0;
  std::shared_ptr<ReleaseServices> services = std::make_shared<ReleaseServices>();
  // The session's entry in the virtual display manager's record; none: it
  // has none (or it left already).
  SessionVirtualDisplays* virtual_displays = nullptr;

  std::optional<link::SessionSendQueue> queue;
  std::vector<MediaSender> media;
  std::vector<WorkerHandle> pipelines;
  std::optional<WorkerHandle> input_thread;
  bool audio_subscribed = false;
  bool clipboard_linked = false;
  // Timers, deregistered when dropped.
  std::vector<std::shared_ptr<void>> timers;
  bool mic_passthrough = false;
  bool mic_user = false;
  // The session holds one count of the shared display-awake request.
  SessionPower* power = nullptr;
  bool display_awake = false;
  std::shared_ptr<EndingGuard> guard;
  std::optional<std::array<std::uint8_t, 32>> controller_key;
  // The route by which rumble reaches the controller, until the controller's
  // first gamepad use moves it into the gamepad registry.
  std::optional<link::SessionSendQueue> gamepad_route;

  DesktopHoldings() = default;
  ~DesktopHoldings();
  DesktopHoldings(const DesktopHoldings&) = delete;
  DesktopHoldings& operator=(const DesktopHoldings&) = delete;
};

// What an application-window session state holds.
struct ApplicationHoldings {
  std::optional<link::SessionSendQueue> queue;
  std::vector<MediaSender> media;
  // The application stream: its input sender and its pipeline.
  std::vector<WorkerHandle> stream;
  std::vector<std::shared_ptr<void>> timers;
  SessionPower* power = nullptr;
  bool display_awake = false;
  std::shared_ptr<EndingGuard> guard;

  ApplicationHoldings() = default;
  ~ApplicationHoldings();
  ApplicationHoldings(const ApplicationHoldings&) = delete;
  ApplicationHoldings& operator=(const ApplicationHoldings&) = delete;
};

// What a terminal session state holds.
struct TerminalHoldings {
  std::optional<link::SessionSendQueue> queue;
  // Its own request that keeps the computer awake; dropping it clears and
  // closes the request.
  std::shared_ptr<void> system_awake;

  TerminalHoldings() = default;
  ~TerminalHoldings();
  TerminalHoldings(const TerminalHoldings&) = delete;
  TerminalHoldings& operator=(const TerminalHoldings&) = delete;
};

void release_session_state(DesktopHoldings& state);
void release_session_state(ApplicationHoldings& state);
void release_session_state(TerminalHoldings& state);

}  // namespace corvane::host
