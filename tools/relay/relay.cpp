/*
 * Serves each client from its hello to the end of its connection, moving control messages, lanes
 * and datagrams between the two sides of a session. One coroutine admits a client, runs its
 * reader, writers and forwarders as concurrent tasks, and removes it from the tables afterwards.
 * Message handlers change the tables under one mutex and only collect their answers; the reader
 * queues those once the mutex is free, since queueing can wait. The tables hold clients weakly, so
 * a client lives as long as the coroutines that use it.
 */
#include "tools/relay/relay.h"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/channel.h"
#include "base/log.h"
#include "link/lanes.h"
#include "link/wire.h"

namespace corvane::tools::relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using link::Bytes;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;

namespace {

constexpr std::string_view kLog = "corvane_test_relay";
// Datagrams held for one client while its connection's send buffer is full,
// like a router's output queue: about what a UDP socket's default receive
// buffer holds (208 KiB). Beyond it new ones are dropped, as a router drops.
constexpr std::size_t kDatagramQueue = 192;

std::shared_ptr<spdlog::logger> logger() { return log::get(kLog); }

// A frame of a message no version assigns yet: [6, [42]].
void append_newer_frame(Bytes& out) {
  // The length 5 in four little-endian bytes, then five bytes of CBOR: an array of two, the
  // variant, an array of one, and 42 behind its one-byte integer mark. The variant fits in a
  // single byte only while it is below 24.
  const std::uint8_t frame[] = {5, 0, 0, 0, 0x82, static_cast<std::uint8_t>(kNewerServerVariant), 0x81, 0x18, 42};
  // resize + memcpy rather than insert: GCC 12 at -O3 misreads the insert
  // as an overflow (-Wstringop-overflow).
  const std::size_t at = out.size();
  out.resize(at + sizeof frame);
  std::memcpy(out.data() + at, frame, sizeof frame);
}

// An `Incoming` for the session whose peer address is of kind 2, which no
// version assigns: [3, [id, ["x", [2, h'01020304']], null, h'']].
void append_malformed_incoming_frame(Bytes& out, std::uint64_t session_id) {
  // CBOR for an array of two, variant 3, an array of four, and the mark of a 64-bit integer. That
  // integer is big-endian, so the loop starts from the top byte.
  Bytes body = {0x82, 0x03, 0x84, 0x1b};
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(session_id >> (8 * i)));
  const std::uint8_t rest[] = {0x82, 0x61, 'x', 0x82, 0x02, 0x44, 1, 2, 3, 4, 0xf6, 0x40};
  body.insert(body.end(), std::begin(rest), std::end(rest));
  const auto n = static_cast<std::uint32_t>(body.size());
  // The frame's length is little-endian, unlike the integers inside. The body is 4 + 8 + 12 = 24
  // bytes, so the prefix is 24, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
}

// Needs at least eight bytes; the caller checks. The last byte is shifted in first, so 1, 2 and
// six zeros give 0x0201, or 513.
std::uint64_t read_u64le(std::span<const std::uint8_t> p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[static_cast<std::size_t>(i)];
  return v;
}

// Passes a stream on to another until its end; a reset or a stop is passed
// on with its code. Each piece goes on as the buffer it was read in: QUIC
// hands its received blocks over whole, so forwarding copies nothing.
awaitable<void> pipe_stream(link::LaneRecvStream& in, link::LaneSendStream& out) {
  constexpr std::size_t kPiece = 65536;
  for (;;) {
    // The next piece is read only after the last one was taken by the other side, so a slow
    // receiver slows the sender and at most one piece is held here.
    auto piece = co_await in.read_chunk(kPiece);
    if (!piece) {
      const auto& e = piece.error();
      // Only a reset carries a code of the sender's. Any other failure, such as a lost connection,
      // is passed on as 0.
      out.reset(e.kind == link::StreamError::Kind::Reset ? link::clamp_code(e.code) : 0);
      co_return;
    }
    // An empty piece is the stream's regular end, so the other side is finished, not reset.
    if (piece->empty()) {
      out.finish();
      co_return;
    }
    auto w = co_await out.write_chunk(std::move(*piece));
    if (!w) {
      const auto& e = w.error();
      in.stop(e.kind == link::StreamWriteError::Kind::Stopped ? link::clamp_code(e.code) : 0);
      co_return;
    }
  }
}

}  // namespace

