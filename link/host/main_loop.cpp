#include "link/host/main_loop.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "base/notifier.h"
#include "base/task_set.h"
#include "link/direct/host.h"
#include "link/host/signalling.h"

namespace corvane::link::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;

namespace {

constexpr std::string_view kLogTarget = "corvane_link::host";
constexpr std::size_t kServerMsgDepth = 16;

std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

// Everything the loop waits on, in one place: the relay's messages (at most
// 16 waiting, the reader holds back beyond that), the local commands, the
// session tasks that ended and the connection's end. Producers are tasks of
// the call; the loop is the one consumer and looks at every source before it
// waits on `ready`, so a wake-up taken by a wait that lost a race is never
// missed. Nothing waits while the mutex is held.
struct LoopEvents {
  explicit LoopEvents(asio::any_io_executor ex) : ready(ex), space(ex) {}

  asio::awaitable<bool> push_server(proto::ServerMsg m) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (server.size() < kServerMsgDepth) {
          server.push_back(std::move(m));
          break;
        }
      }
      co_await space.wait();
    }
    ready.notify();
    co_return true;
  }
  std::optional<proto::ServerMsg> take_server() {
    std::optional<proto::ServerMsg> m;
    {
      std::lock_guard lock(mutex);
      if (server.empty()) return std::nullopt;
      m.emplace(std::move(server.front()));
      server.pop_front();
    }
    space.notify();
    return m;
  }
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    ready.notify();
  }
  template <class T>
  std::optional<T> take(std::deque<T>& q) {
    std::lock_guard lock(mutex);
    if (q.empty()) return std::nullopt;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
  bool reader_ended() {
    std::lock_guard lock(mutex);
    return server_ended && server.empty();
  }
  std::optional<RelayClose> close_reason() {
    std::lock_guard lock(mutex);
    return closed;
  }

  std::mutex mutex;
  std::deque<proto::ServerMsg> server;
  bool server_ended = false;
  std::deque<HostCommand> commands;
  std::deque<std::uint64_t> finished;
  std::optional<RelayClose> closed;
  Notifier ready;
  Notifier space;
};

asio::awaitable<void> run_reader(std::unique_ptr<relay::RelayRecvStream> recv, std::shared_ptr<LoopEvents> ev) {
  struct EndMark {
    std::shared_ptr<LoopEvents> ev;
    ~EndMark() {
      ev->change([&] { ev->server_ended = true; });
    }
  } mark{ev};
  // Named: GCC 12 destroys a temporary with captures in a co_await expression twice.
  ServerMsgSink sink = [ev](proto::ServerMsg m) { return ev->push_server(std::move(m)); };
  co_await read_server_messages(*recv, std::move(sink));
}

asio::awaitable<void> watch_close(relay::RelayConnPtr conn, std::shared_ptr<LoopEvents> ev) {
  RelayClose why = co_await conn->closed();
  ev->change([&] { ev->closed = std::move(why); });
}

// Moves the lent commands into the loop's events; a command is never taken
// without being queued (nothing suspends in between).
asio::awaitable<void> pump_commands(HostCommandChannel& commands, std::shared_ptr<LoopEvents> ev) {
  for (;;) {
    auto c = co_await commands.receive();
    if (!c) co_return;  // closed: left out of the waits from now on
    ev->change([&] { ev->commands.push_back(*c); });
  }
}

// A session task, whose end the loop hears of with its session id. A
// session that throws is logged and ends like any other, so its controller
// entry goes; cancellation passes through.
asio::awaitable<void> run_session_task(SessionRunner run, SessionStart start, std::shared_ptr<LoopEvents> ev) {
  const std::uint64_t id = start.session_id;
  std::exception_ptr failure;
  std::string what;
  try {
    co_await run(std::move(start));
  } catch (const std::exception& e) {
    failure = std::current_exception();
    what = e.what();
  }
  if (failure) {
    // Cancelled (the call is ending): nothing to report.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    logger()->error("a session task failed session_id={}: {}", id, what);
  }
  ev->change([&] { ev->finished.push_back(id); });
}

asio::awaitable<Result<void>> send_relay_request(LaneSendStream& control, const proto::ClientMsg& message) {
  std::vector<std::uint8_t> frame;
  frame.reserve(64);
  proto::encode_client_msg_frame(frame, message);
  auto w = co_await control.write_all(frame);
  if (!w) co_return std::unexpected(w.error().to_error());
  co_return Result<void>{};
}

// Waits for `ready` until `deadline`; false once the deadline has passed.
asio::awaitable<bool> wait_ready(LoopEvents& ev, Clock& clock, Clock::time_point deadline) {
  if (clock.now() >= deadline) co_return false;
  auto r = co_await (ev.ready.wait() || clock.sleep_until(deadline));
  co_return r.index() == 0;
}

// Closes the command watch when the call ends, before the sessions go.
struct CommandWatchCloser {
  std::shared_ptr<CommandWatch> watch;
  ~CommandWatchCloser() {
    watch->update([](const CommandWatchState& s) -> std::optional<CommandWatchState> {
      CommandWatchState next = s;
      next.closed = true;
      return next;
    });
  }
};

}  // namespace

