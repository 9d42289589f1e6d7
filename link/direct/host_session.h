// The direct path of one host session: offer rounds, hole punching and the
// adoption of the controller's direct connection, then the choice of the
// media path until that connection ends.
//
// Each round the host offers its candidates and fingerprint, waits up to
// 10 s for the controller's answer of the same round, registers the
// controller's fingerprint with DirectHost and punches toward the
// controller's candidates from the relay socket for up to 8 s. The first
// accepted connection on which the controller opens a lane is adopted.
// Three failed rounds in a row end the task; the session stays on the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/notifier.h"
#include "link/direct/host.h"
#include "link/direct/interfaces.h"
#include "link/host/streams.h"
#include "link/lanes.h"
#include "link/paths.h"
#include "link/queue.h"
#include "proto/host_msg.h"

namespace corvane::link::direct {

// Bursts of punch datagrams per round (their spacing and the other waits
// are DirectTimings, kept by DirectHost).
inline constexpr int kPunchBursts = 30;
// Accepted connections waiting for the session, per round.
inline constexpr std::size_t kConnectionQueue = 1;

// What the direct-path task gets of its session.
struct DirectHostSession {
  std::uint64_t session_id = 0;
  // The host's address as the relay server observed it for this session.
  udp::endpoint observed;
  std::shared_ptr<DirectHost> host;
  std::shared_ptr<MediaPaths> paths;
  std::shared_ptr<ControlDatagramSealer> sealer;
  // The controller's offers and echoes, from the session's streams task.
  std::shared_ptr<Channel<proto::DirectOffer>> offers;
  std::shared_ptr<Channel<host::PathEcho>> echoes;
  // Queues a message for the controller; false when the queue refused it.
  std::function<bool(const proto::HostMsg&)> send;
  // Moves the media (host::switch_media_path with the session's handles).
  std::function<void(PathKind to, bool lost)> switch_path;
  // Where the controller's lanes on the direct connection go.
  LaneSenders lanes;
  Clock* clock = &Clock::system();
  CandidateSources sources;
  // The session's go-ahead: nothing is offered before it is given (the
  // controller hears the session's hello first). Null: at once.
  std::shared_ptr<Notifier> start;
};

boost::asio::awaitable<void> run_direct_host(DirectHostSession session);

// Microseconds since `origin`: the time a probe carries.
std::uint64_t probe_time(Clock::time_point origin, Clock::time_point now);

}  // namespace corvane::link::direct
