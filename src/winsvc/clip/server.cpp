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

ClipPipeServer::ClipPipeServer(ClipServerEnv env)
    : env_(env), io_(std::make_unique<asio::io_context>()), frames_(*env.clock) {
  if (env_.state == nullptr) env_.state = &clip_bridge_state();
  if (env_.sessions == nullptr) env_.sessions = &platform::session_provider();
}

Result<std::unique_ptr<ClipPipeServer>> ClipPipeServer::start(ClipServerEnv env) {
  std::unique_ptr<ClipPipeServer> server(new ClipPipeServer(env));
  auto pipe = platform::PipeServer::create_first(server->io_->get_executor(), clip_pipe_name(env.session));
  if (!pipe) return fail(std::move(pipe.error()));
  server->pipe_ = std::move(*pipe);
  try {
    server->acceptor_ = std::jthread([s = server.get()](std::stop_token stop) { s->accept_loop(stop); });
  } catch (const std::system_error& e) {
    return fail(Error::from_code(e.code()).context("can't start the clipboard pipe's thread"));
  }
  return server;
}

ClipPipeServer::~ClipPipeServer() {
  acceptor_.request_stop();
  io_->stop();
  acceptor_ = {};
  std::list<std::shared_ptr<Ender>> ending;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ending = connections_;
  }
  for (auto& ender : ending) ender->end();
  served_.join();
}

bool ClipPipeServer::Ender::attach(ClipConnection* connection) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  connection_ = connection;
  return true;
}

void ClipPipeServer::Ender::detach() {
  std::lock_guard lock(mutex_);
  connection_ = nullptr;
}

void ClipPipeServer::Ender::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (connection_ != nullptr) connection_->close();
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
      auto ender = std::make_shared<Ender>();
      std::list<std::shared_ptr<Ender>>::iterator registered;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        registered = connections_.insert(connections_.end(), ender);
      }
      auto [slot, let_go] = slots_.take([ender] { ender->end(); });
      if (let_go) log::get(kClipTarget)->warn("too many trays are connected, closing the one idle longest trays={}", kMaxClipTrays);
      log::get(kClipTarget)->info("the tray is handling clipboard files");
      auto fd = std::make_shared<platform::UniqueFd>(client->release());
      auto held = std::shared_ptr<ConnectionSlots::Slot>(std::move(slot));
      auto job = [this, fd, ender, held, registered] {
        serve(std::move(*fd), *ender, *held);
        std::lock_guard lock(mutex_);
        connections_.erase(registered);
      };
      if (!served_.start(std::move(job))) {
        log::get(kClipTarget)->warn("too many clipboard pipe connections are ending, closing a new one");
        std::lock_guard lock(mutex_);
        connections_.erase(registered);
      }
    }
  };
  asio::co_spawn(*io_, loop(), asio::detached);
  io_->run();
}

void ClipPipeServer::serve(platform::UniqueFd socket, Ender& ender, ConnectionSlots::Slot& slot) {
  ClipConnection connection(std::move(socket), *env_.clock, &frames_);
  if (!ender.attach(&connection)) return;  // let go, or the server goes
  env_.state->set_current_link(connection.link());
  {
    AgentDispatch dispatch(*env_.state, connection.link());
    connection.run([&](ClipPipeFrame frame) {
      slot.touch();
      dispatch(std::move(frame));
    });
  }
  ender.detach();
  env_.state->connection_ended(*connection.link());
}

std::unique_ptr<ClipPipeServer> spawn_clip_pipe_server() {
  clipboard::install_agent_tray(make_agent_tray(clip_bridge_state()));
  auto started = ClipPipeServer::start(ClipServerEnv{platform::current_session()});
  if (!started) {
    log::get(kClipTarget)->warn("clipboard files won't reach the tray: {}", started.error().chain());
    return nullptr;
  }
  return std::move(*started);
}

}  // namespace corvane::winsvc::clip
