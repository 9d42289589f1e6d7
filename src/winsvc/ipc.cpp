/*
 * Carries the agent's status to the trays and their requests back, one JSON line per message over
 * a named pipe. On the agent's side an accept loop starts a coroutine for each client of its own
 * session; it sends the status whenever that differs from the last one sent, and carries out
 * requests one after another. On the tray's side one task connects, puts each status into the UI
 * state, forwards queued requests and retries after a loss. Both sides read through a separate
 * reader task that feeds a channel, and run blocking calls on a shared thread pool.
 */
#include "src/winsvc/ipc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/channel.h"
#include "base/log.h"
#include "base/run_on.h"
#include "base/task_set.h"
#include "link/trust.h"
#include "platform/session.h"
#include "src/config/relay.h"
#include "src/winsvc/pipe_client.h"

namespace corvane::winsvc {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const auto& ipc_logger() {
  static const auto l = log::get("corvane_lib::winsvc::ipc");
  return l;
}

// Settings writes of every connection; two so that one slow save doesn't hold
// up another tray's.
asio::thread_pool& pipe_pool() {
  // Allocated once and not deleted, so no destructor runs at exit; a thread pool's destructor
  // joins its threads and would wait for a job that is still blocked.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// Runs the blocking `job` on the pool's threads and gives back its result. The calling coroutine
// is suspended meanwhile, so its executor's thread can serve other connections.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F job) {
  co_return co_await call_on(pipe_pool().get_executor(), std::move(job));
}

// Checks a line before it goes to a JSON reader. Each lead byte gives the number of continuation
// bytes, n, and the top bits of the code point; an empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // For example C3 A9: n is 1 and cp starts as 3, then (3 << 6) | 0x29 gives 0xE9. A lone
    // continuation byte such as 80 matches none of these patterns and is refused.
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The sequence is cut off by the end of the text.
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point that needs n continuation bytes, indexed by n. It refuses overlong
    // forms: C0 80 decodes to 0, below 0x80. The other bounds refuse surrogates (ED A0 80 is
    // 0xD800) and values past Unicode's end (F4 90 80 80 is 0x110000).
    static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// What the reader of a connection hands on: a line, the end of the stream,
// or the error that ended it.
struct LineEvent {
  enum class Kind : std::uint8_t { Line, End, Failed };
  Kind kind = Kind::End;
  std::string text;
  Error error;
};

// The event is built before the await: GCC 12 mishandles class temporaries
// in a co_await's operands.
asio::awaitable<bool> send_event(Channel<LineEvent>& out, LineEvent::Kind kind, std::string text, Error error) {
  LineEvent event;
  event.kind = kind;
  event.text = std::move(text);
  event.error = std::move(error);
  co_return co_await out.send(std::move(event));
}

// Reads lines from `pipe` into `out` until the end of the stream or an
// error, which it sends last. 8 KiB reads.
asio::awaitable<void> read_lines(std::shared_ptr<platform::PipeSocket> pipe, std::shared_ptr<Channel<LineEvent>> out) {
  // Bytes received but not yet handed on as lines. One read can bring several lines or part of
  // one, so the loop hands on every complete line here before it reads again.
  std::string buffer;
  std::array<char, 8192> chunk{};
  bool end = false;
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // False means that the receiving side has closed the channel, so nobody is left to read for.
      if (!co_await send_event(*out, LineEvent::Kind::Line, std::move(line), Error())) co_return;
      continue;
    }
    // Reached after the complete lines are gone. With "a\r\nb" and then the end of the stream, "a"
    // went out above, "b" goes out here without a line end, and End follows on the next turn.
    if (end) {
      if (!buffer.empty()) {
        std::string line = std::exchange(buffer, {});
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!co_await send_event(*out, LineEvent::Kind::Line, std::move(line), Error())) co_return;
      }
      (void)co_await send_event(*out, LineEvent::Kind::End, std::string(), Error());
      co_return;
    }
    if (buffer.size() > kMaxLine) {
      Error too_long("a line is longer than 16 MiB");
      (void)co_await send_event(*out, LineEvent::Kind::Failed, std::string(), std::move(too_long));
      co_return;
    }
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Appended before `ec` is looked at, so that bytes delivered together with an error or the end
    // of the stream still count.
    buffer.append(chunk.data(), n);
    if (ec == asio::error::eof) {
      end = true;
    } else if (ec == asio::error::interrupted) {
      continue;
    } else if (ec) {
      Error failed = Error::from_code(ec).context("can't read the pipe");
      (void)co_await send_event(*out, LineEvent::Kind::Failed, std::string(), std::move(failed));
      co_return;
    }
  }
}

