// The punch socket: what the direct path adds to the relay connection's UDP
// socket. The relay's QUIC endpoint, every direct connection and the host's
// hole-punching datagrams all use that one socket, so the port the relay
// server observes is the port punching opens and direct dials aim at.
//
// The endpoint shows every received datagram to the punch socket before
// QUIC sees it (quic::Endpoint::set_datagram_inspector); the punch socket
// looks for punch probes (PROBE_MAGIC and a 16-byte token) and, when one
// carries a registered listener's token and comes from a new port of an
// address the listener knows, reports that address to the listener's owner.
// Nothing is taken out: QUIC discards the probes itself.
//
// Threading: `inspect` runs on the endpoint's thread; listeners are added
// and removed from the direct-path tasks; one mutex guards the listener map
// and nothing waits under it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "link/inbox.h"
#include "link/quic/conn.h"

namespace corvane::link::direct {

using boost::asio::ip::udp;
using PunchToken = std::array<std::uint8_t, 16>;

// 0x00 then "cvp": alone it is the hole-punching opener, followed by a
// token the punch probe.
inline constexpr std::array<std::uint8_t, 4> kProbeMagic = {0x00, 0x63, 0x76, 0x70};
inline constexpr std::size_t kProbeSize = kProbeMagic.size() + 16;
// Addresses in one offer, on either side.
inline constexpr std::size_t kMaxCandidates = 8;

// An IPv4-mapped IPv6 address as IPv4; any other IPv6 address without its
// scope id. Two canonical addresses are equal when family, address and port are.
udp::endpoint canonical_address(const udp::endpoint& address);

// The peer's offered addresses that are worth dialling or punching from a
// socket bound to `local` (none known: nothing is): the first 8 offered,
// without port 0, unspecified, broadcast or multicast addresses, IPv6 only
// from an IPv6 socket and never link-local, canonical and without repeats,
// in the order offered.
std::vector<udp::endpoint> usable_peer_candidates(std::span<const udp::endpoint> offered,
                                                  std::optional<udp::endpoint> local);

class PunchSocket;

// One registration, removed when the handle goes (whatever entry then holds
// its token). Addresses come in the order they were learned.
class ListenerHandle {
 public:
  ListenerHandle() = default;
  ListenerHandle(ListenerHandle&&) noexcept = default;
  ListenerHandle& operator=(ListenerHandle&& other) noexcept;
  ~ListenerHandle();

  // The next learned address, or nothing once the listener is gone and the
  // queue drained.
  boost::asio::awaitable<std::optional<udp::endpoint>> next();
  InboxReceiver<udp::endpoint>& learned() { return receiver_; }

 private:
  friend class PunchSocket;
  void release();
  std::shared_ptr<PunchSocket> socket_;
  InboxReceiver<udp::endpoint> receiver_;
  PunchToken token_{};
};

class PunchSocket : public std::enable_shared_from_this<PunchSocket> {
 public:
  // Installs a new punch socket as `endpoint`'s datagram inspector (it
  // keeps only a weak handle there).
  static std::shared_ptr<PunchSocket> attach(quic::Endpoint& endpoint);
  explicit PunchSocket(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The receive path: `bytes` as read from `from`, `segment` bytes per
  // coalesced packet. Only 20-byte packets that start with the magic are
  // looked at further.
  void inspect(const udp::endpoint& from, std::span<const std::uint8_t> bytes, std::size_t segment);

  // Registers `token`, replacing an earlier entry of it. The listener reports
  // at most `remaining` new addresses, queueing up to `capacity` of them.
  ListenerHandle add_listener(const PunchToken& token, std::vector<udp::endpoint> known,
                              std::size_t remaining, std::size_t capacity);
  std::size_t listener_count() const;

 private:
  friend class ListenerHandle;
  struct Listener {
    std::vector<udp::endpoint> known;
    std::size_t remaining = 0;
    InboxSender<udp::endpoint> sender;
  };
  void probe(const PunchToken& token, const udp::endpoint& from);
  void remove_listener(const PunchToken& token);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::map<PunchToken, Listener> listeners_;
};

// "a.b.c.d:port" or "[v6]:port", for logs.
std::string address_text(const udp::endpoint& address);
// "[a, b, ...]".
std::string addresses_text(const std::vector<udp::endpoint>& list);

// The 20-byte punch probe of `token`.
std::array<std::uint8_t, kProbeSize> punch_probe(const PunchToken& token);

}  // namespace corvane::link::direct
