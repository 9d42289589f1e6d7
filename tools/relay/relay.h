// The test relay's logic, over any ClientConn: the hello and version check,
// registration with six-digit codes and 16-byte secrets, rekey, release,
// connect by code with the host's `Incoming` and the controller's grant (a
// resume token given out before the host's last rekey is refused as revoked),
// `HostOnline` for controllers that found a host offline, and forwarding of
// session lanes (header unchanged) and datagrams by session id.
//
// Switches make it misbehave the ways clients must survive: silence, a
// refusal of every connect request, another protocol version, a wrong answer
// to the hello, messages of a newer version, dropped datagrams, a
// registration answered by a close or not at all, a second `Registered`, a
// `HostOnline` before it, an `Incoming` that doesn't decode; and `cut` ends
// a role's connections at once, sessions and all.
//
// Runs on one executor (a one-thread io_context or a strand). The tables sit
// under one mutex that is never held across a wait. Codes, secrets and resume
// tokens are never logged; lines a client can cause at will are rate-limited,
// and texts that quote a client's input are cut.
//
// A message for another client waits for room in that client's outbox, and
// the sender's control stream is not read meanwhile: a burst of requests slows
// its sender instead of overflowing (and so losing) the client it targets.
//
// Lanes are forwarded with back-pressure lane by lane: a lane whose reader
// stops taking bytes holds at most its stream window here (16 MiB) and stops
// its writer there, and the rest of both connections go on (the QUIC
// listener gives a client's connection window back as bytes arrive). The
// windows of a client's lanes together stay within 64 MiB, plus 256 KiB for
// each lane open at once, however many stall; over the WebSocket fallback a
// link holds at most 4 MiB of received bytes (link/ws/link.h), and while
// the relay holds a link back that way the link is not idle.
//
// The tables are pruned as they are used, at most once a minute: resume
// tokens expire a day after they were given out, and a host that stayed
// offline for a day is forgotten (it gets its code back by presenting its
// secret, as after a restart of the relay).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/log_limit.h"
#include "base/task_set.h"
#include "proto/relay.h"
#include "tools/relay/client_conn.h"

namespace corvane::tools::relay {

// Control codes are six digits without a leading zero: controllers refuse
// anything below 100000.
inline constexpr std::uint32_t kFirstCode = 100000;
inline constexpr std::uint32_t kCodeSpace = 900000;
inline constexpr bool is_dialable_code(std::uint32_t code) {
  return code >= kFirstCode && code - kFirstCode < kCodeSpace;
}

struct RelayOptions {
  // The versions the relay speaks; its hello names `max_version` as its own
  // and `min_version` as its lowest.
  std::uint16_t min_version = proto::kRelayProtocolVersion;
  std::uint16_t max_version = proto::kRelayProtocolVersion;
  // Reads the hello and never answers anything.
  bool silent = false;
  // Answers the hello with a `ServerMsg` instead of a `ServerHello`.
  bool wrong_hello = false;
  // Refuses every connect request with this reason.
  std::optional<proto::ConnectRefusal> refuse = std::nullopt;
  // Sends a message of an unassigned variant number before every message.
  bool newer_variants = false;
  // Forwards no datagram.
  bool drop_datagrams = false;
  // Drops each datagram it would forward with this chance, in per cent
  // (0 to 100): a lossy path.
  std::uint32_t datagram_loss_percent = 0;
  // Answers a registration by closing the connection with this code (and
  // the reason "not registering"); with no code, by finishing the control
  // stream and leaving the connection open.
  struct CloseOnRegister {
    std::optional<std::uint32_t> code = std::nullopt;
  };
  std::optional<CloseOnRegister> close_on_register = std::nullopt;
  // Answers a registration with `Registered` twice.
  bool repeat_registered = false;
  // Sends `HostOnline` before answering a registration.
  bool host_online_first = false;
  // Announces a session to its host with an `Incoming` whose peer address is
  // of an unknown kind (the controller still gets its grant).
  bool malformed_incoming = false;
  // Codes are drawn from kFirstCode to kFirstCode + code_count - 1 (a
  // smaller space lets tests use all of it).
  std::uint32_t code_count = kCodeSpace;
};

// A message number no version of the protocol assigns yet, for the
// `newer_variants` switch.
inline constexpr std::uint64_t kNewerServerVariant = 6;

inline constexpr auto kHelloTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kOutboxDepth = 256;
inline constexpr auto kResumeTokenLifetime = std::chrono::hours(24);
inline constexpr auto kOfflineHostLifetime = std::chrono::hours(24);
inline constexpr auto kPruneInterval = std::chrono::minutes(1);
// Random draws for a new code before the relay looks for a free one in order.
inline constexpr int kRandomCodeAttempts = 32;
// Application close codes the relay uses.
inline constexpr std::uint32_t kCloseNormal = 0;
inline constexpr std::uint32_t kCloseProtocol = 1;
// A registration that can't be given a code: every code is taken.
inline constexpr std::uint32_t kCloseNoCode = 2;
// `cut`.
inline constexpr std::uint32_t kCloseCut = 3;
inline constexpr std::string_view kNotRegisteringReason = "not registering";
// From a registration to the close that answers it (close_on_register): a
// close at once could overtake the hello before the client has read it.
inline constexpr auto kCloseOnRegisterDelay = std::chrono::milliseconds(100);
inline constexpr std::string_view kCutReason = "cut";

class Relay {
 public:
  Relay(boost::asio::any_io_executor executor, RelayOptions options, Clock& clock);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Serves one client until its connection ends (or `stop`).
  boost::asio::awaitable<void> serve(ClientConnPtr conn);
  // Starts `serve` as a task of the relay's own.
  void spawn(ClientConnPtr conn);
  // Closes every connection and ends every task.
  void stop();
  // Completes once every client's task has ended (after `stop`, they all end).
  boost::asio::awaitable<void> join();
  // Closes the connections of every client of `role` (code kCloseCut,
  // reason "cut"), ending their sessions; the relay goes on serving.
  void cut(proto::RelayRole role);

