#include "src/host/runner.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "base/log.h"
#include "base/run_on.h"
#include "src/config/relay.h"
#include "src/config/store.h"
#include "src/host/blocking.h"
#include "src/host/virtual_display/device.h"

namespace corvane::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using link::host::HostCommand;
using link::host::HostCommandChannel;
using link::host::HostStatus;
using link::host::HostStatusCell;
using link::host::ServerState;

namespace {

constexpr std::string_view kLogTarget = "corvane_lib::host";

// Saves touch the configuration file: they run here, never on the async threads.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

asio::awaitable<void> save_in_background(const RunnerEnv& env, std::optional<config::SavedControlCode> value) {
  auto job = [save = env.save_code, value] {
    if (!save) return;
    if (auto r = save(value); !r) log::get(kLogTarget)->warn("can't save the control code: {:#}", r.error());
    // The save encrypts the code: the pool's thread lives until the process
    // exits, later than OpenSSL's own exit handler, which then can no longer
    // free the thread's state; it is freed after each save instead.
    OPENSSL_thread_stop();
  };
  try {
    // The save can't be interrupted: a cancelled caller waits for it too.
    co_await call_on(blocking_pool().get_executor(), std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // A save that blew up is as good as one that failed; the caller goes on.
  }
}

// Commands from the host handle to the link of this generation, in order.
asio::awaitable<void> forward_commands(HostCommandChannel& from, HostCommandChannel& to, Clock& clock) {
  for (;;) {
    auto c = co_await from.receive();
    if (!c) break;
    to.try_send(*c);  // a link that is gone drops it
  }
  // A closed handle channel is left out from now on.
  co_await clock.sleep_until(Clock::time_point::max());
}

}  // namespace

void clear_connected_controllers(HostStatusCell& status) {
  link::host::publish_host_status(status, [](HostStatus& s) { s.controllers.clear(); });
}

RunnerEnv default_runner_env() {
  RunnerEnv env;
  env.settings = &config::relay_settings_cell();
  env.link = link::host::run_link_host;
  env.load_code = config::read_saved_control_code;
  env.save_code = config::save_control_code;
  env.keeps_code = config::config_file_path().has_value();
  env.repair_virtual_displays = virtual_display::repair_virtual_display_at_start;
  return env;
}

asio::awaitable<void> run_host(HostStatusCell& status, std::shared_ptr<ControlCodeCell> code_cell,
                               HostCommandChannel& commands, RunnerEnv env) {
  Clock& clock = *env.clock;
  auto executor = co_await asio::this_coro::executor;
  Backoff backoff(env.seed);
  // Its outcome doesn't matter: the repair logs what it couldn't do.
  if (env.repair_virtual_displays) (void)co_await run_blocking(env.repair_virtual_displays);

  link::host::LinkHostContext context = env.link_context;
  context.status = &status;
  context.clock = &clock;
  context.store_state = [&env, &status, code_cell](proto::RelaySecret secret, std::uint32_t code,
                                                  bool changed) -> asio::awaitable<void> {
    {
      std::lock_guard lock(code_cell->mutex);
      code_cell->state = ControlCodeCell::State::Present;
      code_cell->secret = secret;
      code_cell->code = code;
    }
    if (changed) {
      std::optional<config::SavedControlCode> value(config::SavedControlCode{code, secret});
      co_await save_in_background(env, std::move(value));
    }
    link::host::publish_host_status(status, [&](HostStatus& s) { s.code = code; });
  };
  context.forget_code = [&env, code_cell]() -> asio::awaitable<void> {
    {
      std::lock_guard lock(code_cell->mutex);
      code_cell->state = ControlCodeCell::State::NoCode;
    }
    co_await save_in_background(env, std::nullopt);
  };

  auto snapshot = env.settings->snapshot();
  for (;;) {
    const std::shared_ptr<const link::relay::RelaySettings> settings = snapshot.value;
    link::host::RegistrationRecord record;
    {
      std::lock_guard lock(code_cell->mutex);
      if (code_cell->state == ControlCodeCell::State::NotLoaded) {
        auto saved = env.load_code ? env.load_code() : std::nullopt;
        code_cell->state = saved ? ControlCodeCell::State::Present : ControlCodeCell::State::NoCode;
        if (saved) {
          code_cell->secret = saved->secret;
          code_cell->code = saved->code;
        }
      }
      record.has_code = code_cell->state == ControlCodeCell::State::Present;
      record.secret = code_cell->secret;
      record.code = code_cell->code;
    }
    HostCommandChannel forward(executor, link::host::kHostCommandDepth);
    backoff.reset();

    auto attempts = [&]() -> asio::awaitable<void> {
      for (;;) {
        link::host::set_server_state(status, ServerState::connecting());
        const auto started = clock.now();
        auto r = co_await env.link(settings, record, context, forward, env.keeps_code);
        clear_connected_controllers(status);
        if (r) {
          backoff.reset();
          continue;
        }
        const link::Problem problem = link::problem_from_error(r.error(), link::ProblemKind::serverLost);
        log::get("corvane_link::net")->warn("{} disconnected from the server: {}", "host", problem);
        const auto wait = backoff.after_failure(problem, clock.now() - started);
        link::host::set_server_state(status, ServerState::disconnected(problem));
        co_await clock.sleep_for(wait);
      }
    };
    auto changed = env.settings->changed(snapshot.version);
    auto pump = forward_commands(commands, forward, clock);
    auto attempt_loop = attempts();
    auto outcome = co_await (std::move(attempt_loop) || std::move(changed) || std::move(pump));
    if (outcome.index() != 1) co_return;  // only a settings change ends the others
    snapshot = std::get<1>(std::move(outcome));
    log::get(kLogTarget)->info("the relay server settings changed, reconnecting the host");
    forward.close();
    clear_connected_controllers(status);
  }
}

}  // namespace corvane::host
