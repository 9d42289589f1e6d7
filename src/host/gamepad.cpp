/*
 * Gives each controller up to four virtual Xbox 360 pads that outlive a short loss of its session.
 * Input events fill a slot in the shared registry and update its device at once, while the slow
 * plugging goes through a queue to one manager thread, which then checks that the slot still holds
 * the same plug id. Rumble travels back from the device to the newest attached session. When the
 * last session detaches, the pads go neutral and a timer unplugs them unless a session attaches
 * again first. Blocking unplugs and sends happen outside the registry's lock.
 */
#include "src/host/gamepad.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/overload.h"
#include "base/thread.h"
#include "dock/devices/xbox360.h"

namespace corvane::host::gamepad {

namespace {

auto pad_log() { return log::get("corvane_lib::host::gamepad::imp"); }

using dock::devices::PadFeedback;
using dock::devices::PadState;
using dock::devices::Xbox360Device;

// What a filled slot holds whether plugged or not. The plug id tells successive occupants of one
// slot apart: if pad 0 is removed and comes back while plug 7 is running, the slot holds 8 and the
// result of 7 no longer matches.
struct Occupied {
  std::shared_ptr<Xbox360Device> device;
  std::uint64_t plug_id = 0;
};
// The device already takes pad states here, before it is plugged. While `plugging` is set no
// second request is queued; `retry_after` is set only after a failed plug.
struct Unplugged : Occupied {
  bool plugging = false;
  std::optional<Clock::time_point> retry_after;
};
struct PluggedSlot : Occupied {
  std::shared_ptr<dock::Plugged> handle;
};
using PadSlot = std::variant<std::monostate, Unplugged, PluggedSlot>;

// Sessions stand in the order they attached, and the last one gets the rumble. `departed_session`
// has a meaning only while `sessions` is empty: it names the session whose leaving started the
// keep time.
struct ControllerPads {
  std::vector<PadSession> sessions;
  std::array<PadSlot, 4> slots;
  std::uint64_t departed_session = 0;
};

struct PlugRequest {
  ControllerIdentity identity;
  std::uint8_t pad = 0;
  std::uint64_t plug_id = 0;
  std::shared_ptr<Xbox360Device> device;
};
// The slots have already been taken out of the registry, so the request is their only owner and no
// event can reach them any more.
struct UnplugRequest {
  std::vector<PadSlot> slots;
};
using GamepadRequest = std::variant<PlugRequest, UnplugRequest>;

// The mutex guards the entries and the slots in them. It isn't held while a pad is plugged or
// unplugged, because the device's link thread takes it to forward rumble.
struct Registry {
  std::mutex mutex;
  std::map<ControllerIdentity, ControllerPads> entries;
  std::atomic<std::uint64_t> next_plug_id{1};
  GamepadEnv env;
};
Registry& registry() {
  static auto* r = new Registry;  // device threads may call in during exit
  return *r;
}

// The manager thread's queue; the thread lives for the rest of the process.
struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<GamepadRequest> queue;
  bool thread_running = false;
  std::size_t in_hand = 0;
};
// Never destroyed, since the detached manager thread may still be waiting on the condition
// variable while the process exits.
Requests& requests() {
  static auto* r = new Requests;
  return *r;
}

bool occupied(const PadSlot& s) { return !std::holds_alternative<std::monostate>(s); }
// The part common to both filled states, or null for an empty slot. The pointer leads into the
// slot, so for a slot in the registry use it only under the registry's lock.
const Occupied* occupant(const PadSlot& s) {
  if (const auto* u = std::get_if<Unplugged>(&s)) return u;
  if (const auto* p = std::get_if<PluggedSlot>(&s)) return p;
  return nullptr;
}

// Releasing a plugged slot unplugs it (blocking).
void drop_virtual_pads(std::vector<PadSlot> slots) {
  for (auto& s : slots) {
    if (auto* p = std::get_if<PluggedSlot>(&s)) p->handle->unplug();
    s = std::monostate{};
  }
}

// Leaves the entry's slots empty and returns just the filled ones. The caller holds the registry's
// lock and drops the result after letting go of it.
std::vector<PadSlot> take_pad_slots(ControllerPads& entry) {
  std::vector<PadSlot> taken;
  for (auto& s : entry.slots) {
    if (occupied(s)) taken.push_back(std::exchange(s, std::monostate{}));
  }
  return taken;
}

void set_neutral(const std::vector<std::shared_ptr<Xbox360Device>>& devices) {
  for (const auto& d : devices) d->set_state(PadState{});
}

// Runs when a device reports rumble. The plug id check drops feedback from a device that no longer
// holds the slot, and the sender is copied out so that it is called without the registry's lock.
void forward_pad_rumble(const ControllerIdentity& identity, std::uint64_t plug_id, std::uint8_t pad,
                        const PadFeedback& feedback) {
  HostMsgSender send;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(identity);
    if (it == r.entries.end() || it->second.sessions.empty()) return;
    const Occupied* o = occupant(it->second.slots[pad]);
    if (o == nullptr || o->plug_id != plug_id) return;
    send = it->second.sessions.back().send;
  }
  // A refusal of the send queue is ignored: a newer rumble replaces it anyway.
  (void)send(proto::HostMsg{proto::host_msg::Rumble{pad, feedback.large, feedback.small}});
}

