/*
 * Runs the host's side of one session's direct path as a single coroutine that works in numbered
 * rounds. A round offers candidates, waits for the answer with the same number, registers the
 * controller's fingerprint and sends punch datagrams until a connection carries the controller's
 * first lane. That connection is adopted with media still on the relay; probes echoed over both
 * paths then feed a MediaPathChoice, which decides when media moves. When the direct connection
 * ends, a new round follows after a pause, while three failed rounds in a row leave the session on
 * the relay for good.
 */
#include "link/direct/host_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "base/task_set.h"
#include "link/direct/choice.h"
#include "link/relay/quic_transport.h"

namespace corvane::link::direct {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<spdlog::logger> host_session_logger() {
  static auto l = log::get("corvane_link::direct::host");
  return l;
}

std::vector<udp::endpoint> endpoints_of(const std::vector<proto::SocketAddr>& addrs) {
  std::vector<udp::endpoint> out;
  for (const auto& a : addrs) out.push_back(a.to_endpoint());
  return out;
}

// A direct connection whose controller opened its first lane.
struct Adopted {
  ConnPtr conn;
  // Already taken off the connection and not to be accepted a second time, so it travels along to
  // the lane acceptor.
  RecvStreamPtr first;
};

// Waits for the first lane the controller opens on `conn`.
asio::awaitable<void> await_first_lane(quic::QuicConn conn, InboxSender<Adopted> out) {
  // The controller dials several candidates at once, so a finished handshake doesn't tell which
  // connection it kept; the first lane does. A connection that ends without one just drops out of
  // the round.
  auto transport = co_await direct_lane_conn(std::move(conn));
  auto first = co_await transport->accept_uni();
  if (!first) co_return;
  (void)out.try_send(Adopted{std::move(transport), std::move(*first)});
}

// An IPv6 socket reaches an IPv4 peer only through the mapped form, so a.b.c.d becomes
// ::ffff:a.b.c.d with the same port. When the local address is unknown, the target is used as it
// is.
udp::endpoint punch_target(const udp::endpoint& target, const std::optional<udp::endpoint>& local) {
  if (local && local->address().is_v6() && target.address().is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), target.port()};
  }
  return target;
}

// The punch phase of one round: bursts toward `targets` and the connections
// that arrive for the registration, until one of them carries the
// controller's first lane or the window closes.
asio::awaitable<std::optional<Adopted>> punch(const DirectHostSession& s, DirectHost::Registration& registration,
                                              const std::vector<udp::endpoint>& targets,
                                              const std::optional<PunchToken>& token) {
  auto& clock = *s.clock;
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = clock.now() + s.host->timings().punch_window;
  // Local to the round: returning stops the watchers of the connections that didn't win.
  TaskSet watchers(executor, "corvane_link::direct::host");
  auto [winner_sender, winners] = make_inbox<Adopted>(executor, 1);
  std::vector<std::uint8_t> datagram;
  if (token) {
    const auto p = punch_probe(*token);
    datagram.assign(p.begin(), p.end());
  } else {
    datagram.assign(kProbeMagic.begin(), kProbeMagic.end());
  }
  int bursts = 0;
  auto next_burst = clock.now();
  for (;;) {
    // Looked at before the deadline, so a lane that comes in just as the window closes still wins.
    if (auto w = winners.try_receive()) co_return std::move(*w);
    // Emptying the channel also makes room for an accept task that is waiting to hand over the
    // round's next connection.
    while (auto conn = registration.connections().try_receive()) {
      watchers.spawn("direct first lane", await_first_lane(std::move(*conn), winner_sender));
    }
    const auto now = clock.now();
    if (now >= deadline) co_return std::nullopt;
    if (bursts < kPunchBursts && now >= next_burst) {
      for (const auto& t : targets) s.host->send_raw(punch_target(t, s.host->local()), datagram);
      ++bursts;
      next_burst = now + s.host->timings().punch_interval;
    }
    // Once the bursts are used up, only a connection, a winner or the end of the window matters.
    const auto wake = bursts < kPunchBursts ? std::min(next_burst, deadline) : deadline;
    // The result is ignored: the waits only signal that something may be ready, and the top of the
    // loop takes it, so nothing is lost when two of them fire together.
    co_await first_of(winners.wait() || registration.connections().wait() || clock.sleep_until(wake));
  }
}

