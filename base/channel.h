// A bounded multi-producer multi-consumer channel for Asio coroutines.
//
// Unlike Asio's own channel, closing keeps what was already sent: receivers
// drain the queue and only then see the end. Safe to use from any thread; a
// waiting send or receive ends with operation_aborted when its coroutine is
// cancelled, and nothing is lost or duplicated by that.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/notifier.h"

namespace corvane {

template <class T>
class Channel {
 public:
  Channel(boost::asio::any_io_executor executor, std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), items_(executor), space_(executor) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room. False when the channel is closed (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (closed_) co_return false;
        if (queue_.size() < capacity_) {
          queue_.push_back(std::move(value));
          const bool more_room = queue_.size() < capacity_;
          lock.unlock();
          wake(items_);
          if (more_room) wake(space_);
          co_return true;
        }
      }
      co_await wait(space_);
    }
  }

  enum class TrySend { sent, full, closed };
  TrySend try_send(T value) {
    std::unique_lock lock(mutex_);
    if (closed_) return TrySend::closed;
    if (queue_.size() >= capacity_) return TrySend::full;
    queue_.push_back(std::move(value));
    lock.unlock();
    wake(items_);
    return TrySend::sent;
  }

  // The next value; nothing once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      {
        std::lock_guard lock(mutex_);
        if (closed_ && queue_.empty()) co_return std::nullopt;
      }
      co_await wait(items_);
    }
  }

  // Completes once a value can be taken, or the channel is closed and
  // drained, and takes nothing: a race of waits (`a || b`) that this one
  // loses, or wins together with another, loses no value. The caller takes
  // it with try_receive.
  boost::asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || closed_) co_return;
      }
      co_await wait(items_);
    }
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    const bool more = !queue_.empty();
    lock.unlock();
    wake(space_);
    if (more) wake(items_);
    return v;
  }

  // No more sends; receivers still get what is queued.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    items_.close();
    space_.close();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // A signal holds at most one wake-up; a waiter that takes it passes it on
  // when more is left, so no waiter sleeps through available work. Not an
  // Asio channel: one of this Asio version stops buffering wake-ups once a
  // waiting receive has been cancelled.
  using Signal = Notifier;

  static void wake(Signal& s) { s.notify(); }
  // A cancelled wait throws operation_aborted; closed signals return at once
  // and the caller's loop sees `closed_`.
  static boost::asio::awaitable<void> wait(Signal& s) { co_await s.wait(); }

  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
  Signal items_;
  Signal space_;
};

}  // namespace corvane