// A plug that didn't happen: the pad's next state after 5 s asks again.
void retry_later(const PlugRequest& request) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(request.identity);
  if (it == r.entries.end()) return;
  // The slot may have been emptied or filled anew since the request was made, so only the occupant
  // with the same plug id gets the wait.
  if (auto* u = std::get_if<Unplugged>(&it->second.slots[request.pad]); u && u->plug_id == request.plug_id) {
    u->plugging = false;
    u->retry_after = r.env.clock->now() + kPlugRetry;
  }
}

// Plugs without any lock held, then looks the slot up again. There are three outcomes: the slot
// still has this plug id and keeps the handle, the slot has changed and the new pad is unplugged
// again, or the plug failed and the slot waits for its retry.
void run_plug(PlugRequest& request) {
  auto& r = registry();
  // A failure to open the dock and a failure to plug end in the same result, so both are retried
  // and reported alike.
  dock::DockResult<dock::Plugged> plugged = [&]() -> dock::DockResult<dock::Plugged> {
    auto d = r.env.open_dock();
    if (!d) return std::unexpected(d.error());
    return (*d)->plug(request.device);
  }();
  std::shared_ptr<dock::Plugged> handle;
  std::string described;
  if (plugged) {
    handle = std::make_shared<dock::Plugged>(std::move(*plugged));
    // Read before the registry's lock: it asks the device's link, whose
    // thread takes the registry's lock for rumble.
    described = handle->debug();
  }
  bool kept = false;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(request.identity);
    PadSlot* slot = it == r.entries.end() ? nullptr : &it->second.slots[request.pad];
    const Occupied* o = slot ? occupant(*slot) : nullptr;
    const bool ours = o != nullptr && o->plug_id == request.plug_id;
    if (handle && ours) {
      pad_log()->info("plugged a virtual gamepad pad={} plugged={}", request.pad, described);
      *slot = PluggedSlot{{request.device, request.plug_id}, handle};
      kept = true;
    }
  }
  if (!handle) retry_later(request);
  if (handle && kept) {
    publish_gamepad_support(proto::GamepadSupport::Ready, std::nullopt);
  } else if (handle) {
    handle->unplug();  // the pad went while it was being plugged
  } else {
    pad_log()->warn("can't plug a virtual gamepad: {} pad={}", plugged.error().display(), request.pad);
    publish_gamepad_support(support_of(plugged.error().kind), plugged.error().display());
  }
}