// A reader task beside a connection's own task: stopped and detached from
// the pipe when the connection ends.
class Reader {
 public:
  // The task gets its own shared pointers to the pipe and the channel, so its coroutine doesn't
  // depend on this object's members. The channel's bound of 1 makes the reader wait for its
  // consumer instead of piling up lines.
  Reader(asio::any_io_executor executor, std::shared_ptr<platform::PipeSocket> pipe)
      : lines_(std::make_shared<Channel<LineEvent>>(executor, 1)), pipe_(pipe), task_(executor, "corvane_lib::winsvc::ipc") {
    task_.spawn("pipe reader", read_lines(std::move(pipe), lines_));
  }
  ~Reader() {
    // The channel is closed first, so that a further send fails and ends read_lines, then the task
    // is stopped, and the pipe is closed last, when the reader is no longer meant to use it.
    lines_->close();
    task_.stop();
    boost::system::error_code ec;
    pipe_->close(ec);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // None once the reader has ended (after its last event).
  asio::awaitable<std::optional<LineEvent>> next() { co_return co_await lines_->receive(); }

 private:
  std::shared_ptr<Channel<LineEvent>> lines_;
  std::shared_ptr<platform::PipeSocket> pipe_;
  TaskSet task_;
};

// Writes the whole line, in several writes if the pipe takes it in parts. `line` must carry its
// own "\n" and live until the await is over, which is why callers keep it in a local. Calls for
// one pipe must not overlap; each connection writes from a single coroutine.
asio::awaitable<Result<void>> write_line(platform::PipeSocket& pipe, const std::string& line) {
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec).context("can't write the pipe"));
  co_return Result<void>{};
}

// The trust setting goes out in its canonical text, the form in which AgentStatus compares and
// carries it.
ServerChoice server_choice(const link::relay::RelaySettings& s) {
  return ServerChoice{s.server, link::canonical_trust_text(s.trust)};
}

// Runs a blocking settings job and logs its failure with `failure` ("{}" is
// the error), or its success with `success`.
template <class F, class OnOk>
asio::awaitable<bool> settings_job(F job, std::string_view failure, OnOk on_ok) {
  // A std::exception thrown by the job becomes an ordinary error here, so a failed save is logged
  // and the connection goes on.
  auto guarded = [job = std::move(job)]() mutable -> Result<void> {
    try {
      return job();
    } catch (const std::exception& e) {
      return fail(Error(e.what()).context("the blocking task ended abnormally"));
    }
  };
  auto done = co_await on_pool(std::move(guarded));
  if (!done) {
    // The format is a run-time value, hence fmt::runtime. `failure` is a view held across the
    // await above, so callers must pass text that lives that long, such as a literal.
    ipc_logger()->warn(fmt::runtime(failure), done.error().chain());
    co_return false;
  }
  on_ok();
  co_return true;
}

