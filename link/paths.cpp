/*
 * Sends a session's media on one connection at a time, while control-lane frames and control
 * datagrams go to the relay and are also copied to the direct connection when there is one. Frame
 * copies pass through a bounded queue to a separate writer coroutine, so a slow direct lane
 * doesn't hold up the relay write. The media choice is a watched value, null for the relay and
 * otherwise equal to the installed direct connection; installing, switching and falling back
 * change it under one mutex. Control datagrams are sealed once and the same bytes go out on both
 * connections.
 */
#include "link/paths.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "link/transport.h"

namespace corvane::link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kPathsLogTarget = "corvane_link::paths";
}

std::pair<DirectLaneSender, DirectLaneReceiver> make_direct_lane_queue(asio::any_io_executor executor) {
  return make_inbox<SharedFrame>(executor, kDirectLaneQueueDepth);
}

ConnPtr MediaPaths::current_direct_connection() const {
  std::lock_guard lock(mutex_);
  return direct_;
}

void MediaPaths::set_direct(ConnPtr connection, DirectLaneSender queue) {
  // Declared before the lock, so they are destroyed after it is released: if these are the last
  // references, the destructors run without the mutex held.
  ConnPtr old_direct;
  DirectLaneSender old_queue;
  std::lock_guard lock(mutex_);
  // Media leaves the old connection before that is replaced, which keeps media_ either null or
  // equal to direct_. An already null value is left alone and wakes no watcher.
  media_.update([](const ConnPtr& m) { return m ? std::optional<ConnPtr>(nullptr) : std::nullopt; });
  old_direct = std::exchange(direct_, std::move(connection));
  old_queue = std::exchange(queue_, std::move(queue));
}

bool MediaPaths::set_direct_active(bool want) {
  std::lock_guard lock(mutex_);
  const bool target = want && direct_ != nullptr;
  media_.update([&](const ConnPtr& m) -> std::optional<ConnPtr> {
    if (target && !m) return direct_;
    if (!target && m) return ConnPtr(nullptr);
    return std::nullopt;
  });
  return target;
}

void MediaPaths::copy_to_direct(const SharedFrame& frame) {
  DirectLaneSender gone;
  std::lock_guard lock(mutex_);
  if (!direct_ || !queue_) return;
  if (queue_.try_send(frame) == InboxSend::Closed) gone = std::exchange(queue_, DirectLaneSender{});
}

// Stays true after the lane writer has gone, until the next copy finds the queue closed.
bool MediaPaths::has_copy_queue() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(queue_);
}

void MediaPaths::follow_video_frame(bool came_direct) {
  if (!host_chose_.load()) set_direct_active(came_direct);
}

void MediaPaths::on_host_media_path(bool direct) {
  log::get(kPathsLogTarget)->debug("host selected the media path direct={}", direct);
  // Nothing clears this flag, so video frames stop steering media even after the host has picked
  // the relay.
  host_chose_.store(true);
  set_direct_active(direct);
}

ConnPtr MediaPaths::media_connection() const {
  auto m = media_.get();
  return *m ? *m : relay_;
}

bool MediaPaths::fall_back_from_direct(const ConnPtr& failed) {
  std::lock_guard lock(mutex_);
  // Without the null test, a null argument would match an empty direct_ and count as a fallback.
  // direct_ stays installed, so media can be switched back to it later.
  if (!failed || direct_ != failed) return false;
  media_.update([](const ConnPtr& m) { return m ? std::optional<ConnPtr>(nullptr) : std::nullopt; });
  fallbacks_.update([](std::uint64_t n) { return std::optional<std::uint64_t>(n + 1); });
  return true;
}

asio::awaitable<void> run_direct_lane_writer(SendStreamPtr lane, DirectLaneReceiver queue) {
  for (;;) {
    auto frame = co_await queue.receive();
    if (!frame) break;
    auto written = co_await lane->write_chunk(Bytes((*frame)->begin(), (*frame)->end()));
    if (!written) {
      log::get(kPathsLogTarget)->debug("the direct control lane failed: {}", written.error());
      co_return;  // dropping the queue closes it
    }
  }
  (void)lane->finish();
}

// The arguments are held by reference across the write, so the caller keeps them alive until it
// completes.
asio::awaitable<Result<void>> write_control_lane_frame(MediaPaths& paths, LaneSendStream& relay_lane,
                                                       Clock& clock, const SharedFrame& frame) {
  paths.copy_to_direct(frame);
  co_return co_await write_session_frame(relay_lane, clock, std::span<const std::uint8_t>(*frame));
}

// Called by seal() with its lock held, so the key is used by one datagram at a time.
std::optional<Bytes> ControlDatagramSealer::finish(Bytes& datagram) {
  if (auto r = secure::seal_control_datagram_in_place(key_, datagram); !r) {
    log::get(kPathsLogTarget)->debug("can't seal a control datagram: {}", r.error());
    return std::nullopt;
  }
  return std::move(datagram);
}

std::optional<Bytes> seal_host_datagram(ControlDatagramSealer& sealer, const proto::HostDatagram& d) {
  // The lambda runs inside seal() under its lock, so it must not call the sealer again.
  return sealer.seal([&](Bytes& out) { proto::cbor::encode(out, d); });
}

std::optional<Bytes> seal_controller_datagram(ControlDatagramSealer& sealer,
                                              const proto::ControllerDatagram& d) {
  return sealer.seal([&](Bytes& out) { proto::cbor::encode(out, d); });
}

void send_control_datagram(MediaPaths& paths, std::span<const std::uint8_t> sealed) {
  if (auto direct = paths.current_direct_connection()) (void)direct->send_datagram(sealed);
  if (auto r = paths.relay()->send_datagram(sealed); !r) {
    log::get(kPathsLogTarget)->debug("dropped a control datagram: {}", r.error());
  }
}

void send_host_datagram(MediaPaths& paths, ControlDatagramSealer& sealer, std::uint64_t t) {
  if (auto d = seal_host_datagram(sealer, proto::HostDatagram(proto::host_datagram::Pong{t}))) {
    send_control_datagram(paths, *d);
  }
}

void send_controller_datagram(MediaPaths& paths, ControlDatagramSealer& sealer,
                              const proto::ControllerDatagram& d) {
  if (auto sealed = seal_controller_datagram(sealer, d)) send_control_datagram(paths, *sealed);
}

asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_with_room(
    LaneConn& conn, Clock& clock, std::span<const std::uint8_t> datagram) {
  // Fixed once, so being woken for too little room doesn't extend the wait.
  const auto deadline = clock.now() + kAudioRoomWait;
  for (;;) {
    // Tested before the deadline, so room that appears at the last moment is still used.
    if (conn.datagram_room() >= datagram.size()) co_return conn.send_datagram(datagram);
    if (clock.now() >= deadline) break;
    auto freed = conn.datagram_room_freed();
    auto timer = clock.sleep_until(deadline);
    co_await (std::move(freed) || std::move(timer));
  }
  log::get(kPathsLogTarget)->debug("the datagram send buffer stayed full, dropped a datagram");
  co_return std::expected<void, DatagramSendError>{};
}

asio::awaitable<void> send_audio_datagram(MediaPaths& paths, Clock& clock, Bytes sealed) {
  // Chosen once and kept alive across the wait: if media moves meanwhile, this datagram still goes
  // to the connection picked here.
  const ConnPtr conn = paths.media_connection();
  (void)co_await send_datagram_with_room(*conn, clock, sealed);
}

}  // namespace corvane::link
