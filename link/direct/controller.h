// The controller's side of the direct path for one session: it answers each
// host offer with its own candidates, fingerprint and a fresh punch token,
// dials every usable host candidate at once (and host ports that the host's
// punch probes reveal), and turns the first connection that completes into
// the session's direct connection until it closes or the host offers again.
// The host alone decides when media uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "link/direct/cert.h"
#include "link/direct/interfaces.h"
#include "link/direct/socket.h"
#include "link/lanes.h"
#include "link/paths.h"
#include "link/relay/quic_transport.h"
#include "proto/controller_msg.h"

namespace corvane::link::direct {

inline constexpr auto kDirectDialDeadline = std::chrono::seconds(8);
inline constexpr std::size_t kProbeListenerQuota = 2;
inline constexpr std::size_t kProbeListenerCapacity = 2;

// Connects the relay connection's endpoint to an address (at the
// endpoint's home), waiting for the handshake.
using DirectDial = std::function<boost::asio::awaitable<Result<quic::QuicConn>>(udp::endpoint, quic::ClientConfig)>;

struct DirectControllerSession {
  std::uint64_t session_id = 0;
  // The controller's address as the relay server observed it.
  udp::endpoint observed;
  // The relay server's address and the socket's own.
  udp::endpoint relay;
  std::optional<udp::endpoint> local;
  std::shared_ptr<PunchSocket> socket;
  DirectDial dial;
  std::shared_ptr<MediaPaths> paths;
  // Where the host's lanes on the direct connection go.
  LaneSenders lanes;
  // The host's offers, forwarded by the receive side.
  std::shared_ptr<Channel<proto::DirectOffer>> offers;
  // Queues a message for the host; the result is not looked at.
  std::function<void(const proto::ControllerMsg&)> send;
  Clock* clock = &Clock::system();
  CandidateSources sources;
};

// What every session of one relay connection over QUIC dials from: the
// connection's own endpoint with a punch socket on it. Shared by the
// sessions; usable from any thread.
struct ControllerDirectPaths {
  udp::endpoint relay;
  std::optional<udp::endpoint> local;
  std::shared_ptr<PunchSocket> socket;
  DirectDial dial;
};

// Puts the punch socket on the relay connection's endpoint (at its home);
// the dial connects from that endpoint at its home while the relay
// connection lives. Fails when the connection has no endpoint of its own.
boost::asio::awaitable<Result<std::shared_ptr<const ControllerDirectPaths>>> start_controller_direct_paths(
    std::shared_ptr<relay::QuicRelayTransport> relay);

// A session's direct path from `paths`, with the session's own handles.
DirectControllerSession controller_direct_session(const ControllerDirectPaths& paths, std::uint64_t session_id,
                                                  udp::endpoint observed);

// Ends when the certificate can't be made, or when `offers` is closed and
// nothing is pending; the session drops it at its end.
boost::asio::awaitable<void> run_direct_controller(DirectControllerSession session);

// One round's dials: every target at once, learned ports as they come, the
// first connection wins. "the host has no usable address", "timed out
// connecting the direct path".
boost::asio::awaitable<Result<quic::QuicConn>> race_direct_candidates(const DirectControllerSession& session,
                                                                      const std::vector<udp::endpoint>& targets,
                                                                      const Fingerprint& host,
                                                                      const DirectCertificate& own,
                                                                      ListenerHandle& listener);

}  // namespace corvane::link::direct
