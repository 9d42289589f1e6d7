#include "src/host/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/notifier.h"
#include "base/task_set.h"
#include "link/direct/host_session.h"
#include "link/files/fs_manager.h"
#include "link/host/media_writer.h"
#include "link/host/streams.h"
#include "src/host/audit.h"
#include "src/host/blocking.h"
#include "src/host/fs_rights.h"

namespace corvane::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using link::host::AdmittedSession;
using link::host::SessionIo;
using link::host::SessionStart;

namespace {

constexpr std::string_view kSessionTarget = "corvane_link::host::session";
constexpr std::string_view kStreamsTarget = "corvane_link::host::streams";

// Appends the session's audit line exactly once: by the task at its end, or,
// when the task is dropped half-way (its relay connection ended, the relay
// settings changed, a new code's drain passed), by the guard with an error
// outcome, so that every announced session leaves its line.
class AuditGuard {
 public:
  AuditGuard(SessionAuditRecord record, Clock& clock, std::function<void(const SessionAuditRecord&)> append)
      : record_(std::move(record)), clock_(clock), started_(clock.now()), append_(std::move(append)) {}
  ~AuditGuard() {
    if (!done_) finish(Error(std::string(kHostLinkEnded)));
  }
  AuditGuard(const AuditGuard&) = delete;
  AuditGuard& operator=(const AuditGuard&) = delete;

  void finish(const std::optional<Error>& error) {
    if (done_) return;
    done_ = true;
    record_.ended_at_ms = unix_ms(clock_.wall_now());
    const auto elapsed = clock_.now() - started_;
    record_.duration_secs =
        elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    record_.outcome = audit_outcome(error);
    if (append_) append_(record_);
  }

 private:
  SessionAuditRecord record_;
  Clock& clock_;
  Clock::time_point started_;
  std::function<void(const SessionAuditRecord&)> append_;
  bool done_ = false;
};

std::optional<Error> error_of(const std::exception& e) { return Error(fmt::format("the task failed: {}", e.what())); }

// The media writer runs until it ends by itself: the session's end closes
// what feeds it and waits for it only a while.
asio::awaitable<void> run_writer(link::host::MediaWriterInputs inputs, std::shared_ptr<TaskOutcome> outcome) {
  std::optional<Error> error;
  try {
    auto r = co_await link::host::run_media_writer(std::move(inputs));
    if (!r) error = std::move(r.error());
  } catch (const std::exception& e) {
    outcome->finish(error_of(e), true);
    co_return;
  }
  outcome->finish(std::move(error));
}

asio::awaitable<void> run_streams(link::host::StreamsInputs inputs, std::shared_ptr<TaskOutcome> outcome) {
  // Cancellation passes through: an aborted task leaves no outcome.
  auto r = co_await link::host::run_host_streams(std::move(inputs));
  outcome->finish(std::move(r));
}

// Closes the session's media channels towards the media writer, however the
// task ends, so that a writer waiting on them ends too.
struct MediaChannelsCloser {
  SessionIo& io;
  ~MediaChannelsCloser() { close(); }
  void close() {
    for (auto& v : io.video)
      if (v) v->close();
    if (io.audio) io.audio->close();
  }
};

bool takes_desktop_path(proto::SessionMode kind) {
  return kind != proto::SessionMode::Terminal && kind != proto::SessionMode::Application;
}

// What the direct-path task gets of the session.
link::direct::DirectHostSession direct_session(const SessionStart& start, SessionIo& io,
                                              link::host::AdmittedSession& admitted, Clock& clock,
                                              std::shared_ptr<Notifier> go_ahead) {
  link::direct::DirectHostSession s;
  s.session_id = start.session_id;
  s.observed = start.observed.to_endpoint();
  s.host = start.direct;
  s.paths = io.paths;
  s.sealer = io.datagram_sealer;
  s.offers = io.direct_offers;
  s.echoes = io.path_echoes;
  s.send = [queue = io.queue](const proto::HostMsg& m) { return link::host::queue_host_msg(queue, m).has_value(); };
  s.switch_path = [queue = io.queue, paths = io.paths, shared = io.shared, events = io.control_events](
                      link::PathKind to, bool lost) {
    link::host::switch_media_path(*paths, queue, *shared, *events, to == link::PathKind::Direct, lost);
  };
  s.lanes = admitted.lanes->senders;
  s.clock = &clock;
  s.start = std::move(go_ahead);
  return s;
}

}  // namespace

EndingGuard::~EndingGuard() {
  if (registration_ && !registration_->disarmed && services_) {
    services_->remove_remote_control(registration_->session_id, false);
  }
}

bool EndingGuard::arm(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  if (registration_) return false;
  registration_ = Registration{session_id, false};
  return true;
}

std::optional<EndingGuard::Registration> EndingGuard::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(registration_, std::nullopt);
}

std::string_view access_mode_text(link::host::AccessMode mode) {
  switch (mode) {
    case link::host::AccessMode::Assisted: return "assisted";
    case link::host::AccessMode::Unattended: return "unattended";
    case link::host::AccessMode::Hybrid: break;
  }
  return "hybrid";
}

