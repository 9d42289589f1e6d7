// One controller's session task on the host: from the relay's incoming
// session to its audit line. It has the controller admitted, starts the
// session's media writer and host streams, registers the session with the
// host's parts by its kind, runs the session loop, stops the media work,
// closes the session's link in a fixed order, reports the end of remote
// control, releases the controller's devices after a clean end and appends
// the audit record. It never fails: every failure ends the session and is
// logged and audited.
//
// The session loop sits behind `SessionLoop` (src/host/session_loop.h).
//
// Log targets "corvane_link::host::session" and "corvane_link::host::streams".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/notifier.h"
#include "link/host/admission.h"
#include "link/host/gate.h"
#include "link/host/main_loop.h"
#include "link/host/session_io.h"
#include "link/host/status.h"
#include "link/host/terminal.h"
#include "src/host/audit.h"

namespace corvane::host {

// The outcome of a session whose host link ended first.
inline constexpr std::string_view kHostLinkEnded = "the host link ended";
// How long the end of a session waits for its media writer to finish what
// is queued; after that it goes on by itself.
inline constexpr auto kMediaWriterGrace = std::chrono::seconds(1);

// What sessions do to the rest of the host at their start and end. Each
// default does nothing: a host without that part (virtual displays, the end
// of remote control, remote terminals, virtual gamepads and microphone) has
// nothing to register with. Called from the session task; implementations
// take their own locks and never wait on another session.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // A desktop (or view-only) session is about to run: it joins the virtual
  // display manager.
  virtual void desktop_session_starting(std::uint64_t /*session_id*/) {}
  // The session loop has returned: its pipelines, sound and microphone stop.
  virtual boost::asio::awaitable<void> stop_media(std::uint64_t /*session_id*/, proto::SessionMode /*kind*/) {
    co_return;
  }
  // A terminal session's terminals: closed after a clean end, else kept
  // detached for the controller to resume.
  virtual void detach_terminals(std::uint64_t /*session_id*/, bool /*clean*/) {}
  // The end of this session's remote control, exactly once per registration.
  virtual void remove_remote_control(std::uint64_t /*session_id*/, bool /*clean*/) {}
  // After a clean end only: the controller's virtual gamepads and the
  // virtual microphone are unplugged at once rather than after their wait.
  virtual void release_devices(std::uint64_t /*session_id*/) {}
  // The session became a remote control of this computer (once per
  // registration; `remove_remote_control` ends it).
  virtual void add_remote_control(std::uint64_t /*session_id*/) {}
};

// How a task of the session ended, for those who wait on it. Safe from any
// thread.
class TaskOutcome {
 public:
  explicit TaskOutcome(boost::asio::any_io_executor executor) : done_(std::move(executor)) {}
  // `failed`: the task ended abnormally (an exception), rather than
  // returning its error.
  void finish(std::optional<Error> error, bool failed = false) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      failed_ = failed;
      error_ = std::move(error);
    }
    done_.close();
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::optional<Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  boost::asio::awaitable<void> wait() { co_await done_.wait(); }

 private:
  mutable std::mutex mutex_;
  bool finished_ = false;
  bool failed_ = false;
  std::optional<Error> error_;
  Notifier done_;
};

// The session's registration as a remote control, shared by the task and
// the session loop. Reports the end exactly once: the task takes the
// registration out at the end and reports it; when the last reference goes
// with a registration still inside (the task was dropped), the guard reports
// an unclean end itself. Safe from any thread.
class EndingGuard {
 public:
  explicit EndingGuard(std::shared_ptr<SessionServices> services) : services_(std::move(services)) {}
  ~EndingGuard();
  EndingGuard(const EndingGuard&) = delete;
  EndingGuard& operator=(const EndingGuard&) = delete;

  struct Registration {
    std::uint64_t session_id = 0;
    bool disarmed = false;  // dropping reports nothing
  };
  // The session loop, when its session becomes a remote control: stores the
  // registration while the guard is empty. Answers whether it stored it
  // (the caller then adds the session to the set of remote controls).
  bool arm(std::uint64_t session_id);
  // Empties the guard.
  std::optional<Registration> take();

 private:
  std::shared_ptr<SessionServices> services_;
  std::mutex mutex_;
  std::optional<Registration> registration_;
};

// What the session loop works with.
struct HostSession {
  link::host::AdmittedSession& admitted;
  const link::host::SessionStart& start;
  // The session's ends of its I/O: send queue, event channels, confirmation,
  // packet channels, shared record (the tasks' inputs have been moved out).
  link::host::SessionIo& io;
  std::shared_ptr<EndingGuard> guard;
  // The media writer's end.
  std::shared_ptr<TaskOutcome> writer;
  std::shared_ptr<SessionServices> services;
  // The session's remote terminals, when the loop opened a terminal
  // service: detached by the task after the loop, by how the session ended.
  std::shared_ptr<link::host::SessionTerminals> terminals;
  // Given (closed) once the controller has the session's hello: the direct
  // path makes its first offer only after it.
  std::shared_ptr<Notifier> direct_start_signal;
};

// Runs one admitted session until it is over: success when its end was asked
// for, else the error that ended it.
using SessionLoop = std::function<boost::asio::awaitable<Result<void>>(HostSession&)>;

struct SessionEnv {
  std::shared_ptr<link::host::HostGate> gate;
  link::host::HostStatusCell* status = nullptr;
  SessionLoop loop;
  std::shared_ptr<SessionServices> services = std::make_shared<SessionServices>();
  Clock* clock = &Clock::system();
  // Appends the audit line; the audit log's own by default.
  std::function<void(const SessionAuditRecord&)> audit;
};

// The access mode's audit text: "hybrid", "assisted", "unattended".
std::string_view access_mode_text(link::host::AccessMode mode);

boost::asio::awaitable<void> run_host_session(link::host::SessionStart start, SessionEnv env);

}  // namespace corvane::host