void run_gamepad_manager() {
  auto& q = requests();
  for (;;) {
    GamepadRequest request;
    {
      std::unique_lock lock(q.mutex);
      q.changed.wait(lock, [&] { return !q.queue.empty(); });
      request = std::move(q.queue.front());
      q.queue.pop_front();
      // Counted under the same lock as the pop, so wait_gamepad_requests_done can't find an empty
      // queue and nothing in hand while a request is still to be carried out.
      ++q.in_hand;
    }
    std::visit(Overload{[](PlugRequest& p) { run_plug(p); }, [](UnplugRequest& u) { drop_virtual_pads(std::move(u.slots)); }},
               request);
    std::lock_guard lock(q.mutex);
    --q.in_hand;
    q.changed.notify_all();
  }
}

// Queues a request, starting the manager thread on first use. The queue's lock is held across the
// start, so two callers can't both start one, and the flag is set only once the start has
// succeeded; after a failure the next request tries again.
void start_gamepad_thread(GamepadRequest request) {
  auto& q = requests();
  std::unique_lock lock(q.mutex);
  if (!q.thread_running) {
    try {
      std::thread([] {
        name_this_thread("corvane-gamepads");
        run_gamepad_manager();
      }).detach();
      q.thread_running = true;
    } catch (const std::system_error& e) {
      pad_log()->warn("can't start the gamepad thread: {}", e.what());
      // The fallbacks below may block in an unplug or take the registry's lock, so the queue's
      // lock goes first.
      lock.unlock();
      // An unplug's slots go now; a plug's slot gets the retry of any
      // failed plug instead of staying marked plugging for good.
      if (auto* u = std::get_if<UnplugRequest>(&request)) drop_virtual_pads(std::move(u->slots));
      if (auto* p = std::get_if<PlugRequest>(&request)) retry_later(*p);
      return;
    }
  }
  q.queue.push_back(std::move(request));
  q.changed.notify_all();
}

void unplug_absent_controller_pads(const ControllerIdentity& identity, std::uint64_t session_id) {
  std::vector<PadSlot> taken;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(identity);
    // Example: session 5 leaves at 0 s, session 6 attaches at 10 s and leaves at 20 s. The timer
    // of 5 ends at 30 s, finds 6 as the departed session and does nothing; the timer of 6 unplugs
    // at 50 s.
    if (it == r.entries.end() || !it->second.sessions.empty() || it->second.departed_session != session_id) return;
    taken = take_pad_slots(it->second);
    r.entries.erase(it);
  }
  pad_log()->info("the controller didn't come back, unplugging its virtual gamepads count={}", taken.size());
  drop_virtual_pads(std::move(taken));
}

std::atomic<std::size_t> keep_timers{0};

// `until`: 30 s after the departure, counted when the session left.
void run_gamepad_keep_timer(ControllerIdentity identity, std::uint64_t session_id, Clock::time_point until) {
  Clock& clock = *registry().env.clock;
  (void)clock.wait_until(until, std::stop_token{});
  unplug_absent_controller_pads(identity, session_id);
  keep_timers.fetch_sub(1);
}

}  // namespace

// Kinds without a state of their own are reported as Failed; the error's text travels beside it as
// the detail.
proto::GamepadSupport support_of(dock::DockErrorKind kind) {
  switch (kind) {
    case dock::DockErrorKind::BackendUnavailable: return proto::GamepadSupport::NoDriver;
    case dock::DockErrorKind::PermissionDenied: return proto::GamepadSupport::NoPermission;
    case dock::DockErrorKind::Unsupported: return proto::GamepadSupport::Unsupported;
    default: return proto::GamepadSupport::Failed;
  }
}

// Reads Unsupported until a plug attempt or another caller publishes something else.
Watch<GamepadReport>& gamepad_support() {
  static auto* w = new Watch<GamepadReport>(GamepadReport{proto::GamepadSupport::Unsupported, std::nullopt});
  return *w;
}

void publish_gamepad_support(proto::GamepadSupport support, std::optional<std::string> detail) {
  GamepadReport next{support, std::move(detail)};
  gamepad_support().update([&](const GamepadReport& current) -> std::optional<GamepadReport> {
    // An unchanged report yields no new value, so repeated failures with the same text don't count
    // as changes.
    if (current == next) return std::nullopt;
    return next;
  });
}

