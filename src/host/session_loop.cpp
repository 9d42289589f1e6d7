/*
 * Runs one admitted session as a single coroutine that picks one ready event at a time, handles it
 * and looks again. Small waiting tasks turn channels, watched values and the writer's end into
 * wakes of one shared notifier, while the loop itself decides what is ready by looking at slots,
 * version numbers and timers. SessionState holds what the session has acquired and gives it back
 * once, whether the loop returns or its task is dropped. At a normal end the order is fixed: the
 * waiting tasks stop, then the media work, then the state is released, and then the terminals are
 * handed to the caller.
 */
#include "src/host/session_loop.h"

#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "base/notifier.h"
#include "src/host/release.h"
#include "src/host/session_state.h"

namespace corvane::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using link::host::SessionEvent;

namespace session {

// View-only falls under the default and becomes Desktop too, so code that must keep a view-only
// controller out has to test `view_only` as well as the kind.
Kind kind_of(proto::SessionMode mode) {
  switch (mode) {
    case proto::SessionMode::Terminal: return Kind::Terminal;
    case proto::SessionMode::Application: return Kind::Application;
    default: return Kind::Desktop;
  }
}

// `in` refers to the caller's input, which therefore has to outlive this object; run_session_loop
// ties the two together. A privacy request from a view-only controller is dropped here, so later
// code can test `privacy` alone.
SessionState::SessionState(const SessionLoopEnv& e, SessionLoopInput& input)
    : env(e),
      in(input),
      clock(*e.clock),
      id(input.session_id),
      kind(kind_of(input.kind)),
      view_only(input.kind == proto::SessionMode::ViewOnly),
      quality(input.intro.settings),
      audio(input.intro.audio),
      privacy(input.intro.privacy && input.kind != proto::SessionMode::ViewOnly) {
  // The flows must exist before the parts are made, because the parts receive them. A desktop gets
  // one flow per stream slot, an application exactly one, and a terminal none, so code that
  // indexes `flows` has to check its size. Without a factory the parts keep their defaults, which
  // is why their users test each pointer first.
  const std::size_t count = kind == Kind::Desktop ? kStreamSlots : kind == Kind::Application ? 1 : 0;
  for (std::size_t n = 0; n < count; ++n) flows.push_back(std::make_shared<link::VideoFlow>(clock));
  if (env.make_parts) parts = env.make_parts(SessionPartsInput{id, input.kind, flows, input.queue, input.video, input.audio, input.controller_key, input.files, input.fetches, input.executor});
  in_virtual_displays = kind == Kind::Desktop && parts.virtual_displays != nullptr;
}

// When the session task is dropped, run_session_loop never reaches its own release() call and this
// one gives everything back. After a normal end it runs a second time and finds the flags cleared
// and the queue already handed over.
SessionState::~SessionState() { release(); }

namespace {

// A thread of the session as the release stops it: `stop` signals it (or
// drops the part that owns it, whose threads are signalled, not joined).
class PartWorker final : public SessionWorker {
 public:
  explicit PartWorker(std::function<void()> stop) : stop_(std::move(stop)) {}
  void request_stop() override {
    // The callback is taken out before it is called, so a second stop request does nothing, even
    // one that arrives while the first is still running.
    if (auto stop = std::exchange(stop_, nullptr)) stop();
  }

 private:
  std::function<void()> stop_;
};

// The thread in the handle is default-constructed and so not joinable: there is a stop to request
// but nothing to join.
WorkerHandle part_worker(std::function<void()> stop) {
  return WorkerHandle{std::make_shared<PartWorker>(std::move(stop)), std::thread()};
}

// The release's calls into sound, clipboard, microphone and gamepads, through
// the session's parts.
class PartsRelease final : public ReleaseServices {
 public:
  // The session id and controller key in these calls are ignored, since the parts reached through
  // `s_` already belong to this one session. Parts that are absent are skipped.
  explicit PartsRelease(SessionState& s) : s_(s) {}
  void unsubscribe_session_audio(std::uint64_t) override { s_.audio_subscription.reset(); }
  void release_clipboard_link(std::uint64_t) override {
    if (s_.parts.clipboard) s_.parts.clipboard->release_link();
  }
  void release_session_mic(std::uint64_t) override { s_.mic.reset(); }
  void leave_virtual_mic(std::uint64_t) override {
    if (s_.parts.sound) s_.parts.sound->leave_virtual_mic();
  }
  void leave_gamepads(const std::array<std::uint8_t, 32>&, std::uint64_t) override {
    if (s_.parts.input) s_.parts.input->leave_gamepads();
  }