// Carries out one request and returns when its job is done. `s` is held by reference across the
// awaits and must outlive the call. KickAll and NewCode are just sent to the host as commands; the
// others wait for a job on the pool. Failed settings jobs are logged, and the tray gets no reply
// of its own: it learns of a change from a later status.
asio::awaitable<void> carry_out(const ToAgent& req, TrayPipeShared& s) {
  using namespace request;
  auto& settings = *s.settings;
  if (std::holds_alternative<KickAll>(req)) {
    s.host->send(shell::InProcessHost::Command::KickAll);
  } else if (std::holds_alternative<NewCode>(req)) {
    s.host->send(shell::InProcessHost::Command::NewCode);
  } else if (const auto* r = std::get_if<SetAutostart>(&req)) {
    const bool on = r->on;
    co_await settings_job([&settings, on] { return settings.apply_autostart(on); }, "can't change autostart: {}", [&] {
      // Set only after the change succeeded. This wakes the connections waiting on the watch, so
      // each tray gets the new value; after a failure the status keeps the old one.
      s.autostart->set(on);
      ipc_logger()->info("autostart changed on={}", on);
    });
  } else if (const auto* r = std::get_if<SaveDevices>(&req)) {
    const auto n = r->devices.size();
    auto job = [&settings, list = r->devices] { return settings.save_devices(list); };
    co_await settings_job(std::move(job), "can't save the devices: {}", [n] { ipc_logger()->debug("saved the devices n={}", n); });
  } else if (std::holds_alternative<NewPairingCode>(req)) {
    // The job holds its own shared pointer to the host, so the host lives at least as long as the
    // job.
    auto job = [host = s.host] { host->reset_pairing_code(); };
    co_await on_pool(std::move(job));
  } else if (std::holds_alternative<ForgetPaired>(req)) {
    auto job = [host = s.host] { host->forget_paired_controllers(); };
    co_await on_pool(std::move(job));
  } else if (const auto* r = std::get_if<SaveControllerKey>(&req)) {
    auto job = [&settings, key = r->key] { return settings.save_console_identity(key); };
    co_await settings_job(std::move(job), "can't save the console identity: {}",
                          [] { ipc_logger()->debug("saved a console identity"); });
  } else if (const auto* r = std::get_if<SetLanguage>(&req)) {
    const auto lang = r->lang;
    // The agent's own language changes even when the file can't be written.
    config::set_current_ui_language(lang);
    co_await settings_job([&settings, lang] { return settings.save_language(lang); }, "can't save the UI language: {}",
                          [lang] { ipc_logger()->info("UI language saved lang={}", config::language_code(lang)); });
  } else if (const auto* r = std::get_if<SetTheme>(&req)) {
    const auto theme = r->theme;
    co_await settings_job([&settings, theme] { return settings.save_theme(theme); }, "can't save the theme: {}",
                          [theme] { ipc_logger()->info("theme saved theme={}", config::theme_name(theme)); });
  } else if (const auto* r = std::get_if<SetLockOnEnd>(&req)) {
    auto job = [host = s.host, on = r->on] { host->set_lock_on_end(on); };
    co_await on_pool(std::move(job));
  } else if (const auto* r = std::get_if<SetRemoteTerminal>(&req)) {
    auto job = [host = s.host, on = r->on] { host->set_remote_terminal(on); };
    co_await on_pool(std::move(job));
  } else if (const auto* r = std::get_if<SetUpdate>(&req)) {
    const auto channel = r->channel;
    const bool check = r->check;
    co_await settings_job([&settings, channel, check] { return settings.save_update(channel, check); },
                          "can't save the update settings: {}", [channel, check] {
                            ipc_logger()->info("update settings saved channel={} check={}",
                                           config::update_channel_name(channel), check);
                          });
  } else if (const auto* r = std::get_if<SetServer>(&req)) {
    auto job = [&settings, server = r->server, fp = r->fingerprint] { return settings.apply_server(server, fp); };
    co_await settings_job(std::move(job), "can't change the relay server: {}", [] {});
  }
}

}  // namespace

std::string tray_pipe_name(std::uint32_t session) { return fmt::format("quorbent-host-{}", session); }

// Takes a snapshot of the host record, the autostart flag and, if there is a relay watch, the
// server choice. Without one `server` stays empty, and the tray then leaves its own choice alone.
AgentStatus build_agent_status(const TrayPipeShared& s) {
  AgentStatus status;
  status.host = s.ui->read().value->host;
  status.autostart = *s.autostart->get();
  if (s.relay != nullptr) status.server = server_choice(*s.relay->get());
  return status;
}

