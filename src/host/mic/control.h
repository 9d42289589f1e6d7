// The controller's microphone on the host: which session owns it (one at a
// time in the process), each session's packet sink, the microphone thread
// that a start runs and the next start joins, the sessions that used the
// virtual microphone (they keep it plugged), the plug slot with its cached
// plug failure, the unplug timers, and the states reported with
// HostMsg::Mic. One MicControl serves the process (`mic_control()`); tests
// make their own with a clock, a dock port and endpoints of theirs.
//
// Lock order: the thread slot, then the owner and a session's sink; the plug
// slot, then the users. The users are never locked under the thread slot.
// Log target "corvane_lib::host::mic".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/watch.h"
#include "dock/devices/microphone.h"
#include "link/host/streams.h"
#include "platform/audio_endpoints.h"
#include "src/host/mic/dock_port.h"
#include "src/host/mic/packet_queue.h"
#include "src/host/session_parts.h"

namespace corvane::host::mic {

inline constexpr std::string_view kMicProduct = "Corvane Microphone";
inline constexpr std::uint16_t kMicVendorId = 0x1D6B;
inline constexpr std::uint16_t kMicProductId = 0x0101;
inline constexpr std::string_view kMicSerial = "DUVOVUDIVA1";

inline MicReport mic_report(proto::MicState state, std::optional<std::string> detail = std::nullopt) {
  return MicReport{state, std::move(detail)};
}

// The device the microphone thread plugs.
dock::devices::MicrophoneOptions virtual_mic_options();
// "USB\VID_1D6B&PID_0101\DUVOVUDIVA1"
std::string virtual_mic_instance_id();

inline constexpr auto kPacketWait = std::chrono::milliseconds(5);
inline constexpr auto kCheckAfterPreparing = std::chrono::milliseconds(200);
inline constexpr auto kCheckAfterFailure = std::chrono::seconds(1);
inline constexpr auto kCheckAfterWriterFailure = std::chrono::milliseconds(200);
inline constexpr auto kPlugRetry = std::chrono::seconds(5);
inline constexpr auto kEndpointWait = std::chrono::seconds(20);
inline constexpr auto kSettleUnknown = std::chrono::seconds(4);
inline constexpr auto kSettleFirstInactive = std::chrono::milliseconds(500);
inline constexpr auto kUnplugDelay = std::chrono::seconds(30);

// A session's sink: the host link pushes the controller's microphone packets
// into the current microphone thread's queue, or drops them. Never blocks.
class SessionMicSink final : public link::host::MicSink {
 public:
  void push_packet(std::vector<std::uint8_t> packet) override;
  // Replaces the queue; the old one closes. None: packets are dropped.
  void set_queue(std::shared_ptr<MicPacketQueue> queue);

 private:
  std::mutex mutex_;
  std::shared_ptr<MicPacketQueue> queue_;
};

struct MicEnv {
  Clock* clock = &Clock::system();
  // host_mic_dock() and platform::audio::audio_devices() when none.
  MicDock* dock = nullptr;
  platform::audio::AudioDevices* devices = nullptr;
  // Starts the thread "corvane-mic" (a std::thread by default); throws
  // std::system_error when it can't.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class MicControl;

// One microphone thread: its stop flag and handle; the next thread joins it.
struct MicThread {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  std::atomic<bool> panicked{false};
  // Sets the stop flag and waits for the thread (a thread can't join itself).
  void stop_and_join();
};

// A session's hold on the microphone while it owns it; dropping it stops
// the microphone (stop_session_mic).
class Passthrough final : public host::MicPassthrough {
 public:
  Passthrough(MicControl& control, std::shared_ptr<SessionMicSink> sink, std::shared_ptr<std::atomic<bool>> stop,
              std::shared_ptr<Watch<MicReport>> status, std::uint64_t session_id)
      : control_(control), sink_(std::move(sink)), stop_(std::move(stop)), status_(std::move(status)),
        session_id_(session_id) {}
  ~Passthrough() override;
  Watch<MicReport>& state() override { return *status_; }

 private:
  friend class MicControl;
  MicControl& control_;
  std::shared_ptr<SessionMicSink> sink_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Watch<MicReport>> status_;
  std::uint64_t session_id_;
};

class MicControl {
 public:
  explicit MicControl(MicEnv env = {});
  // Stops the unplug timers (without unplugging) and stops and joins the
  // last microphone thread.
  ~MicControl();
  MicControl(const MicControl&) = delete;
  MicControl& operator=(const MicControl&) = delete;

  struct Started {
    // None when another session owns the microphone or the thread didn't start.
    std::shared_ptr<host::MicPassthrough> passthrough;
    // What to tell the controller now.
    MicReport report;
  };
  // start_session_mic: the session's sink gets a new queue, served by a new
  // thread that first joins the previous one.
  Started start_session_mic(std::uint64_t session_id, const std::shared_ptr<SessionMicSink>& sink);
  // The probe's answer for this session; blocks (the dock's back-end probe):
  // run it on the blocking pool.
  MicReport probe_virtual_mic_backend(std::uint64_t session_id);
  // The session's state is gone: the last user leaving schedules the unplug 30 s later.
  void leave_mic_users(std::uint64_t session_id);
  // The session ended without an error: when it was the last user, the
  // unplug happens at once.
  void end_mic_use(std::uint64_t session_id);
  Watch<std::optional<std::uint64_t>>& owner() { return owner_; }

  // For the microphone thread (src/host/mic/virtual_mic.cpp).
  Clock& clock() { return *env_.clock; }
  MicDock& dock() { return *env_.dock; }
  platform::audio::AudioDevices& devices() { return *env_.devices; }
  void schedule_virtual_mic_unplug(std::uint64_t generation, Clock::duration delay);

  // The plug slot.
  struct CachedFailure {
    proto::MicState state = proto::MicState::Failed;
    std::optional<std::string> detail;
    Clock::time_point retry;
  };
  struct PluggedRecord {
    std::unique_ptr<MicPlugged> handle;
    std::shared_ptr<dock::devices::MicrophoneDevice> device;
    Clock::time_point plugged_at;
    Clock::duration settle{};
    std::optional<Clock::time_point> active_since;
  };
  struct PlugSlot {
    std::mutex mutex;
    std::optional<CachedFailure> cached;
    std::optional<PluggedRecord> plugged;
  };
  PlugSlot& plug_slot() { return plug_slot_; }
  // Whether any session uses the virtual microphone; takes the users' lock
  // (the plug slot's holder may call it).
  bool has_users();

  // For tests: the unplug timers still waiting.
  std::size_t pending_timers();

 private:
  friend class Passthrough;
  void release_session_mic(Passthrough& passthrough);
  void run_mic_unplug_timer(std::uint64_t generation, Clock::duration delay);

  MicEnv env_;
  std::mutex thread_slot_mutex_;
  std::shared_ptr<MicThread> thread_slot_;
  Watch<std::optional<std::uint64_t>> owner_{std::nullopt};

  struct Users {
    std::mutex mutex;
    std::set<std::uint64_t> sessions;
    std::uint64_t generation = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_user;
  } users_;

  PlugSlot plug_slot_;

  std::stop_source timers_stop_;
  std::mutex timers_mutex_;
  std::condition_variable timers_done_;
  std::size_t timers_ = 0;
};

// The process's microphone, on the system clock, the host's dock port and
// the platform's endpoints.
MicControl& mic_control();

}  // namespace corvane::host::mic
