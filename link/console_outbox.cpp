/*
 * Bounds what may wait for a console in two ways, by number of messages and by total bytes. An
 * offer first takes permits for the message's size and then queues both together, so the bytes are
 * given back when the queued pair is destroyed, wherever that happens. A refused offer can also
 * signal overflow, which the receiver awaits.
 */
#include "link/console_outbox.h"

#include <algorithm>

namespace corvane::link {

void ByteBudget::Permit::release() {
  if (budget_ && n_ > 0) {
    std::lock_guard lock(budget_->mutex_);
    budget_->available_ += n_;
  }
  // Clearing both fields makes a second release do nothing, so no permits are returned twice.
  n_ = 0;
  budget_.reset();
}

std::shared_ptr<ByteBudget> ByteBudget::create(std::uint64_t permits) {
  auto b = std::make_shared<ByteBudget>(permits);
  // Permits need a shared pointer to their budget, which keeps it alive until the last one is
  // released.
  b->self_ = b;
  return b;
}

std::optional<ByteBudget::Permit> ByteBudget::try_take(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // It is all or nothing: with 10 available, a request for 11 takes none.
  if (closed_ || available_ < n) return std::nullopt;
  auto self = self_.lock();
  if (!self) return std::nullopt;  // only budgets made by `create` hand out permits
  available_ -= n;
  return Permit(std::move(self), n);
}

void ByteBudget::close() {
  std::lock_guard lock(mutex_);
  // Permits already handed out can still be returned; only new requests fail.
  closed_ = true;
}

std::uint64_t ByteBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::uint64_t message_cost(const OutboundMessage& message) {
  const std::uint64_t n = std::visit(
      [](const auto& m) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, TextMessage>) {
          return m.text.size();
        } else {
          return m.bytes ? m.bytes->size() : 0;
        }
      },
      message);
  // An empty message still costs 1, so it can't pass the budget for free.
  return std::clamp<std::uint64_t>(n, 1, 4'294'967'295u);
}

std::pair<ConsoleOutbox, ConsoleOutboxReceiver> ConsoleOutbox::create(
    boost::asio::any_io_executor executor, std::size_t capacity, std::uint64_t budget) {
  auto [tx, rx] = make_inbox<OutboundPair>(executor, capacity);
  auto overflow = std::make_shared<Notifier>(executor);
  auto shared = std::make_shared<Shared>(Shared{std::move(tx), overflow, ByteBudget::create(budget)});
  return {ConsoleOutbox(std::move(shared)), ConsoleOutboxReceiver(std::move(rx), std::move(overflow))};
}

OutboxSend ConsoleOutbox::try_send_with_byte_permits(OutboundMessage message) const {
  return offer(std::move(message), {}, true);
}

OutboxSend ConsoleOutbox::try_send_with_byte_permits(OutboundMessage message, ByteBudget::Permit share) const {
  return offer(std::move(message), std::move(share), true);
}

OutboxSend ConsoleOutbox::try_send_if_room(OutboundMessage message) const {
  return offer(std::move(message), {}, false);
}

OutboxSend ConsoleOutbox::offer(OutboundMessage message, ByteBudget::Permit share, bool overflow_when_full) const {
  // The cost has to be taken before the message is moved into the pair.
  const std::uint64_t n = message_cost(message);
  auto permit = shared_->budget->try_take(n);
  if (!permit) {
    if (overflow_when_full) shared_->overflow->notify();
    return OutboxSend::Refused;
  }
  // On refusal the pair, and with it the permits, is released here.
  switch (shared_->queue.try_send(OutboundPair{std::move(message), std::move(*permit), std::move(share)})) {
    case InboxSend::Sent: return OutboxSend::Queued;
    case InboxSend::Closed: return OutboxSend::Refused;
    case InboxSend::Full:
      if (overflow_when_full) shared_->overflow->notify();
      return OutboxSend::Refused;
  }
  return OutboxSend::Refused;
}

}  // namespace corvane::link