// What the relay keeps of a client after its hello. The const members are readable without the
// mutex; the two channels are how other clients' tasks hand it something to send.
struct Relay::Client {
  Client(asio::any_io_executor executor, std::uint64_t serial, ClientConnPtr conn, proto::ClientHello hello)
      : serial(serial),
        conn(std::move(conn)),
        hello(std::move(hello)),
        outbox(executor, kOutboxDepth),
        datagrams(executor, kDatagramQueue) {}

  const std::uint64_t serial;
  const ClientConnPtr conn;
  const proto::ClientHello hello;
  Channel<Bytes> outbox;  // frames for the control stream, in order
  // Datagrams to this client that found its connection's send buffer full,
  // sent by its datagram writer as room frees.
  Channel<Bytes> datagrams;
  // Under the relay's mutex.
  std::optional<std::uint32_t> code;  // a host's registered code
  // Stays set for the life of the connection, even after a release, so a connection registers at
  // most once.
  bool registered = false;
  bool released = false;

  bool is_host() const { return hello.role == proto::RelayRole::Host; }
};

Relay::Relay(asio::any_io_executor executor, RelayOptions options, Clock& clock)
    : executor_(executor), options_(options), clock_(clock), tasks_(executor, std::string(kLog)),
      random_(std::random_device{}()), limits_(clock) {}

Relay::~Relay() { stop(); }

void Relay::spawn(ClientConnPtr conn) { tasks_.spawn("client", serve(std::move(conn))); }

// Strong pointers are gathered under the mutex and the closes made after it is released. A
// connection that has not yet sent a valid hello is in no table; stopping the tasks is what ends
// it.
void Relay::stop() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [serial, weak] : clients_)
      if (auto c = weak.lock()) clients.push_back(std::move(c));
  }
  for (auto& c : clients) c->conn->close(kCloseNormal, "relay stopping");
  tasks_.stop();
}

awaitable<void> Relay::join() { co_await tasks_.join(); }

// Closes every client of one role while the relay runs on. Their coroutines see the close and
// clean up as for any lost client, so a host's code stays reserved and it can come back to it.
void Relay::cut(proto::RelayRole role) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [serial, weak] : clients_)
      if (auto c = weak.lock(); c && c->hello.role == role) clients.push_back(std::move(c));
  }
  for (auto& c : clients) c->conn->close(kCloseCut, kCutReason);
}

// Counts hosts that are offline too, until pruning forgets them.
std::size_t Relay::registered_codes() const {
  std::lock_guard lock(mutex_);
  return hosts_.size();
}
std::size_t Relay::online_hosts() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(hosts_.begin(), hosts_.end(), [](const auto& e) { return !e.second.online.expired(); }));
}
std::size_t Relay::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}
std::size_t Relay::client_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}
// Expired tokens still count until the next pruning removes them.
std::size_t Relay::resume_tokens() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [code, entry] : hosts_) n += entry.tokens.size();
  return n;
}

