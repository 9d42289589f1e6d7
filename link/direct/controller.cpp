/*
 * Runs the controller's side of direct paths, one round per offer from the host. A round gathers
 * local addresses, registers a probe listener, answers with addresses, fingerprint and token, and
 * then races dials to the host's addresses. The winning connection gets its control lane and is
 * published in the session's paths until it closes or a newer offer arrives. Dials go out from the
 * relay connection's own endpoint, on that connection's strand. start_controller_direct_paths()
 * prepares what sessions share, and controller_direct_session() copies it into each session.
 */
#include "link/direct/controller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "base/run_on.h"
#include "base/strand.h"
#include "base/task_set.h"
#include "link/direct/host.h"
#include "link/relay/quic_transport.h"
#include "link/secure/primitives.h"

namespace corvane::link::direct {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("corvane_link::direct::controller");
  return l;
}

// Connects from the relay connection's own endpoint, at its home.
asio::awaitable<Result<quic::QuicConn>> dial_from_relay_endpoint(std::weak_ptr<relay::QuicRelayTransport> weak,
                                                                 udp::endpoint to, quic::ClientConfig config) {
  // The locked pointer lives in the coroutine's frame, so the relay connection stays alive for as
  // long as this connect runs.
  auto relay = weak.lock();
  if (!relay) co_return fail("the relay connection has ended");
  co_return co_await relay->endpoint().connect(to, std::move(config));
}

// How one dial attempt ended: its result, or an error when its task ended
// without one.
struct AttemptEnd {
  Result<quic::QuicConn> result;
  bool task_failed = false;
};

// How a round or a connection ended, as the offers see it.
enum class Interrupt { None, NewOffer, OffersClosed };

}  // namespace

// Dials all targets at once and returns the first connection that succeeds. Failures are only
// logged: even when every dial has failed, the race goes on until the deadline, because the
// listener may still learn a port worth dialing.
asio::awaitable<Result<quic::QuicConn>> race_direct_candidates(const DirectControllerSession& s,
                                                               const std::vector<udp::endpoint>& targets,
                                                               const Fingerprint& host, const DirectCertificate& own,
                                                               ListenerHandle& listener) {
  if (targets.empty()) co_return fail("the host has no usable address");
  auto& clock = *s.clock;
  const auto executor = co_await asio::this_coro::executor;
  const auto config = direct_client_config(own, host);
  TaskSet attempts(executor, "corvane_link::direct::controller");
  auto [done_sender, done] = make_inbox<AttemptEnd>(executor);
  const auto start = [&](const udp::endpoint& target) {
    // The lambda captures nothing and takes all it needs as parameters. A coroutine's parameters
    // are kept in its frame, but captures would stay in the closure, a temporary that is gone
    // before the coroutine resumes.
    attempts.spawn("direct dial", [](DirectDial dial, udp::endpoint to, quic::ClientConfig c,
                                     InboxSender<AttemptEnd> out) -> asio::awaitable<void> {
      // No temporaries around the co_await: GCC 12 destroys them twice.
      AttemptEnd end{fail("no result"), false};
      try {
        end.result = co_await dial(to, std::move(c));
      } catch (const std::exception& e) {
        // Ended without a result; the race goes on with the others.
        end = AttemptEnd{fail("{}", e.what()), true};
      }
      (void)out.try_send(std::move(end));
    }(s.dial, target, config, done_sender));
  };
  for (const auto& t : targets) start(t);
  // One deadline for the whole race; a dial to a port learned late gets only the time that is
  // left.
  const auto deadline = clock.now() + kDirectDialDeadline;
  bool listening = static_cast<bool>(listener.learned());
  for (;;) {
    // Results are drained before the deadline is checked, so a connection that is ready just as
    // time runs out still wins.
    while (auto r = done.try_receive()) {
      if (r->result) co_return std::move(*r->result);
      if (r->task_failed) {
        logger()->debug("direct candidate task failed: {:#}", r->result.error());
      } else {
        logger()->debug("direct candidate failed: {:#}", r->result.error());
      }
    }
    while (listening) {
      auto learned = listener.learned().try_receive();
      if (!learned) {
        // Nothing to read means either empty for now or ended for good. An ended inbox is left out
        // of the waits below.
        listening = !listener.learned().ended();
        break;
      }
      logger()->debug("trying the observed direct peer port addr={}", address_text(*learned));
      start(*learned);
    }
    if (clock.now() >= deadline) co_return fail("timed out connecting the direct path");
    if (listening) {
      // Only a wake-up: whichever wait ends first, the next pass drains both inboxes and checks
      // the deadline.
      co_await first_of(done.wait() || listener.learned().wait() || clock.sleep_until(deadline));
    } else {
      co_await first_of(done.wait() || clock.sleep_until(deadline));
    }
  }
}

