/*
 * Takes one incoming controller from its first handshake message to a session that owns its keys
 * and lanes. The steps build on each other: the lane set is registered, the handshake runs over
 * it, the bulk lane is opened, and only then is everything moved into the result. Until that move
 * the coroutine owns the lot, so an early co_return releases it.
 */
#include "link/host/admission.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "link/host/pairing.h"
#include "link/secure/host_handshake.h"
#include "proto/controller_msg.h"

namespace corvane::link::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_link::host::streams";
constexpr std::size_t kMaxIntroChars = 64;
constexpr std::size_t kMaxViews = 4;

}  // namespace

std::string_view admission_name(Admission a) { return a == Admission::Paired ? "Paired" : "Known"; }

proto::ControllerIntro normalize_intro(proto::ControllerIntro intro) {
  intro.name = first_chars(intro.name, kMaxIntroChars);
  intro.os = first_chars(intro.os, kMaxIntroChars);
  intro.settings = proto::clamp_quality_settings(intro.settings);
  // Views past the fourth are dropped from the end; a shorter list isn't padded.
  if (intro.view.size() > kMaxViews) intro.view.resize(kMaxViews);
  return intro;
}

// `gate` and `clock` are held by reference across the waits and must outlive the awaitable.
// `incoming` is taken by value, so the connection lent to the handshake lives as long as the
// coroutine.
asio::awaitable<Result<AdmittedSession>> accept_controller_session(asio::any_io_executor executor,
                                                                   IncomingSession incoming,
                                                                   secure::HostGate& gate, Clock& clock) {
  // Registered first, so the controller's lanes reach this session from now
  // on; dropped (and unregistered) on every failure.
  auto lanes = std::make_unique<LaneSet>(executor, incoming.registry, incoming.session_id);
  // Named: GCC 12 destroys a temporary aggregate in a co_await expression twice.
  secure::HostHandshakeRequest request{std::move(incoming.init), *incoming.conn, *lanes, gate,
                                       incoming.control_code, clock};
  auto handshake = co_await secure::host_handshake(std::move(request));
  if (!handshake) co_return std::unexpected(std::move(handshake.error()));

  const std::uint64_t id = incoming.session_id;
  const Admission admission =
      handshake->admission == secure::Admission::PairedNow ? Admission::Paired : Admission::Known;
  const secure::Bytes32 key = handshake->keys.peer_key;
  log::get(kLogTarget)
      ->info("end-to-end session established session_id={} admission={} controller={} safety={}", id,
             admission_name(admission), to_hex_string(key), handshake->keys.safety);

  // Opened only after the handshake has succeeded, so a refused controller gets no bulk lane.
  auto bulk = co_await open_session_lane(*incoming.conn, clock, id, LaneKind::bulk());
  if (!bulk) co_return std::unexpected(std::move(bulk.error()));

  // Mode and safety text are read here because the intro and keys they come from are moved away
  // below.
  const proto::SessionMode kind = handshake->intro.mode;
  std::string safety = handshake->keys.safety;
  AdmittedSession session{.session_id = id,
                          .admission = admission,
                          .kind = kind,
                          .controller_key = key,
                          .safety = std::move(safety),
                          .intro = normalize_intro(std::move(handshake->intro)),
                          .keys = std::move(handshake->keys),
                          .lanes = std::move(lanes),
                          .control_out = std::move(handshake->control_out),
                          .control_in = std::move(handshake->control_in),
                          .bulk_out = std::move(*bulk)};
  // The session holds a unique_ptr, so it can be moved into the result but not copied.
  co_return std::move(session);
}

}  // namespace corvane::link::host