// Admits a client. One deadline covers both the control stream and the hello, so a client that is
// slow with the first has less time left for the second.
awaitable<void> Relay::serve(ClientConnPtr conn) {
  const auto deadline = clock_.now() + kHelloTimeout;
  auto control = co_await (conn->accept_control() || clock_.sleep_until(deadline));
  // Index 1 means the clock won the race. Otherwise the stream arrived or failed, which the second
  // test tells.
  if (control.index() == 1 || !std::get<0>(control)) {
    conn->close(kCloseProtocol, "no control stream");
    co_return;
  }
  ControlStream stream = std::move(*std::get<0>(control));
  auto first = co_await (link::read_frame(*stream.recv, proto::kRelayControlFrameLimit) ||
                         clock_.sleep_until(deadline));
  if (first.index() == 1) {
    logger()->info("no hello in time transport={}", conn->transport());
    conn->close(kCloseProtocol, "no hello");
    co_return;
  }
  auto& body = std::get<0>(first);
  if (!body || !*body) {
    conn->close(kCloseProtocol, "no hello");
    co_return;
  }
  auto hello = proto::decode_client_hello(**body);
  if (!hello) {
    logger()->info("refused a connection whose first message is not a hello error={} transport={}",
                   log::cut(hello.error().to_string()), conn->transport());
    conn->close(kCloseProtocol, "expected a hello");
    co_return;
  }
  // Decoding lets other role values through, while everything after this assumes one of these two.
  if (hello->role != proto::RelayRole::Host && hello->role != proto::RelayRole::Controller) {
    conn->close(kCloseProtocol, "unknown role");
    co_return;
  }

  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mutex_);
    client = std::make_shared<Client>(executor_, next_serial_++, conn, std::move(*hello));
    clients_[client->serial] = client;
  }
  logger()->info("client connected serial={} role={} transport={}", client->serial,
                 proto::relay_role_name(client->hello.role), conn->transport());
  // The tables must lose the client on either way out. If an exception skipped this, a host's
  // entry would never get the time it went offline, from which its expiry is counted.
  try {
    co_await run_client(client, std::move(stream));
  } catch (...) {
    forget(client);
    throw;
  }
  forget(client);
  logger()->info("client gone serial={}", client->serial);
}

awaitable<void> Relay::run_client(std::shared_ptr<Client> client, ControlStream control) {
  auto conn = client->conn;
  if (options_.silent) {
    // Holds the control stream open and says nothing.
    co_await conn->closed();
    co_return;
  }
  TaskSet tasks(executor_, std::string(kLog));
  // The one task that writes to the control stream, so frames go out whole and in the order they
  // were queued.
  tasks.spawn("control writer", write_control(client, std::move(control.send)));

  Bytes answer;
  if (options_.wrong_hello) {
    // A valid message, but not a hello. It is treated like a version mismatch from here on, so no
    // lane or datagram is served.
    proto::encode_server_msg_frame(answer, sm::HostOnline{0});
  } else {
    proto::encode_server_hello_frame(
        answer, proto::ServerHello{options_.max_version, client->serial, options_.min_version, std::nullopt});
  }
  client->outbox.try_send(std::move(answer));
  const bool compatible =
      !options_.wrong_hello &&
      proto::negotiate_with_client(client->hello, options_.min_version, options_.max_version).has_value();
  if (!compatible) {
    // The client sees the mismatch in the answer and goes; give it time to.
    client->outbox.close();
    // The closed outbox lets the writer send the answer and finish the stream. The timer bounds
    // the wait for a client that doesn't leave by itself.
    co_await (conn->closed() || clock_.sleep_for(kHelloTimeout));
    conn->close(kCloseProtocol, "incompatible version");
    co_return;
  }

  // Started only once the versions agree, so nothing is forwarded for a client that is about to be
  // turned away.
  tasks.spawn("lanes", accept_lanes(client));
  tasks.spawn("datagrams", forward_datagrams(client));
  tasks.spawn("datagram writer", write_datagrams(client));
  // It captures nothing: the client and the stream are parameters, so the coroutine's own frame
  // keeps them alive.
  auto reader = [](Relay& self, std::shared_ptr<Client> c, link::RecvStreamPtr recv) -> awaitable<void> {
    co_await self.read_control(c, *recv);
    // The client finished its control stream (or broke it): wait for the
    // connection to end, with our side finished too.
    c->outbox.close();
    co_await c->conn->closed();
  };
  // The end of the control stream alone doesn't end this wait, as the reader then waits for the
  // connection too. Lanes and datagrams keep flowing until that closes.
  co_await (conn->closed() || reader(*this, client, std::move(control.recv)));
  // Closing the channels ends the waits of both writers, and of another client's reader that is
  // waiting for room in this outbox.
  client->outbox.close();
  client->datagrams.close();
  tasks.stop();
}

