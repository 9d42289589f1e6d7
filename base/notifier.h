// A wake-up for a waiting coroutine: a notification given while nobody
// waits is kept as one permit, and the next wait takes it at once. Once
// closed, every wait, present or future, completes at once.
// Notifying and closing are safe from any thread and never wait.
//
// Built on a handler queue of its own rather than an Asio channel: a channel
// of this Asio version that had a waiting receive cancelled stops buffering
// sends, which would lose every later notification given while nobody waits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor executor)
      : s_(std::make_shared<State>(std::move(executor))) {
    boost::asio::use_service<Service>(boost::asio::query(s_->executor, boost::asio::execution::context))
        .add(s_);
  }
  // Waiters still parked end with operation_aborted.
  ~Notifier() {
    std::deque<Waiter> left;
    {
      std::lock_guard lock(s_->mutex);
      left.swap(s_->waiters);
    }
    for (auto& w : left) complete(*s_, std::move(w.handler), boost::asio::error::operation_aborted);
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes the oldest waiter, or keeps one permit when nobody waits.
  void notify() {
    Handler h;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->waiters.empty()) {
        s_->permit = true;
        return;
      }
      h = std::move(s_->waiters.front().handler);
      s_->waiters.pop_front();
    }
    complete(*s_, std::move(h), {});
  }

  // Wakes every waiter now and every later wait at once.
  void close() {
    std::deque<Waiter> woken;
    {
      std::lock_guard lock(s_->mutex);
      s_->closed = true;
      woken.swap(s_->waiters);
    }
    for (auto& w : woken) complete(*s_, std::move(w.handler), {});
  }

  // Completes with the next permit. A cancelled wait throws operation_aborted
  // and takes no permit with it.
  boost::asio::awaitable<void> wait() {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> s) { start(std::move(s), std::move(handler)); },
        token, s_);
    if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  // A parked completion handler of any type.
  struct PendingWait {
    virtual ~PendingWait() = default;
    // Posts the completion to the handler's own executor (the waiting
    // coroutine's), never running it inline.
    virtual void complete(const boost::asio::any_io_executor& fallback, boost::system::error_code ec) = 0;
  };
  template <class H>
  struct PendingWaitOf final : PendingWait {
    explicit PendingWaitOf(H h) : handler(std::move(h)) {}
    void complete(const boost::asio::any_io_executor& fallback, boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler, fallback);
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    H handler;
  };
  using Handler = std::unique_ptr<PendingWait>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };
  struct State {
    explicit State(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;
    std::mutex mutex;
    bool permit = false;
    bool closed = false;
    bool shut_down = false;  // the execution context is going away
    std::uint64_t next_id = 0;
    std::deque<Waiter> waiters;
  };

  // Destroys the parked waiters of every notifier of an execution context
  // when the context shuts down, as Asio does with its own pending
  // operations: a coroutine parked here may own the notifier's owner, and
  // would otherwise keep it alive for ever.
  class Service : public boost::asio::execution_context::service {
   public:
    using key_type = Service;
    static inline boost::asio::execution_context::id id;
    explicit Service(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}
    void add(const std::shared_ptr<State>& s) {
      std::lock_guard lock(mutex_);
      if (states_.size() >= prune_at_) {
        std::erase_if(states_, [](const std::weak_ptr<State>& w) { return w.expired(); });
        prune_at_ = std::max<std::size_t>(64, 2 * states_.size());
      }
      states_.push_back(s);
    }
    void shutdown() override {
      std::vector<std::weak_ptr<State>> all;
      {
        std::lock_guard lock(mutex_);
        all.swap(states_);
      }
      std::deque<Waiter> doomed;
      for (auto& w : all) {
        auto st = w.lock();
        if (!st) continue;
        std::lock_guard l(st->mutex);
        st->shut_down = true;
        for (auto& waiter : st->waiters) doomed.push_back(std::move(waiter));
        st->waiters.clear();
      }
      // Destroyed here, outside every lock; their coroutines go with them.
    }

   private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<State>> states_;
    std::size_t prune_at_ = 64;
  };

  static void complete(State& s, Handler h, boost::system::error_code ec) {
    h->complete(s.executor, ec);
  }

  template <class H>
  static void start(std::shared_ptr<State> s, H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(s->mutex);
    if (s->shut_down) {
      lock.unlock();
      return;  // the handler, and its coroutine, go now
    }
    if (s->permit || s->closed) {
      s->permit = false;
      lock.unlock();
      complete(*s, std::make_unique<PendingWaitOf<H>>(std::move(handler)), {});
      return;
    }
    const std::uint64_t id = s->next_id++;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(s), id](boost::asio::cancellation_type) {
        auto st = weak.lock();
        if (!st) return;
        Handler h;
        {
          std::lock_guard l(st->mutex);
          for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
            if (it->id == id) {
              h = std::move(it->handler);
              st->waiters.erase(it);
              break;
            }
          }
        }
        if (h) complete(*st, std::move(h), boost::asio::error::operation_aborted);
      });
    }
    s->waiters.push_back(Waiter{id, std::make_unique<PendingWaitOf<H>>(std::move(handler))});
  }

  std::shared_ptr<State> s_;
};

}  // namespace corvane
