// An inbox: a queue with many producers that don't wait (or, with `send`,
// wait only for room) and one consumer.
// Senders are cloneable handles; the consumer sees the end once every sender
// is gone and the queue is drained. When the receiver goes, what is still
// queued is released and later sends report Closed.
//
// `wait()` completes when something may have changed (an item, the last
// sender gone), so a consumer can wait on several inboxes and timers at once
// and then look at each without waiting; a wake-up lost in such a race is
// harmless because the consumer looks again before it waits.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/notifier.h"

namespace corvane::link {

enum class InboxSend { Sent, Full, Closed };

template <class T>
struct InboxState {
  InboxState(boost::asio::any_io_executor ex, std::size_t cap) : capacity(cap), ready(ex), room(ex) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
  Notifier ready;
  // Given when an item is taken; closed when the receiver goes.
  Notifier room;
};

template <class T>
class InboxSender {
 public:
  InboxSender() = default;
  explicit InboxSender(std::shared_ptr<InboxState<T>> s) : token_(std::make_shared<Token>(std::move(s))) {}

  // Never waits. On Full or Closed the value is released.
  InboxSend try_send(T value) const {
    if (!token_) return InboxSend::Closed;
    auto& s = *token_->state;
    {
      std::lock_guard lock(s.mutex);
      if (s.receiver_gone) return InboxSend::Closed;
      if (s.queue.size() >= s.capacity) return InboxSend::Full;
      s.queue.push_back(std::move(value));
    }
    s.ready.notify();
    return InboxSend::Sent;
  }
  // Waits for room while the inbox is full; Closed (the value released) once
  // the receiver has gone. Cancelling the wait releases the value.
  boost::asio::awaitable<InboxSend> send(T value) const {
    if (!token_) co_return InboxSend::Closed;
    auto& s = *token_->state;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (s.receiver_gone) co_return InboxSend::Closed;
        if (s.queue.size() < s.capacity) {
          s.queue.push_back(std::move(value));
          break;
        }
      }
      co_await s.room.wait();
    }
    s.ready.notify();
    co_return InboxSend::Sent;
  }
  explicit operator bool() const { return token_ != nullptr; }
  // Copies of one sender feed the same inbox through the same token.
  bool same_as(const InboxSender& other) const { return token_ == other.token_; }

 private:
  // Shared by every copy of one sender; counts once towards the senders.
  struct Token {
    explicit Token(std::shared_ptr<InboxState<T>> s) : state(std::move(s)) {
      std::lock_guard lock(state->mutex);
      ++state->senders;
    }
    ~Token() {
      {
        std::lock_guard lock(state->mutex);
        --state->senders;
      }
      state->ready.notify();
    }
    std::shared_ptr<InboxState<T>> state;
  };
  std::shared_ptr<Token> token_;
};

template <class T>
class InboxReceiver {
 public:
  InboxReceiver() = default;
  explicit InboxReceiver(std::shared_ptr<InboxState<T>> s) : s_(std::move(s)) {}
  InboxReceiver(InboxReceiver&&) noexcept = default;
  InboxReceiver& operator=(InboxReceiver&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~InboxReceiver() { release(); }

  explicit operator bool() const { return s_ != nullptr; }

  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::optional<T> v;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return std::nullopt;
      v.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
    }
    s_->room.notify();
    return v;
  }
  // Every sender is gone and nothing is left.
  bool ended() {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0 && s_->queue.empty();
  }
  std::size_t size() {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }
  boost::asio::awaitable<void> wait() { co_await s_->ready.wait(); }

  // The inbox's wake-ups for a task of their own that must not hold the
  // receiver (one that tells its consumer of them): it keeps the inbox's
  // state alive, never takes an item.
  class Watch {
   public:
    explicit Watch(std::shared_ptr<InboxState<T>> s) : s_(std::move(s)) {}
    boost::asio::awaitable<void> wait() { co_await s_->ready.wait(); }
    bool senders_gone() {
      std::lock_guard lock(s_->mutex);
      return s_->senders == 0;
    }

   private:
    std::shared_ptr<InboxState<T>> s_;
  };
  // Nothing when the receiver is empty. While a watch's task waits, the
  // receiver's own `wait` is not for its consumer.
  std::optional<Watch> watch() const { return s_ ? std::optional<Watch>(Watch(s_)) : std::nullopt; }

  // The next item, or nothing at the end.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      if (ended()) co_return std::nullopt;
      co_await wait();
    }
  }

 private:
  void release() {
    if (!s_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
      left.swap(s_->queue);
    }
    s_->room.close();
    s_.reset();
  }
  std::shared_ptr<InboxState<T>> s_;
};

template <class T>
std::pair<InboxSender<T>, InboxReceiver<T>> make_inbox(
    boost::asio::any_io_executor executor,
    std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
  auto s = std::make_shared<InboxState<T>>(executor, capacity);
  return {InboxSender<T>(s), InboxReceiver<T>(s)};
}

}  // namespace corvane::link
