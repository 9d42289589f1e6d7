// A controller session's command queue: the control-lane messages that the
// console's commands produce wait here until the session's sending side
// writes them. Input stays responsive on a slow link: consecutive pointer
// moves collapse into the newest, pointer deltas add up, repeated pad states
// replace each other; when the queue fills up or its input grows stale, the
// queued input is replaced by one batch that releases every key and button
// and restates the pads, so nothing stays pressed on the host. Every frame
// that enters fits the control lane.
//
// Safe from any thread: pushes come from the console's task and the
// session's other tasks, the sending side drains from its own. Lock order:
// the queue state, then the pad states; neither is held across a wait.
//
// Log target "corvane_link::controller::queue".
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/notifier.h"
#include "link/problem.h"
#include "proto/controller_msg.h"

namespace corvane::link::controller {

inline constexpr std::size_t kShedEntries = 128;
inline constexpr std::uint64_t kShedBytes = 2'097'152;
// One frame on the control lane, its length prefix included (the sealing
// overhead is what is left of 64 KiB).
inline constexpr std::size_t kMaxControlFrame = 65'516;
inline constexpr std::size_t kBatchEstimateLimit = 65'408;
inline constexpr std::size_t kEventEstimate = 64;
inline constexpr std::size_t kTextPieceLimit = 65'344;
inline constexpr std::size_t kPadSlots = 4;
// Latest-value slots; slot 0 holds the newest quality settings.
inline constexpr std::size_t kLatestSlots = 1;

inline constexpr std::string_view kLaneBudgetText = "controller message exceeds its lane budget";
inline constexpr std::string_view kEventBudgetText = "input event exceeds the control lane budget";
inline constexpr std::string_view kOverflowText = "controller command queue overflow";

using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

// 0 an input batch that is not one coalescable event; 1 a single MouseMove;
// 2 a single MouseDelta; 3 a single Gamepad state; 4 any other message.
enum class CommandClass : std::uint8_t { Input = 0, Move = 1, Delta = 2, Pad = 3, Other = 4 };
inline bool is_input(CommandClass c) { return c != CommandClass::Other; }

struct QueuedCommand {
  std::optional<std::size_t> group;
  Clock::time_point queued_at;
  std::uint64_t t = 0;  // input batches: the batch's input time
  std::int32_t dx = 0;  // single deltas: the summed motion
  std::int32_t dy = 0;
  CommandClass kind = CommandClass::Other;
  std::uint8_t pad = 0;         // single pad states
  std::uint16_t buttons = 0;    // single pad states
  std::uint8_t removed_pads = 0;  // bit p: the batch removes pad p (< 4)
  Frame frame;
};

// Input older than this when the sending side looks is shed, not sent.
inline constexpr auto kStaleInput = std::chrono::seconds(2);

// What the sending side takes in one turn.
struct Taken {
  std::optional<Frame> frame;  // the next frame to write, if any
  bool closed = false;          // nothing more will come
  std::size_t shed = 0;         // stale input entries dropped on the way
};

class CommandQueue {
 public:
  CommandQueue(boost::asio::any_io_executor executor, Clock& clock, std::size_t groups = 0);

  // Frames `message` and queues it (`push_queued_command`).
  std::expected<void, Problem> push(proto::ControllerMsg message);
  // Discards the queued input and puts one release batch in front; the
  // number of entries discarded.
  std::size_t shed_input();

  // The gamepad refresh: under the queue's lock, one Input {t, [state]}
  // per pad whose last state is not at rest (all buttons, triggers and axes
  // 0), in pad order; the first push that fails drops the rest. Wakes the
  // sending side. The number pushed.
  std::size_t refresh_pads(std::uint64_t t);

  // The sending side's turn: sheds input queued more than 2 s before `now`,
  // then takes the first latest-value frame, else the oldest entry
  // (queued_bytes goes down by its length).
  Taken take_next(Clock::time_point now);
  // The queue time of the oldest queued input entry.
  std::optional<Clock::time_point> oldest_input() const;
  // Completes after a push (or at once when one happened since the last wait).
  boost::asio::awaitable<void> wait() { co_await woken_.wait(); }

  bool overflowed() const;
  bool closed() const;
  // Ends the queue and drops everything in it: later pushes fail with
  // sessionEnded. Wakes the sending side.
  void close();

  // For tests and the sending side's accounting.
  std::vector<QueuedCommand> entries() const;
  std::optional<Frame> latest(std::size_t slot) const;
  std::uint64_t queued_bytes() const;
  std::optional<proto::input_event::Gamepad> pad_state(std::size_t pad) const;

 private:
  std::expected<void, Problem> push_locked(const proto::ControllerMsg& message, Frame frame);
  std::size_t shed_locked();
  void pop_back_locked();
  bool full_locked(std::size_t incoming) const;
  void update_pads(const std::vector<proto::InputEvent>& events);

  Clock& clock_;
  Notifier woken_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::array<std::optional<Frame>, kLatestSlots> latest_;
  std::vector<std::uint64_t> groups_;
  std::deque<QueuedCommand> entries_;
  std::uint64_t queued_bytes_ = 0;

  mutable std::mutex pads_mutex_;
  std::array<std::optional<proto::input_event::Gamepad>, kPadSlots> pads_;
};

// Encodes a control-lane message as one frame: the bulk-lane messages
// (clipboard text, file-manager requests, file offers and listings) and
// frames over 65,516 bytes are refused.
std::expected<Frame, Problem> frame_control_message(const proto::ControllerMsg& message);

// The events of one batch coalesced among themselves: a move after a move
// keeps the newer, a delta after a delta sums (saturating), a pad state after
// a state of the same pad with the same buttons keeps the newer.
std::vector<proto::InputEvent> coalesce_events(std::vector<proto::InputEvent> events);

// The events split into batches that each fit the control lane, by the
// per-event estimate and by their real encoded size; a Text longer than a
// piece is cut on character boundaries. A Key code too long for any batch
// fails with "input event exceeds the control lane budget".
std::expected<std::vector<std::vector<proto::InputEvent>>, Problem> split_events(
    std::vector<proto::InputEvent> events);

// The only way in: coalesces and splits input batches, pushes everything
// else as it is. The first failed push ends the call.
std::expected<void, Problem> queue_controller_command(CommandQueue& queue, proto::ControllerMsg message);

// 64 plus the text of a Key or Text event.
std::size_t estimate_event(const proto::InputEvent& event);
// The bytes the event takes in a batch.
std::size_t encoded_event_size(const proto::InputEvent& event);

}  // namespace corvane::link::controller