// One loop both sends and receives: bring the tray up to date, wait for a change or a line, carry
// out the request, start again. The first turn always sends, as `last_sent` is empty, so a new
// tray gets the status without asking.
asio::awaitable<Result<void>> serve_tray_connection(platform::PipeSocket socket, TrayPipeShared s) {
  auto executor = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<platform::PipeSocket>(std::move(socket));
  Reader reader(executor, pipe);
  auto ui = s.ui->watch();
  // Stands in when there are no relay settings to watch, so that the wait below has the same four
  // operands either way. Nothing sets it, so its branch doesn't finish.
  Watch<link::relay::RelaySettings> no_relay{link::relay::RelaySettings{}};
  auto& relay = s.relay != nullptr ? *s.relay : no_relay;
  std::uint64_t autostart_seen = s.autostart->version();
  std::uint64_t relay_seen = relay.version();
  std::optional<AgentStatus> last_sent;
  for (;;) {
    // Send the status when it differs from the last one sent.
    ui.seen(s.ui->version());
    // The versions are taken before the status is built. A change that comes while the status is
    // built or written then has a newer version and ends the wait below at once; taken afterwards,
    // the versions would hide that change from the tray.
    autostart_seen = s.autostart->version();
    relay_seen = relay.version();
    AgentStatus status = build_agent_status(s);
    if (!last_sent || *last_sent != status) {
      const std::string line = write_agent_status_line(status);
      if (auto ok = co_await write_line(*pipe, line); !ok) co_return ok;
      last_sent = std::move(status);
    }
    // The first operand to finish wins and the others are cancelled; the index follows their
    // order: 0 the UI state, 1 autostart, 2 the relay settings, 3 a line. Cancelling next()
    // doesn't cut off a read of the pipe, since that runs in the reader's own task.
    auto event = co_await (ui.changed() || s.autostart->changed(autostart_seen) || relay.changed(relay_seen) ||
                           reader.next());
    if (event.index() == 0 && !std::get<0>(event)) co_return fail("the host's state is gone");
    if (event.index() != 3) continue;
    auto line = std::get<3>(std::move(event));
    if (!line || line->kind == LineEvent::Kind::End) co_return Result<void>{};
    if (line->kind == LineEvent::Kind::Failed) co_return fail(std::move(line->error));
    if (!valid_utf8(line->text)) co_return fail("a line from the tray isn't UTF-8");
    auto request = read_to_agent(line->text);
    if (!request) {
      // A request that can't be read costs only itself: the connection stays up, unlike after a
      // line that isn't UTF-8.
      ipc_logger()->warn("invalid message from the tray: {}", request.error().chain());
      continue;
    }
    // Awaited, so one tray's requests take effect in the order sent. Until it returns, this
    // connection sends no status.
    co_await carry_out(*request, s);
  }
}

asio::awaitable<void> run_tray_pipe_server(TrayPipeShared shared, std::uint32_t session) {
  auto executor = co_await asio::this_coro::executor;
  const auto name = tray_pipe_name(session);
  auto server = platform::PipeServer::create_first(executor, name);
  if (!server) {
    ipc_logger()->warn("the tray can't reach the host: {}", server.error().chain());
    co_return;
  }
  ipc_logger()->info("listening on {}", (*server)->path().string());
  // Shared with the completion handlers, which may still run when this coroutine's frame is gone.
  auto trays = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    auto client = co_await (*server)->accept();
    if (!client) {
      ipc_logger()->warn("pipe connect failed: {}", client.error().chain());
      // Keeps an accept that fails again and again from spinning and flooding the log.
      asio::steady_timer pause(executor, std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    const auto client_session =
        pipe_client_session(*client, shared.sessions != nullptr ? *shared.sessions : platform::session_provider());
    // A client whose session can't be found compares unequal too and is turned away.
    if (client_session != session) {
      ipc_logger()->warn("rejected a tray from another session client_session={}",
                         client_session.value_or(platform::kNoSession));
      continue;
    }
    if (trays->load() >= kMaxTrays) {
      ipc_logger()->warn("too many trays are connected, closing a new one trays={}", kMaxTrays);
      continue;
    }
    // Counted before the spawn: the handler takes 1 off an unsigned count, which would wrap around
    // if a connection ended before it was added.
    trays->fetch_add(1);
    asio::co_spawn(executor, serve_tray_connection(std::move(*client), shared),
                   [trays](std::exception_ptr e, Result<void> result) {
                     trays->fetch_sub(1);
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         ipc_logger()->debug("tray disconnected: {}", ex.what());
                       }
                     } else if (!result) {
                       ipc_logger()->debug("tray disconnected: {}", result.error().chain());
                     }
                   });
  }
}

