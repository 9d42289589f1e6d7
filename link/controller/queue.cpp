/*
 * Encodes controller messages into frames and holds them in a bounded queue until a caller takes
 * them. queue_controller_command() merges and splits the events of an Input, push() encodes before
 * locking, push_locked() merges with the newest entry or sheds input when the queue is full, and
 * take_next() hands out one frame per call. One mutex guards entries, slots, group counts and the
 * byte total; a second guards the last pad states and is taken after the first where both are
 * held. Once closed, the queue accepts and returns nothing.
 */
#include "link/controller/queue.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "link/merge.h"
#include "proto/cbor.h"

namespace corvane::link::controller {

namespace ie = proto::input_event;
namespace cmsg = proto::controller_msg;

namespace {

constexpr std::string_view kQueueLogTarget = "corvane_link::controller::queue";

// The bytes an Input message spends around its events in a frame: the length
// prefix, [1, [t, [events…]]] with the largest heads of t and the list.
constexpr std::size_t kBatchOverhead = 4 + 1 + 1 + 1 + 9 + 5;

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 2147483647 + 1 stays
// 2147483647 and does not wrap to a large move the other way.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t(a) + std::int64_t(b);
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

std::unexpected<Problem> failed(std::string_view text) {
  return std::unexpected(Problem::with_detail(ProblemKind::failed, std::string(text)));
}

std::size_t text_length(const proto::InputEvent& e) {
  if (auto* k = std::get_if<ie::Key>(&e)) return k->code.size();
  if (auto* t = std::get_if<ie::Text>(&e)) return t->text.size();
  return 0;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary (a byte that is not a UTF-8 continuation byte follows).
std::size_t piece_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte after the cut, and `n` is below the size here. With a limit of 4,
  // "abcéd" would be cut inside the two bytes of "é"; `n` steps back to 3 and the piece is "abc".
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // Not UTF-8 at all (a run of continuation bytes): cut at the limit.
  return n == 0 ? limit : n;
}

struct Classified {
  CommandClass kind = CommandClass::Other;
  std::uint8_t pad = 0;
  std::uint16_t buttons = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint64_t t = 0;
  std::uint8_t removed_pads = 0;
};

// Only an Input with exactly one event can be a Move, Delta or Pad, the classes that merge in the
// queue. An Input with several events stays plain Input, since replacing it would lose the others.
Classified classify(const proto::ControllerMsg& message) {
  Classified c;
  const auto* input = std::get_if<cmsg::Input>(&message);
  if (input == nullptr) return c;
  c.kind = CommandClass::Input;
  c.t = input->t;
  // Collected before the early return below, so removals inside a longer batch count too. Pad 2
  // sets bit 2, the value 4.
  for (const auto& e : input->events) {
    if (auto* r = std::get_if<ie::GamepadRemoved>(&e); r && r->pad < kPadSlots) c.removed_pads |= 1u << r->pad;
  }
  if (input->events.size() != 1) return c;
  const auto& e = input->events.front();
  if (std::holds_alternative<ie::MouseMove>(e)) {
    c.kind = CommandClass::Move;
  } else if (auto* d = std::get_if<ie::MouseDelta>(&e)) {
    c.kind = CommandClass::Delta;
    c.dx = d->dx;
    c.dy = d->dy;
  } else if (auto* g = std::get_if<ie::Gamepad>(&e)) {
    c.kind = CommandClass::Pad;
    c.pad = g->pad;
    c.buttons = g->buttons;
  }
  return c;
}

Frame share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

std::size_t estimate_event(const proto::InputEvent& event) { return kEventEstimate + text_length(event); }

// Encodes the event just to count its bytes. split_events() needs this exact size next to the
// cheaper estimate.
std::size_t encoded_event_size(const proto::InputEvent& event) {
  std::vector<std::uint8_t> out;
  proto::cbor::Writer w(out);
  proto::encode_input_event(w, event);
  return out.size();
}

// A message for another lane and a frame over the size limit are refused with the same problem.
std::expected<Frame, Problem> frame_control_message(const proto::ControllerMsg& message) {
  if (proto::controller_msg_lane(message) != proto::Lane::Control) return failed(kLaneBudgetText);
  auto frame = proto::encode_controller_msg_frame(message);
  if (frame.size() > kMaxControlFrame) return failed(kLaneBudgetText);
  return share(std::move(frame));
}

// Merges neighbours only, so a click between two moves keeps its place and the pointer position it
// was made at. Deltas of (3, 1) and (2, -4) become (5, -3).
std::vector<proto::InputEvent> coalesce_events(std::vector<proto::InputEvent> events) {
  std::vector<proto::InputEvent> kept;
  kept.reserve(events.size());
  for (auto& e : events) {
    if (!kept.empty()) {
      auto& last = kept.back();
      if (std::holds_alternative<ie::MouseMove>(last) && std::holds_alternative<ie::MouseMove>(e)) {
        last = std::move(e);
        continue;
      }
      auto* ld = std::get_if<ie::MouseDelta>(&last);
      auto* d = std::get_if<ie::MouseDelta>(&e);
      if (ld && d) {
        ld->dx = saturating_add(ld->dx, d->dx);
        ld->dy = saturating_add(ld->dy, d->dy);
        continue;
      }
      auto* lg = std::get_if<ie::Gamepad>(&last);
      auto* g = std::get_if<ie::Gamepad>(&e);
      // A pad state replaces the one before it only while the buttons are equal. Otherwise a short
      // press and its release could collapse into nothing.
      if (lg && g && lg->pad == g->pad && lg->buttons == g->buttons) {
        last = std::move(e);
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  return kept;
}

std::expected<std::vector<std::vector<proto::InputEvent>>, Problem> split_events(
    std::vector<proto::InputEvent> events) {
  std::vector<std::vector<proto::InputEvent>> batches;
  std::vector<proto::InputEvent> current;
  std::size_t estimate = 0;
  std::size_t bytes = kBatchOverhead;
  auto add = [&](proto::InputEvent e) {
    const std::size_t est = estimate_event(e);
    const std::size_t real = encoded_event_size(e);
    // A batch is closed when either the estimate or the real size would pass its limit. The check
    // for an empty batch lets a single large event stand alone and keeps empty batches out.
    if (!current.empty() && (estimate + est > kBatchEstimateLimit || bytes + real > kMaxControlFrame)) {
      batches.push_back(std::move(current));
      // Brings the moved-from vector back to a known empty state before it is used again.
      current.clear();
      estimate = 0;
      bytes = kBatchOverhead;
    }
    estimate += est;
    bytes += real;
    current.push_back(std::move(e));
  };
  for (auto& e : events) {
    if (auto* t = std::get_if<ie::Text>(&e); t && t->text.size() > kTextPieceLimit) {
      // `rest` looks into the text of `e`, so `e` has to stay in place until the last piece is
      // copied. Text pieces go through add() in order and may end up in different batches.
      std::string_view rest = t->text;
      while (!rest.empty()) {
        const std::size_t n = piece_length(rest, kTextPieceLimit);
        add(ie::Text{std::string(rest.substr(0, n))});
        rest.remove_prefix(n);
      }
      continue;
    }
    // Long Text was cut above, so this catches a Key whose code is too long; a code cannot be
    // split. The whole call fails, and as batches are queued only after it returns, none of them
    // goes out.
    if (text_length(e) > kTextPieceLimit) return failed(kEventBudgetText);
    add(std::move(e));
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::expected<void, Problem> queue_controller_command(CommandQueue& queue, proto::ControllerMsg message) {
  auto* input = std::get_if<cmsg::Input>(&message);
  if (input == nullptr) return queue.push(std::move(message));
  const std::uint64_t t = input->t;
  auto events = coalesce_events(std::move(input->events));
  // An Input without events counts as done and takes no place in the queue.
  if (events.empty()) return {};
  std::size_t estimate = 0;
  for (const auto& e : events) estimate += estimate_event(e);
  if (estimate <= kBatchEstimateLimit) return queue.push(cmsg::Input{t, std::move(events)});
  auto batches = split_events(std::move(events));
  if (!batches) return std::unexpected(std::move(batches.error()));
  // Each batch carries the `t` of the original message. A failing push ends the loop, with the
  // batches before it already queued.
  for (auto& batch : *batches) {
    if (auto r = queue.push(cmsg::Input{t, std::move(batch)}); !r) return r;
  }
  return {};
}

// CommandQueue

CommandQueue::CommandQueue(boost::asio::any_io_executor executor, Clock& clock, std::size_t groups)
    : clock_(clock), woken_(std::move(executor)), groups_(groups, 0) {}

std::expected<void, Problem> CommandQueue::push(proto::ControllerMsg message) {
  auto frame = frame_control_message(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::expected<void, Problem> pushed;
  {
    std::lock_guard lock(mutex_);
    pushed = push_locked(message, std::move(*frame));
  }
  // Notifies after a failure too: an overflow closes the queue, and whoever waits has to find that
  // out.
  woken_.notify();
  return pushed;
}

// Needs the lock and at least one entry. The byte total and the group count are corrected before
// the entry goes.
void CommandQueue::pop_back_locked() {
  QueuedCommand& back = entries_.back();
  queued_bytes_ -= back.frame->size();
  if (back.group && *back.group < groups_.size() && groups_[*back.group] > 0) --groups_[*back.group];
  entries_.pop_back();
}

bool CommandQueue::full_locked(std::size_t incoming) const {
  // The byte limit does not apply to an empty queue, so a single frame can always enter, whatever
  // its size.
  return entries_.size() >= kShedEntries || (!entries_.empty() && queued_bytes_ + incoming > kShedBytes);
}

std::expected<void, Problem> CommandQueue::push_locked(const proto::ControllerMsg& message, Frame frame) {
  if (closed_) return std::unexpected(Problem::of(ProblemKind::sessionEnded));
  if (std::holds_alternative<cmsg::Settings>(message)) {
    // Settings skip the queue: a newer frame replaces the waiting one, and neither counts towards
    // the entries or the byte total.
    latest_[0] = std::move(frame);
    return {};
  }
  const Classified c = classify(message);
  QueuedCommand entry;
  entry.queued_at = clock_.now();
  entry.t = c.t;
  entry.dx = c.dx;
  entry.dy = c.dy;
  entry.kind = c.kind;
  entry.pad = c.pad;
  entry.buttons = c.buttons;
  entry.removed_pads = c.removed_pads;
  entry.frame = std::move(frame);

  const bool coalescable = c.kind == CommandClass::Move || c.kind == CommandClass::Delta || c.kind == CommandClass::Pad;
  // Only the newest entry is compared, so nothing is merged across another command and the order
  // stays as sent.
  if (coalescable && !entries_.empty()) {
    const QueuedCommand& newest = entries_.back();
    const bool same = newest.kind == c.kind &&
                      (c.kind != CommandClass::Pad || (newest.pad == c.pad && newest.buttons == c.buttons));
    if (same) {
      // A copy, because the pop destroys the entry that `newest` refers to.
      const QueuedCommand old = newest;
      pop_back_locked();
      // A sum still contains the oldest movement, so it keeps that entry's `t` and queue time and
      // can go stale. A move or pad state is replaced outright and takes the time of the new one.
      if (c.kind == CommandClass::Delta) {
        const std::int32_t dx = saturating_add(old.dx, c.dx);
        const std::int32_t dy = saturating_add(old.dy, c.dy);
        auto summed = frame_control_message(cmsg::Input{old.t, {ie::MouseDelta{dx, dy}}});
        if (!summed) return std::unexpected(std::move(summed.error()));
        entry.frame = std::move(*summed);
        entry.queued_at = old.queued_at;
        entry.t = old.t;
        entry.dx = dx;
        entry.dy = dy;
      }
    }
  }

  if (full_locked(entry.frame->size())) {
    const std::size_t dropped = shed_locked();
    log::get(kQueueLogTarget)->warn("controller command queue full, dropped the queued input dropped={}", dropped);
    // Shedding drops input only. If the other commands alone still fill the queue, it is closed
    // for good, and overflowed_ tells this apart from an ordinary close().
    if (full_locked(entry.frame->size())) {
      overflowed_ = true;
      closed_ = true;
      entries_.clear();
      for (auto& slot : latest_) slot.reset();
      for (auto& g : groups_) g = 0;
      queued_bytes_ = 0;
      return failed(kOverflowText);
    }
  }
  queued_bytes_ += entry.frame->size();
  entries_.push_back(std::move(entry));
  // Comes last, so a shed above restored the pads as they were before this message, which follows
  // in the queue with its own change.
  if (auto* input = std::get_if<cmsg::Input>(&message)) update_pads(input->events);
  return {};
}

void CommandQueue::update_pads(const std::vector<proto::InputEvent>& events) {
  std::lock_guard lock(pads_mutex_);
  for (const auto& e : events) {
    if (auto* r = std::get_if<ie::GamepadRemoved>(&e); r && r->pad < kPadSlots) {
      pads_[r->pad].reset();
    } else if (auto* g = std::get_if<ie::Gamepad>(&e); g && g->pad < kPadSlots) {
      pads_[g->pad] = *g;
    } else if (std::holds_alternative<ie::ReleaseAll>(e)) {
      for (auto& p : pads_) {
        // The pad stays connected with everything at rest, so a later shed still announces it.
        if (p) p = ie::Gamepad{p->pad, 0, 0, 0, 0, 0, 0, 0};
      }
    }
  }
}

std::size_t CommandQueue::refresh_pads(std::uint64_t t) {
  std::size_t pushed = 0;
  {
    std::lock_guard lock(mutex_);
    // The states are copied out and the pad lock is released first, because push_locked() takes
    // that lock again in update_pads(). Pads at rest are left out.
    std::vector<ie::Gamepad> held;
    {
      std::lock_guard pads(pads_mutex_);
      for (std::size_t p = 0; p < kPadSlots; ++p) {
        const auto& s = pads_[p];
        if (s && (s->buttons != 0 || s->left_trigger != 0 || s->right_trigger != 0 || s->left_x != 0 ||
                  s->left_y != 0 || s->right_x != 0 || s->right_y != 0)) {
          held.push_back(*s);
        }
      }
    }
    for (const auto& state : held) {
      const proto::ControllerMsg message = cmsg::Input{t, {state}};
      auto frame = frame_control_message(message);
      // The first failure ends the refresh; the return value counts the pads queued before it.
      if (!frame || !push_locked(message, std::move(*frame))) break;
      ++pushed;
    }
  }
  woken_.notify();
  return pushed;
}

std::size_t CommandQueue::shed_input() {
  std::size_t dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = shed_locked();
  }
  if (dropped > 0) woken_.notify();
  return dropped;
}

std::size_t CommandQueue::shed_locked() {
  std::uint8_t removed_pads = 0;
  std::size_t dropped = 0;
  std::deque<QueuedCommand> kept;
  for (auto& e : entries_) {
    if (!is_input(e.kind)) {
      kept.push_back(std::move(e));
      continue;
    }
    // Removals in dropped input are remembered and repeated in the release below, or the host
    // would keep a pad that is gone.
    removed_pads |= e.removed_pads;
    queued_bytes_ -= e.frame->size();
    if (e.group && *e.group < groups_.size() && groups_[*e.group] > 0) --groups_[*e.group];
    ++dropped;
  }
  entries_.swap(kept);
  // Without dropped input there is nothing to undo, so no release is queued.
  if (dropped == 0) return 0;

  // One message makes up for what was dropped: release everything, then repeat the pad removals,
  // then give the last state of each pad still known, so that what is held on a pad is pressed
  // again.
  cmsg::Input release{micros_since_origin(clock_.now()), {ie::ReleaseAll{}}};
  for (std::uint8_t p = 0; p < kPadSlots; ++p) {
    if (removed_pads & (1u << p)) release.events.push_back(ie::GamepadRemoved{p});
  }
  {
    std::lock_guard lock(pads_mutex_);
    for (const auto& p : pads_) {
      if (p) release.events.push_back(*p);
    }
  }
  QueuedCommand entry;
  entry.queued_at = clock_.now();
  entry.t = release.t;
  entry.kind = CommandClass::Input;
  // The release is input itself and may be shed before it is sent; the removals have to survive
  // that as well.
  entry.removed_pads = removed_pads;
  entry.frame = share(proto::encode_controller_msg_frame(release));
  queued_bytes_ += entry.frame->size();
  // Goes to the front, ahead of the commands that were kept.
  entries_.push_front(std::move(entry));
  return dropped;
}

Taken CommandQueue::take_next(Clock::time_point now) {
  Taken out;
  std::lock_guard lock(mutex_);
  if (closed_) {
    out.closed = true;
    return out;
  }
  for (const auto& e : entries_) {
    if (!is_input(e.kind)) continue;
    // The age of the first input entry decides for all queued input. The break has to follow,
    // since shed_locked() swaps out the container this loop walks through.
    if (now - e.queued_at > kStaleInput) out.shed = shed_locked();
    break;
  }
  // A waiting slot goes out before the queue, one frame per call. If the slots and the queue are
  // both empty, `out.frame` stays unset.
  for (auto& slot : latest_) {
    if (slot) {
      out.frame = std::move(*slot);
      slot.reset();
      return out;
    }
  }
  if (!entries_.empty()) {
    QueuedCommand& e = entries_.front();
    queued_bytes_ -= e.frame->size();
    if (e.group && *e.group < groups_.size() && groups_[*e.group] > 0) --groups_[*e.group];
    out.frame = std::move(e.frame);
    entries_.pop_front();
  }
  return out;
}

std::optional<Clock::time_point> CommandQueue::oldest_input() const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (is_input(e.kind)) return e.queued_at;
  }
  return std::nullopt;
}

bool CommandQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

bool CommandQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void CommandQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // overflowed_ is left as it is, so closing in the ordinary way does not look like an overflow.
    closed_ = true;
    entries_.clear();
    for (auto& slot : latest_) slot.reset();
    for (auto& g : groups_) g = 0;
    queued_bytes_ = 0;
  }
  woken_.notify();
}

std::vector<QueuedCommand> CommandQueue::entries() const {
  std::lock_guard lock(mutex_);
  // A snapshot: the entries are copied under the lock, while the frames' bytes are shared and not
  // copied.
  return {entries_.begin(), entries_.end()};
}

std::optional<Frame> CommandQueue::latest(std::size_t slot) const {
  std::lock_guard lock(mutex_);
  return slot < latest_.size() ? latest_[slot] : std::nullopt;
}

std::uint64_t CommandQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::optional<proto::input_event::Gamepad> CommandQueue::pad_state(std::size_t pad) const {
  std::lock_guard lock(pads_mutex_);
  return pad < pads_.size() ? pads_[pad] : std::nullopt;
}

}  // namespace corvane::link::controller
