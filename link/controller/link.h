// The controller's relay link: each console connection owns one
// `ControllerClient`, which keeps one relay connection of its own in the
// controller role for as long as the console lasts. `run_controller_server_link`
// connects, publishes the connection (`ServerLink`) for the console's connect
// requests, runs the control loop until the connection ends, tears down what
// depended on it, reports the server state and connects again after its
// back-off. The control loop carries connect requests to the relay and hands
// each `ConnectResult` to the request waiting for it through the
// pending-connect table.
//
// Everything runs on the client's executor. Until the QUIC connection is
// safe to share between threads, that executor must be the relay
// connection's own (one thread, or one strand over it).
//
// Log target "corvane_link::controller".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/notifier.h"
#include "base/task_set.h"
#include "link/host/status.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/problem.h"
#include "link/relay/connect.h"
#include "link/relay/settings.h"
#include "link/secure/keys.h"
#include "proto/relay.h"

namespace corvane::link::direct {
struct ControllerDirectPaths;
}

namespace corvane::link::controller {

inline constexpr std::string_view kLogTarget = "corvane_link::controller";

// Largest frame body on the relay control stream (exactly this is read).
inline constexpr std::uint32_t kControlFrameLimit = 65536;
// Requests queued for the writer of one connection.
inline constexpr std::size_t kRequestDepth = 64;
// Connect requests waiting for the relay's answer on one connection.
inline constexpr std::size_t kMaxPendingConnects = 64;

using ServerState = host::ServerState;
// Told every state change; called on the link's task, must not block.
using ServerStateObserver = std::function<void(const ServerState&)>;
// Told the control code of a host that came back online; must not block.
using HostOnlineCallback = std::function<void(std::uint32_t code)>;

// The relay's answer to one connect request.
using ConnectAnswer = std::variant<proto::SessionGrant, Problem>;

// A one-shot slot shared by a waiting connect request and the pending table.
// It is completed exactly once: with an answer, or without one when the
// entry is removed or the connection ends. Safe from any thread.
class ConnectReplySlot {
 public:
  explicit ConnectReplySlot(boost::asio::any_io_executor executor) : woken_(std::move(executor)) {}

  // Stores the answer unless the waiter gave up; completes and wakes.
  void answer(ConnectAnswer answer);
  // Completes without an answer (a no-op once completed).
  void abandon();
  // The waiter gives up: a later answer is dropped.
  void close_by_waiter();

  // Completes once the slot is completed; then `take()` tells how.
  boost::asio::awaitable<void> wait();
  bool completed() const;
  // The answer, once; nothing when completed without one.
  std::optional<ConnectAnswer> take();