void spawn_tray_pipe_server(asio::any_io_executor executor, TrayPipeShared shared) {
  asio::co_spawn(executor, run_tray_pipe_server(std::move(shared), platform::current_session()),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     ipc_logger()->warn("the tray pipe server ended: {}", ex.what());
                   }
                 });
}

// ---- the tray's side ----

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Missing: return "Missing";
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::Starting: return "Starting";
    case ServiceState::Running: return "Running";
    case ServiceState::Stopping: return "Stopping";
  }
  // For a value outside the enum.
  return "Missing";
}

namespace {

// Keeps the pipe to the agent going for the life of the tray. send() only fills the channel; the
// run() task owns the connection and empties it. That task gets copies of what it needs and a weak
// pointer to the client, so it doesn't keep the client alive.
class TrayClient final : public shell::AgentPipe, public std::enable_shared_from_this<TrayClient> {
 public:
  TrayClient(shell::UiHandle ui, asio::any_io_executor executor, TrayClientEnv env)
      : ui_(std::move(ui)),
        env_(std::move(env)),
        requests_(std::make_shared<Channel<ToAgent>>(executor, SIZE_MAX)),
        tasks_(executor, "corvane_lib::winsvc::ipc") {}

  // Separate from the constructor because weak_from_this() gives an empty pointer until a
  // shared_ptr owns the object, and run() would take that for a client already gone.
  void start() { tasks_.spawn("tray pipe client", run(weak_from_this(), ui_, env_, requests_)); }

  void send(nlohmann::ordered_json message) override {
    // Goes through the same reader as the agent's, so a message the agent would refuse is logged
    // here and not sent. `replace` turns invalid UTF-8 into U+FFFD where dump would otherwise
    // throw.
    auto request = read_to_agent(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!request) {
      ipc_logger()->warn("can't send a request to the host: {}", request.error().chain());
      return;
    }
    (void)requests_->try_send(std::move(*request));
  }
  void send(ToAgent request) { (void)requests_->try_send(std::move(request)); }

  void stop() override {
    requests_->close();
    tasks_.stop();
  }

 private:
  // The last language, theme and update requests that found no connection, one slot each. run()
  // fills them while disconnected and connection() sends them first on the next pipe.
  struct Kept {
    std::optional<ToAgent> language, theme, update;
  };

  // Puts the host record back to its defaults, so the UI doesn't go on showing a code or
  // controllers from a lost connection. The rest of the agent link stays as it was.
  static void reset_host(const shell::UiHandle& ui) {
    ui->modify([](shell::UiValue& v) {
      v.host = shell::HostStatus{};
      if (v.agent) v.agent->connected = false;
    });
  }

  // Serves one connected pipe until it ends. Ok means that the host closed it or the request
  // channel was closed; an error is a failed read or write or a line that can't be used. `kept`
  // and `status_seen` belong to run() and carry over to the next connection.
  static asio::awaitable<Result<void>> connection(platform::PipeSocket socket, shell::UiHandle ui, TrayClientEnv& env,
                                                  Channel<ToAgent>& requests, Kept& kept, bool& status_seen) {
    auto executor = co_await asio::this_coro::executor;
    auto pipe = std::make_shared<platform::PipeSocket>(std::move(socket));
    Reader reader(executor, pipe);
    // Sent before anything is taken from `requests`, because what waits there is newer: a kept
    // "light" followed by a queued "dark" must reach the agent in that order. Slots not reached
    // because a write failed stay for the next connection.
    for (auto* slot : {&kept.language, &kept.theme, &kept.update}) {
      auto request = std::exchange(*slot, std::nullopt);
      if (!request) continue;
      const std::string line = write_to_agent_line(*request);
      if (auto ok = co_await write_line(*pipe, line); !ok) co_return ok;
    }
    for (;;) {
      auto event = co_await (requests.receive() || reader.next());
      if (event.index() == 0) {
        auto request = std::get<0>(std::move(event));
        if (!request) co_return Result<void>{};
        const std::string line = write_to_agent_line(*request);
        if (auto ok = co_await write_line(*pipe, line); !ok) co_return ok;
        continue;
      }
      auto line = std::get<1>(std::move(event));
      if (!line || line->kind == LineEvent::Kind::End) co_return Result<void>{};
      if (line->kind == LineEvent::Kind::Failed) co_return fail(std::move(line->error));
      if (!valid_utf8(line->text)) co_return fail("a line from the host isn't UTF-8");
      auto status = read_agent_status(line->text);
      if (!status) co_return fail(status.error().context("invalid status from the host"));
      // Set by the first valid status and not cleared again; run() uses it to decide whether a
      // stopped service ends the tray.
      status_seen = true;
      if (status->server) env.apply_server(*status->server);
      ui->modify([&](shell::UiValue& v) {
        v.host = status->host;
        v.agent = shell::AgentLink{true, true, false, status->autostart};
      });
    }
  }