asio::awaitable<void> run_host_session(SessionStart start, SessionEnv env) {
  Clock& clock = *env.clock;
  const std::uint64_t id = start.session_id;
  SessionAuditRecord record;
  record.session_id = id;
  record.started_at_ms = unix_ms(clock.wall_now());
  record.peer_name = start.peer.name;
  record.peer_ip = audit_ip_text(start.peer.ip);
  record.transport = start.via_wss ? "wss" : "quic";
  record.access_mode = std::string(access_mode_text(env.gate->access_mode()));
  std::function<void(const SessionAuditRecord&)> append = env.audit;
  if (!append) append = append_session_audit;
  AuditGuard audit(std::move(record), clock, std::move(append));
  auto guard = std::make_shared<EndingGuard>(env.services);

  auto executor = co_await asio::this_coro::executor;
  // Named: GCC 12 destroys a temporary aggregate in a co_await expression twice.
  link::host::IncomingSession incoming{id, start.init, start.conn, start.registry, start.control_code};
  auto admitted = co_await link::host::accept_controller_session(executor, std::move(incoming), *env.gate, clock);
  Result<SessionIo> prepared = admitted ? link::host::prepare_session_io(*admitted, start.conn, executor, clock)
                                        : Result<SessionIo>(std::unexpected(admitted.error()));
  if (!prepared) {
    log::get(kSessionTarget)->warn("controller not admitted: {:#} session_id={}", prepared.error(), id);
    audit.finish(prepared.error());
    co_return;
  }
  SessionIo& io = *prepared;
  MediaChannelsCloser media_channels{io};
  // The remote file manager: its requests block on the file system, so they
  // run on the session pool; a view-only session may not change files. The
  // agent works with the signed-in user's rights, never its own.
  io.streams.fs.emplace(std::make_shared<link::files::FsManager>(link::files::FsEnvironment::from_process(),
                                                                  session_fs_rights()),
                        admitted->kind != proto::SessionMode::ViewOnly);
  io.streams.blocking = session_blocking_pool().get_executor();
  // The media writer first, then the host streams.
  auto writer = std::make_shared<TaskOutcome>(executor);
  asio::co_spawn(executor, run_writer(std::move(io.writer), writer), asio::detached);
  auto streams = std::make_shared<TaskOutcome>(executor);
  TaskSet streams_task(executor, std::string(kStreamsTarget));
  streams_task.spawn("host streams", run_streams(std::move(io.streams), streams));

  // The direct path, when the relay connection has them; it offers nothing
  // before the session loop has sent its hello.
  auto direct_start_signal = std::make_shared<Notifier>(executor);
  TaskSet direct_task(executor, "corvane_link::direct::host");
  if (start.direct && !start.via_wss) {
    direct_task.spawn("direct path", link::direct::run_direct_host(
                                         direct_session(start, io, *admitted, clock, direct_start_signal)));
  }

  if (admitted->admission == link::host::Admission::Known) {
    log::get(kSessionTarget)->info("a known controller connected session_id={}", id);
  }
  const proto::SessionMode kind = admitted->kind;
  if (takes_desktop_path(kind)) env.services->desktop_session_starting(id);

  // No temporaries around the co_await: GCC 12 destroys them twice.
  std::optional<Error> error;
  std::shared_ptr<link::host::SessionTerminals> terminals;
  if (env.loop) {
    HostSession session{*admitted, start, io, guard, writer, env.services, nullptr, direct_start_signal};
    Result<void> outcome = co_await env.loop(session);
    if (!outcome) error = outcome.error();
    terminals = std::move(session.terminals);
  }
  co_await env.services->stop_media(id, kind);
  // The terminals stop sending before the send queue's handle goes: one
  // still attached would keep the media writer waiting. They are closed
  // after a clean end, else kept for a resume.
  if (terminals) {
    const bool streams_failed = streams->finished() && streams->error();
    terminals->detach(!error && !streams_failed);
    terminals.reset();
  }

  // The link closes in this order: the send queue's handle (its writers
  // still write what is queued), the media channels, the inbound events,
  // the host streams (whose own earlier failure counts), then a short wait
  // for the media writer.
  direct_task.stop();
  co_await direct_task.join();
  {
    // The file exchange ends with the link: its sink holds a queue handle too.
    const link::host::FilesExchangeEnd files_ended = std::move(io.files_end);
    const link::SessionSendQueue released = std::move(io.queue);
  }
  media_channels.close();
  for (auto* events : {io.control_events.get(), io.bulk_events.get()}) {
    events->close();
    while (events->try_receive()) {
    }
  }
  const std::optional<Error> streams_error = streams->finished() ? streams->error() : std::nullopt;
  streams_task.stop();
  co_await streams_task.join();
  if (!error && streams_error) error = streams_error;
  if (!writer->finished()) co_await (writer->wait() || clock.sleep_for(kMediaWriterGrace));
  if (error) {
    log::get(kStreamsTarget)->warn("session failed: {:#} session_id={}", *error, id);
  } else {
    log::get(kStreamsTarget)->info("session ended session_id={}", id);
  }
  admitted->lanes.reset();  // out of the connection's lane registry

  const bool clean = !error;
  if (kind == proto::SessionMode::Terminal) env.services->detach_terminals(id, clean);
  if (auto registration = guard->take()) env.services->remove_remote_control(registration->session_id, clean);
  guard.reset();
  if (clean) env.services->release_devices(id);
  audit.finish(error);
}

}  // namespace corvane::host