 private:
  mutable std::mutex mutex_;
  std::optional<ConnectAnswer> value_;
  bool closed_by_waiter_ = false;
  bool completed_ = false;
  Notifier woken_;
};

// One relay connection's requests waiting for their answers, by request id.
// Never holds more than 64; its lock is never held across a wait.
class PendingConnects {
 public:
  enum class Insert { inserted, full };
  // An entry with the same id is replaced (its old slot dropped unanswered).
  Insert insert(std::uint32_t request_id, std::shared_ptr<ConnectReplySlot> slot);
  // Removes the entry and completes its slot with `answer`; false when no
  // entry has that id (the answer is dropped).
  bool answer(std::uint32_t request_id, ConnectAnswer answer);
  // Removes the entry, if any, and completes its slot without an answer.
  void remove(std::uint32_t request_id);
  // Completes every slot without an answer and empties the table.
  void abandon_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<ConnectReplySlot>> entries_;
};

// Takes a connect attempt out of the table; nothing happens for an unknown id.
void remove_pending_connect(PendingConnects& pending, std::uint32_t request_id);

// What a connect request needs of the current relay connection, published in
// the client's link slot while the connection is up.
struct ServerLink {
  ConnPtr conn;
  // What the sessions dial direct paths from; null over the WebSocket
  // fallback or when the relay connection's endpoint could not take them.
  std::shared_ptr<const direct::ControllerDirectPaths> direct;
  std::shared_ptr<LaneRegistry> registry;
  std::shared_ptr<AcceptorHandle> acceptor;
  std::shared_ptr<Channel<proto::ClientMsg>> requests;
  std::shared_ptr<PendingConnects> pending;
};

struct ControllerSession;
struct SessionStart;

// Connects to the relay in the controller role with a fresh mismatch flag.
using RelayConnector = std::function<boost::asio::awaitable<Result<relay::ConnectedRelay>>(
    std::shared_ptr<const relay::RelaySettings>, CertMismatchFlag)>;

// The surroundings of one client; tests replace the clock, the connector and
// the random seed.
struct ClientEnv {
  Clock* clock = &Clock::system();
  RelayConnector connect_relay;  // empty: `connect_relay_server` with the defaults
  std::uint64_t seed = 0;        // of the back-off's random part; 0: from the system
  // The body of each established session; empty: `run_controller_session`.
  std::function<boost::asio::awaitable<void>(SessionStart)> run_session;
};

// The controller instance of one console connection. Shared by the console's
// tasks; the session-table lock is taken before any lock of a session, and
// never together with the link-slot lock.
class ControllerClient {
 public:
  ControllerClient(boost::asio::any_io_executor executor,
                   std::shared_ptr<const relay::RelaySettings> settings,
                   secure::StaticKeypair identity, HostOnlineCallback host_online,
                   ClientEnv env = {});
  ~ControllerClient();
  ControllerClient(const ControllerClient&) = delete;
  ControllerClient& operator=(const ControllerClient&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<const relay::RelaySettings>& settings() const { return settings_; }
  const secure::StaticKeypair& identity() const { return identity_; }
  Clock& clock() const { return *env_.clock; }
  const ClientEnv& env() const { return env_; }

  // The link slot.
  std::shared_ptr<ServerLink> server_link() const;
  void publish(std::shared_ptr<ServerLink> link);
  std::shared_ptr<ServerLink> take_server_link();

  void host_online(std::uint32_t code) const;

  // The value before a wrapping increment.
  std::uint32_t next_request_id() { return request_ids_.fetch_add(1); }
  // The value after the increment: the first session is 1.
  std::uint32_t next_session_id() { return session_ids_.fetch_add(1) + 1; }

  // The session table.
  void insert_session(std::uint32_t sid, std::shared_ptr<ControllerSession> session);
  std::shared_ptr<ControllerSession> session(std::uint32_t sid) const;
  // Takes the entry out of the table, if there is one.
  std::shared_ptr<ControllerSession> take_session(std::uint32_t sid);
  // Removes the entry only while it is still `session` (a newer entry under
  // the same sid stays).
  void remove_session(std::uint32_t sid, const ControllerSession* session);
  std::size_t session_count() const;
  // Cancels every session task and empties the table, in table order; the
  // cancelled tasks don't remove themselves or report their end.
  void close_all_sessions();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const relay::RelaySettings> settings_;
  secure::StaticKeypair identity_;
  HostOnlineCallback host_online_;
  ClientEnv env_;

  mutable std::mutex link_mutex_;
  std::shared_ptr<ServerLink> link_;

  std::atomic<std::uint32_t> request_ids_{0};
  std::atomic<std::uint32_t> session_ids_{0};

  mutable std::mutex sessions_mutex_;
  std::map<std::uint32_t, std::shared_ptr<ControllerSession>> sessions_;
};

// Reads the relay's messages and writes the queued requests on the control
// stream until the stream ends (success), the connection closes, or a read,
// decode or write fails (the error). The three activities (request writer,
// frame reader, close watcher) run side by side; the first to end ends the
// other two.
boost::asio::awaitable<Result<void>> run_controller_control_loop(
    LaneSendStream& control_send, LaneRecvStream& control_recv,
    Channel<proto::ClientMsg>& requests, PendingConnects& pending, LaneConn& conn,
    const ControllerClient& client);

// Keeps the client's relay connection up; never returns by itself (cancel
// it). Reports connecting before every attempt, connected once it is up, and
// disconnected with the attempt's Problem when it fails or ends.
boost::asio::awaitable<void> run_controller_server_link(std::shared_ptr<ControllerClient> client,
                                                        ServerStateObserver observer);

// The console's handle on a client: the client and its relay link task.
// Releasing it closes every session of the client, then cancels the link.
class ControllerClientHandle {
 public:
  ControllerClientHandle(std::shared_ptr<ControllerClient> client, ServerStateObserver observer);
  ~ControllerClientHandle();
  ControllerClientHandle(const ControllerClientHandle&) = delete;
  ControllerClientHandle& operator=(const ControllerClientHandle&) = delete;

  const std::shared_ptr<ControllerClient>& client() const { return client_; }

 private:
  std::shared_ptr<ControllerClient> client_;
  std::unique_ptr<TaskSet> link_task_;
};

}  // namespace corvane::link::controller