  const RelayOptions& options() const { return options_; }

  // For tests: what the tables hold.
  std::size_t registered_codes() const;
  std::size_t online_hosts() const;
  std::size_t session_count() const;
  std::size_t client_count() const;
  // Resume tokens held for every host.
  std::size_t resume_tokens() const;
  std::uint64_t datagrams_forwarded() const { return datagrams_forwarded_; }
  std::uint64_t datagrams_dropped() const { return datagrams_dropped_; }
  // Of those dropped, the ones whose peer's queue was full.
  std::uint64_t datagrams_queue_full() const { return datagrams_queue_full_; }

  struct Client;

 private:
  struct Token {
    proto::ResumeTokenBytes bytes{};
    Clock::time_point expires{};
  };
  struct HostEntry {
    proto::RelaySecret secret{};
    std::weak_ptr<Client> online;
    Clock::time_point offline_since{};            // when `online` went
    std::vector<Token> tokens;                    // given out under `secret`, oldest first
    std::vector<std::weak_ptr<Client>> waiting;   // controllers told it was offline
  };
  // A message for a client, sent once the tables' lock is released.
  struct Outgoing {
    std::shared_ptr<Client> to;
    proto::ServerMsg message;
    bool malformed = false;  // sent as a message that doesn't decode
  };
  using Outgoings = std::vector<Outgoing>;
  struct Session {
    std::weak_ptr<Client> host;
    std::weak_ptr<Client> controller;
  };

  boost::asio::awaitable<void> run_client(std::shared_ptr<Client> client, ControlStream control);
  boost::asio::awaitable<void> read_control(std::shared_ptr<Client> client, link::LaneRecvStream& recv);
  boost::asio::awaitable<void> write_control(std::shared_ptr<Client> client, link::SendStreamPtr send);
  boost::asio::awaitable<void> accept_lanes(std::shared_ptr<Client> client);
  boost::asio::awaitable<void> forward_lane(std::shared_ptr<Client> client, link::RecvStreamPtr stream);
  boost::asio::awaitable<void> forward_datagrams(std::shared_ptr<Client> client);
  // Whether the lossy switch drops the next datagram.
  bool lose_datagram();
  boost::asio::awaitable<void> write_datagrams(std::shared_ptr<Client> client);

  // Each adds to `out` what must be sent, and returns false when the client
  // must be closed.
  bool on_register(const std::shared_ptr<Client>& client, const proto::client_msg::Register& m,
                   Outgoings& out);
  void on_connect(const std::shared_ptr<Client>& client, const proto::client_msg::Connect& m, Outgoings& out);
  void on_release(const std::shared_ptr<Client>& client);
  bool on_rekey(const std::shared_ptr<Client>& client, const proto::client_msg::Rekey& m, Outgoings& out);

  // Waits for room in the client's outbox; a client that has gone drops it.
  boost::asio::awaitable<void> send(std::shared_ptr<Client> client, proto::ServerMsg message,
                                    bool malformed = false);
  void forget(const std::shared_ptr<Client>& client);
  // The other end of `session_id` when `client` is one of its ends.
  std::shared_ptr<Client> peer_of(const Client& client, std::uint64_t session_id) const;

  // Nothing when every code is taken.
  std::optional<std::uint32_t> new_code_locked();
  // Drops expired tokens and long-offline hosts, at most once per interval.
  void prune_locked();
  proto::RelaySecret random16_locked();
  std::uint64_t new_session_id_locked();

  boost::asio::any_io_executor executor_;
  RelayOptions options_;
  Clock& clock_;
  TaskSet tasks_;

  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::uint64_t next_serial_ = 1;
  Clock::time_point next_prune_{};
  std::map<std::uint32_t, HostEntry> hosts_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<std::uint64_t, std::weak_ptr<Client>> clients_;
  std::atomic<std::uint64_t> datagrams_forwarded_{0};
  std::atomic<std::uint64_t> datagrams_dropped_{0};
  std::atomic<std::uint64_t> datagrams_queue_full_{0};
  // For the lines a client can repeat at will.
  struct Limits {
    explicit Limits(Clock& clock) : wrong_role(clock), repeated(clock), connects(clock), malformed(clock) {}
    log::RateLimit wrong_role, repeated, connects, malformed;
  } limits_;
};

}  // namespace corvane::tools::relay