std::string_view command_name(HostCommand command) {
  return command == HostCommand::KickAll ? "KickAll" : "NewCode";
}

cm::Register make_register(const RegistrationRecord& registration, bool keeps_code) {
  cm::Register r;
  if (registration.has_code) r.saved = proto::SavedCode{registration.code, registration.secret};
  r.persistent = keeps_code;
  r.rekey = registration.has_code && registration.rekey_pending;
  return r;
}

namespace {

// Tells the sessions to stop when the serving call's state goes, in its
// place in the clean-up order; the caller then waits for them.
struct SessionsStopper {
  TaskSet& sessions;
  ~SessionsStopper() { sessions.stop(); }
};

asio::awaitable<Result<void>> serve_link_host(std::shared_ptr<const relay::RelaySettings> settings,
                                              RegistrationRecord& registration, const LinkHostContext& context,
                                              HostCommandChannel& commands, bool keeps_code, TaskSet& sessions) {
  Clock& clock = *context.clock;
  auto executor = co_await asio::this_coro::executor;

  // Connecting (the Register rides with the hello).
  auto mismatch = std::make_shared<std::atomic<bool>>(false);
  std::optional<proto::ClientMsg> hello_register(proto::ClientMsg{make_register(registration, keeps_code)});
  auto connected = co_await relay::connect_relay_server(relay::Role::Host, settings, mismatch,
                                                        std::move(hello_register), context.connect_env);
  if (!connected) {
    if (mismatch->load()) co_return std::unexpected(Problem::of(ProblemKind::certMismatch).to_error());
    if (connected.error().find_detail<Problem>() != nullptr) co_return std::unexpected(connected.error());
    co_return std::unexpected(
        Problem::with_detail(ProblemKind::serverUnreachable, connected.error().message()).to_error());
  }
  // Destroyed in the reverse order of these declarations, which is the
  // order the clean-up must take: the command watch closes, the sessions are
  // aborted, then the lane acceptor, then the reader and the other helper
  // tasks, and last the connection itself.
  const relay::RelayConnPtr conn = connected->conn;
  const bool via_wss = conn->via_wss();
  std::unique_ptr<relay::RelaySendStream> control_send = std::move(connected->control_send);
  auto events = std::make_shared<LoopEvents>(executor);
  TaskSet helpers(executor, std::string(kLogTarget));
  helpers.spawn("signalling reader", run_reader(std::move(connected->control_recv), events));
  helpers.spawn("connection watch", watch_close(conn, events));

  // Registering.
  std::optional<proto::ServerMsg> first;
  {
    const auto deadline = clock.now() + kRegistrationWait;
    for (;;) {
      if ((first = events->take_server())) break;
      if (events->reader_ended()) break;
      if (!co_await wait_ready(*events, clock, deadline)) co_return fail("registration timed out");
    }
  }
  if (!first) {
    const auto deadline = clock.now() + kRegistrationCloseWait;
    for (;;) {
      if (auto why = events->close_reason()) {
        if (why->code) co_return fail("the server refused to register: {}", why->text());
        co_return fail("the server closed the connection before registering: {}", why->text());
      }
      if (!co_await wait_ready(*events, clock, deadline)) {
        co_return fail("the server closed the control stream before registering");
      }
    }
  }
  auto* registered = std::get_if<sm::Registered>(&*first);
  if (registered == nullptr) co_return fail("registration failed: {}", debug_text(*first));
  {
    const bool had = registration.has_code;
    if (had && registered->code != registration.code) {
      logger()->info("the previous control code isn't available anymore, got a new one");
    }
    const bool changed = !had || registered->code != registration.code || registered->secret != registration.secret;
    if (registration.rekey_pending) {
      logger()->info("the server changed this host's secret while registering code={}", registered->code);
    }
    registration.rekey_pending = false;
    registration.has_code = true;
    registration.secret = registered->secret;
    registration.code = registered->code;
    co_await context.store_state(registered->secret, registered->code, changed);
    logger()->info("host connected to the server code={}", registered->code);
    set_server_state(*context.status, ServerState::connected());
  }

  // Setting up: the lanes, and over QUIC the direct paths on the relay
  // connection's own socket (a failure leaves the sessions on the relay).
  auto [registry, acceptor] = spawn_lane_acceptor(executor, conn, clock);
  std::optional<direct::DirectFacility> direct_paths;
  if (auto quic = std::dynamic_pointer_cast<relay::QuicRelayTransport>(conn->quic())) {
    auto started = co_await direct::start_direct_paths(std::move(quic), clock, context.direct_timings);
    if (started) {
      direct_paths = std::move(*started);
    } else {
      logger()->warn("direct paths are unavailable: {:#}", started.error());
    }
  }
  helpers.spawn("command pump", pump_commands(commands, events));
  auto command_watch = std::make_shared<CommandWatch>(CommandWatchState{});
  SessionsStopper sessions_stopper{sessions};
  CommandWatchCloser watch_closer{command_watch};
  bool kick_again = false;
  std::minstd_rand rotation(std::random_device{}());

  auto publish_bye = [&](proto::ByeReason reason) {
    command_watch->set(CommandWatchState{reason, false});
  };

  // Serving.
  bool new_code = false;
  while (!new_code) {
    // One source per turn, starting from a random one, so none starves.
    const unsigned start = rotation() % 4;
    bool acted = false;
    for (unsigned i = 0; i < 4 && !acted; ++i) {
      switch ((start + i) % 4) {
        case 0: {  // the relay's messages
          if (auto m = events->take_server()) {
            acted = true;
            if (auto* in = std::get_if<sm::Incoming>(&*m)) {
              logger()->info("controller wants to connect session_id={} name={} ip={}", in->session_id,
                             in->peer.name, in->peer.ip.to_string());
              SessionStart s{in->session_id, std::move(in->peer), std::move(in->observed), std::move(in->init),
                             conn, via_wss, registry, command_watch, command_watch->version(),
                             registration.code, direct_paths ? direct_paths->host : nullptr};
              sessions.spawn("session", run_session_task(context.run_session, std::move(s), events));
            } else if (auto* rk = std::get_if<sm::Rekeyed>(&*m)) {
              registration.has_code = true;
              registration.secret = rk->secret;
              co_await context.store_state(rk->secret, registration.code, true);
              registration.rekey_pending = kick_again;
              kick_again = false;
              if (registration.rekey_pending) {
                const proto::ClientMsg rekey{cm::Rekey{registration.secret}};
                auto w = co_await send_relay_request(*control_send, rekey);
                if (!w) co_return std::unexpected(std::move(w.error()));
              }
              logger()->info("the server changed this host's secret, old reconnect tokens are void code={}",
                             registration.code);
            } else {
              logger()->warn("ignoring server message: {}", debug_text(*m));
            }
          } else if (events->reader_ended()) {
            if (auto why = events->close_reason()) co_return std::unexpected(why->to_error());
            co_return fail("the server closed the control stream");
          }
          break;
        }
        case 1: {  // a session task that ended
          if (auto id = events->take(events->finished)) {
            acted = true;
            publish_host_status(*context.status, [&](HostStatus& s) {
              std::erase_if(s.controllers, [&](const ConnectedController& c) { return c.session_id == *id; });
            });
          }
          break;
        }
        case 2: {  // the local user's commands
          if (auto cmd = events->take(events->commands)) {
            acted = true;
            logger()->info("command from the local user cmd={}", command_name(*cmd));
            if (*cmd == HostCommand::KickAll) {
              if (!registration.rekey_pending) {
                registration.rekey_pending = true;
                const proto::ClientMsg rekey{cm::Rekey{registration.secret}};
                auto w = co_await send_relay_request(*control_send, rekey);
                if (!w) co_return std::unexpected(std::move(w.error()));
              } else {
                kick_again = true;
              }
              if (context.end_all_remote_terminals) context.end_all_remote_terminals();
              publish_bye(proto::ByeReason::Kicked);
            } else {
              if (context.end_all_remote_terminals) context.end_all_remote_terminals();
              if (context.pairing) context.pairing->renew();
              publish_bye(proto::ByeReason::CodeChanged);
              new_code = true;
            }
          }
          break;
        }
        case 3: {  // the connection's end
          if (auto why = events->close_reason()) co_return std::unexpected(why->to_error());
          break;
        }
      }
    }
    if (!acted && !new_code) co_await events->ready.wait();
  }

  // New code: the sessions say goodbye and end by themselves; they get 800 ms.
  if (sessions.size() > 0) co_await (sessions.join() || clock.sleep_for(kNewCodeDrain));
  {
    const auto deadline = clock.now() + kReleaseWait;
    auto release = [&]() -> asio::awaitable<void> {
      const proto::ClientMsg release_code{cm::Release{}};
      auto w = co_await send_relay_request(*control_send, release_code);
      if (!w) co_return;
      (void)control_send->finish();
      while (!events->close_reason()) {
        if (!co_await wait_ready(*events, clock, deadline)) co_return;
      }
    };
    co_await (release() || clock.sleep_until(deadline));
  }
  registration.has_code = false;
  co_await context.forget_code();
  conn->close(0, kNewCodeReason);
  co_return Result<void>{};
}

}  // namespace

// The sessions own threads (capture, encoding) that use what the caller lent
// them, so the call ends only once they have unwound, also when the caller
// cancelled it; a session that doesn't unwind in time is left behind.
asio::awaitable<Result<void>> run_link_host(std::shared_ptr<const relay::RelaySettings> settings,
                                            RegistrationRecord& registration, const LinkHostContext& context,
                                            HostCommandChannel& commands, bool keeps_code) {
  TaskSet sessions(co_await asio::this_coro::executor, std::string(kLogTarget));
  std::exception_ptr thrown;
  Result<void> result;
  try {
    result = co_await serve_link_host(std::move(settings), registration, context, commands, keeps_code, sessions);
  } catch (...) {
    thrown = std::current_exception();
  }
  sessions.stop();
  if (sessions.size() > 0) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await (sessions.join() || context.clock->sleep_for(kSessionUnwindWait));
  }
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace corvane::link::host