// The direct phase: probes both paths, moves the media by the choice, and
// returns when the direct connection ends or the session's echoes stop.
asio::awaitable<void> choose_media_path(const DirectHostSession& s, const ConnPtr& conn, TaskSet& tasks) {
  auto& clock = *s.clock;
  const auto executor = co_await asio::this_coro::executor;
  // The close goes through an inbox so that each pass of the loop can wait for it anew beside the
  // other events.
  auto [closed_sender, closed] = make_inbox<RelayClose>(executor, 1);
  tasks.spawn("direct close watch", [](ConnPtr c, InboxSender<RelayClose> out) -> asio::awaitable<void> {
    (void)out.try_send(co_await c->closed());
  }(conn, closed_sender));

  MediaPathChoice choice;
  // The clock's own epoch: one origin for the whole process, so an echo of
  // a probe sent in an earlier direct phase still measures right.
  const Clock::time_point origin{};
  // Read on entry, so that fallbacks from an earlier direct phase don't count as a stall of this
  // one.
  auto fallbacks_seen = s.paths->direct_fallbacks().version();
  auto next_tick = clock.now();
  const auto announce = [&](const PathSwitch& to) {
    const auto ms = [](const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : std::string("none"); };
    host_session_logger()->info("video and audio switch paths session_id={} to={} lost={} relay_ms={} direct_ms={}", s.session_id,
                   path_name(to.to), to.lost, ms(choice.relay().minimum()), ms(choice.direct().minimum()));
    s.switch_path(to.to, to.lost);
  };
  for (;;) {
    if (auto why = closed.try_receive()) {
      host_session_logger()->info("direct path closed: {} session_id={}", why->text(), s.session_id);
      break;
    }
    if (clock.now() >= next_tick) {
      // Both paths get the same stamp, so their round trips are measured from the same moment.
      const auto t = probe_time(origin, clock.now());
      if (auto sealed = seal_host_datagram(*s.sealer, proto::HostDatagram(proto::host_datagram::Probe{t}))) {
        (void)s.paths->relay()->send_datagram(*sealed);
      }
      if (auto direct = s.paths->current_direct_connection()) {
        if (auto sealed = seal_host_datagram(*s.sealer, proto::HostDatagram(proto::host_datagram::Probe{t}))) {
          (void)direct->send_datagram(*sealed);
        }
      }
      if (auto to = choice.evaluate(clock.now())) announce(*to);
      // Ticks missed while busy are skipped.
      while (next_tick <= clock.now()) next_tick += kProbeInterval;
    }
    // Only an echo (0) and a fallback (2) are handled below; a due tick (1) and a close (3) are
    // picked up at the top of the loop.
    auto event = co_await first_of(s.echoes->receive() || clock.sleep_until(next_tick) ||
                                   s.paths->direct_fallbacks().changed(fallbacks_seen) || closed.wait());
    if (event.index() == 0) {
      const auto& echo = std::get<0>(event);
      if (!echo) break;  // the session's echoes stopped
      // Both times come from the host's clock, so the controller's clock plays no part. A probe
      // stamped 5000000 whose echo is read at 5012500 took 12500 microseconds, or 12.5 ms.
      choice.add_sample(echo->path, probe_rtt_ms(probe_time(origin, clock.now()), echo->t), clock.now());
    } else if (event.index() == 2) {
      fallbacks_seen = std::get<2>(event).version;
      announce(choice.stalled(clock.now()));
    }
  }
  // Media must not stay on a connection that is about to be dropped. If it is on the relay
  // already, no switch is reported.
  if (choice.on_direct()) s.switch_path(PathKind::Relay, true);
}

