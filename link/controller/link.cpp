/*
 * Keeps a relay connection alive for a controller client and matches the relay's connect results
 * to the requests waiting for them. Each pass of the link loop runs one attempt, which connects,
 * builds a `ServerLink`, publishes it in the client and stays in the control loop until writer,
 * reader or close watcher ends. Requests go out through the link's channel, and results come back
 * through the pending table into one-shot reply slots. The link slot, the pending table, each
 * reply slot and the session table have their own mutexes; a slot's lock may be taken under the
 * table's, so never the other way round.
 */
#include "link/controller/link.h"

#include <random>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "link/controller/session.h"
#include "link/direct/controller.h"
#include "link/relay/backoff.h"
#include "link/relay/control.h"
#include "link/secure/primitives.h"
#include "link/wire.h"

namespace corvane::link::controller {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace sm = proto::server_msg;

namespace {

std::shared_ptr<spdlog::logger> link_logger() { return log::get(kLogTarget); }

// The writer: one frame per request, in channel order. Ends cleanly only when
// the channel is closed and drained.
asio::awaitable<Result<void>> write_requests(LaneSendStream& send, Channel<proto::ClientMsg>& requests) {
  std::vector<std::uint8_t> frame;
  for (;;) {
    auto message = co_await requests.receive();
    if (!message) co_return Result<void>{};
    frame.clear();
    frame.reserve(64);
    proto::encode_client_msg_frame(frame, *message);
    auto written = co_await send.write_all(frame);
    if (!written) co_return std::unexpected(written.error().to_error());
  }
}

// Runs without suspending, so the reader goes straight on to the next frame. A result without a
// grant still answers the request, with a `Problem` built from the refusal reason. A result whose
// id has left the table is dropped silently, because the return value of `answer` isn't looked at.
void handle_server_message(proto::ServerMsg message, PendingConnects& pending, const ControllerClient& client) {
  if (auto* result = std::get_if<sm::ConnectResult>(&message)) {
    ConnectAnswer answer = result->grant ? ConnectAnswer(std::move(*result->grant))
                                         : ConnectAnswer(relay::refusal_problem(result->reason));
    pending.answer(result->req_id, std::move(answer));
    return;
  }
  if (auto* online = std::get_if<sm::HostOnline>(&message)) {
    link_logger()->info("a host we were waiting for is back code={}", online->code);
    client.host_online(online->code);
    return;
  }
  const std::string_view name = std::visit([](const auto& m) { return std::remove_cvref_t<decltype(m)>::kName; }, message);
  link_logger()->warn("ignoring server message: {}", name);
}

// The reader: frames one by one into one reused buffer; handling a frame
// never waits.
asio::awaitable<Result<void>> read_server_frames(LaneRecvStream& recv, PendingConnects& pending,
                                                 const ControllerClient& client) {
  std::vector<std::uint8_t> body;
  for (;;) {
    auto frame = co_await read_frame(recv, body, kControlFrameLimit);
    if (!frame) co_return std::unexpected(frame.error().to_error());
    // An empty result here means the stream ended between frames. That counts as success at this
    // level; `run_attempt` turns it into an error.
    if (!*frame) co_return Result<void>{};
    auto decoded = proto::decode_server_msg(body);
    if (!decoded) co_return std::unexpected(decoded.error().to_error());
    // An unknown newer variant is skipped and the connection stays up, whereas a frame that fails
    // to decode ends the loop above.
    if (decoded->is_newer()) {
      link_logger()->debug("skipping a message from a newer version variant={} len={}",
                      decoded->newer_variant.to_string(), body.size());
      continue;
    }
    handle_server_message(std::move(*decoded->message), pending, client);
  }
}

// Has no successful outcome: even an orderly close is returned as an error, so the close reason
// becomes the result of the control loop when this watcher finishes first.
asio::awaitable<Result<void>> watch_close(LaneConn& conn) {
  RelayClose why = co_await conn.closed();
  co_return std::unexpected(why.to_error());
}

template <class... Ts>
Result<void> first_outcome(std::variant<Ts...>& outcome) {
  return std::visit([](auto& r) -> Result<void> { return std::move(r); }, outcome);
}

// The task's attempt, from connecting to the end of the control loop; the
// error of a failed or ended attempt. The link slot holds the connection
// only inside this call, and every pending request is abandoned before it
// returns, also when the task is cancelled.
asio::awaitable<std::expected<void, Error>> run_attempt(ControllerClient& client, const ServerStateObserver& observer) {
  auto mismatch = make_cert_mismatch_flag();
  auto connected = co_await client.env().connect_relay(client.settings(), mismatch);
  if (!connected) {
    // The flag is looked at before the error itself, so a certificate mismatch is reported as such
    // whatever error the connector returned. Next, an error already carrying a `Problem` passes
    // unchanged, and anything else becomes `serverUnreachable` with the error chain as detail.
    if (mismatch->load()) co_return std::unexpected(Problem::of(ProblemKind::certMismatch).to_error());
    if (connected.error().find_detail<Problem>() != nullptr) co_return std::unexpected(std::move(connected.error()));
    co_return std::unexpected(
        Problem::with_detail(ProblemKind::serverUnreachable, connected.error().chain()).to_error());
  }
  const ConnPtr conn = connected->conn;
  auto link = std::make_shared<ServerLink>();
  link->conn = conn;
  auto [registry, acceptor] = spawn_lane_acceptor(client.executor(), conn, client.clock());
  link->registry = std::move(registry);
  link->acceptor = std::move(acceptor);
  link->requests = std::make_shared<Channel<proto::ClientMsg>>(client.executor(), kRequestDepth);
  link->pending = std::make_shared<PendingConnects>();
  // Direct paths need the QUIC transport. With another transport, or when starting them fails,
  // `direct` stays null and the attempt continues over the relay alone.
  if (auto quic = std::dynamic_pointer_cast<relay::QuicRelayTransport>(connected->conn->quic())) {
    auto direct = co_await direct::start_controller_direct_paths(std::move(quic));
    if (direct) {
      link->direct = std::move(*direct);
    } else {
      link_logger()->warn("direct paths are unavailable: {:#}", direct.error());
    }
  }

  // Unpublishes the connection however the attempt ends: the slot is
  // emptied first, then every waiting request learns it was abandoned, then
  // the request channel closes.
  struct TearDown {
    ControllerClient& client;
    std::shared_ptr<ServerLink> link;
    // A destructor does this work because cancelling the task destroys the coroutine frame without
    // running the code after the `co_await`. Emptying the slot first keeps new requests from
    // finding a link whose table has already been abandoned.
    ~TearDown() {
      auto published = client.take_server_link();
      (void)published;
      link->pending->abandon_all();
      link->requests->close();
      link->acceptor->abort();
    }
  } tear_down{client, link};
  // Published before the observer hears of it, so whoever reacts to the connected state already
  // finds the link in the slot.
  client.publish(link);
  observer(ServerState::connected());
  link_logger()->info("controller connected to the server");

  auto ended = co_await run_controller_control_loop(*connected->control_send, *connected->control_recv,
                                                    *link->requests, *link->pending, *conn, client);
  // A clean end of the control loop is still a lost connection for the caller, so this function
  // never returns success; `run_controller_server_link` reads `error()` unchecked on the strength
  // of that.
  if (ended) co_return fail("the server closed the control stream");
  co_return ended;
}

}  // namespace

// ConnectReplySlot

void ConnectReplySlot::answer(ConnectAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    // When the waiter has given up, the slot still completes, just without a value, so `take()`
    // returns nothing. The first completion wins: an answer after `abandon()` returns above and
    // changes nothing.
    if (!closed_by_waiter_) value_ = std::move(answer);
    completed_ = true;
  }
  // Woken after the lock is released, so a resumed waiter can call `take()` without contending for
  // it.
  woken_.close();
}

