/*
 * Runs a session's input on its own thread, fed by a locked queue. The session side counts a
 * batch's cost into the shared backlog and queues it; the thread injects its events through an
 * EventSink and takes the cost off again. The closed flag overtakes the queue: once set, the
 * thread leaves pending commands undone, releases what is held and shuts the receiving end.
 */
#include "src/host/input/thread.h"

#include <system_error>

#include "base/log.h"
#include "base/overload.h"
#include "base/thread.h"
#include "src/host/input/windows.h"

namespace corvane::host::input {

namespace ie = proto::input_event;

namespace {

constexpr std::string_view kTarget = "corvane_lib::host::input::thread";

class DesktopSink final : public EventSink {
 public:
  void prepare() override { injector_.prepare(); }
  void inject(const proto::InputEvent& event, const proto::DisplayInfo& display) override {
    injector_.inject_event(event, display);
  }
  void release_all() override { injector_.release_all_and_flush(); }

 private:
  InputInjector injector_;
};

void run_batch(input_command::Batch& batch, InputBacklog& backlog, EventSink& sink) {
  for (const auto& event : batch.events) {
    if (backlog.closed.load()) break;
    // There is a first display, because queue_input_batch() refuses batches without one. A move
    // whose stream is out of range falls back to it as well.
    const proto::DisplayInfo* display = &batch.displays.front();
    if (const auto* move = std::get_if<ie::MouseMove>(&event); move && move->stream < batch.displays.size())
      display = &batch.displays[move->stream];
    if (const auto* text = std::get_if<ie::Text>(&event)) {
      // A text of at most kTextPiece bytes has at most as many characters:
      // injected as it came, without cutting or copying it.
      if (text->text.size() <= kTextPiece) {
        if (!text->text.empty()) sink.inject(event, *display);
        continue;
      }
      for (std::string_view piece : text_pieces(text->text)) {
        if (backlog.closed.load()) break;
        sink.inject(ie::Text{std::string(piece)}, *display);
      }
      continue;
    }
    sink.inject(event, *display);
  }
}

}  // namespace

bool CommandQueue::send(InputCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_) return false;
    items_.push_back(std::move(command));
  }
  ready_.notify_one();
  return true;
}

std::optional<InputCommand> CommandQueue::receive() {
  std::unique_lock lock(mutex_);
  // Queued commands still come out after the last sender has gone; the end is reported once they
  // are used up.
  ready_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
  if (items_.empty()) return std::nullopt;
  InputCommand c = std::move(items_.front());
  items_.pop_front();
  return c;
}

void CommandQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void CommandQueue::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  ready_.notify_all();
}

void CommandQueue::drop_receiver() {
  // Declared before the lock, so the commands are destroyed after the mutex is released.
  std::deque<InputCommand> dropped;
  std::lock_guard lock(mutex_);
  receiver_ = false;
  dropped.swap(items_);
}

InputLink& InputLink::operator=(InputLink&& other) noexcept {
  if (this != &other) {
    // Takes over the previous link; its destructor closes that one's thread when this block ends.
    InputLink old(std::move(*this));
    sender = std::move(other.sender);
    shared = std::move(other.shared);
    dropping = other.dropping;
  }
  return *this;
}

InputLink::~InputLink() {
  // Set before the sender goes, so a thread woken by that already sees it.
  if (shared) shared->closed.store(true);
  sender.reset();
  shared.reset();
}

void run_input_thread(CommandQueue& queue, InputBacklog& backlog, EventSink& sink) {
  while (auto command = queue.receive()) {
    if (backlog.closed.load()) break;
    std::visit(Overload{
                   [&](input_command::Prepare&) { sink.prepare(); },
                   [&](input_command::ReleaseAll&) { sink.release_all(); },
                   [&](input_command::Batch& b) {
                     run_batch(b, backlog, sink);
                     backlog.queued.fetch_sub(b.cost);
                   },
               },
               *command);
  }
  sink.release_all();
  queue.drop_receiver();
}

InputLink start_input_thread_with(std::function<std::unique_ptr<EventSink>()> make_sink,
                                  const ThreadStarter& start) {
  auto queue = std::make_shared<CommandQueue>();
  auto backlog = std::make_shared<InputBacklog>();
  InputLink link;
  link.shared = backlog;
  // The sender must exist before the thread starts: with no senders counted, receive() would end
  // the loop at once.
  link.sender = std::make_unique<CommandSender>(queue);
  try {
    start("corvane-inject", [queue, backlog, make_sink = std::move(make_sink)] {
      auto sink = make_sink();
      run_input_thread(*queue, *backlog, *sink);
    });
  } catch (const std::system_error& e) {
    log::get(kTarget)->warn("can't start the input thread, this controller's input will be ignored: {}", e.what());
    queue->drop_receiver();
    link.sender.reset();
  }
  return link;
}

InputLink start_input_thread(const ThreadStarter& start) {
  return start_input_thread_with([] { return std::make_unique<DesktopSink>(); }, start);
}

InputLink start_input_thread() { return start_input_thread(start_detached_thread); }

std::uint64_t batch_cost(const std::vector<proto::InputEvent>& events) {
  std::uint64_t cost = 0;
  for (const auto& e : events) {
    cost += kEventCost;
    if (const auto* k = std::get_if<ie::Key>(&e)) cost += k->code.size();
    if (const auto* t = std::get_if<ie::Text>(&e)) cost += t->text.size();
  }
  return cost;
}

void queue_input_batch(InputLink& link, std::vector<proto::InputEvent> events,
                       const std::vector<proto::DisplayInfo>& displays) {
  if (displays.empty() || link.dead()) return;
  const std::uint64_t cost = batch_cost(events);
  const std::uint64_t queued = link.shared->queued.load();
  // Example: with 4,194,300 queued, a KeyA event costing 36 passes the limit of 4,194,304, so
  // dropping starts and lasts until this reads 0.
  if (link.dropping && queued != 0) return;  // still draining
  // Caps the sum at the maximum, since a wrapped one would look small and be accepted.
  const std::uint64_t total = queued > UINT64_MAX - cost ? UINT64_MAX : queued + cost;
  if (total <= kBacklogLimit) {
    link.dropping = false;
    // Counted before sending; otherwise the thread could subtract first and wrap below zero.
    link.shared->queued.fetch_add(cost);
    send_input_command(link, input_command::Batch{std::move(events), displays, cost});
    return;
  }
  // Reached when the backlog is empty but this batch alone is over the limit; the warning and the
  // release were already sent.
  if (link.dropping) return;
  log::get(kTarget)->warn(
      "input arrives faster than it can be injected, dropping it until the backlog is gone queued={}", queued);
  link.dropping = true;
  send_input_command(link, input_command::ReleaseAll{});
}

void send_input_command(InputLink& link, InputCommand command) {
  if (link.dead()) return;
  if (link.sender->send(std::move(command))) return;
  log::get(kTarget)->warn("the input thread is gone, this controller's input will be ignored");
  // Makes the link dead, so later calls return early and the warning isn't repeated.
  link.sender.reset();
}

std::vector<std::string_view> text_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Cuts just before the first byte of character 513. With 513 two-byte characters that is byte
    // 1024, giving pieces of 1024 and 2 bytes. The pieces view the caller's text, which must
    // outlive them.
    if (chars == kTextPiece) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      chars = 0;
    }
    ++chars;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace corvane::host::input
