// Test support (test code only): the direct path across real NATs. The
// topology script (tests/nat/topology) builds network namespaces; each side
// of a test (the relay, the host, the controller) runs its own io_context on
// a thread that has entered its namespace, so every socket it opens, every
// route it looks up and every interface it lists is that namespace's.
// Needs root; `skip_reason()` says why a test can't run.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/error.h"
#include "link/direct/host.h"

namespace corvane::tools::relay {
class TestRelay;
}

namespace corvane::testing {

// The topology's fixed addresses: the relay's, and the public addresses of
// the host's and the controller's NATs.
inline constexpr const char* kNatRelayAddress = "203.0.113.1";
inline constexpr const char* kHostNatAddress = "192.0.2.2";
inline constexpr const char* kControllerNatAddress = "192.0.2.6";

// Why the namespace tests can't run here, or nothing when they can.
std::optional<std::string> nat_skip_reason();

// The topology script with `args`; its output, or an error with it.
Result<std::string> run_topology(const std::string& args);

// One run's namespaces, removed when this goes (and before they are made,
// in case an earlier run with the same name crashed). The prefix is unique
// per process and per topology.
class Topology {
 public:
  // `host_nat`, `controller_nat`: keep, random, none (and lan for the
  // controller), as the script takes them.
  static Result<std::unique_ptr<Topology>> up(const std::string& host_nat, const std::string& controller_nat);
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  const std::string& prefix() const { return prefix_; }
  std::string ns(const std::string& side) const { return prefix_ + side; }
  // UDP bytes to and from the relay, and bytes forwarded between the sides.
  Result<std::map<std::string, std::uint64_t>> counters() const;
  Result<void> block_direct() const;
  Result<void> unblock_direct() const;

 private:
  explicit Topology(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string prefix_;
};

// Waits (polling every `step`, with a bound) until `done` holds.
template <class F>
bool wait_until(F done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Moves the calling thread into the network namespace `ns`.
Result<void> enter_namespace(const std::string& ns);

// A thread with an io_context of its own, in a network namespace. Work is
// handed to it with `call`; everything made there must be destroyed there.
class NamespaceThread {
 public:
  static Result<std::unique_ptr<NamespaceThread>> start(const std::string& ns);
  ~NamespaceThread();

  boost::asio::io_context& io() { return io_; }

  // Runs `f` on the thread and waits for its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  NamespaceThread() = default;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

struct NatHost;
struct NatController;

// The test relay at 203.0.113.1 in the public namespace, the real host (host
// link, session set-up, direct path) behind one NAT and the console's
// controller client behind the other, each on its own namespace thread.
// Destroyed in order: the controller, the relay, then the host, whose link
// ends once its relay has gone.
class NatSession {
 public:
  // The namespaces, the relay, and the host registered with a code.
  static Result<std::unique_ptr<NatSession>> start(const std::string& host_nat, const std::string& controller_nat,
                                                   link::direct::DirectTimings timings = {});
  ~NatSession();
  NatSession(const NatSession&) = delete;
  NatSession& operator=(const NatSession&) = delete;

  // Pairs the controller with the host and keeps the session's id.
  Result<void> connect();
  // The controller's session has a direct connection.
  bool has_direct();
  // The host has moved the session's media to the direct path (its
  // MediaPath message reached the controller).
  bool media_on_direct();

  Topology& topology() { return *topology_; }
  NamespaceThread& relay_thread() { return *relay_thread_; }

 private:
  NatSession() = default;
  std::unique_ptr<Topology> topology_;
  std::unique_ptr<NamespaceThread> relay_thread_, host_thread_, controller_thread_;
  std::unique_ptr<tools::relay::TestRelay> relay_;
  std::unique_ptr<NatHost> host_;
  std::unique_ptr<NatController> controller_;
};

}  // namespace corvane::testing