  // Each turn connects, serves the pipe until it is lost, sorts the requests left over, asks for
  // the service's state and sleeps 500 ms.
  static asio::awaitable<void> run(std::weak_ptr<TrayClient> self, shell::UiHandle ui, TrayClientEnv env,
                                   std::shared_ptr<Channel<ToAgent>> requests) {
    auto executor = co_await asio::this_coro::executor;
    const auto name = tray_pipe_name(env.session);
    Kept kept;
    bool status_seen = false;
    for (;;) {
      auto socket = co_await platform::connect_pipe(executor, name, env.owner);
      if (socket) {
        auto ended = co_await connection(std::move(*socket), ui, env, *requests, kept, status_seen);
        if (!ended) ipc_logger()->debug("lost the connection to the host: {}", ended.error().chain());
        reset_host(ui);
      } else if (platform::pipe_error_kind(socket.error()) == platform::PipeError::AccessDenied) {
        ipc_logger()->warn("{} isn't served by Corvane, ignoring it", name);
      }
      // The wait path: keep the newest settings, drop the host actions.
      while (auto request = requests->try_receive()) {
        // A later request of a kind replaces the earlier one: "light" and then "dark" leaves
        // "dark". Kinds without a slot, SaveDevices and SetServer among them, are dropped here
        // too.
        if (std::holds_alternative<request::SetLanguage>(*request)) {
          kept.language = std::move(request);
        } else if (std::holds_alternative<request::SetTheme>(*request)) {
          kept.theme = std::move(request);
        } else if (std::holds_alternative<request::SetUpdate>(*request)) {
          kept.update = std::move(request);
        }
      }
      auto query = env.query_service;
      const std::uint32_t own_session = env.session;
      auto check = [query, own_session]() -> std::pair<ServiceState, std::uint32_t> {
        try {
          if (query) return query();
        } catch (const std::exception&) {
        }
        // With no query, or one that throws, the service counts as running and the console as
        // ours, so a failed query can neither end the tray nor report another session.
        return {ServiceState::Running, own_session};
      };
      auto answer = co_await on_pool(std::move(check));
      const auto [state, console] = answer;
      // A tray that has had no status yet keeps waiting, as the service may not have been started.
      // Starting and Stopping don't end it either; a later turn sees what they lead to.
      if (status_seen && (state == ServiceState::Missing || state == ServiceState::Stopped)) {
        ipc_logger()->info("the Corvane service stopped state={}", service_state_name(state));
        if (env.request_exit) env.request_exit(0);
        co_return;
      }
      ui->modify_if_changed([&](shell::UiValue& v) {
        if (!v.agent) return;
        v.agent->service_running = state == ServiceState::Starting || state == ServiceState::Running;
        v.agent->other_session = console != own_session;
      });
      co_await env.clock->sleep_for(std::chrono::milliseconds(500));
      // The client was dropped during the sleep or before, so there is nobody left to serve.
      if (self.expired()) co_return;
    }
  }

  shell::UiHandle ui_;
  TrayClientEnv env_;
  std::shared_ptr<Channel<ToAgent>> requests_;
  TaskSet tasks_;
};

}  // namespace

std::shared_ptr<shell::AgentPipe> spawn_tray_ipc_client(shell::UiHandle ui, asio::any_io_executor executor,
                                                         TrayClientEnv env) {
  auto client = std::make_shared<TrayClient>(std::move(ui), std::move(executor), std::move(env));
  client->start();
  return client;
}

}  // namespace corvane::winsvc