// Ends when the outbox is closed and empty, and then finishes the stream. After a failed write
// there is nothing left to finish, so it just returns.
awaitable<void> Relay::write_control(std::shared_ptr<Client> client, link::SendStreamPtr send) {
  for (;;) {
    auto frame = co_await client->outbox.receive();
    if (!frame) break;
    auto w = co_await send->write_all(*frame);
    if (!w) co_return;
  }
  send->finish();
}

// Handles one message at a time, answers included, so a client's requests take effect in the order
// sent. It returns when the stream ends or breaks, or when a handler refuses to go on.
awaitable<void> Relay::read_control(std::shared_ptr<Client> client, link::LaneRecvStream& recv) {
  for (;;) {
    auto frame = co_await link::read_frame(recv, proto::kRelayControlFrameLimit);
    if (!frame) {
      logger()->info("control stream failed serial={} error={}", client->serial, log::cut(frame.error().text()));
      client->conn->close(kCloseProtocol, frame.error().text());
      co_return;
    }
    if (!*frame) co_return;  // the client finished its side
    const Bytes& body = **frame;
    auto message = proto::decode_client_msg(body);
    if (!message) {
      logger()->info("malformed control message serial={} error={}", client->serial,
                     log::cut(message.error().to_string()));
      client->conn->close(kCloseProtocol, "malformed message");
      co_return;
    }
    // Skipped rather than treated as malformed, so a newer client can stay connected.
    if (message->is_newer()) {
      log::limited(limits_.malformed, *logger(), log::Level::debug,
                   "skipping a message from a newer version variant={} len={}", message->newer_variant.raw,
                   body.size());
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (client->released) continue;  // a released host's stream is over
    }
    bool keep = true;
    Outgoings out;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          const bool for_host = !std::is_same_v<M, cm::Connect>;
          // Connect is the controller's one message and the rest are a host's. A message from the
          // wrong side is dropped, but the connection stays.
          if (for_host != client->is_host()) {
            log::limited(limits_.wrong_role, *logger(), log::Level::warn,
                         "ignoring a message for the other role serial={} message={}", client->serial, M::kName);
            return;
          }
          if constexpr (std::is_same_v<M, cm::Register>) keep = on_register(client, m, out);
          if constexpr (std::is_same_v<M, cm::Connect>) on_connect(client, m, out);
          if constexpr (std::is_same_v<M, cm::Release>) on_release(client);
          if constexpr (std::is_same_v<M, cm::Rekey>) keep = on_rekey(client, m, out);
        },
        static_cast<const proto::ClientMsg::variant&>(*message->message));
    // Reading resumes once every answer has found room: a client that sends
    // faster than its targets read waits for them.
    for (auto& o : out) co_await send(std::move(o.to), std::move(o.message), o.malformed);
    // With a close code set, the registration is answered by that close after a delay. Without
    // one, the handler has already closed the outbox or the connection, and returning is enough.
    if (!keep) {
      if (options_.close_on_register && options_.close_on_register->code) {
        co_await clock_.sleep_for(kCloseOnRegisterDelay);
        client->conn->close(*options_.close_on_register->code, kNotRegisteringReason);
      }
      co_return;
    }
  }
}

