/*
 * Decides which session has the microphone, lets one microphone thread work at a time and unplugs
 * the virtual device once no session uses it. A start claims the owner, gives the session's sink a
 * fresh queue and starts a thread that joins its predecessor before it works; dropping the
 * returned Passthrough stops that thread, closes the queue and frees the owner. Separately, a
 * successful start registers the session as a user under a new generation number. leave_mic_users
 * and then end_mic_use schedule timers that unplug only if that number still stands.
 */
#include "src/host/mic/control.h"

#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "dock/backend/loopback_mic.h"
#include "src/host/blocking.h"
#include "src/host/mic/playout.h"
#include "src/host/mic/virtual_mic.h"

namespace corvane::host::mic {

namespace {

auto control_logger() { return log::get(kMicLogTarget); }

}  // namespace

dock::devices::MicrophoneOptions virtual_mic_options() {
  // One channel at 48 kHz matches the decoder's output, so a resampler made for this rate steps by
  // exactly 1.0.
  dock::devices::MicrophoneOptions o;
  o.manufacturer = "Corvane";
  o.product = std::string(kMicProduct);
  o.serial = std::string(kMicSerial);
  o.buffer = std::chrono::milliseconds(200);
  o.sample_rate = 48000;
  o.vendor_id = kMicVendorId;
  o.product_id = kMicProductId;
  o.channels = 1;
  return o;
}

std::string virtual_mic_instance_id() {
  // The width of four keeps leading zeros: 0x0101 becomes 0101.
  return fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", kMicVendorId, kMicProductId, kMicSerial);
}

void SessionMicSink::push_packet(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  // A full or closed queue drops the packet; the result is ignored because late sound is worth
  // less than a blocked link.
  if (queue_) (void)queue_->try_push(std::move(packet));
}

void SessionMicSink::set_queue(std::shared_ptr<MicPacketQueue> queue) {
  std::shared_ptr<MicPacketQueue> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(queue_, std::move(queue));
  }
  // Closed after the swap and outside the sink's lock: no push can reach the old queue any more,
  // and a thread waiting in take() wakes.
  if (old) old->close();
}