// Adopts the chosen connection and runs the direct phase. False when the
// host's own lane could not be opened on it.
asio::awaitable<bool> adopt(const DirectHostSession& s, Adopted adopted) {
  auto& clock = *s.clock;
  const auto executor = co_await asio::this_coro::executor;
  auto conn = adopted.conn;
  if (auto* q = dynamic_cast<relay::QuicRelayTransport*>(conn.get())) {
    host_session_logger()->info("direct connection established, media path not yet selected session_id={} peer={}",
                   s.session_id, address_text(q->remote()));
  }
  TaskSet tasks(executor, "corvane_link::direct::host");
  // Started before the host opens its own lane, so the controller's lanes are served during that
  // wait.
  tasks.spawn("direct lanes",
              run_direct_lane_acceptor(conn, s.session_id, s.lanes, std::move(adopted.first), clock));
  auto lane = co_await open_session_lane(*conn, clock, s.session_id, LaneKind::control());
  auto* quic = dynamic_cast<relay::QuicTransport*>(conn.get());
  if (!lane) {
    host_session_logger()->warn("can't open the direct lanes: {:#} session_id={}", lane.error(), s.session_id);
    if (quic) quic->close(0, "lanes");
    co_return false;
  }
  auto [queue, queued] = make_direct_lane_queue(executor);
  s.paths->set_direct(conn, std::move(queue));
  tasks.spawn("direct control lane", run_direct_lane_writer(std::move(*lane), std::move(queued)));
  const bool on = s.paths->set_direct_active(false);
  (void)s.send(proto::HostMsg(proto::host_msg::MediaPath{on}));

  co_await choose_media_path(s, conn, tasks);

  // Withdrawn from the paths before the close, so that senders stop finding a connection that is
  // going away.
  s.paths->set_direct(nullptr, {});
  if (quic) quic->close(0, "closed");
  co_return true;
}

}  // namespace

// Microseconds since `origin`, so 1.5 ms gives 1500. An earlier `now` gives 0, because a negative
// count would turn into a huge unsigned number.
std::uint64_t probe_time(Clock::time_point origin, Clock::time_point now) {
  if (now < origin) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count());
}

asio::awaitable<void> run_direct_host(DirectHostSession s) {
  auto& clock = *s.clock;
  const auto executor = co_await asio::this_coro::executor;
  const auto& host = s.host;
  if (s.start) co_await s.start->wait();
  std::uint32_t round = 0;
  std::size_t failed_rounds = 0;
  for (;;) {
    ++round;
    const auto ours =
        co_await gather_local_candidates_off_thread(s.observed, host->relay(), host->local(), round, s.sources);
    host_session_logger()->debug("offering a direct path session_id={} round={} ours={}", s.session_id, round,
                    addresses_text(ours));
    // Taken before the offer goes out: the controller may dial as soon as it has the offer, and
    // without a slot the endpoint would refuse it. The guard also gives it back on the early
    // return below.
    DirectHost::Slot slot(host);
    proto::DirectOffer offer;
    offer.round = round;
    for (const auto& a : ours) offer.addrs.push_back(proto::SocketAddr::from_endpoint(a));
    offer.cert = host->fingerprint();
    if (!s.send(proto::HostMsg(proto::host_msg::Direct{offer}))) co_return;

    std::optional<proto::DirectOffer> answer;
    // Fixed once for the round, so answers to older rounds, which the loop discards, can't stretch
    // the wait. In round 2 a late answer to round 1 is dropped this way.
    const auto answer_deadline = clock.now() + host->timings().offer_wait;
    while (!answer) {
      auto got = co_await first_of(s.offers->receive() || clock.sleep_until(answer_deadline));
      if (got.index() == 1 || !std::get<0>(got)) break;
      if (std::get<0>(got)->round == round) answer = std::move(*std::get<0>(got));
    }

    std::optional<Adopted> chosen;
    if (answer) {
      // Lives only as long as this block; at its end the fingerprint is withdrawn and connections
      // still queued are closed.
      auto registration = DirectHost::expect(host, answer->cert, executor, kConnectionQueue);
      const auto offered = endpoints_of(answer->addrs);
      const auto targets = usable_peer_candidates(offered, host->local());
      host_session_logger()->debug("punching session_id={} addrs={}", s.session_id, addresses_text(targets));
      chosen = co_await punch(s, registration, targets, answer->token);
    }
    // Released before adopt, which returns only when the direct phase is over; a slot held that
    // long would keep admission open with nobody waiting.
    slot.release();

    if (chosen && co_await adopt(s, std::move(*chosen))) {
      failed_rounds = 0;
      co_await clock.sleep_until(clock.now() + host->timings().reoffer_delay);
      continue;
    }
    // Checked before the count is used as an index into the two delays. With the defaults the
    // first failure waits 10 s, the second 30 s, and the third finds 2 here and gives up.
    if (failed_rounds == 2) {
      host_session_logger()->info("no direct path (symmetric NAT or a firewall?), staying on the relay session_id={}",
                     s.session_id);
      co_return;
    }
    const auto delay = host->timings().round_retry_delays[failed_rounds];
    ++failed_rounds;
    host_session_logger()->debug("no direct path this round session_id={} round={}", s.session_id, round);
    co_await clock.sleep_until(clock.now() + delay);
  }
}

}  // namespace corvane::link::direct