asio::awaitable<void> run_direct_controller(DirectControllerSession s) {
  auto& clock = *s.clock;
  const auto executor = co_await asio::this_coro::executor;
  // Made once and used in every round, so all answers of this session announce the same
  // fingerprint.
  auto own = make_direct_path_certificate();
  if (!own) {
    logger()->warn("direct paths are unavailable: {:#} session_id={}", own.error(), s.session_id);
    co_return;
  }
  // An offer that interrupted a race or a connection; the next round starts with it instead of
  // waiting for another.
  std::optional<proto::DirectOffer> pending;
  for (;;) {
    std::optional<proto::DirectOffer> offer = std::move(pending);
    // Moving from an optional leaves it engaged, so without the reset the next round would take a
    // moved-from offer.
    pending.reset();
    if (!offer) offer = co_await s.offers->receive();
    if (!offer) co_return;

    const auto ours =
        co_await gather_local_candidates_off_thread(s.observed, s.relay, s.local, offer->round, s.sources);
    std::vector<udp::endpoint> theirs;
    for (const auto& a : offer->addrs) theirs.push_back(a.to_endpoint());
    logger()->debug("the host offers a direct path session_id={} round={} ours={} theirs={}", s.session_id,
                    offer->round, addresses_text(ours), addresses_text(theirs));
    const auto targets = usable_peer_candidates(theirs, s.local);
    PunchToken token;
    secure::random_bytes(token);
    // Registered before the answer carries the token out, so the listener is in place before the
    // host can send a probe with it.
    auto listener = s.socket->add_listener(token, targets, kProbeListenerQuota, kProbeListenerCapacity);
    proto::DirectOffer answer;
    answer.round = offer->round;
    for (const auto& a : ours) answer.addrs.push_back(proto::SocketAddr::from_endpoint(a));
    answer.cert = own->fingerprint;
    answer.token = token;
    s.send(proto::ControllerMsg(proto::controller_msg::Direct{answer}));

    // A new offer ends the race at once, since it replaces the round being dialed. If the offers
    // end instead, the whole run stops, even with dials under way.
    auto raced =
        co_await first_of(race_direct_candidates(s, targets, offer->cert, *own, listener) || s.offers->receive());
    // Dropped on every outcome, so the listener isn't held for the lifetime of the connection that
    // follows.
    listener = ListenerHandle();
    if (raced.index() == 1) {
      auto& next = std::get<1>(raced);
      if (!next) co_return;
      pending = std::move(*next);
      continue;
    }
    auto& result = std::get<0>(raced);
    if (!result) {
      logger()->debug("no direct path this round: {:#} session_id={}", result.error(), s.session_id);
      // There is no retry here; the next attempt waits for the host's next offer.
      continue;
    }
    auto transport = co_await direct_lane_conn(std::move(*result));
    auto lane = co_await open_session_lane(*transport, clock, s.session_id, LaneKind::control());
    if (!lane) {
      logger()->debug("can't open the direct lanes: {:#} session_id={}", lane.error(), s.session_id);
      transport->close(0, "lanes");
      continue;
    }
    logger()->info("direct connection established, media path not yet selected session_id={} peer={}",
                   s.session_id, address_text(transport->remote()));
    TaskSet tasks(executor, "corvane_link::direct::controller");
    tasks.spawn("direct lanes", run_direct_lane_acceptor(transport, s.session_id, s.lanes, nullptr, clock));
    auto [queue, queued] = make_direct_lane_queue(executor);
    // The paths object gets the sending end of the queue, and the writer spawned next drains the
    // other end into the control lane.
    s.paths->set_direct(transport, std::move(queue));
    tasks.spawn("direct control lane", run_direct_lane_writer(std::move(*lane), std::move(queued)));

    // Room for one entry is enough, as the watch task sends a single close reason.
    auto [closed_sender, closed] = make_inbox<RelayClose>(executor, 1);
    tasks.spawn("direct close watch", [](ConnPtr c, InboxSender<RelayClose> out) -> asio::awaitable<void> {
      (void)out.try_send(co_await c->closed());
    }(transport, closed_sender));
    bool offers_open = true;
    for (;;) {
      if (auto why = closed.try_receive()) {
        logger()->info("direct path closed: {} session_id={}", why->text(), s.session_id);
        break;
      }
      auto ended = co_await first_of(closed.wait() || s.offers->receive());
      // When the close wins, the loop turns once more and reads the reason above. When an offer
      // wins, this connection is given up even if it still works, and the offer is kept for the
      // next round.
      if (ended.index() == 1) {
        if (auto& next = std::get<1>(ended)) {
          pending = std::move(*next);
        } else {
          offers_open = false;
        }
        break;
      }
    }
    // Withdrawn first, so the session's paths no longer name this connection while its tasks stop
    // and it closes.
    s.paths->set_direct(nullptr, {});
    tasks.stop();
    transport->close(0, "closed");
    // After an ordinary close the offers are still open, and the loop waits for the next one.
    if (!pending && !offers_open) co_return;
  }
}