// Registers the session with its controller once: the pad session is moved out, so later calls
// return at the first line. The events code calls this for each pad state, which means a session
// that sends none never gets an entry through it.
void attach_session_to_gamepads(SessionGamepads& session) {
  if (!session.pad_session) return;
  PadSession pad_session = std::move(*std::exchange(session.pad_session, std::nullopt));
  session.attached = true;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& entry = r.entries[session.identity];
  // Filled slots without any session are pads still within their keep time. Adding the session
  // below is what stops the pending timer from unplugging them.
  if (entry.sessions.empty() && std::ranges::any_of(entry.slots, occupied)) {
    pad_log()->info("the controller is back, it keeps its virtual gamepads session_id={}", session.session_id);
  }
  entry.sessions.push_back(std::move(pad_session));
}

void handle_gamepad_events(SessionGamepads& session, const std::vector<proto::InputEvent>& events) {
  namespace ie = proto::input_event;
  auto& r = registry();
  for (const auto& event : events) {
    // Sets the controller's pads neutral but leaves them plugged. It looks the entry up without
    // creating one, so a session without pads stays unregistered.
    if (std::holds_alternative<ie::ReleaseAll>(event)) {
      std::vector<std::shared_ptr<Xbox360Device>> devices;
      {
        std::lock_guard lock(r.mutex);
        if (auto it = r.entries.find(session.identity); it != r.entries.end()) {
          for (const auto& s : it->second.slots) {
            if (const Occupied* o = occupant(s)) devices.push_back(o->device);
          }
        }
      }
      set_neutral(devices);
    } else if (const auto* g = std::get_if<ie::Gamepad>(&event)) {
      // There are four slots, so 0 to 3 are valid; a larger number from the controller is ignored
      // before it is used as an index.
      if (g->pad > 3) continue;
      attach_session_to_gamepads(session);
      std::shared_ptr<Xbox360Device> device;
      std::optional<PlugRequest> plug;
      {
        std::lock_guard lock(r.mutex);
        auto& entry = r.entries[session.identity];
        PadSlot& slot = entry.slots[g->pad];
        if (!occupied(slot)) {
          const std::uint64_t plug_id = r.next_plug_id.fetch_add(1);
          const ControllerIdentity identity = session.identity;
          const std::uint8_t pad = g->pad;
          // The callback captures values rather than the slot or the session, as the device can
          // outlive both.
          auto pad_device = std::make_shared<Xbox360Device>(
              [identity, plug_id, pad](const PadFeedback& f) { forward_pad_rumble(identity, plug_id, pad, f); });
          slot = Unplugged{{pad_device, plug_id}, false, std::nullopt};
        }
        if (auto* u = std::get_if<Unplugged>(&slot)) {
          // Asks for a plug at once for a new slot, and after a failure only when the wait is
          // over. With a failure at 10 s and a 5 s wait, states before 15 s just update the device
          // and the first one from 15 s on asks again.
          if (!u->plugging && (!u->retry_after || r.env.clock->now() >= *u->retry_after)) {
            u->plugging = true;
            u->retry_after.reset();
            plug = PlugRequest{session.identity, g->pad, u->plug_id, u->device};
          }
        }
        device = occupant(slot)->device;
      }
      // Given to the device even when it isn't plugged yet, and before the plug is queued, so the
      // pad doesn't start out without the state that caused it.
      device->set_state(PadState{g->buttons, g->left_trigger, g->right_trigger, g->left_x, g->left_y, g->right_x, g->right_y});
      if (plug) start_gamepad_thread(std::move(*plug));
    } else if (const auto* removed = std::get_if<ie::GamepadRemoved>(&event)) {
      if (removed->pad > 3) continue;
      PadSlot slot;
      {
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(session.identity);
        if (it == r.entries.end()) continue;
        // Emptying the slot under the lock also cancels a plug still under way: run_plug no longer
        // finds its plug id and unplugs what it made.
        slot = std::exchange(it->second.slots[removed->pad], std::monostate{});
      }
      if (!occupied(slot)) continue;
      pad_log()->info("the controller unplugged a gamepad pad={}", removed->pad);
      // Only a plugged pad has a blocking unplug to hand to the manager thread; any other slot
      // simply goes out of scope.
      if (std::holds_alternative<PluggedSlot>(slot)) {
        UnplugRequest u;
        u.slots.push_back(std::move(slot));
        start_gamepad_thread(std::move(u));
      }
    }
  }
}