void MicThread::stop_and_join() {
  stop->store(true);
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

Passthrough::~Passthrough() { control_.release_session_mic(*this); }

MicControl::MicControl(MicEnv env) : env_(std::move(env)) {
  if (env_.dock == nullptr) env_.dock = &host_mic_dock();
  if (env_.devices == nullptr) env_.devices = &platform::audio::audio_devices();
  if (!env_.start_thread) env_.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

MicControl::~MicControl() {
  // Waiting timers wake and leave without unplugging. They still use this object until they have
  // counted themselves out, hence the wait below.
  timers_stop_.request_stop();
  {
    std::unique_lock lock(timers_mutex_);
    timers_done_.wait(lock, [&] { return timers_ == 0; });
  }
  std::shared_ptr<MicThread> last;
  {
    std::lock_guard lock(thread_slot_mutex_);
    last = std::move(thread_slot_);
  }
  if (last) last->stop_and_join();
}

MicControl::Started MicControl::start_session_mic(std::uint64_t session_id,
                                                  const std::shared_ptr<SessionMicSink>& sink) {
  std::unique_lock slot(thread_slot_mutex_);
  bool busy = false;
  // The outer optional says whether to change the owner, the inner one is the new value. Any
  // current owner means Busy, even the same session, so a session must drop its Passthrough before
  // it starts again.
  owner_.update([&](const std::optional<std::uint64_t>& current) -> std::optional<std::optional<std::uint64_t>> {
    if (current) {
      busy = true;
      return std::nullopt;
    }
    return std::optional<std::uint64_t>(session_id);
  });
  if (busy) return {nullptr, mic_report(proto::MicState::Busy)};

  auto queue = std::make_shared<MicPacketQueue>();
  sink->set_queue(queue);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto status = std::make_shared<Watch<MicReport>>(mic_report(proto::MicState::Preparing));
  auto previous = std::move(thread_slot_);
  auto record = std::make_shared<MicThread>();
  record->stop = stop;
  try {
    // The new thread does the joining, so the caller never waits for the old one. `previous` is
    // captured by copy because the catch below still needs it. `self` is a plain pointer: the
    // record owns this thread, and whoever holds the record joins the thread before letting go of
    // it.
    record->thread = env_.start_thread([this, queue, stop, status, previous, self = record.get()]() mutable {
      name_this_thread("corvane-mic");
      if (previous) {
        previous->stop_and_join();
        if (previous->panicked) control_logger()->warn("microphone thread panicked");
        previous.reset();
      }
      try {
        // The session may have let go of the microphone while the join above was waiting; then
        // there is nothing to run.
        if (!stop->load()) run_virtual_mic(*this, std::move(queue), stop, std::move(status));
      } catch (const std::exception& e) {
        control_logger()->error("the microphone thread failed: {}", e.what());
        self->panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    control_logger()->warn("can't start the microphone thread: {}", e.what());
    // Undoes the claim: the sink drops packets again and another session can become the owner.
    sink->set_queue(nullptr);
    owner_.set(std::nullopt);
    // The previous thread still has to end; joining it may take a while, so
    // not on the session's task.
    if (previous) boost::asio::post(session_blocking_pool(), [previous] { previous->stop_and_join(); });
    return {nullptr, mic_report(proto::MicState::Failed)};
  }
  thread_slot_ = record;
  control_logger()->info("the controller's microphone is on session_id={}", session_id);
  slot.unlock();
  {
    std::lock_guard lock(users_.mutex);
    // Makes unplug timers already waiting stale, since they compare the number they were given
    // with this one.
    ++users_.generation;
    users_.sessions.insert(session_id);
  }
  // Read afresh, as the thread may already have moved on from Preparing.
  const MicReport now = *status->get();
  return {std::make_shared<Passthrough>(*this, sink, stop, status, session_id), now};
}

void MicControl::release_session_mic(Passthrough& p) {
  p.stop_->store(true);
  p.sink_->set_queue(nullptr);
  owner_.update([&](const std::optional<std::uint64_t>& current) -> std::optional<std::optional<std::uint64_t>> {
    // Clears the owner only if it is still this session; the empty inner optional returned below
    // means "no owner", not "no change".
    if (current != p.session_id_) return std::nullopt;
    return std::optional<std::uint64_t>{};
  });
  control_logger()->info("the controller's microphone is off session_id={}", p.session_id_);
}

MicReport MicControl::probe_virtual_mic_backend(std::uint64_t session_id) {
  // Unlike a start, the probe isn't Busy for the session that owns the microphone itself.
  if (const auto owner = *owner_.get(); owner && *owner != session_id) return mic_report(proto::MicState::Busy);
  auto probed = env_.dock->probe();
  if (probed) return mic_report(proto::MicState::Ready);
  if (probed.error().kind == dock::DockErrorKind::BackendUnavailable)
    return mic_report(proto::MicState::NoDriver, probed.error().display());
  return mic_report(proto::MicState::Failed, probed.error().display());
}

void MicControl::leave_mic_users(std::uint64_t session_id) {
  std::lock_guard lock(users_.mutex);
  // Nothing to schedule for a session that never used the microphone, or while others still do.
  if (users_.sessions.erase(session_id) == 0 || !users_.sessions.empty()) return;
  users_.last_user = {session_id, users_.generation};
  schedule_virtual_mic_unplug(users_.generation, kUnplugDelay);
}

void MicControl::end_mic_use(std::uint64_t session_id) {
  std::lock_guard lock(users_.mutex);
  // Takes effect only after leave_mic_users has recorded this session as the last user, and only
  // if no session has started since. The 30 s timer isn't cancelled; it changes nothing if it
  // later finds the slot empty.
  if (users_.last_user && users_.last_user->first == session_id && users_.sessions.empty() &&
      users_.generation == users_.last_user->second) {
    schedule_virtual_mic_unplug(users_.generation, Clock::duration::zero());
  }
}

bool MicControl::has_users() {
  std::lock_guard lock(users_.mutex);
  return !users_.sessions.empty();
}

std::size_t MicControl::pending_timers() {
  std::lock_guard lock(timers_mutex_);
  return timers_;
}

void MicControl::schedule_virtual_mic_unplug(std::uint64_t generation, Clock::duration delay) {
  {
    // Counted before the thread exists, so the destructor can't miss a timer that is just
    // starting.
    std::lock_guard lock(timers_mutex_);
    ++timers_;
  }
  // Not marked as a detached thread of the runtime: it holds none of the
  // runtime's channels or timers, so the program's exit needn't wait for it.
  try {
    std::thread([this, generation, delay] {
      name_this_thread("corvane-mic-unplug");
      run_mic_unplug_timer(generation, delay);
      std::lock_guard lock(timers_mutex_);
      --timers_;
      // Notified under the lock, so the destructor can't go on and destroy the condition variable
      // during this call.
      timers_done_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    control_logger()->warn("can't start the thread that unplugs the virtual microphone: {}", e.what());
    std::lock_guard lock(timers_mutex_);
    --timers_;
    timers_done_.notify_all();
  }
}

void MicControl::run_mic_unplug_timer(std::uint64_t generation, Clock::duration delay) {
  Clock& clock = *env_.clock;
  // A timer stopped early (the process's microphone goes) unplugs nothing.
  if (!clock.wait_until(clock.now() + delay, timers_stop_.get_token())) return;
  std::optional<PluggedRecord> taken;
  // Held until the unplug is done, so the next holder of the slot finds it empty and the device
  // gone. The users' lock is let go earlier, so sessions can register during a slow unplug.
  // `taken` is declared before this lock and therefore destroyed after its release.
  std::lock_guard plug(plug_slot_.mutex);
  {
    std::lock_guard users(users_.mutex);
    // Example: A leaves at generation 1, B starts 10 s later (generation 2) and leaves. A's timer
    // sees 2 instead of 1 and does nothing; B's own timer unplugs.
    if (!users_.sessions.empty() || users_.generation != generation) return;
  }
  // A remembered plug failure goes too, so the next session doesn't inherit it.
  plug_slot_.cached.reset();
  taken = std::exchange(plug_slot_.plugged, std::nullopt);
  if (taken) {
    control_logger()->info("no session uses the virtual microphone any more, unplugging it");
    taken->handle->unplug();
  }
}

MicControl& mic_control() {
  static MicControl control = [] {
    MicEnv env;
    // The loopback microphone system lists the capture endpoint of the microphone it streams.
    if (auto* loopback = dock::backend::LoopbackMicSystem::from_environment()) env.devices = &loopback->audio_devices();
    return MicControl(std::move(env));
  }();
  return control;
}

}  // namespace corvane::host::mic
