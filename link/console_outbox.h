// The outbound side of one console connection (the local WebSocket through
// which the user interface drives controller sessions). Everything the link
// sends to the user interface is queued here without ever waiting: a message
// goes in only while the queue has room and the connection's byte budget
// covers it; otherwise it is dropped and the overflow signal is raised, and
// the console service ends the connection as a client that stopped reading.
// Senders are never held up by a slow user interface, and the bytes waiting
// for it are bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "link/inbox.h"
#include "link/lane_conn.h"
#include "base/notifier.h"

namespace corvane::link {

// A counting semaphore whose permits are taken without waiting; a taken
// share goes back when its permit is released (or dropped). Safe from any
// thread.
class ByteBudget {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    std::uint64_t size() const { return n_; }
    void release();

   private:
    friend class ByteBudget;
    Permit(std::shared_ptr<ByteBudget> b, std::uint64_t n) : budget_(std::move(b)), n_(n) {}
    std::shared_ptr<ByteBudget> budget_;
    std::uint64_t n_ = 0;
  };

  static std::shared_ptr<ByteBudget> create(std::uint64_t permits);
  explicit ByteBudget(std::uint64_t permits) : available_(permits) {}

  // Nothing when closed or when fewer than `n` permits are left.
  std::optional<Permit> try_take(std::uint64_t n);
  void close();
  std::uint64_t available() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t available_;
  bool closed_ = false;
  std::weak_ptr<ByteBudget> self_;
};

struct TextMessage {
  std::string text;  // sent as one WebSocket text message
};
struct BinaryMessage {
  std::shared_ptr<const Bytes> bytes;  // sent as one WebSocket binary message
};
using OutboundMessage = std::variant<TextMessage, BinaryMessage>;

// What a message costs in budget permits: its length, at least 1 and at
// most 4,294,967,295.
std::uint64_t message_cost(const OutboundMessage& message);

struct OutboundPair {
  OutboundMessage message;
  ByteBudget::Permit permit;  // released once the message was written (or failed)
  ByteBudget::Permit share;   // the sender's own budget, released with `permit`
};

inline constexpr std::size_t kConsoleQueueCapacity = 1024;
inline constexpr std::uint64_t kConsoleByteBudget = 33'554'432;

enum class OutboxSend : std::uint8_t { Queued, Refused };

class ConsoleOutboxReceiver;

// Copies share one queue, one overflow signal and one budget. The queue's
// receiving end sees its end once the last copy is gone.
class ConsoleOutbox {
 public:
  static std::pair<ConsoleOutbox, ConsoleOutboxReceiver> create(
      boost::asio::any_io_executor executor, std::size_t capacity = kConsoleQueueCapacity,
      std::uint64_t budget = kConsoleByteBudget);

  // Never waits; safe from any thread. A refused message is dropped. Every
  // refusal raises the overflow signal except one because the receiving end
  // is gone.
  OutboxSend try_send_with_byte_permits(OutboundMessage message) const;
  // The same for a sender that keeps its own share of the queue: `share`, a
  // permit of the sender's budget, goes back when the message has been
  // written (or dropped), so the sender's messages waiting stay bounded.
  OutboxSend try_send_with_byte_permits(OutboundMessage message, ByteBudget::Permit share) const;
  // For a message its sender can do without (it answers otherwise): a
  // message that finds no room is refused without raising the overflow
  // signal.
  OutboxSend try_send_if_room(OutboundMessage message) const;

  std::uint64_t available_permits() const { return shared_->budget->available(); }

 private:
  struct Shared {
    InboxSender<OutboundPair> queue;
    std::shared_ptr<Notifier> overflow;
    std::shared_ptr<ByteBudget> budget;
  };
  explicit ConsoleOutbox(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  OutboxSend offer(OutboundMessage message, ByteBudget::Permit share, bool overflow_when_full) const;
  std::shared_ptr<Shared> shared_;
};

// The console writer's end: takes the pairs one at a time in queue order and
// waits on the overflow signal alongside. Dropping it gives back the permits
// of the pairs still queued.
class ConsoleOutboxReceiver {
 public:
  // The next pair; nothing once every outbox copy is gone and the queue is empty.
  boost::asio::awaitable<std::optional<OutboundPair>> next() { return queue_.receive(); }
  std::optional<OutboundPair> try_next() { return queue_.try_receive(); }
  // Completes when a pair may have been queued (the caller looks again with
  // `try_next`); safe to cancel.
  boost::asio::awaitable<void> ready() { return queue_.wait(); }
  // Completes when a message was refused for lack of room or budget (one
  // stored wake-up: raises before the wait count as one).
  boost::asio::awaitable<void> overflowed() { return overflow_->wait(); }

 private:
  friend class ConsoleOutbox;
  ConsoleOutboxReceiver(InboxReceiver<OutboundPair> q, std::shared_ptr<Notifier> o)
      : queue_(std::move(q)), overflow_(std::move(o)) {}
  InboxReceiver<OutboundPair> queue_;
  std::shared_ptr<Notifier> overflow_;
};

inline OutboxSend try_send_with_byte_permits(const ConsoleOutbox& outbox, OutboundMessage message) {
  return outbox.try_send_with_byte_permits(std::move(message));
}

}  // namespace corvane::link