// Gives a host its code: the saved one if it is unknown here or its secret matches, otherwise a
// new one. A saved code held under another secret is left alone. Returns false when the control
// stream is to be read no further.
bool Relay::on_register(const std::shared_ptr<Client>& client, const cm::Register& m, Outgoings& out) {
  std::uint32_t code = 0;
  proto::RelaySecret secret{};
  std::shared_ptr<Client> displaced;
  std::vector<std::shared_ptr<Client>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (client->registered) {
      log::limited(limits_.repeated, *logger(), log::Level::warn, "ignoring a second registration serial={}",
                   client->serial);
      return true;
    }
    client->registered = true;
    if (options_.close_on_register) {
      // The close itself follows in read_control, after the hello had time
      // to arrive.
      client->outbox.close();
      return false;
    }
    // Done before the lookup, so codes of hosts gone for too long are free again.
    prune_locked();
    HostEntry* entry = nullptr;
    // A saved code no controller could dial (an older relay handed those
    // out) is replaced by a new one.
    if (m.saved && is_dialable_code(m.saved->code)) {
      auto it = hosts_.find(m.saved->code);
      if (it == hosts_.end()) {
        // A relay that started afresh gives a host back the code it saved.
        entry = &hosts_[m.saved->code];
        entry->secret = m.saved->secret;
        code = m.saved->code;
      } else if (it->second.secret == m.saved->secret) {
        // The matching secret shows it is the same host. Its earlier connection may not have ended
        // yet, so that one is remembered and closed below.
        entry = &it->second;
        code = m.saved->code;
        displaced = entry->online.lock();
      }
    }
    if (entry == nullptr) {
      auto fresh = new_code_locked();
      if (!fresh) {
        log::limited(limits_.repeated, *logger(), log::Level::warn,
                     "refused a registration: every code is taken serial={} codes={}", client->serial, hosts_.size());
        client->conn->close(kCloseNoCode, "no control code is free");
        return false;
      }
      code = *fresh;
      entry = &hosts_[code];
      entry->secret = random16_locked();
    } else if (m.rekey) {
      // Only for a kept code, as a new one has just got its secret. Dropping the tokens means
      // controllers from before can't resume with them.
      entry->secret = random16_locked();
      entry->tokens.clear();
    }
    // Set before the displaced connection is closed: when that one is forgotten it finds another
    // client here and leaves the entry alone.
    entry->online = client;
    client->code = code;
    secret = entry->secret;
    // The list is emptied as it is read, so each waiting controller hears of the return once and
    // must ask again to be told again.
    for (auto& w : entry->waiting)
      if (auto c = w.lock()) watchers.push_back(std::move(c));
    entry->waiting.clear();
    if (displaced == client) displaced.reset();
  }
  if (displaced) displaced->conn->close(kCloseNormal, "registered elsewhere");
  logger()->info("host registered serial={} kept_code={}", client->serial, m.saved && m.saved->code == code);
  if (options_.host_online_first) out.push_back({client, sm::HostOnline{code}});
  // Queued ahead of the watchers' messages, so the host's answer is in its outbox before a waiting
  // controller learns it can dial.
  out.push_back({client, sm::Registered{code, secret}});
  if (options_.repeat_registered) out.push_back({client, sm::Registered{code, secret}});
  for (auto& w : watchers) out.push_back({std::move(w), sm::HostOnline{code}});
  return true;
}