asio::awaitable<Result<std::shared_ptr<const ControllerDirectPaths>>> start_controller_direct_paths(
    std::shared_ptr<relay::QuicRelayTransport> relay) {
  // Copied out before the call below moves `relay` away; arguments of one call have no fixed order
  // of evaluation.
  const auto home = relay->home().strand;
  co_return co_await run_on(
      home,
      [](std::shared_ptr<relay::QuicRelayTransport> r,
         Strand strand) -> asio::awaitable<Result<std::shared_ptr<const ControllerDirectPaths>>> {
        if (!r->endpoint()) co_return fail("the relay connection has no endpoint of its own");
        auto paths = std::make_shared<ControllerDirectPaths>();
        paths->relay = r->remote();
        paths->local = r->endpoint().local_endpoint();
        paths->socket = PunchSocket::attach(r->endpoint());
        // A weak handle: the sessions' dials must not keep the relay
        // connection (and its endpoint) alive after the link let it go.
        paths->dial = [weak = std::weak_ptr<relay::QuicRelayTransport>(r), strand](udp::endpoint to,
                                                                                   quic::ClientConfig config) {
          return run_on(strand, dial_from_relay_endpoint(weak, to, std::move(config)));
        };
        co_return std::shared_ptr<const ControllerDirectPaths>(std::move(paths));
      }(std::move(relay), home));
}

// Fills in only what the link knows. The clock, offers, paths, lanes, sources and send function
// keep the struct's defaults; run_direct_controller() dereferences the first three, so they must
// be set before it starts.
DirectControllerSession controller_direct_session(const ControllerDirectPaths& paths, std::uint64_t session_id,
                                                  udp::endpoint observed) {
  DirectControllerSession s;
  s.session_id = session_id;
  s.observed = std::move(observed);
  s.relay = paths.relay;
  s.local = paths.local;
  s.socket = paths.socket;
  s.dial = paths.dial;
  return s;
}

}  // namespace corvane::link::direct