 private:
  SessionState& s_;
};

}  // namespace

// Input stops first, before the pipelines it acts alongside. Because the input thread, the sound
// subscription and the microphone are emptied here, a release() that follows finds them gone and
// reports them as not held; only when the task was dropped does release() still meet them.
asio::awaitable<void> SessionState::stop_media() {
  if (auto thread = std::exchange(input, nullptr)) thread->stop();
  if (kind == Kind::Desktop && parts.streams) co_await parts.streams->stop_all(desktop);
  if (kind == Kind::Application && parts.applications) co_await parts.applications->stop();
  audio_subscription.reset();
  mic.reset();
}

// Collects what the session still holds into the record for its kind and passes that on. Calling
// it twice is allowed: flags are exchanged for false and handles are moved out, so the second call
// has nothing of those left to hand over. After the first call `in.queue` is moved from, so
// nothing may be pushed any more.
void SessionState::release() {
  std::optional<link::SessionSendQueue> queue;
  if (!std::exchange(queue_released, true)) queue.emplace(std::move(in.queue));
  switch (kind) {
    case Kind::Desktop: {
      DesktopHoldings h;
      h.session_id = id;
      h.services = std::make_shared<PartsRelease>(*this);
      h.queue = std::move(queue);
      if (parts.streams) {
        h.pipelines.push_back(part_worker([this] {
          // The stream handles go before the part that made them. The callback captures `this`, so
          // it must not be kept beyond the life of the state.
          desktop.streams = {};
          parts.streams.reset();
        }));
      }
      if (input) {
        h.input_thread = part_worker([this] {
          if (auto thread = std::exchange(input, nullptr)) thread->stop();
        });
      }
      h.audio_subscribed = audio_subscription != nullptr;
      h.clipboard_linked = std::exchange(clipboard, false);
      h.mic_passthrough = mic != nullptr;
      h.mic_user = std::exchange(mic_user, false);
      if (std::exchange(in_virtual_displays, false)) h.virtual_displays = parts.virtual_displays.get();
      h.power = parts.power.get();
      h.display_awake = std::exchange(display_awake, false);
      // This passes on only one reference. The session task keeps its own, so the end of remote
      // control is not reported merely because this one is dropped; a second release() passes an
      // empty pointer.
      h.guard = std::move(in.guard);
      // The key is filled in only if confirm() attached the session to the gamepads. A session
      // that ended before its confirmation leaves it unset and so has no pads to leave.
      if (std::exchange(gamepads_attached, false)) h.controller_key = in.controller_key;
      release_session_state(h);
      break;
    }
    case Kind::Application: {
      ApplicationHoldings h;
      h.queue = std::move(queue);
      if (parts.applications) h.stream.push_back(part_worker([this] { parts.applications.reset(); }));
      h.power = parts.power.get();
      h.display_awake = std::exchange(display_awake, false);
      h.guard = std::move(in.guard);
      release_session_state(h);
      break;
    }
    case Kind::Terminal: {
      TerminalHoldings h;
      h.queue = std::move(queue);
      h.system_awake = std::move(system_awake);
      release_session_state(h);
      break;
    }
  }
}

// Turns a failed queueing into a session error. Callers in the loop return that error, so a queue
// that no longer takes messages ends the session.
Result<void> SessionState::push(const proto::HostMsg& msg) {
  auto r = link::host::queue_host_msg(in.queue, msg);
  if (!r) return fail("{}", r.error());
  return {};
}

}  // namespace session