// Checks in order: the refusal switch, an unknown code, a host that is offline, and a resume token
// that no longer holds. Only a request that passes them all gets a session, and each outcome is
// answered with the request's own id.
void Relay::on_connect(const std::shared_ptr<Client>& client, const cm::Connect& m, Outgoings& out) {
  if (options_.refuse) {
    out.push_back({client, sm::ConnectResult{m.req_id, std::nullopt, *options_.refuse}});
    return;
  }
  std::shared_ptr<Client> host;
  std::uint64_t session_id = 0;
  proto::ResumeTokenBytes token{};
  std::optional<proto::ConnectRefusal> refusal;
  {
    std::lock_guard lock(mutex_);
    prune_locked();
    auto it = hosts_.find(m.code);
    if (it == hosts_.end()) {
      refusal = proto::ConnectRefusal::NotFound;
    } else if (host = it->second.online.lock(); !host) {
      // Told again with HostOnline once the host is back.
      auto& waiting = it->second.waiting;
      // An earlier entry of the same controller goes first, so asking five times while the host is
      // away still brings one notice.
      std::erase_if(waiting, [&](const std::weak_ptr<Client>& w) { return w.expired() || w.lock() == client; });
      waiting.push_back(client);
      refusal = proto::ConnectRefusal::Offline;
    } else if (auto& tokens = it->second.tokens;
               m.resume && std::none_of(tokens.begin(), tokens.end(), [&](const Token& t) {
                 // The expiry is tested here because pruning runs only now and then and may have
                 // left an old token in the list. A request without a token skips this check
                 // altogether.
                 return t.bytes == *m.resume && t.expires > clock_.now();
               })) {
      // A token given out before the host changed its secret (the host
      // disconnected every controller since), or one too old.
      refusal = proto::ConnectRefusal::Revoked;
    } else {
      session_id = new_session_id_locked();
      sessions_[session_id] = Session{host, client};
      // Each grant adds a fresh token, a resumed one too. The token used to resume is not taken
      // away and holds until its own expiry.
      token = random16_locked();
      tokens.push_back({token, clock_.now() + kResumeTokenLifetime});
    }
  }
  if (refusal) {
    log::limited(limits_.connects, *logger(), log::Level::info, "refused a connect request serial={} reason={}",
                 client->serial, proto::connect_refusal_name(*refusal));
    out.push_back({client, sm::ConnectResult{m.req_id, std::nullopt, refusal}});
    return;
  }
  log::limited(limits_.connects, *logger(), log::Level::info, "session granted session={} host={} controller={}",
               session_id, host->serial, client->serial);
  // The host's message is queued before the controller's, so the host's notice is under way before
  // the controller knows the session id and can open lanes.
  out.push_back({host,
                 sm::Incoming{session_id, proto::Peer{client->hello.name, client->conn->remote().address()},
                              // Each side hears its own address as seen here: the
                              // first of its direct-path candidates.
                              proto::SocketAddr::from_endpoint(host->conn->remote()), m.init},
                 options_.malformed_incoming});
  out.push_back({client, sm::ConnectResult{m.req_id,
                                           proto::SessionGrant{session_id, host->hello.name, host->hello.os, token,
                                                               proto::SocketAddr::from_endpoint(client->conn->remote())},
                                           std::nullopt}});
}

// Gives the code up for good: the entry goes with its tokens and its waiting controllers, unlike a
// lost connection, which keeps it.
void Relay::on_release(const std::shared_ptr<Client>& client) {
  {
    std::lock_guard lock(mutex_);
    if (client->code) {
      auto it = hosts_.find(*client->code);
      // A host displaced by a newer connection still remembers the code, but must not erase the
      // entry that is now the other's.
      if (it != hosts_.end() && it->second.online.lock() == client) hosts_.erase(it);
      client->code.reset();
    }
    client->released = true;
  }
  logger()->info("host released its code serial={}", client->serial);
  // Finishes the relay's side of the control stream after what is queued.
  client->outbox.close();
}

// Replaces the secret for the host that currently holds the code and knows the present secret;
// anything else ends the connection. Sessions already running go on, but their tokens no longer
// resume.
bool Relay::on_rekey(const std::shared_ptr<Client>& client, const cm::Rekey& m, Outgoings& out) {
  proto::RelaySecret secret{};
  {
    std::lock_guard lock(mutex_);
    auto it = client->code ? hosts_.find(*client->code) : hosts_.end();
    // The end of the table is tested first, as the other two conditions look into the entry.
    if (it == hosts_.end() || it->second.online.lock() != client || it->second.secret != m.secret) {
      logger()->warn("refused a rekey with a wrong secret serial={}", client->serial);
      client->conn->close(kCloseProtocol, "wrong secret");
      return false;
    }
    it->second.secret = random16_locked();
    it->second.tokens.clear();
    secret = it->second.secret;
  }
  out.push_back({client, sm::Rekeyed{secret}});
  return true;
}

