// The host's side of direct connections for one relay connection over QUIC:
// the relay's endpoint also becomes a QUIC server for the direct path, and
// `DirectHost` is what the sessions and the accepting side share. A session
// that wants a direct connection holds a slot (`waiting`) and registers the
// certificate fingerprint its controller announced (`pending`); the accept
// loop takes connection attempts only while some session holds a slot, and
// hands each accepted connection to the session whose registered
// fingerprint matches the connection's client certificate.
//
// Threading: DirectHost may be used from any thread; its mutex guards
// `pending` and `waiting` and is never held across a wait. The accept loop
// and its tasks run at the endpoint's home.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_set.h"
#include "base/watch.h"
#include "link/direct/cert.h"
#include "link/direct/socket.h"
#include "link/inbox.h"
#include "link/quic/conn.h"
#include "link/relay/quic_transport.h"

namespace corvane::link::direct {

inline constexpr std::size_t kAcceptPermits = 8;
inline constexpr auto kAcceptDeadline = std::chrono::seconds(8);

// The waits of the host's offer rounds. The defaults are the product's; a
// test of real networks shortens them so that three failed rounds don't
// take 75 s.
struct DirectTimings {
  Clock::duration offer_wait = std::chrono::seconds(10);
  Clock::duration punch_window = std::chrono::seconds(8);
  Clock::duration punch_interval = std::chrono::milliseconds(100);
  // After the first and the second failed round in a row.
  std::array<Clock::duration, 2> round_retry_delays = {std::chrono::seconds(10), std::chrono::seconds(30)};
  // After a direct connection has ended.
  Clock::duration reoffer_delay = std::chrono::seconds(2);
};

using DirectConnSender = InboxSender<quic::QuicConn>;
using DirectConnReceiver = InboxReceiver<quic::QuicConn>;

class DirectHost {
 public:
  // Sends a datagram outside QUIC from the relay socket; never waits.
  using RawSend = std::function<void(const udp::endpoint&, std::span<const std::uint8_t>)>;

  DirectHost(DirectCertificate certificate, std::shared_ptr<PunchSocket> socket, udp::endpoint relay,
             std::optional<udp::endpoint> local, RawSend send_raw, DirectTimings timings = {});

  const DirectCertificate& certificate() const { return certificate_; }
  const Fingerprint& fingerprint() const { return certificate_.fingerprint; }
  PunchSocket& socket() const { return *socket_; }
  // The relay server's address, and the socket's own.
  const udp::endpoint& relay() const { return relay_; }
  const std::optional<udp::endpoint>& local() const { return local_; }
  void send_raw(const udp::endpoint& to, std::span<const std::uint8_t> bytes) const { send_raw_(to, bytes); }
  const DirectTimings& timings() const { return timings_; }

  // Session side. A slot counts the session among those that expect a
  // direct connection; it is released when the guard goes.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<DirectHost> host);
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release();
    explicit operator bool() const { return host_ != nullptr; }

   private:
    std::shared_ptr<DirectHost> host_;
  };
  // The controller's fingerprint entered in `pending` with the sending end
  // of a new connection channel (replacing an earlier entry of it); the
  // entry is withdrawn when the registration goes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { withdraw(); }
    void withdraw();
    DirectConnReceiver& connections() { return receiver_; }

   private:
    friend class DirectHost;
    std::shared_ptr<DirectHost> host_;
    Fingerprint fingerprint_{};
    DirectConnReceiver receiver_;
  };
  static Registration expect(const std::shared_ptr<DirectHost>& host, const Fingerprint& controller,
                             boost::asio::any_io_executor executor, std::size_t capacity);

  // Accepting side.
  std::size_t waiting() const;
  std::optional<DirectConnSender> sender_for(const Fingerprint& fingerprint) const;
  // Changes after each registration.
  Watch<std::uint64_t>& changed() { return changed_; }
  // Connections being accepted now.
  std::atomic<std::size_t> accepting{0};

 private:
  void withdraw(const Fingerprint& fingerprint);

  DirectCertificate certificate_;
  std::shared_ptr<PunchSocket> socket_;
  udp::endpoint relay_;
  std::optional<udp::endpoint> local_;
  RawSend send_raw_;
  DirectTimings timings_;
  mutable std::mutex mutex_;
  std::map<Fingerprint, DirectConnSender> pending_;
  std::size_t waiting_ = 0;
  Watch<std::uint64_t> changed_{0};
};

// Makes the host's certificate, installs the direct server settings on the
// relay connection's endpoint (at its home) with an admission that refuses
// attempts with CONNECTION_REFUSED while no session holds a slot or 8 are
// being accepted, and puts a punch socket on it. Errors: the certificate's,
// or the settings' with the context "bad direct path certificate".
Result<std::shared_ptr<DirectHost>> start_direct_host(quic::Endpoint& endpoint, const udp::endpoint& relay,
                                                      DirectTimings timings = {});

// Takes the endpoint's accepted connections (from `accept`) until it stops
// delivering them, each handed over by a task of its own within 8 s.
using AcceptNext = std::function<boost::asio::awaitable<Result<quic::QuicConn>>()>;
boost::asio::awaitable<void> run_direct_accept_loop(std::shared_ptr<DirectHost> host, AcceptNext accept,
                                                    Clock& clock);

// One accepted connection: the session expecting its client certificate's
// fingerprint gets it; "no client certificate", "the session ended", or
// after 8 s "a direct connection isn't expected by any session", each
// closing the connection.
boost::asio::awaitable<Result<void>> accept_direct_connection(quic::QuicConn conn, std::shared_ptr<DirectHost> host,
                                                              Clock& clock);

// A direct connection of the adapter as a lane connection (made at its
// home, where the adapter must be called).
boost::asio::awaitable<std::shared_ptr<relay::QuicRelayTransport>> direct_lane_conn(quic::QuicConn conn);

// The host link's direct paths for one relay connection over QUIC: the
// shared state and the running accept loop (stopped when this goes).
struct DirectFacility {
  std::shared_ptr<DirectHost> host;
  std::unique_ptr<TaskSet> accept;
};
// start_direct_host and the accept loop on the relay connection's own
// endpoint, at its home. Fails as start_direct_host does, or when the
// connection has no endpoint of its own.
boost::asio::awaitable<Result<DirectFacility>> start_direct_paths(std::shared_ptr<relay::QuicRelayTransport> relay,
                                                                  Clock& clock, DirectTimings timings = {});

}  // namespace corvane::link::direct
