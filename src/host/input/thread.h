// The input thread of one controller session ("corvane-inject") and its
// command queue. The session never injects anything itself: it hands each
// input batch, with the geometry of the displays the controller watches, to
// the thread through an unbounded queue, and the thread injects the events
// one by one through its injector (the desktop one, or the application
// window's). A byte budget sits between the two: the session counts what is
// queued and, once over 4 MiB, throws input away until the thread has
// emptied the backlog completely (not merely until there is room again),
// after telling the thread to release everything it holds.
//
// Log target "corvane_lib::host::input::thread".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/host_msg.h"
#include "proto/input.h"

namespace corvane::host::input {

inline constexpr std::uint64_t kBacklogLimit = 4'194'304;
inline constexpr std::size_t kTextPiece = 512;  // Unicode scalar values
inline constexpr std::uint64_t kEventCost = 32;

namespace input_command {
struct Prepare {};
struct Batch {
  std::vector<proto::InputEvent> events;
  std::vector<proto::DisplayInfo> displays;  // one per shown stream, in stream order
  std::uint64_t cost = 0;
};
struct ReleaseAll {};
}  // namespace input_command
using InputCommand = std::variant<input_command::Prepare, input_command::Batch, input_command::ReleaseAll>;

// Shared by the session's link and the thread.
struct InputBacklog {
  std::atomic<std::uint64_t> queued{0};  // cost sent and not yet finished by the thread
  std::atomic<bool> closed{false};       // the session dropped its link
};

// The unbounded queue between the session (its only producer) and the
// thread; order kept, the receiver told when every sender is gone.
class CommandQueue {
 public:
  // False when the receiving end is gone.
  bool send(InputCommand command);
  // The next command; none once every sender is gone and the queue is empty.
  std::optional<InputCommand> receive();
  void add_sender();
  void drop_sender();
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InputCommand> items_;
  int senders_ = 0;
  bool receiver_ = true;
};

// The sending end: dropping it disconnects the queue.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  ~CommandSender() { queue_->drop_sender(); }
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;
  bool send(InputCommand command) { return queue_->send(std::move(command)); }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

// The session's end of its input thread. Dropping it sets `closed`, then
// releases the sender (which ends the thread) and the backlog.
struct InputLink {
  InputLink() = default;
  InputLink(InputLink&&) = default;
  InputLink& operator=(InputLink&& other) noexcept;
  ~InputLink();

  bool dead() const { return sender == nullptr; }

  std::unique_ptr<CommandSender> sender;  // none: dead, every command dropped
  std::shared_ptr<InputBacklog> shared;
  bool dropping = false;  // over the limit: dropping until the backlog is empty
};

// How a thread is started; throws std::system_error when it can't be.
using ThreadStarter = std::function<void(std::string name, std::function<void()> body)>;

// What the thread's loop does with the events: the desktop injector, or the
// application window's.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void prepare() = 0;
  virtual void inject(const proto::InputEvent& event, const proto::DisplayInfo& display) = 0;
  virtual void release_all() = 0;
};

// The thread's loop over `sink`, until the queue is disconnected or the link
// closed; releases everything held at the end. Returns when done.
void run_input_thread(CommandQueue& queue, InputBacklog& backlog, EventSink& sink);

// Starts "corvane-inject" with `sink` (made on the new thread). A thread that
// can't start gives a dead link (logged).
InputLink start_input_thread_with(std::function<std::unique_ptr<EventSink>()> make_sink,
                                  const ThreadStarter& start);
// The desktop input thread.
InputLink start_input_thread(const ThreadStarter& start);
InputLink start_input_thread();

// The cost of a batch in backlog bytes.
std::uint64_t batch_cost(const std::vector<proto::InputEvent>& events);

// One ControllerMsg::Input batch (pads already taken out): counted against
// the backlog and sent, or dropped (see the header comment). A batch without
// displays is never queued.
void queue_input_batch(InputLink& link, std::vector<proto::InputEvent> events,
                       const std::vector<proto::DisplayInfo>& displays);

// Puts one command on the queue; a thread that is gone turns the link dead
// (logged once).
void send_input_command(InputLink& link, InputCommand command);

// `text` cut into pieces of at most kTextPiece Unicode scalar values, on
// character boundaries; none for an empty text.
std::vector<std::string_view> text_pieces(std::string_view text);

}  // namespace corvane::host::input