awaitable<void> Relay::send(std::shared_ptr<Client> client, proto::ServerMsg message, bool malformed) {
  Bytes frames;
  // Put into the same buffer as the real message, so the two are queued as one and nothing comes
  // between them.
  if (options_.newer_variants) append_newer_frame(frames);
  if (auto* in = std::get_if<sm::Incoming>(&message); in != nullptr && malformed) {
    append_malformed_incoming_frame(frames, in->session_id);
  } else {
    proto::encode_server_msg_frame(frames, message);
  }
  // The outbox closes when its client goes, which ends the wait.
  co_await client->outbox.send(std::move(frames));
}

// Takes a client out of all tables. A host's entry stays, stamped with the time, so that it can
// return to its code. The caller must still hold the client, or the comparisons through weak
// pointers would no longer recognise it.
void Relay::forget(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  clients_.erase(client->serial);
  if (client->code) {
    auto it = hosts_.find(*client->code);
    // False for a host that was displaced, whose code is online through another connection.
    if (it != hosts_.end() && it->second.online.lock() == client) {
      it->second.online.reset();
      it->second.offline_since = clock_.now();
    }
  }
  // Sessions end with either side. Those whose other side has already vanished are cleared in the
  // same pass, and erase returns the next position, so the walk stays valid.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const bool ends_here = it->second.host.lock() == client || it->second.controller.lock() == client ||
                           it->second.host.expired() || it->second.controller.expired();
    it = ends_here ? sessions_.erase(it) : std::next(it);
  }
}

// Returns the other side of a session, held strongly while the caller uses it. Null means an
// unknown session, a side that is gone, or a session the client has no part in, so a client
// reaches only its own peers.
std::shared_ptr<Relay::Client> Relay::peer_of(const Client& client, std::uint64_t session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  auto host = it->second.host.lock();
  auto controller = it->second.controller.lock();
  if (host.get() == &client) return controller;
  if (controller.get() == &client) return host;
  return nullptr;  // a session of other clients
}

// Gives each lane a task of its own, so one that waits on a slow peer holds up neither the others
// nor the accepting of new ones.
awaitable<void> Relay::accept_lanes(std::shared_ptr<Client> client) {
  TaskSet lanes(executor_, std::string(kLog));
  for (;;) {
    auto stream = co_await client->conn->accept_uni();
    if (!stream) co_return;
    lanes.spawn("lane", forward_lane(client, std::move(*stream)));
  }
}

awaitable<void> Relay::forward_lane(std::shared_ptr<Client> client, link::RecvStreamPtr stream) {
  auto header = co_await link::read_lane_header(std::move(stream), clock_);
  if (!header) co_return;
  auto peer = peer_of(*client, header->session_id);
  if (!peer) {
    logger()->debug("refused a lane of a session that isn't the client's serial={}", client->serial);
    header->stream->stop(0);
    co_return;
  }
  auto out = co_await peer->conn->open_uni();
  if (!out) {
    header->stream->stop(0);
    co_return;
  }
  (*out)->set_priority(link::lane_priority(header->kind));
  // The header was read off the incoming stream to find the session, so it is written again ahead
  // of the content.
  const auto bytes = link::encode_lane_header(header->session_id, link::lane_code(header->kind).value_or(0));
  if (!co_await (*out)->write_all(bytes)) {
    header->stream->stop(0);
    co_return;
  }
  co_await pipe_stream(*header->stream, **out);
}

awaitable<void> Relay::forward_datagrams(std::shared_ptr<Client> client) {
  for (;;) {
    auto datagram = co_await client->conn->read_datagram();
    if (!datagram) co_return;
    // A datagram under eight bytes can't hold a session id; the size is tested first because the
    // read assumes them.
    auto peer = datagram->size() >= 8 ? peer_of(*client, read_u64le(*datagram)) : nullptr;
    if (!peer || options_.drop_datagrams || lose_datagram()) {
      ++datagrams_dropped_;
      continue;
    }
    // The peer's send buffer takes what it has room for while nothing waits
    // before it; the rest waits in the peer's queue, and only a full queue
    // drops (the relay's forwarding never drops for want of a turn).
    if (peer->datagrams.size() == 0 && peer->conn->datagram_room() >= datagram->size()) {
      peer->conn->send_datagram(*datagram);
      ++datagrams_forwarded_;
    } else if (peer->datagrams.try_send(std::move(*datagram)) == Channel<Bytes>::TrySend::sent) {
      ++datagrams_forwarded_;
    } else {
      // A datagram lost to a full queue counts in both totals, so the second is a part of the
      // first.
      ++datagrams_dropped_;
      ++datagrams_queue_full_;
    }
  }
}