void ConnectReplySlot::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    completed_ = true;
  }
  woken_.close();
}

// Doesn't complete the slot or wake anyone; it drops a value already stored and makes `answer`
// discard a later one.
void ConnectReplySlot::close_by_waiter() {
  std::lock_guard lock(mutex_);
  closed_by_waiter_ = true;
  value_.reset();
}

asio::awaitable<void> ConnectReplySlot::wait() {
  co_await woken_.wait();
}

bool ConnectReplySlot::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

std::optional<ConnectAnswer> ConnectReplySlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<ConnectAnswer> v = std::move(value_);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset, a second
  // `take()` would return that hollow answer instead of nothing.
  value_.reset();
  return v;
}

// PendingConnects

PendingConnects::Insert PendingConnects::insert(std::uint32_t request_id, std::shared_ptr<ConnectReplySlot> slot) {
  // Declared outside the locked block so that a replaced slot, if this was its last reference, is
  // destroyed after the mutex is released.
  std::shared_ptr<ConnectReplySlot> replaced;
  {
    std::lock_guard lock(mutex_);
    // Checked before the id is looked up: with 64 entries in the table, even an id already present
    // is refused and its entry stays as it was.
    if (entries_.size() >= kMaxPendingConnects) return Insert::full;
    auto& entry = entries_[request_id];
    replaced = std::exchange(entry, std::move(slot));
  }
  return Insert::inserted;
}

