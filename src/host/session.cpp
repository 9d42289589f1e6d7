#include "src/host/session.h"

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "src/host/audit.h"

namespace corvane::host {

namespace asio = boost::asio;
using link::host::AdmittedSession;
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

}  // namespace

std::string_view access_mode_text(link::host::AccessMode mode) {
  switch (mode) {
    case link::host::AccessMode::Assisted: return "assisted";
    case link::host::AccessMode::Unattended: return "unattended";
    case link::host::AccessMode::Hybrid: break;
  }
  return "hybrid";
}

asio::awaitable<Result<void>> scripted_session_loop(link::host::HostStatusCell& status, AdmittedSession& session,
                                                    const SessionStart& start) {
  link::host::publish_host_status(status, [&](link::host::HostStatus& s) {
    s.controllers.push_back({session.session_id, session.intro.name});
  });
  auto next = co_await start.commands->changed(start.commands_seen);
  if (next.value->closed) co_return fail("{}", kHostLinkEnded);
  co_return Result<void>{};
}

asio::awaitable<void> run_host_session(SessionStart start, SessionEnv env) {
  Clock& clock = *env.clock;
  SessionAuditRecord record;
  record.session_id = start.session_id;
  record.started_at_ms = unix_ms(clock.wall_now());
  record.peer_name = start.peer.name;
  record.peer_ip = audit_ip_text(start.peer.ip);
  record.transport = start.via_wss ? "wss" : "quic";
  record.access_mode = std::string(access_mode_text(env.gate->access_mode()));
  std::function<void(const SessionAuditRecord&)> append = env.audit;
  if (!append) append = append_session_audit;
  AuditGuard audit(std::move(record), clock, std::move(append));

  auto executor = co_await asio::this_coro::executor;
  // Named: GCC 12 destroys a temporary aggregate in a co_await expression twice.
  link::host::IncomingSession incoming{start.session_id, start.init, start.conn, start.registry, start.control_code};
  auto admitted = co_await link::host::accept_controller_session(executor, std::move(incoming), *env.gate, clock);
  if (!admitted) {
    log::get(kSessionTarget)->warn("controller not admitted: {:#} session_id={}", admitted.error(), start.session_id);
    audit.finish(admitted.error());
    co_return;
  }
  if (admitted->admission == link::host::Admission::Known) {
    log::get(kSessionTarget)->info("a known controller connected session_id={}", start.session_id);
  }

  // No temporaries around the co_await: GCC 12 destroys them twice.
  std::optional<Error> error;
  if (env.loop) {
    Result<void> outcome = co_await env.loop(*admitted, start);
    if (!outcome) error = outcome.error();
  }
  // The link closes with the admitted session: its lanes leave the registry.
  admitted->lanes.reset();
  if (error) {
    log::get(kStreamsTarget)->warn("session failed: {:#} session_id={}", *error, start.session_id);
  } else {
    log::get(kStreamsTarget)->info("session ended session_id={}", start.session_id);
  }
  audit.finish(error);
}

}  // namespace corvane::host
