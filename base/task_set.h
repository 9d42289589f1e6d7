// A set of child coroutines that stop together.
//
// Every task runs on the set's executor (give it a strand when the context has
// several threads). `stop()` sends terminal cancellation to every running task;
// `join()` waits until none is left. A task that ends with an exception is
// logged under the set's log target with its name; it never ends the process
// or the other tasks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvane {

class TaskSet {
 public:
  TaskSet(boost::asio::any_io_executor executor, std::string log_target);
  // Cancels whatever still runs; it does not wait.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(std::string name, boost::asio::awaitable<void> task);
  void stop();
  // Completes once no task is running.
  boost::asio::awaitable<void> join();
  std::size_t size() const;
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  struct State;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane
