/*
 * Turns what the user typed into a running controller session, in steps that each end the attempt
 * with a Problem when they fail. `check_connect` validates without sending anything; the first
 * handshake message then travels inside the relay request, and `ask_relay` waits for a grant or a
 * refusal. With the grant, lanes are registered under its session id, the handshake is finished
 * over them and the bulk lane is opened. Until then all state is owned by the coroutine's frame,
 * so returning early or being cancelled undoes it. Last, everything is moved into a
 * `SessionStart`, whose task is spawned and entered in the client's table.
 */
#include "link/controller/connect.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "link/controller/requests.h"
#include "link/controller/session.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/handshake.h"

namespace corvane::link::controller {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Rules out a leading zero: "012345" has six digits but reads as 12,345 and is refused.
constexpr std::uint32_t kLowestCode = 100000;

std::unexpected<Problem> failed(std::string detail) {
  return std::unexpected(Problem::with_detail(ProblemKind::failed, std::move(detail)));
}

// Holds a connect's entry in the pending table from its insertion until the
// connect stops waiting, however it stops (answer, deadline, error or
// cancellation): the waiter closes its side of the slot first, so a late
// answer is dropped, then the entry goes.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<PendingConnects> pending, std::uint32_t id, std::shared_ptr<ConnectReplySlot> slot)
      : pending_(std::move(pending)), id_(id), slot_(std::move(slot)) {}
  ~PendingEntry() { release(); }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

  // May run twice: the first call clears `pending_`, which makes the destructor's later call do
  // nothing.
  void release() {
    if (!pending_) return;
    slot_->close_by_waiter();
    remove_pending_connect(*pending_, id_);
    pending_.reset();
  }

 private:
  std::shared_ptr<PendingConnects> pending_;
  std::uint32_t id_;
  std::shared_ptr<ConnectReplySlot> slot_;
};

// The order of the tests matters only when several flags are set, and `check_connect` refuses such
// options after calling this, so that result isn't used.
proto::SessionMode mode_of(const ConnectOptions& options) {
  if (options.terminal) return proto::SessionMode::Terminal;
  if (options.application) return proto::SessionMode::Application;
  if (options.view_only) return proto::SessionMode::ViewOnly;
  return proto::SessionMode::Desktop;
}

// Sends the request and waits for the relay's answer.
asio::awaitable<std::expected<proto::SessionGrant, Problem>> ask_relay(ControllerClient& client, ServerLink& link,
                                                                       std::uint32_t code,
                                                                       const ConnectOptions& options,
                                                                       std::vector<std::uint8_t> init) {
  // The client, link and options are references held across a suspension; the caller keeps their
  // owners in its own frame until this returns.
  const std::uint32_t request_id = client.next_request_id();
  auto slot = std::make_shared<ConnectReplySlot>(client.executor());
  // The slot enters the table before the request is sent, so even an immediate answer finds it.
  // The guard is built after a successful insertion, since a full table leaves no entry to remove.
  if (link.pending->insert(request_id, slot) == PendingConnects::Insert::full) {
    co_return failed("too many pending connections");
  }
  PendingEntry entry(link.pending, request_id, slot);
  proto::ClientMsg request{proto::client_msg::Connect{request_id, code, options.resume, std::move(init)}};
  // Doesn't wait for room. A channel that won't take the request is reported as a lost server, and
  // `entry` removes the slot on the way out.
  if (link.requests->try_send(std::move(request)) != Channel<proto::ClientMsg>::TrySend::sent) {
    co_return std::unexpected(Problem::with_detail(ProblemKind::serverLost, std::string(kAnswerLost)));
  }
  Clock& clock = client.clock();
  const auto deadline = clock.now() + kConnectAnswerWait;
  auto answered = slot->wait();
  auto timeout = clock.sleep_until(deadline);
  // Whichever finishes first cancels the other. Index 1 is the timer; index 0 means just that the
  // slot was completed, with or without an answer in it.
  auto first = co_await (std::move(answered) || std::move(timeout));
  if (first.index() == 1) co_return std::unexpected(Problem::of(ProblemKind::serverTimeout));
  // The answer is taken out before `release` closes the slot. An empty result means the wait was
  // abandoned, as when the relay connection is lost, rather than refused by the relay.
  auto answer = slot->take();
  entry.release();
  if (!answer) co_return std::unexpected(Problem::with_detail(ProblemKind::serverLost, std::string(kAnswerLost)));
  if (auto* problem = std::get_if<Problem>(&*answer)) co_return std::unexpected(std::move(*problem));
  co_return std::get<proto::SessionGrant>(std::move(*answer));
}

}  // namespace

std::expected<CheckedConnect, Problem> check_connect(std::string_view typed_code, const ConnectOptions& options,
                                                     std::string_view name, std::string_view os) {
  CheckedConnect checked;
  auto digits = secure::normalize_typed_code(typed_code);
  // The length is tested before the conversion, so the number parsed is at most 999,999 and fits
  // the 32-bit code.
  if (!digits || digits->size() != 6 || std::stoul(*digits) < kLowestCode) {
    return std::unexpected(Problem::of(ProblemKind::invalidCode));
  }
  checked.code = static_cast<std::uint32_t>(std::stoul(*digits));

  // A blank pairing field counts as none given. Unlike the control code, a pairing code may start
  // with zero, so it is kept as digits and not turned into a number.
  if (options.pairing && !trim_ascii(*options.pairing).empty()) {
    auto pairing = secure::normalize_typed_code(*options.pairing);
    if (!pairing || pairing->size() != 6) return std::unexpected(Problem::of(ProblemKind::pairingFailed));
    checked.pairing_digits = std::move(*pairing);
  }

  // Only a truly empty string means no saved key; one made of blanks goes to the parser and is
  // refused.
  if (options.host_key && !options.host_key->empty()) {
    checked.host_key = proto::parse_hex_key32(*options.host_key);
    if (!checked.host_key) return failed("invalid saved host key");
  }

  proto::ControllerIntro& intro = checked.intro;
  intro.version = proto::kSessionProtocolVersion;
  intro.name = std::string(name);
  intro.os = std::string(os);
  intro.settings = proto::clamp_quality_settings(options.settings);
  intro.audio = options.audio;
  intro.view = options.view;
  // A view-only session doesn't carry the privacy request, even when the option is set.
  intro.privacy = options.privacy && !options.view_only;
  intro.mode = mode_of(options);

  if (int(options.terminal) + int(options.application) + int(options.view_only) > 1) {
    return failed("conflicting session modes");
  }
  return checked;
}

// The arguments are taken by value because the coroutine outlives the call: its frame must own
// them, and keep the client alive, through each suspension.
asio::awaitable<std::expected<ConnectReply, Problem>> connect_controller_session(
    std::shared_ptr<ControllerClient> client, std::string typed_code, ConnectOptions options, ConsoleSink sink,
    std::shared_ptr<ClipboardBridge> clipboard) {
  const auto& settings = *client->settings();
  auto checked = check_connect(typed_code, options, settings.host_name, settings.host_os);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  const auto intro = proto::encode_controller_intro(checked->intro);
  std::optional<std::string_view> pairing;
  // A view into `checked`, which must stay in place while the handshake is started.
  if (checked->pairing_digits) pairing = *checked->pairing_digits;
  auto started = secure::start_controller_handshake(client->identity(), checked->host_key, pairing, checked->code,
                                                    intro);
  if (!started) co_return std::unexpected(secure::error_to_connect_problem(started.error()));

  // Holding the link here keeps its connection, registry and pending table alive for this attempt
  // even if the client drops it meanwhile.
  auto link = client->server_link();
  if (!link) co_return std::unexpected(Problem::of(ProblemKind::notConnected));

  auto grant = co_await ask_relay(*client, *link, checked->code, options, std::move(started->init));
  if (!grant) co_return std::unexpected(std::move(grant.error()));

  // Dropping the set on any failure takes the session's routing off the
  // connection and closes its inboxes.
  Clock& clock = client->clock();
  auto lanes = std::make_unique<LaneSet>(client->executor(), link->registry, grant->session_id);
  secure::ControllerLanes granted{*link->conn, *lanes, clock};
  auto shook = co_await secure::finish_controller_handshake(std::move(started->pending), granted);
  if (!shook) co_return std::unexpected(secure::error_to_connect_problem(shook.error()));
  auto bulk = co_await open_session_lane(*link->conn, clock, grant->session_id, LaneKind::bulk());
  if (!bulk) co_return std::unexpected(secure::error_to_connect_problem(bulk.error()));

  // Filled before the grant and the keys are moved into `start` below; read afterwards, those
  // fields could be empty.
  ConnectReply reply;
  reply.code = proto::format_control_code(checked->code);
  reply.host_name = grant->host_name;
  reply.host_os = grant->host_os;
  reply.resume = grant->resume;
  reply.host_key = encode_hex(shook->keys.peer_key);
  reply.safety = shook->keys.safety;
  // Taken after the last step that can return a Problem, so failed attempts leave no gaps: the
  // first established session gets 1 however many tries came before.
  reply.sid = client->next_session_id();

  SessionStart start;
  start.sid = reply.sid;
  start.grant = std::move(*grant);
  start.client = client;
  start.link = link;
  start.lanes = std::move(lanes);
  start.keys = std::make_unique<secure::SessionKeys>(std::move(shook->keys));
  start.control_out = std::move(shook->control_out);
  start.control_in = std::move(shook->control_in);
  start.bulk_out = std::move(*bulk);
  // The datagram sealing key moves out of `start.keys` into the shared state; the file secrets
  // used further down are still read from `start.keys`.
  start.shared = std::make_shared<SessionShared>(client->executor(), clock, link->conn,
                                                 std::move(start.keys->control_datagram.seal), start.grant.session_id);
  // The queue and the bulk channel must exist before the files server, whose sink holds both.
  start.queue = std::make_shared<CommandQueue>(client->executor(), clock);
  start.bulk = std::make_shared<Channel<Frame>>(client->executor(), kBulkFrames);
  start.mic = std::make_shared<Channel<Bytes>>(client->executor(), kMicQueueDepth);
  // The controller's own offers are served through the session's queue and
  // bulk lane; the unconfirmed-offer marker is the one input waits behind.
  start.files = std::make_shared<files::FilesServer>(
      client->executor(), clock, std::make_unique<ControllerFileSink>(start.queue, start.bulk),
      std::shared_ptr<UnconfirmedOffer>(start.shared, &start.shared->unconfirmed_offer));
  start.fetches = std::make_shared<FilesEngine>(client->executor(), start.keys->files_receive_secret);
  // A weak reference, so the streamer's callback doesn't keep the session's shared state alive.
  // Once that state is gone the callback returns empty connections.
  std::weak_ptr<SessionShared> lanes_of = start.shared;
  start.streamer = std::make_shared<files::FetchStreamer>(
      client->executor(), clock, start.grant.session_id,
      [lanes_of]() -> files::FileLaneConns {
        auto shared = lanes_of.lock();
        if (!shared) return {};
        return {shared->paths.current_direct_connection(), shared->paths.relay()};
      },
      start.keys->files_send_secret);
  files::attach_fetch_streamer(*start.files, start.streamer);
  start.sink = std::move(sink);
  start.clipboard = std::move(clipboard);
  start.clock = &clock;
  // The client's environment may supply its own runner; otherwise the regular session loop runs.
  SessionRunner run = client->env().run_session ? client->env().run_session : run_controller_session;
  auto session = spawn_session(*client, std::move(run), std::move(start));
  client->insert_session(reply.sid, std::move(session));
  log::get(kLogTarget)->info("session established sid={} code={} host={} safety={}", reply.sid, reply.code,
                             reply.host_name, reply.safety);
  co_return reply;
}

}  // namespace corvane::link::controller