bool PendingConnects::answer(std::uint32_t request_id, ConnectAnswer answer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return false;
  // The slot is completed while the table is locked, so a concurrent `remove` or `abandon_all`
  // finds the entry either still unanswered or already gone.
  it->second->answer(std::move(answer));
  entries_.erase(it);
  return true;
}

void PendingConnects::remove(std::uint32_t request_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return;
  it->second->abandon();
  entries_.erase(it);
}

void PendingConnects::abandon_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : entries_) slot->abandon();
  entries_.clear();
}

std::size_t PendingConnects::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void remove_pending_connect(PendingConnects& pending, std::uint32_t request_id) { pending.remove(request_id); }

// ControllerClient

ControllerClient::ControllerClient(asio::any_io_executor executor,
                                   std::shared_ptr<const relay::RelaySettings> settings,
                                   secure::StaticKeypair identity, HostOnlineCallback host_online, ClientEnv env)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      identity_(std::move(identity)),
      host_online_(std::move(host_online)),
      env_(std::move(env)) {
  if (!env_.connect_relay) {
    Clock* clock = env_.clock;
    // The lambda captures the clock pointer rather than `this`, so copies of the environment stay
    // usable on their own; the clock must outlive them.
    env_.connect_relay = [clock](std::shared_ptr<const relay::RelaySettings> settings,
                                 CertMismatchFlag mismatch) {
      relay::ConnectEnv connect_env = relay::default_connect_env();
      connect_env.clock = clock;
      return relay::connect_relay_server(relay::Role::Controller, std::move(settings), std::move(mismatch),
                                         std::nullopt, std::move(connect_env));
    };
  }
  if (env_.seed == 0) env_.seed = std::random_device{}();
}

ControllerClient::~ControllerClient() {
  close_all_sessions();
  secure::wipe(identity_);
}

std::shared_ptr<ServerLink> ControllerClient::server_link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

void ControllerClient::publish(std::shared_ptr<ServerLink> link) {
  // Keeps the former link alive past the inner block, so that its destruction, which may release
  // the connection, happens without the link lock.
  std::shared_ptr<ServerLink> previous;
  {
    std::lock_guard lock(link_mutex_);
    previous = std::exchange(link_, std::move(link));
  }
}

std::shared_ptr<ServerLink> ControllerClient::take_server_link() {
  std::lock_guard lock(link_mutex_);
  return std::exchange(link_, nullptr);
}

void ControllerClient::host_online(std::uint32_t code) const {
  if (host_online_) host_online_(code);
}

void ControllerClient::insert_session(std::uint32_t sid, std::shared_ptr<ControllerSession> session) {
  std::shared_ptr<ControllerSession> replaced;
  // Locked after `replaced` is declared, and locals die in reverse order: the mutex is released
  // first, then the old session's reference. Its `cancel()` still runs under the table lock, so it
  // must not call back into the session table.
  std::lock_guard lock(sessions_mutex_);
  replaced = std::exchange(sessions_[sid], std::move(session));
  if (replaced) replaced->cancel();
}

std::shared_ptr<ControllerSession> ControllerClient::session(std::uint32_t sid) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<ControllerSession> ControllerClient::take_session(std::uint32_t sid) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return nullptr;
  auto taken = std::move(it->second);
  sessions_.erase(it);
  return taken;
}

void ControllerClient::remove_session(std::uint32_t sid, const ControllerSession* session) {
  std::shared_ptr<ControllerSession> removed;
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(sid);
  // The identity check protects a successor: if session A under sid 3 was replaced by B, a late
  // removal by A finds B there and leaves it.
  if (it == sessions_.end() || it->second.get() != session) return;
  removed = std::move(it->second);
  sessions_.erase(it);
}

std::size_t ControllerClient::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

void ControllerClient::close_all_sessions() {
  std::map<std::uint32_t, std::shared_ptr<ControllerSession>> taken;
  std::lock_guard lock(sessions_mutex_);
  // The swap empties the table before the first cancel. Sessions are then cancelled and released
  // one by one in ascending sid order, since the map is sorted; a second call finds nothing to do.
  taken.swap(sessions_);
  for (auto& [sid, session] : taken) {
    session->cancel();
    session.reset();
  }
}

// The tasks

asio::awaitable<Result<void>> run_controller_control_loop(LaneSendStream& control_send,
                                                          LaneRecvStream& control_recv,
                                                          Channel<proto::ClientMsg>& requests,
                                                          PendingConnects& pending, LaneConn& conn,
                                                          const ControllerClient& client) {
  // Creating these coroutines runs none of their code; they start when awaited together below.
  // They hold references to the arguments, which must therefore outlive this call.
  auto writer = write_requests(control_send, requests);
  auto reader = read_server_frames(control_recv, pending, client);
  auto closing = watch_close(conn);
  auto outcome = co_await first_of(std::move(writer) || std::move(reader) || std::move(closing));
  co_return first_outcome(outcome);
}

asio::awaitable<void> run_controller_server_link(std::shared_ptr<ControllerClient> client,
                                                 ServerStateObserver observer) {
  Clock& clock = client->clock();
  relay::ReconnectBackoff backoff(client->env().seed);
  for (;;) {
    observer(ServerState::connecting());
    // Taken before connecting, so the duration given to the back-off covers the connection setup
    // as well as the time the link was up.
    const auto started = clock.now();
    auto ended = co_await run_attempt(*client, observer);
    // The attempt's teardown has finished by now, so when the observer is told of the disconnect
    // the link slot is empty and pending requests have been abandoned.
    const Problem problem = problem_from_error(ended.error(), ProblemKind::serverLost);
    link_logger()->warn("{} disconnected from the server: {}", "controller", problem);
    const auto wait = backoff.after_failure(problem, clock.now() - started);
    observer(ServerState::disconnected(problem));
    co_await clock.sleep_for(wait);
  }
}

// ControllerClientHandle

ControllerClientHandle::ControllerClientHandle(std::shared_ptr<ControllerClient> client,
                                               ServerStateObserver observer)
    : client_(std::move(client)),
      link_task_(std::make_unique<TaskSet>(client_->executor(), std::string(kLogTarget))) {
  // The task gets its own shared reference to the client, so the client lives at least as long as
  // the link loop. `client_` must stay declared before `link_task_`, whose initializer uses it.
  link_task_->spawn("relay link", run_controller_server_link(client_, std::move(observer)));
}

// Sessions are closed explicitly rather than left to the client's destructor, which runs only once
// the last shared reference is gone.
ControllerClientHandle::~ControllerClientHandle() {
  client_->close_all_sessions();
  link_task_.reset();
}

}  // namespace corvane::link::controller
