/*
 * Makes the relay connection's endpoint accept direct QUIC connections and routes each one to the
 * session that expects its client certificate. A session takes a Slot, which opens admission, and
 * later calls expect, which stores the sending end of an inbox in pending_ and then bumps
 * changed_. An accept task looks the fingerprint up, sleeps on changed_ while there is no entry,
 * and sends the connection into that inbox. So the slot has to be held before the controller
 * dials, while the registration may follow within the accept deadline.
 */
#include "link/direct/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "base/run_on.h"

namespace corvane::link::direct {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<spdlog::logger> host_logger() {
  static auto l = log::get("corvane_link::direct::host");
  return l;
}

}  // namespace

DirectHost::DirectHost(DirectCertificate certificate, std::shared_ptr<PunchSocket> socket, udp::endpoint relay,
                       std::optional<udp::endpoint> local, RawSend send_raw, DirectTimings timings)
    : certificate_(std::move(certificate)), socket_(std::move(socket)), relay_(relay), local_(local),
      send_raw_(std::move(send_raw)), timings_(timings) {}

DirectHost::Slot::Slot(std::shared_ptr<DirectHost> host) : host_(std::move(host)) {
  std::lock_guard lock(host_->mutex_);
  ++host_->waiting_;
}

// Gives back the slot held so far before taking the other's, so the count stays at one per guard
// that has a host. The moved-from guard is left null and won't decrement again.
DirectHost::Slot& DirectHost::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    host_ = std::move(other.host_);
  }
  return *this;
}

void DirectHost::Slot::release() {
  if (!host_) return;
  {
    std::lock_guard lock(host_->mutex_);
    --host_->waiting_;
  }
  // Done after the lock is gone: this may be the last reference, and the mutex must not be
  // destroyed while held.
  host_.reset();
}

DirectHost::Registration& DirectHost::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    withdraw();
    host_ = std::move(other.host_);
    fingerprint_ = other.fingerprint_;
    receiver_ = std::move(other.receiver_);
  }
  return *this;
}

void DirectHost::Registration::withdraw() {
  if (!host_) return;
  host_->withdraw(fingerprint_);
  host_.reset();
  // Connections still queued are dropped, which closes them.
  receiver_ = {};
}

DirectHost::Registration DirectHost::expect(const std::shared_ptr<DirectHost>& host, const Fingerprint& controller,
                                            asio::any_io_executor executor, std::size_t capacity) {
  auto [sender, receiver] = make_inbox<quic::QuicConn>(std::move(executor), capacity);
  // Declared outside the locked block so that a replaced sender is destroyed only once the mutex
  // is free.
  DirectConnSender replaced;
  {
    std::lock_guard lock(host->mutex_);
    auto& slot = host->pending_[controller];
    replaced = std::move(slot);
    slot = std::move(sender);
  }
  // Bumped after the entry is stored, so a task woken by it finds the sender; the other way round
  // it could look too early and then sleep until its deadline.
  host->changed_.update([](std::uint64_t v) { return std::optional(v + 1); });
  Registration r;
  r.host_ = host;
  r.fingerprint_ = controller;
  r.receiver_ = std::move(receiver);
  return r;
}

void DirectHost::withdraw(const Fingerprint& fingerprint) {
  DirectConnSender gone;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(fingerprint);
  if (it == pending_.end()) return;
  gone = std::move(it->second);
  pending_.erase(it);
}

std::size_t DirectHost::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::optional<DirectConnSender> DirectHost::sender_for(const Fingerprint& fingerprint) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(fingerprint);
  if (it == pending_.end()) return std::nullopt;
  // A copy, so the caller can wait on it without the mutex and keep it through a withdrawal.
  return it->second;
}

Result<std::shared_ptr<DirectHost>> start_direct_host(quic::Endpoint& endpoint, const udp::endpoint& relay,
                                                      DirectTimings timings) {
  auto certificate = make_direct_path_certificate();
  if (!certificate) return std::unexpected(certificate.error());
  auto socket = PunchSocket::attach(endpoint);
  const auto local = endpoint.local_endpoint();
  auto host = std::make_shared<DirectHost>(
      *certificate, socket, relay, local.port() != 0 ? std::optional(local) : std::nullopt,
      endpoint.raw_sender(), timings);
  auto config = direct_server_config(*certificate);
  config.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptDeadline);
  // Attempts still in their handshake count against the permits as well as
  // those waiting for their session.
  config.admit = [weak = std::weak_ptr<DirectHost>(host)](std::size_t half_open) {
    // Held weakly so that the endpoint's settings don't keep the host alive; once it is gone,
    // attempts are refused.
    auto h = weak.lock();
    // With a slot held, 3 in handshake and 4 being accepted make 7 and pass; 3 and 5 make 8 and
    // are refused.
    return h && h->waiting() > 0 && half_open + h->accepting.load() < kAcceptPermits;
  };
  if (auto r = endpoint.listen(std::move(config)); !r) {
    return std::unexpected(std::move(r.error()).context("bad direct path certificate"));
  }
  return host;
}

