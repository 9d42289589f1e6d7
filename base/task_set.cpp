#include "base/task_set.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace asio = boost::asio;

namespace corvane {

// Shared with the completion handlers, which may run after the set is gone.
struct TaskSet::State {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit State(asio::any_io_executor ex, std::string target)
      : log_target(std::move(target)), idle(ex, 1) {}

  std::string log_target;
  mutable std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running;
  Signal idle;
};

namespace {

// Cancellation at stop is how tasks end, not a failure. Racing waits (the
// awaitable operators) that are all cancelled end with multiple_exceptions
// wrapping the first one, so that is unwrapped before deciding.
void log_failure(const std::string& log_target, const std::string& name, std::exception_ptr e) {
  for (;;) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& err) {
      if (!err.first_exception() || err.first_exception() == e) {
        log::get(log_target)->error("task {} failed: {}", name, err.what());
        return;
      }
      e = err.first_exception();
    } catch (const boost::system::system_error& err) {
      if (err.code() != asio::error::operation_aborted) {
        log::get(log_target)->error("task {} failed: {}", name, err.what());
      }
      return;
    } catch (const std::exception& err) {
      log::get(log_target)->error("task {} failed: {}", name, err.what());
      return;
    }
  }
}

}  // namespace

TaskSet::TaskSet(asio::any_io_executor executor, std::string log_target)
    : executor_(executor), state_(std::make_shared<State>(executor, std::move(log_target))) {}

TaskSet::~TaskSet() { stop(); }

void TaskSet::spawn(std::string name, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->running.emplace(id, signal);
  }
  asio::co_spawn(
      executor_, std::move(task),
      asio::bind_cancellation_slot(
          signal->slot(), [state = state_, id, name = std::move(name)](std::exception_ptr e) {
            if (e) log_failure(state->log_target, name, e);
            bool now_idle;
            {
              std::lock_guard lock(state->mutex);
              state->running.erase(id);
              now_idle = state->running.empty();
            }
            if (now_idle) state->idle.try_send(boost::system::error_code{});
          }));
}

void TaskSet::stop() {
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, s] : state_->running) signals.push_back(s);
  }
  for (auto& s : signals) {
    // Emitted on the tasks' executor: a signal isn't safe to emit from another
    // thread. Terminal, because a coroutine passes only terminal cancellation
    // on to what it awaits unless it changes its own filter.
    asio::post(executor_, [s] { s->emit(asio::cancellation_type::all); });
  }
}

asio::awaitable<void> TaskSet::join() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running.empty()) co_return;
    }
    auto [ec] = co_await state_->idle.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

}  // namespace corvane