// Draws from 0 to 99 and loses the draws below the percentage: at 25, the numbers 0 to 24; at 100,
// all of them. The mutex guards the generator, which the handlers share.
bool Relay::lose_datagram() {
  if (options_.datagram_loss_percent == 0) return false;
  std::lock_guard lock(mutex_);
  return std::uniform_int_distribution<std::uint32_t>(0, 99)(random_) < options_.datagram_loss_percent;
}

// Sends what had to queue, one at a time, waiting for room before each. Ends when the queue is
// closed or a send fails.
awaitable<void> Relay::write_datagrams(std::shared_ptr<Client> client) {
  for (;;) {
    auto datagram = co_await client->datagrams.receive();
    if (!datagram) co_return;
    if (!co_await client->conn->send_datagram_wait(*datagram)) co_return;
  }
}

// Tries a few random codes first, which nearly always works while the space is mostly free. Empty
// only when each code in the range is taken.
std::optional<std::uint32_t> Relay::new_code_locked() {
  // The configured count is brought into range, so 0 still leaves one code and the distribution
  // below stays valid.
  const std::uint32_t count = std::clamp<std::uint32_t>(options_.code_count, 1, kCodeSpace);
  std::uniform_int_distribution<std::uint32_t> offsets(0, count - 1);
  for (int i = 0; i < kRandomCodeAttempts; ++i) {
    const std::uint32_t code = kFirstCode + offsets(random_);
    if (!hosts_.contains(code)) return code;
  }
  // A crowded space: the first free code from a random one on, wrapping
  // around, found by walking the ordered table alongside.
  std::uint32_t code = kFirstCode + offsets(random_);
  auto it = hosts_.lower_bound(code);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The iterator is at the first taken code not below this one, so a mismatch means the code is
    // free. With offsets 2 and 3 taken and a start at 2, two steps pass them and 4 is returned.
    if (it == hosts_.end() || it->first != code) return code;
    ++it;
    if (++code == kFirstCode + count) {
      // Past the last code the walk goes on from the first, and the iterator has to be looked up
      // again to match.
      code = kFirstCode;
      it = hosts_.lower_bound(code);
    }
  }
  return std::nullopt;
}

// Runs from registrations and connect requests, not from a timer, and does nothing until the
// interval has passed. Stale entries can therefore outlast their limits, and callers must not
// count on their being gone.
void Relay::prune_locked() {
  const auto now = clock_.now();
  if (now < next_prune_) return;
  next_prune_ = now + kPruneInterval;
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    auto& entry = it->second;
    std::erase_if(entry.tokens, [&](const Token& t) { return t.expires <= now; });
    std::erase_if(entry.waiting, [](const std::weak_ptr<Client>& w) { return w.expired(); });
    // The offline time means something only while no connection holds the code, so both conditions
    // are needed.
    const bool forgotten = entry.online.expired() && now - entry.offline_since >= kOfflineHostLifetime;
    it = forgotten ? hosts_.erase(it) : std::next(it);
  }
}

proto::RelaySecret Relay::random16_locked() {
  proto::RelaySecret out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    for (auto& b : out) b = static_cast<std::uint8_t>(random_());
  }
  return out;
}

std::uint64_t Relay::new_session_id_locked() {
  for (;;) {
    const std::uint64_t id = random_();
    // Zero is never handed out, and an id still in use is drawn again, since it would overwrite a
    // running session.
    if (id != 0 && !sessions_.contains(id)) return id;
  }
}

}  // namespace corvane::tools::relay
