#include "src/winsvc/clip/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "src/winsvc/pipe_client.h"

namespace corvane::winsvc::clip {

namespace asio = boost::asio;

ClipPipeServer::ClipPipeServer(ClipServerEnv env) : env_(env), io_(std::make_unique<asio::io_context>()) {
  if (env_.state == nullptr) env_.state = &clip_bridge_state();
  if (env_.sessions == nullptr) env_.sessions = &platform::session_provider();
}

Result<std::unique_ptr<ClipPipeServer>> ClipPipeServer::start(ClipServerEnv env) {
  std::unique_ptr<ClipPipeServer> server(new ClipPipeServer(env));
  auto pipe = platform::PipeServer::create_first(server->io_->get_executor(), clip_pipe_name(env.session));
  if (!pipe) return fail(std::move(pipe.error()));
  server->pipe_ = std::move(*pipe);
  server->acceptor_ = std::jthread([s = server.get()](std::stop_token stop) { s->accept_loop(stop); });
  return server;
}

ClipPipeServer::~ClipPipeServer() {
  acceptor_.request_stop();
  io_->stop();
  acceptor_ = {};
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto* connection : connections_) connection->close();
  }
  served_.join();
}

void ClipPipeServer::accept_loop(std::stop_token stop) {
  auto loop = [this, stop]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    while (!stop.stop_requested()) {
      auto client = co_await pipe_->accept();
      if (!client) {
        log::get(kClipTarget)->warn("clipboard pipe connect failed: {}", client.error().chain());
        asio::steady_timer pause(executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      const auto client_session = pipe_client_session(*client, *env_.sessions);
      if (client_session != env_.session) {
        log::get(kClipTarget)->warn("rejected a clipboard pipe from another session client_session={}",
                                    client_session.value_or(platform::kNoSession));
        continue;
      }
      log::get(kClipTarget)->info("the tray is handling clipboard files");
      platform::UniqueFd fd(client->release());
      served_.start([this, fd = std::make_shared<platform::UniqueFd>(std::move(fd))] { serve(std::move(*fd)); });
    }
  };
  asio::co_spawn(*io_, loop(), asio::detached);
  io_->run();
}

void ClipPipeServer::serve(platform::UniqueFd socket) {
  ClipConnection connection(std::move(socket), *env_.clock);
  std::list<ClipConnection*>::iterator registered;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    registered = connections_.insert(connections_.end(), &connection);
  }
  env_.state->set_current_link(connection.link());
  {
    AgentDispatch dispatch(*env_.state, connection.link());
    connection.run([&](ClipPipeFrame frame) { dispatch(std::move(frame)); });
  }
  env_.state->connection_ended(*connection.link());
  std::lock_guard lock(mutex_);
  connections_.erase(registered);
}

void spawn_clip_pipe_server() {
  clipboard::install_agent_tray(make_agent_tray(clip_bridge_state()));
  auto started = ClipPipeServer::start(ClipServerEnv{platform::current_session()});
  if (!started) {
    log::get(kClipTarget)->warn("clipboard files won't reach the tray: {}", started.error().chain());
    return;
  }
  // The agent's for its whole life, never torn down at exit.
  started->release();
}

}  // namespace corvane::winsvc::clip