// Removes the session from its controller. While another session of the same controller remains,
// the pads stay as they are; after the last one they are kept for a while, or the entry is erased
// at once if it has no pads.
void detach_session_from_gamepads(SessionGamepads& session) {
  // A session that never attached, or was already detached, has nothing to undo.
  if (!std::exchange(session.attached, false)) return;
  auto& r = registry();
  std::vector<std::shared_ptr<Xbox360Device>> devices;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(session.identity);
    if (it == r.entries.end()) return;
    auto& sessions = it->second.sessions;
    std::erase_if(sessions, [&](const PadSession& s) { return s.session_id == session.session_id; });
    if (!sessions.empty()) return;
    it->second.departed_session = session.session_id;
    if (!std::ranges::any_of(it->second.slots, occupied)) {
      r.entries.erase(it);
      return;
    }
    for (const auto& s : it->second.slots) {
      if (const Occupied* o = occupant(s)) devices.push_back(o->device);
    }
  }
  // Nothing stays pressed while the controller is away.
  set_neutral(devices);
  try {
    const auto until = r.env.clock->now() + kKeepPads;
    // Raised before the thread starts, as the thread lowers it when done; the catch block takes it
    // back if there is no thread.
    keep_timers.fetch_add(1);
    start_detached_thread("corvane-gamepads-keep", [identity = session.identity, id = session.session_id, until] {
      run_gamepad_keep_timer(identity, id, until);
    });
  } catch (const std::system_error&) {
    keep_timers.fetch_sub(1);
    // Without a timer nothing would ever end the keep time, so the pads go now, on this thread.
    unplug_absent_controller_pads(session.identity, session.session_id);
  }
}

// Ends the keep time early. It finds entries only after the session has been detached, since that
// is what empties `sessions` and records the departed id. The timer still runs to its end but then
// finds no entry.
void unplug_departed_controller_pads(std::uint64_t session_id) {
  std::vector<PadSlot> taken;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      if (it->second.sessions.empty() && it->second.departed_session == session_id) {
        auto slots = take_pad_slots(it->second);
        std::ranges::move(slots, std::back_inserter(taken));
        it = r.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (taken.empty()) return;
  pad_log()->info("the controller disconnected, unplugging its virtual gamepads count={}", taken.size());
  // A single plugged pad is enough to send the whole batch to the manager thread; with none,
  // dropping the slots can't block and is done here.
  if (std::ranges::any_of(taken, [](const PadSlot& s) { return std::holds_alternative<PluggedSlot>(s); })) {
    start_gamepad_thread(UnplugRequest{std::move(taken)});
  } else {
    drop_virtual_pads(std::move(taken));
  }
}

// To be called before any pad is used: plugging and the keep timers read the environment without
// taking the lock.
void set_gamepad_env(GamepadEnv env) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.env = std::move(env);
}

// Returns once the queue is empty and the manager has finished the request it took. Keep timers
// aren't part of this; keep_timers_running counts those.
void wait_gamepad_requests_done() {
  auto& q = requests();
  std::unique_lock lock(q.mutex);
  q.changed.wait(lock, [&] { return q.queue.empty() && q.in_hand == 0; });
}

std::size_t keep_timers_running() { return keep_timers.load(); }

std::size_t controller_entries() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

// Waits for queued plugs first, so their pads are in the registry and get unplugged here too.
// Timers still running find no entry afterwards and do nothing.
void reset_gamepad_registry() {
  wait_gamepad_requests_done();
  std::vector<PadSlot> all;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [key, entry] : r.entries) std::ranges::move(take_pad_slots(entry), std::back_inserter(all));
    r.entries.clear();
  }
  drop_virtual_pads(std::move(all));
}

}  // namespace corvane::host::gamepad
