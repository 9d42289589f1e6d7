/*
 * Normalises and filters peer addresses, and finds punch probes among received datagrams. A
 * datagram goes from the inspector installed by `attach` through `inspect`, which splits coalesced
 * reads, to `probe`, which looks the token up and queues a newly seen port for the listener. The
 * owner reads the queue through its ListenerHandle, whose destruction removes the registration.
 * Handles keep the punch socket alive, while the endpoint's callback holds it weakly.
 */
#include "link/direct/socket.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace corvane::link::direct {
namespace {

bool usable_v4(const boost::asio::ip::address_v4& a) {
  return !a.is_unspecified() && a != boost::asio::ip::address_v4::broadcast() && !a.is_multicast();
}

bool usable_v6(const boost::asio::ip::address_v6& a) {
  return !a.is_unspecified() && !a.is_multicast() && !a.is_link_local();
}

}  // namespace

udp::endpoint canonical_address(const udp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) {
      return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), address.port()};
    }
    // Endpoint equality includes the scope id, so without this one address could count as two.
    v6.scope_id(0);
    return {v6, address.port()};
  }
  return address;
}

std::vector<udp::endpoint> usable_peer_candidates(std::span<const udp::endpoint> offered,
                                                  std::optional<udp::endpoint> local) {
  std::vector<udp::endpoint> out;
  // Without a local endpoint the socket's family is unknown, so no candidate can be judged
  // reachable.
  if (!local) return out;
  const bool v6_socket = local->address().is_v6();
  // The cap applies before the filter, so unusable entries use up places: of ten offered with port
  // 0 on the first three, at most five remain.
  for (const auto& raw : offered.first(std::min(offered.size(), kMaxCandidates))) {
    const auto a = canonical_address(raw);
    if (a.port() == 0) continue;
    // IPv4 candidates are kept for either socket family, IPv6 ones just for an IPv6 socket.
    if (a.address().is_v4() ? !usable_v4(a.address().to_v4())
                            : (!v6_socket || !usable_v6(a.address().to_v6()))) {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::string address_text(const udp::endpoint& address) {
  // A dual-stack socket's IPv4 peers show as the IPv4 addresses they are.
  const auto e = canonical_address(address);
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string addresses_text(const std::vector<udp::endpoint>& list) {
  std::string out = "[";
  for (const auto& a : list) {
    if (out.size() > 1) out += ", ";
    out += address_text(a);
  }
  return out + "]";
}

std::array<std::uint8_t, kProbeSize> punch_probe(const PunchToken& token) {
  std::array<std::uint8_t, kProbeSize> out{};
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), out.begin());
  // The token fills bytes 4 to 19, right behind the magic; `inspect` reads it back from the same
  // place.
  std::copy(token.begin(), token.end(), out.begin() + kProbeMagic.size());
  return out;
}

// ---------------------------------------------------------------- listeners

ListenerHandle& ListenerHandle::operator=(ListenerHandle&& other) noexcept {
  if (this != &other) {
    // The registration held so far has to go before its socket and token are overwritten, or
    // nothing could remove it any more.
    release();
    socket_ = std::move(other.socket_);
    receiver_ = std::move(other.receiver_);
    // The token is copied, but the other handle's socket_ is now null, so its own release does
    // nothing.
    token_ = other.token_;
  }
  return *this;
}

ListenerHandle::~ListenerHandle() { release(); }

void ListenerHandle::release() {
  // A null socket_ marks a handle that is empty, moved from or already released, which makes
  // repeated calls harmless.
  if (!socket_) return;
  socket_->remove_listener(token_);
  socket_.reset();
  receiver_ = {};
}

boost::asio::awaitable<std::optional<udp::endpoint>> ListenerHandle::next() {
  if (!receiver_) co_return std::nullopt;
  co_return co_await receiver_.receive();
}

std::shared_ptr<PunchSocket> PunchSocket::attach(quic::Endpoint& endpoint) {
  auto socket = std::make_shared<PunchSocket>(endpoint.executor());
  // Once the last owner of the punch socket is gone, the callback finds nothing to lock and does
  // nothing.
  endpoint.set_datagram_inspector(
      [weak = std::weak_ptr<PunchSocket>(socket)](const udp::endpoint& from,
                                                 std::span<const std::uint8_t> bytes, std::size_t segment) {
        if (auto s = weak.lock()) s->inspect(from, bytes, segment);
      });
  return socket;
}

void PunchSocket::inspect(const udp::endpoint& from, std::span<const std::uint8_t> bytes,
                          std::size_t segment) {
  const std::size_t length = bytes.size();
  // A read no longer than one segment is a single packet, and that can be a probe only at exactly
  // kProbeSize bytes. Longer reads hold several packets and go on to be split.
  if (length != kProbeSize && length <= segment) return;
  // A step of at least 1 keeps the loop moving when segment is 0.
  const std::size_t step = segment == 0 ? 1 : segment;
  for (std::size_t at = 0; at < length; at += step) {
    // The last packet may be shorter than the rest: 1220 bytes in segments of 1200 give parts of
    // 1200 and 20, and the second is checked as a probe.
    const auto part = bytes.subspan(at, std::min(step, length - at));
    if (part.size() != kProbeSize || !std::equal(kProbeMagic.begin(), kProbeMagic.end(), part.begin())) continue;
    PunchToken token;
    std::copy(part.begin() + kProbeMagic.size(), part.end(), token.begin());
    probe(token, from);
  }
}

void PunchSocket::probe(const PunchToken& token, const udp::endpoint& from) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(token);
  if (it == listeners_.end()) return;
  auto& l = it->second;
  const auto a = canonical_address(from);
  if (l.remaining == 0 || a.port() == 0 || l.known.empty()) return;
  if (std::find(l.known.begin(), l.known.end(), a) != l.known.end()) return;
  const bool same_host = std::any_of(l.known.begin(), l.known.end(),
                                     [&](const udp::endpoint& k) { return k.address() == a.address(); });
  if (!same_host) return;
  // Recorded before queueing, so repeated probes from this address are reported once and use up
  // `remaining` once.
  l.known.push_back(a);
  --l.remaining;
  // A full or closed queue loses the address; it stays known, so it is not
  // reported later either.
  (void)l.sender.try_send(a);
}

// `probe` compares canonical addresses, so `known` has to hold canonical ones, as
// usable_peer_candidates returns. With an empty `known` the listener never reports anything.
ListenerHandle PunchSocket::add_listener(const PunchToken& token, std::vector<udp::endpoint> known,
                                         std::size_t remaining, std::size_t capacity) {
  auto [sender, receiver] = make_inbox<udp::endpoint>(executor_, capacity);
  {
    std::lock_guard lock(mutex_);
    listeners_[token] = Listener{std::move(known), remaining, std::move(sender)};
  }
  ListenerHandle handle;
  // Requires the punch socket to be owned by a shared_ptr, as `attach` arranges; otherwise
  // shared_from_this throws.
  handle.socket_ = shared_from_this();
  handle.receiver_ = std::move(receiver);
  handle.token_ = token;
  return handle;
}

void PunchSocket::remove_listener(const PunchToken& token) {
  // Declared outside the locked block so that the entry, with its queue sender, is destroyed after
  // the mutex is released.
  Listener gone;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(token);
    if (it == listeners_.end()) return;
    gone = std::move(it->second);
    listeners_.erase(it);
  }
}

std::size_t PunchSocket::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace corvane::link::direct
