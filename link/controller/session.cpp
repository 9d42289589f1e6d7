#include "link/controller/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/wire.h"

namespace corvane::link::controller {

namespace asio = boost::asio;

asio::awaitable<void> hold_session_until_host_leaves(SessionStart start) {
  std::vector<std::uint8_t> body;
  for (;;) {
    auto frame = co_await read_frame(*start.control_in, body, lane_frame_limit(LaneKind::control()));
    if (!frame || !*frame) co_return;
  }
}

std::shared_ptr<ControllerSession> spawn_session(ControllerClient& client, SessionRunner run, SessionStart start) {
  auto session = std::make_shared<ControllerSession>();
  session->sid = start.sid;
  session->session_id = start.grant.session_id;
  session->task = std::make_unique<TaskSet>(client.executor(), std::string(kLogTarget));
  std::weak_ptr<ControllerClient> owner = start.client;
  std::weak_ptr<ControllerSession> entry = session;
  auto body = [](SessionRunner run, SessionStart start, std::weak_ptr<ControllerClient> owner,
                 std::weak_ptr<ControllerSession> entry) -> asio::awaitable<void> {
    const std::uint32_t sid = start.sid;
    co_await run(std::move(start));
    // Ended by itself: the entry goes once this task has completed, since
    // the entry owns the task set this runs in.
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [owner, entry, sid] {
      auto client = owner.lock();
      auto session = entry.lock();
      if (client && session) client->remove_session(sid, session.get());
    });
  };
  session->task->spawn("session", body(std::move(run), std::move(start), std::move(owner), std::move(entry)));
  return session;
}

}  // namespace corvane::link::controller