namespace {

using session::Interval;
using session::Kind;
using session::SessionState;

// One waiting task of the loop, cancelled when dropped. It holds whatever it
// waits on itself, so it may outlive the loop's frame for a moment.
class Pump {
 public:
  Pump(asio::any_io_executor executor, asio::awaitable<void> task)
      : signal_(std::make_shared<asio::cancellation_signal>()), done_(std::make_shared<Notifier>(executor)) {
    // The completion handler owns the signal and the notifier, so both outlive the Pump if it is
    // destroyed while the task is still unwinding; the task's cancellation slot would otherwise
    // dangle. The exception argument is ignored because a cancelled wait normally ends with one.
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(signal_->slot(), [keep = signal_, done = done_](std::exception_ptr) {
                     done->close();
                   }));
  }
  // Only asks the task to end and does not wait, so what the task holds may live a little longer.
  // Where it must be gone before the next step, await stop() first.
  ~Pump() { signal_->emit(asio::cancellation_type::terminal); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Cancels the task and completes once it has ended (and let go of what
  // it held).
  asio::awaitable<void> stop() {
    signal_->emit(asio::cancellation_type::terminal);
    co_await done_->wait();
  }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<Notifier> done_;
};

// What a channel's pump received and the loop has not taken yet. The pump
// waits for `taken` before it receives again, so a channel is never read
// further than one value ahead of the loop.
template <class T>
struct Slot {
  explicit Slot(asio::any_io_executor executor) : taken(std::move(executor)) {}
  std::optional<T> item;
  bool ended = false;
  Notifier taken;

  // Moving from an optional leaves it engaged, hence the reset. The pump is notified only when a
  // value was really there; taking from an empty slot must not allow it to receive again.
  std::optional<T> take() {
    std::optional<T> v = std::move(item);
    item.reset();
    if (v) taken.notify();
    return v;
  }
};

// The item is stored before the wake, so the loop finds it when it looks. As the pump receives
// again only after the loop has taken the item, `ended` can't be set while an item is still
// waiting: the last value is handled before the end of the channel is seen.
template <class T>
asio::awaitable<void> pump_channel(std::shared_ptr<Channel<T>> channel, std::shared_ptr<Slot<T>> slot,
                                   std::shared_ptr<Notifier> wake) {
  for (;;) {
    auto v = co_await channel->receive();
    if (!v) {
      slot->ended = true;
      wake->notify();
      co_return;
    }
    slot->item = std::move(v);
    wake->notify();
    co_await slot->taken.wait();
  }
}

// Wakes the loop at every change of `watch`; the loop compares versions
// itself. `keep` holds the watch's owner.
template <class T>
asio::awaitable<void> pump_watch(Watch<T>& watch, [[maybe_unused]] std::shared_ptr<const void> keep,
                                 std::shared_ptr<Notifier> wake) {
  std::uint64_t seen = watch.version();
  for (;;) {
    const auto snap = co_await watch.changed(seen);
    seen = snap.version;
    wake->notify();
  }
}

asio::awaitable<void> pump_outcome(std::shared_ptr<TaskOutcome> outcome, std::shared_ptr<Notifier> wake) {
  co_await outcome->wait();
  wake->notify();
}

// The values serve as indexes 0 to 17 for the loop's scan, and ready() and handle() each need a
// case for every one. Their order gives no priority, since the scan starts at a random place.
// TerminalSwitch has to stay last, because the count is derived from it.
enum class Branch : std::uint8_t {
  Confirmation,
  Deadline,
  Events,
  Disconnect,
  Writer,
  Liveness,
  ClipboardPoll,
  AudioStatus,
  DisplayCheck,
  DisplayChange,
  MicState,
  MicOwner,
  MicRetry,
  PrivacyState,
  GamepadState,
  GamepadProbe,
  ApplicationRefresh,
  TerminalSwitch,
};
constexpr std::size_t kBranches = static_cast<std::size_t>(Branch::TerminalSwitch) + 1;

// The reason's debug form: "Kicked", "CodeChanged", "Unknown(n)".
std::string bye_reason_name(proto::ByeReason reason) {
  switch (reason) {
    case proto::ByeReason::Kicked: return "Kicked";
    case proto::ByeReason::CodeChanged: return "CodeChanged";
  }
  return fmt::format("Unknown({})", static_cast<std::uint32_t>(reason));
}

// Only these two states are worth another try on a timer. Before the first report there is nothing
// to retry, so an empty value answers no.
bool retries_mic(const std::optional<MicReport>& last) {
  return last && (last->state == proto::MicState::Failed || last->state == proto::MicState::NoDriver);
}
bool probes_gamepads(const std::optional<GamepadReport>& last) {
  return last && (last->state == proto::GamepadSupport::NoDriver || last->state == proto::GamepadSupport::NoPermission);
}

// The loop's waiting state: the pumps, what it saw last of each watched
// value, and its timers.
class Loop {
 public:
  Loop(std::shared_ptr<SessionState> s, asio::any_io_executor executor)
      : s_(std::move(s)),
        executor_(executor),
        wake_(std::make_shared<Notifier>(executor)),
        control_(std::make_shared<Slot<SessionEvent>>(executor)),
        bulk_(std::make_shared<Slot<SessionEvent>>(executor)),
        confirmation_(std::make_shared<Slot<bool>>(executor)),
        rng_(static_cast<std::uint32_t>(s_->id ^ (s_->id >> 32))) {}

  asio::awaitable<Result<void>> run();
  // Ends the waiting tasks: they hold what they watch (the sound
  // subscription, the microphone), which goes only once they have ended.
  asio::awaitable<void> stop_pumps();

 private:
  SessionState& s() { return *s_; }
  void start_pumps();
  void follow_subscriptions();
  bool ready(Branch b, Clock::time_point now);
  Clock::time_point next_due();
  // Nothing: go on; else how the session ends.
  asio::awaitable<std::optional<Result<void>>> handle(Branch b);
  std::optional<Result<void>> goodbye(bool log);
  std::optional<Result<void>> liveness();
  void confirm();

  std::shared_ptr<SessionState> s_;
  asio::any_io_executor executor_;
  std::shared_ptr<Notifier> wake_;
  std::shared_ptr<Slot<SessionEvent>> control_;
  std::shared_ptr<Slot<SessionEvent>> bulk_;
  std::shared_ptr<Slot<bool>> confirmation_;
  std::vector<std::unique_ptr<Pump>> pumps_;
  std::unique_ptr<Pump> audio_pump_;
  // Kept for comparison only and not dereferenced. The running pump shares ownership of the
  // object, so a new subscription can't turn up at the same address and be mistaken for the old
  // one.
  const void* audio_pumped_ = nullptr;
  std::unique_ptr<Pump> mic_pump_;
  const void* mic_pumped_ = nullptr;

  // Cleared once the command watch reports itself closed. The session then goes on, but disconnect
  // commands are no longer looked for.
  bool signal_open_ = true;
  // Cleared when there is no bulk channel or it has ended. Without it, an ended bulk slot would
  // keep the Events branch ready for ever and the loop would spin.
  bool bulk_open_ = true;
  Clock::time_point deadline_;
  Interval liveness_, clipboard_, display_check_, mic_retry_, gamepad_probe_, refresh_;
  // The version of each watched value that the loop has dealt with last; a branch is ready while
  // the watch's current version differs from it.
  std::uint64_t changes_seen_ = 0, privacy_seen_ = 0, gamepad_seen_ = 0, owner_seen_ = 0, switch_seen_ = 0;
  // Seeded by folding the upper half of the session id into the lower one, so ids that differ only
  // in their upper bits still get different seeds. For example 0x0000000100000002 gives 2 xor 1,
  // which is 3.
  std::minstd_rand rng_;
};

void Loop::start_pumps() {
  auto& st = s();
  // The watches below live inside the session's parts, so their pumps share the whole state; a
  // pump still unwinding after the loop is gone then doesn't refer to a destroyed watch.
  auto keep = std::static_pointer_cast<const void>(s_);
  pumps_.push_back(std::make_unique<Pump>(executor_, pump_channel(st.in.control_events, control_, wake_)));
  if (st.in.bulk_events) {
    pumps_.push_back(std::make_unique<Pump>(executor_, pump_channel(st.in.bulk_events, bulk_, wake_)));
  } else {
    bulk_open_ = false;
  }
  if (st.in.confirmation) {
    pumps_.push_back(std::make_unique<Pump>(executor_, pump_channel(st.in.confirmation, confirmation_, wake_)));
  }
  if (st.in.commands) {
    pumps_.push_back(std::make_unique<Pump>(
        executor_, pump_watch(*st.in.commands, std::static_pointer_cast<const void>(st.in.commands), wake_)));
  }
  if (st.in.writer) pumps_.push_back(std::make_unique<Pump>(executor_, pump_outcome(st.in.writer, wake_)));
  if (st.kind == Kind::Desktop) {
    if (auto* vd = st.parts.virtual_displays.get()) {
      // The current version is noted as already seen, so only changes from here on make the branch
      // ready. The same is done for the other watches below.
      changes_seen_ = vd->changes().version();
      pumps_.push_back(std::make_unique<Pump>(executor_, pump_watch(vd->changes(), keep, wake_)));
      if (!st.view_only) {
        privacy_seen_ = vd->privacy().version();
        pumps_.push_back(std::make_unique<Pump>(executor_, pump_watch(vd->privacy(), keep, wake_)));
      }
    }
    if (!st.view_only && st.parts.input) {
      gamepad_seen_ = st.parts.input->gamepad_support().version();
      pumps_.push_back(std::make_unique<Pump>(executor_, pump_watch(st.parts.input->gamepad_support(), keep, wake_)));
    }
    if (!st.view_only && st.parts.sound) {
      owner_seen_ = st.parts.sound->mic_owner().version();
      pumps_.push_back(std::make_unique<Pump>(executor_, pump_watch(st.parts.sound->mic_owner(), keep, wake_)));
    }
  }
  if (st.kind == Kind::Terminal && st.env.terminals_allowed) {
    switch_seen_ = st.env.terminals_allowed->version();
    pumps_.push_back(std::make_unique<Pump>(executor_, pump_watch(*st.env.terminals_allowed, nullptr, wake_)));
  }
}

// The audio subscription and the microphone passthrough come and go with the
// controller's requests: each current one has a pump of its own.
void Loop::follow_subscriptions() {
  auto& st = s();
  if (st.audio_subscription.get() != audio_pumped_) {
    audio_pump_.reset();
    audio_pumped_ = st.audio_subscription.get();
    if (auto sub = st.audio_subscription) {
      audio_pump_ = std::make_unique<Pump>(executor_, pump_watch(sub->status(), sub, wake_));
    }
  }
  if (st.mic.get() != mic_pumped_) {
    mic_pump_.reset();
    mic_pumped_ = st.mic.get();
    if (auto mic = st.mic) mic_pump_ = std::make_unique<Pump>(executor_, pump_watch(mic->state(), mic, wake_));
  }
}

// Only looks and consumes nothing. Whatever makes a branch ready has to be cleared by its
// handling, by taking the item, noting the version or advancing the timer; otherwise the loop
// would choose it again and again without ever waiting.
bool Loop::ready(Branch b, Clock::time_point now) {
  auto& st = s();
  const bool desktop = st.kind == Kind::Desktop;
  switch (b) {
    // A confirmation channel that closes without a value doesn't make this ready. The session then
    // stays unconfirmed and the Deadline branch ends it.
    case Branch::Confirmation: return !st.confirmed && confirmation_->item.has_value();
    case Branch::Deadline: return !st.confirmed && now >= deadline_;
    case Branch::Events: return control_->item || control_->ended || (bulk_open_ && (bulk_->item || bulk_->ended));
    case Branch::Disconnect:
      return signal_open_ && st.in.commands && st.in.commands->version() != st.in.commands_seen;
    case Branch::Writer: return st.in.writer && st.in.writer->finished();
    case Branch::Liveness: return liveness_.due(now);
    case Branch::ClipboardPoll: return desktop && st.clipboard && st.parts.clipboard && clipboard_.due(now);
    case Branch::AudioStatus:
      return st.audio_subscription && st.audio_subscription->status().version() != st.audio_seen;
    case Branch::DisplayCheck: return desktop && st.parts.streams && display_check_.due(now);
    case Branch::DisplayChange:
      return desktop && st.parts.virtual_displays && st.parts.virtual_displays->changes().version() != changes_seen_;
    case Branch::MicState: return desktop && !st.view_only && st.mic && st.mic->state().version() != st.mic_seen;
    case Branch::MicOwner:
      // Owner changes are left alone while this session has a microphone passthrough, and their
      // version isn't noted. A change that came meanwhile therefore makes the branch ready as soon
      // as the passthrough is gone.
      return desktop && !st.view_only && !st.mic && st.parts.sound &&
             st.parts.sound->mic_owner().version() != owner_seen_;
    case Branch::MicRetry:
      return desktop && !st.view_only && !st.mic && st.parts.sound && retries_mic(st.last_mic) && mic_retry_.due(now);
    case Branch::PrivacyState:
      return desktop && !st.view_only && st.parts.virtual_displays &&
             st.parts.virtual_displays->privacy().version() != privacy_seen_;
    case Branch::GamepadState:
      return desktop && !st.view_only && st.parts.input &&
             st.parts.input->gamepad_support().version() != gamepad_seen_;
    case Branch::GamepadProbe:
      return desktop && !st.view_only && st.parts.input && probes_gamepads(st.last_gamepad) && gamepad_probe_.due(now);
    case Branch::ApplicationRefresh: return st.kind == Kind::Application && refresh_.due(now);
    case Branch::TerminalSwitch:
      return st.kind == Kind::Terminal && st.env.terminals_allowed &&
             st.env.terminals_allowed->version() != switch_seen_;
  }
  return false;
}

// The earliest instant at which an enabled timer fires; a disabled timer
// doesn't wake the loop, however late it is.
Clock::time_point Loop::next_due() {
  auto& st = s();
  const bool desktop = st.kind == Kind::Desktop;
  // Liveness is always enabled, so it bounds every sleep. Each condition below must match the one
  // in ready(): a timer counted here but refused there would, once overdue, make the loop spin,
  // and one left out would fire late. With liveness due in 5 s and the clipboard in 2 s, the loop
  // sleeps 2 s if the clipboard is linked, else 5 s.
  Clock::time_point next = liveness_.next();
  auto consider = [&](bool enabled, Clock::time_point t) {
    if (enabled && t < next) next = t;
  };
  consider(!st.confirmed, deadline_);
  consider(desktop && st.clipboard && st.parts.clipboard != nullptr, clipboard_.next());
  consider(desktop && st.parts.streams != nullptr, display_check_.next());
  consider(desktop && !st.view_only && !st.mic && st.parts.sound && retries_mic(st.last_mic), mic_retry_.next());
  consider(desktop && !st.view_only && st.parts.input && probes_gamepads(st.last_gamepad), gamepad_probe_.next());
  consider(st.kind == Kind::Application, refresh_.next());
  return next;
}

// Answers nothing while there is no new command. A new one is noted as seen first, then the
// goodbye is queued: success ends the session cleanly, a failed push ends it with that error.
// `log` is false for the check after each handled event, which makes the same exit without the log
// line.
std::optional<Result<void>> Loop::goodbye(bool log) {
  auto& st = s();
  if (!signal_open_ || !st.in.commands) return std::nullopt;
  const auto snap = st.in.commands->snapshot();
  if (snap.version == st.in.commands_seen) return std::nullopt;
  st.in.commands_seen = snap.version;
  if (snap.value->closed) {
    signal_open_ = false;
    return std::nullopt;
  }
  const proto::ByeReason reason = snap.value->reason;
  if (log) {
    log::get(session::kLinkTarget)
        ->info("the local user disconnected the controller reason={} session_id={}", bye_reason_name(reason), st.id);
  }
  if (auto r = st.push(proto::HostMsg{proto::host_msg::Bye{reason}}); !r) return r;
  return Result<void>{};
}

std::optional<Result<void>> Loop::liveness() {
  auto& st = s();
  // Only streams that are in use are tested for overdue acknowledgements; an idle slot's flow
  // can't end the session. A terminal session has none, so for it only the silence check below
  // counts.
  std::vector<std::size_t> shown;
  if (st.kind == Kind::Desktop) {
    for (std::size_t n = 0; n < kStreamSlots; ++n)
      if (st.desktop.streams[n]) shown.push_back(n);
  } else if (st.kind == Kind::Application && st.parts.applications && st.parts.applications->running()) {
    shown.push_back(0);
  }
  for (std::size_t n : shown) {
    if (n < st.flows.size() && st.flows[n]->ack_overdue()) return fail("{}", kVideoUnacknowledged);
  }
  if (st.in.shared && link::host::last_activity_age(st.in.shared->last_activity, st.clock) > kSilenceLimit) {
    return fail("{}", kControllerSilent);
  }
  return std::nullopt;
}

void Loop::confirm() {
  auto& st = s();
  // Set first, as it switches off both the Confirmation and the Deadline branch. Everything that
  // follows, such as the entry in the host's status, the mark as a remote control, the gamepads
  // and privacy, therefore waits for a controller that has confirmed.
  st.confirmed = true;
  log::get(session::kLinkTarget)->info("the controller confirmed the handshake session_id={}", st.id);
  if (st.env.status) {
    link::host::publish_host_status(*st.env.status, [&](link::host::HostStatus& h) {
      h.controllers.push_back({.session_id = st.id,
                               .peer = st.in.peer,
                               .safety = st.in.safety,
                               .terminal = st.in.kind == proto::SessionMode::Terminal,
                               .application = st.in.kind == proto::SessionMode::Application,
                               .view_only = st.in.kind == proto::SessionMode::ViewOnly});
    });
  }
  switch (st.kind) {
    case Kind::Desktop:
      session::mark_remote_control(st);
      if (st.input) st.input->send_command(InputThread::Command::Prepare);
      if (!st.view_only && st.parts.input) {
        st.parts.input->attach_to_gamepads();
        // Remembered so that release() leaves the gamepads only if they were joined, and so that
        // the end of the session knows whether there are pads to unplug.
        st.gamepads_attached = true;
      }
      if (st.privacy && st.parts.virtual_displays) st.parts.virtual_displays->set_privacy(true);
      break;
    case Kind::Application:
      session::mark_remote_control(st);
      session::keep_display_awake(st);
      // Started one whole period in the past, so that a refresh is due at once instead of a period
      // after the confirmation.
      refresh_ = Interval(st.clock.now() - kApplicationRefreshPeriod, kApplicationRefreshPeriod);
      break;
    case Kind::Terminal: break;
  }
}

// An empty answer keeps the loop going. A result ends the session: success for an end that was
// asked for, an error for a failure, and the session task bases its clean or unclean closing on
// that difference.
asio::awaitable<std::optional<Result<void>>> Loop::handle(Branch b) {
  auto& st = s();
  const auto now = st.clock.now();
  using R = std::optional<Result<void>>;
  switch (b) {
    case Branch::Confirmation:
      confirmation_->take();
      confirm();
      co_return R{};
    case Branch::Deadline: co_return R{fail("{}", kNotConfirmed)};
    case Branch::Events: {
      // Control events go first; a bulk event is taken only when the control slot is empty. The
      // end of the control channel is a clean end of the session, even if a bulk event is still
      // waiting, while the end of the bulk channel merely switches that channel off.
      std::optional<SessionEvent> event = control_->take();
      if (!event) {
        if (control_->ended) co_return R{Result<void>{}};
        event = bulk_->take();
        if (!event) {
          bulk_open_ = false;
          co_return R{};
        }
      }
      auto r = co_await session::handle_event(st, std::move(*event));
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::Disconnect: co_return goodbye(true);
    case Branch::Writer: {
      // The writer is expected to outlast the loop, so its end is a failure even when it reports
      // no error. The three texts tell apart an exception, a returned error and a plain return.
      const auto error = st.in.writer->error();
      if (st.in.writer->failed()) {
        co_return R{std::unexpected(error ? error->context("session writer failed") : Error("session writer failed"))};
      }
      if (error) co_return R{fail("session writer ended: {:#}", *error)};
      co_return R{fail("session writer ended")};
    }
    case Branch::Liveness:
      liveness_.take(now);
      co_return liveness();
    case Branch::ClipboardPoll:
      clipboard_.take(now);
      co_await session::poll_clipboard(st);
      co_return R{};
    case Branch::AudioStatus: {
      auto r = session::report_audio_status(st);
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::DisplayCheck:
    case Branch::DisplayChange: {
      if (b == Branch::DisplayCheck) display_check_.take(now);
      // Noted before the await below, so a change that arrives during the handling has a newer
      // version and brings the loop back here.
      if (b == Branch::DisplayChange) changes_seen_ = st.parts.virtual_displays->changes().version();
      auto r = co_await session::handle_displays_changed(st);
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::MicState: {
      // Version and value come from one snapshot, so the version noted as seen belongs to exactly
      // the state that is sent.
      auto snap = st.mic->state().snapshot();
      st.mic_seen = snap.version;
      auto r = session::send_mic_state(st, *snap.value);
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::MicOwner:
    case Branch::MicRetry: {
      if (b == Branch::MicOwner) owner_seen_ = st.parts.sound->mic_owner().version();
      if (b == Branch::MicRetry) mic_retry_.take(now);
      auto r = co_await session::retry_mic(st);
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::PrivacyState: {
      privacy_seen_ = st.parts.virtual_displays->privacy().version();
      auto r = session::send_privacy_state(st);
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::GamepadState: {
      auto snap = st.parts.input->gamepad_support().snapshot();
      gamepad_seen_ = snap.version;
      auto r = session::send_gamepad_state(st, *snap.value);
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::GamepadProbe: {
      gamepad_probe_.take(now);
      // The probe publishes in the support watch, whose change reports it.
      auto probed = co_await st.parts.input->probe_gamepads();
      (void)probed;
      co_return R{};
    }
    case Branch::ApplicationRefresh: {
      refresh_.take(now);
      // Ticks before the confirmation are used up without any work; confirm() restarts the
      // interval.
      if (!st.confirmed || !st.parts.applications) co_return R{};
      auto r = co_await st.parts.applications->refresh();
      if (!r) co_return R{std::move(r)};
      co_return R{};
    }
    case Branch::TerminalSwitch: {
      auto snap = st.env.terminals_allowed->snapshot();
      switch_seen_ = snap.version;
      // Only turning the switch off matters. It ends the session with an error, hence as an
      // unclean end.
      if (!*snap.value) co_return R{fail("{}", kTerminalsTurnedOff)};
      co_return R{};
    }
  }
  co_return R{};
}

asio::awaitable<void> Loop::stop_pumps() {
  for (auto* pump : {audio_pump_.get(), mic_pump_.get()})
    if (pump) co_await pump->stop();
  for (auto& pump : pumps_) co_await pump->stop();
}

asio::awaitable<Result<void>> Loop::run() {
  auto& st = s();
  // A disconnect that came before the session started: only the goodbye.
  if (st.in.commands) {
    // Returning here comes before start_session and `started`, so nothing has been started and the
    // direct path gets no signal to make an offer. The session still counts as cleanly ended if
    // the goodbye could be queued.
    const auto snap = st.in.commands->snapshot();
    if (snap.version != st.in.commands_seen && !snap.value->closed) {
      st.in.commands_seen = snap.version;
      co_return st.push(proto::HostMsg{proto::host_msg::Bye{snap.value->reason}});
    }
  }
  // The feedback and microphone slots are filled before start_session, so that they already have
  // their targets when the session begins to run.
  if (st.in.shared) st.in.shared->feedback_slot.set(std::make_shared<link::VideoFlows>(st.flows));
  if (st.in.shared && st.parts.sound) {
    if (auto sink = st.parts.sound->mic_sink()) st.in.shared->mic_slot.set(std::move(sink));
  }
  if (st.kind == Kind::Desktop && !st.view_only && st.parts.clipboard) st.parts.clipboard->release_offer_source();

  // A failed start returns before any pump exists, and stop_pumps() then has nothing to wait for.
  if (auto r = co_await session::start_session(st); !r) co_return r;
  log::get(session::kLinkTarget)->info("session started session_id={}", st.id);
  if (st.in.started) st.in.started();

  // All periods are counted from the end of the start, so a slow start doesn't eat into the
  // controller's time to confirm.
  const auto begun = st.clock.now();
  deadline_ = begun + kConfirmationDeadline;
  liveness_ = Interval(begun, kLivenessPeriod);
  clipboard_ = Interval(begun, kClipboardPollPeriod);
  display_check_ = Interval(begun, kDisplayCheckPeriod);
  mic_retry_ = Interval(begun, kMicRetryPeriod);
  gamepad_probe_ = Interval(begun, kGamepadProbePeriod);
  refresh_ = Interval(begun, kApplicationRefreshPeriod);
  start_pumps();

  for (;;) {
    follow_subscriptions();
    const auto now = st.clock.now();
    // A random first branch keeps one that is constantly ready, such as a busy event channel, from
    // starving the others. If it comes out as 16, the scan goes 16, 17, 0, 1 and so on up to 15,
    // and the first ready branch wins.
    const std::size_t first = rng_() % kBranches;
    std::optional<Branch> chosen;
    for (std::size_t i = 0; i < kBranches && !chosen; ++i) {
      const auto b = static_cast<Branch>((first + i) % kBranches);
      if (ready(b, now)) chosen = b;
    }
    if (!chosen) {
      // A wake says only that something changed, not what, so the loop scans all branches again
      // afterwards. The sleep covers the timers, which have no pump.
      co_await first_of(wake_->wait() || st.clock.sleep_until(next_due()));
      continue;
    }
    if (auto end = co_await handle(*chosen)) co_return std::move(*end);
    // Checked after every handled event, so a disconnect by the local user doesn't have to wait
    // for the scan to choose its branch.
    if (auto end = goodbye(false)) co_return std::move(*end);
  }
}

}  // namespace

asio::awaitable<Result<void>> run_session_loop(const SessionLoopEnv& env, SessionLoopInput input) {
  auto executor = co_await asio::this_coro::executor;
  // Filled in before the state is built, because the state's constructor passes the executor on to
  // the parts.
  if (!input.executor) input.executor = executor;
  // Shared with the loop's pumps, which may outlive this frame for a moment
  // when the session task is dropped.
  auto holder = std::make_shared<SessionLoopInput>(std::move(input));
  // The deleter holds the input as well, so the input outlives the state. The state keeps a
  // reference to it, and its destructor still reads the queue and the guard from there.
  std::shared_ptr<SessionState> state(new SessionState(env, *holder), [holder](SessionState* p) { delete p; });
  Result<void> result;
  {
    Loop loop(state, executor);
    result = co_await loop.run();
    // Has to complete before stop_media(): the pumps share the sound subscription and the
    // microphone, which would otherwise live on after the state has dropped them.
    co_await loop.stop_pumps();
  }
  if (holder->confirmation) holder->confirmation->close();
  // The pipelines' threads end before the session's state goes.
  co_await state->stop_media();
  // Both flags are copied now because release() clears them, and the steps after it still need to
  // know.
  const bool mic_user = state->mic_user;
  const bool gamepads_attached = state->gamepads_attached;
  state->release();
  // After a goodbye or a kick neither the virtual microphone nor the
  // controller's pads need wait for the controller to come back.
  if (result && mic_user && state->parts.sound) state->parts.sound->end_virtual_mic_use();
  if (result && gamepads_attached && state->parts.input) state->parts.input->unplug_departed_pads();
  // Hands the terminals to the session task, which detaches them once it knows how the session
  // ended.
  if (state->terminals && holder->terminals) *holder->terminals = state->terminals;
  co_return result;
}

namespace {

// The environment is taken by value, so this coroutine's frame keeps it alive for the loop, which
// has it by reference. `h` stays a reference and must outlive the call; the session task ensures
// that by awaiting the loop while `h` is its own local.
asio::awaitable<Result<void>> run_admitted(std::shared_ptr<const SessionLoopEnv> env, HostSession& h) {
  // The queue and the channels are copied, not moved, since the session task closes its own
  // handles after the loop. The send queue is thus let go in two places: by the state's release
  // and later by the task.
  SessionLoopInput in(h.io.queue);
  in.session_id = h.admitted.session_id;
  in.kind = h.admitted.kind;
  in.intro = h.admitted.intro;
  in.controller_key = h.admitted.controller_key;
  in.peer = h.start.peer;
  in.safety = h.admitted.safety;
  in.control_events = h.io.control_events;
  in.bulk_events = h.io.bulk_events;
  in.confirmation = h.io.confirmation;
  in.commands = h.start.commands;
  in.commands_seen = h.start.commands_seen;
  in.shared = h.io.shared;
  in.video = h.io.video;
  in.audio = h.io.audio;
  in.files = h.io.files;
  in.fetches = h.io.fetches;
  in.writer = h.writer;
  in.guard = h.guard;
  in.services = h.services;
  in.terminals = &h.terminals;
  in.started = [signal = h.direct_start_signal] {
    if (signal) signal->close();
  };
  co_return co_await run_session_loop(*env, std::move(in));
}

}  // namespace

SessionLoop make_session_loop(SessionLoopEnv env) {
  auto shared = std::make_shared<const SessionLoopEnv>(std::move(env));
  // All sessions share one constant environment. The lambda is a plain function that copies the
  // pointer into run_admitted's frame, so a running session doesn't depend on the lambda staying
  // alive.
  return [shared](HostSession& h) { return run_admitted(shared, h); };
}

}  // namespace corvane::host