// Loops because a wake-up may be for another session's registration. One deadline spans all the
// waits: a connection that gets here 3 s old has 5 s left.
asio::awaitable<Result<void>> accept_direct_connection(quic::QuicConn conn, std::shared_ptr<DirectHost> host,
                                                       Clock& clock) {
  // Counted from the attempt's arrival, the handshake included. The arrival
  // is taken as an age: the endpoint keeps time on its own clock (always the
  // system's for QUIC), the session's rules on theirs.
  const auto deadline = clock.now() - conn.age() + kAcceptDeadline;
  const auto fingerprint = conn.peer_fingerprint();
  if (!fingerprint) {
    conn.close(0, "");
    co_return fail("no client certificate");
  }
  for (;;) {
    // The version is read before looking, so a registration between the
    // look and the wait is not missed.
    const auto seen = host->changed().version();
    if (auto sender = host->sender_for(*fingerprint)) {
      // The session's channel holds one connection a round: a second one (the
      // controller dials its candidates at once) waits until the round has
      // taken the first, so the one the controller keeps is never refused.
      auto sent = co_await first_of(sender->send(conn) || clock.sleep_until(deadline));
      if (sent.index() == 1) {
        conn.close(0, "");
        co_return fail("a direct connection isn't expected by any session");
      }
      if (std::get<0>(sent) != InboxSend::Sent) {
        conn.close(0, "");
        co_return fail("the session ended");
      }
      co_return Result<void>{};
    }
    auto woke = co_await first_of(host->changed().changed(seen) || clock.sleep_until(deadline));
    if (woke.index() == 1) {
      conn.close(0, "");
      co_return fail("a direct connection isn't expected by any session");
    }
  }
}

asio::awaitable<void> run_direct_accept_loop(std::shared_ptr<DirectHost> host, AcceptNext accept, Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await accept();
    if (!conn) co_return;
    const auto from = conn->remote_endpoint();
    // Counted before the task starts, so the admission check already sees this connection when the
    // next attempt comes.
    ++host->accepting;
    // A task per connection keeps one that waits for its registration from holding up the loop.
    // What the task needs goes in as coroutine parameters, because captures would die with the
    // temporary lambda; the clock is only a reference and must outlive the tasks.
    asio::co_spawn(
        executor,
        [](quic::QuicConn c, std::shared_ptr<DirectHost> h, Clock& clk) -> asio::awaitable<Result<void>> {
          co_return co_await accept_direct_connection(std::move(c), std::move(h), clk);
        }(std::move(*conn), host, clock),
        [host, from](std::exception_ptr e, Result<void> r) {
          // Comes first so that the permit is returned after an exception too.
          --host->accepting;
          if (e) return;
          if (!r) {
            // Matched by text, so this wording must stay equal to the one in
            // accept_direct_connection.
            if (r.error().message() == "a direct connection isn't expected by any session") {
              host_logger()->debug("a direct connection isn't expected by any session from={}", address_text(from));
            } else {
              host_logger()->debug("refused a direct connection: {:#} from={}", r.error(), address_text(from));
            }
          }
        });
  }
}

asio::awaitable<std::shared_ptr<relay::QuicRelayTransport>> direct_lane_conn(quic::QuicConn conn) {
  auto home = conn.executor();
  co_return co_await run_on(
      home,
      [](quic::QuicConn c) -> asio::awaitable<std::shared_ptr<relay::QuicRelayTransport>> {
        // The endpoint stays with the relay transport, so this transport gets an empty one.
        co_return std::make_shared<relay::QuicRelayTransport>(quic::Endpoint{}, std::move(c));
      }(std::move(conn)));
}

asio::awaitable<Result<DirectFacility>> start_direct_paths(std::shared_ptr<relay::QuicRelayTransport> relay,
                                                           Clock& clock, DirectTimings timings) {
  const auto home = relay->home().strand;
  co_return co_await run_on(
      home,
      [](std::shared_ptr<relay::QuicRelayTransport> r, Clock& clk, Strand strand,
         DirectTimings t) -> asio::awaitable<Result<DirectFacility>> {
        if (!r->endpoint()) co_return fail("the relay connection has no endpoint of its own");
        auto host = start_direct_host(r->endpoint(), r->remote(), t);
        if (!host) co_return std::unexpected(std::move(host.error()));
        DirectFacility f{*host, std::make_unique<TaskSet>(strand, "corvane_link::direct::host")};
        // The accept callback holds the relay transport, which keeps its endpoint in existence
        // while the loop runs.
        f.accept->spawn("direct accept loop",
                        run_direct_accept_loop(*host, [r]() { return r->endpoint().accept(); }, clk));
        co_return f;
      }(std::move(relay), clock, home, timings));
}

}  // namespace corvane::link::direct
