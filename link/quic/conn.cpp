// The QuicConn handle and the helpers the adapter's files share.
#include "link/quic/internal.h"

#include <cstdarg>
#include <cstdio>

namespace corvane::link::quic {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("corvane_link::net");
  return l;
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // The system's random source failing is a broken invariant.
    std::abort();
  }
}

std::string endpoint_text(const udp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string transport_error_text(std::uint64_t code) {
  switch (code) {
    case 0x0: return "no error";
    case 0x1: return "internal error";
    case 0x2: return "connection refused";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xb: return "invalid token";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    case 0xe: return "key update error";
    case 0xf: return "aead limit reached";
    case 0x10: return "no viable path";
  }
  if (code >= 0x100 && code <= 0x1ff) {
    return fmt::format("the cryptographic handshake failed: error {}", code & 0xff);
  }
  return fmt::format("transport error {}", code);
}

void ngtcp2_log_line(void*, const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  log::get("ngtcp2")->trace("{}", line);
}

Result<void> load_certificate(gnutls_certificate_credentials_t cred, const CertificateKey& ck) {
  gnutls_datum_t cert{const_cast<unsigned char*>(ck.cert_der.data()),
                      static_cast<unsigned>(ck.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(ck.key_der.data()),
                     static_cast<unsigned>(ck.key_der.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
      rv < 0) {
    return fail("{}", gnutls_strerror(rv));
  }
  return {};
}

// ---------------------------------------------------------------- QuicConn

asio::awaitable<RelayClose> QuicConn::closed() const {
  auto core = user_->core;
  while (!core->ended()) co_await core->wait_state();
  co_return *core->close_reason();
}

std::optional<RelayClose> QuicConn::close_reason() const { return user_->core->close_reason(); }

asio::awaitable<std::expected<std::pair<QuicSendStream, QuicRecvStream>, Error>>
QuicConn::open_bidi() {
  auto core = user_->core;
  for (;;) {
    bool blocked = false;
    auto id = core->open_stream(true, blocked);
    if (!id) co_return std::unexpected(id.error());
    if (!blocked) {
      co_return std::pair<QuicSendStream, QuicRecvStream>(QuicSendStream(user_, *id),
                                                          QuicRecvStream(user_, *id));
    }
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<QuicSendStream, Error>> QuicConn::open_uni() {
  auto core = user_->core;
  for (;;) {
    bool blocked = false;
    auto id = core->open_stream(false, blocked);
    if (!id) co_return std::unexpected(id.error());
    if (!blocked) co_return QuicSendStream(user_, *id);
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<std::pair<QuicSendStream, QuicRecvStream>, RelayClose>>
QuicConn::accept_bidi() {
  auto core = user_->core;
  for (;;) {
    if (auto id = core->take_accepted(true)) {
      co_return std::pair<QuicSendStream, QuicRecvStream>(QuicSendStream(user_, *id),
                                                          QuicRecvStream(user_, *id));
    }
    if (core->ended()) co_return std::unexpected(*core->close_reason());
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<QuicRecvStream, RelayClose>> QuicConn::accept_uni() {
  auto core = user_->core;
  for (;;) {
    if (auto id = core->take_accepted(false)) co_return QuicRecvStream(user_, *id);
    if (core->ended()) co_return std::unexpected(*core->close_reason());
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<Bytes, RelayClose>> QuicConn::read_datagram() {
  auto core = user_->core;
  for (;;) {
    if (auto d = core->take_datagram()) co_return std::move(*d);
    if (core->ended()) co_return std::unexpected(*core->close_reason());
    co_await core->wait_state();
  }
}

std::optional<Bytes> QuicConn::try_read_datagram() { return user_->core->take_datagram(); }
DatagramCounts QuicConn::datagram_counts() const { return user_->core->datagram_counts(); }
std::uint64_t QuicConn::unread_bytes() const { return user_->core->unread_bytes(); }

std::expected<void, DatagramSendError> QuicConn::send_datagram(std::span<const std::uint8_t> bytes) {
  auto& core = user_->core;
  if (auto e = core->datagram_precheck(bytes.size())) return std::unexpected(*e);
  if (core->datagram_fits(bytes.size())) {
    core->queue_datagram(bytes);
  } else {
    core->datagram_unsent();
  }
  return {};
}

asio::awaitable<std::expected<void, DatagramSendError>> QuicConn::send_datagram_wait(
    std::span<const std::uint8_t> bytes) {
  auto core = user_->core;
  for (;;) {
    if (auto e = core->datagram_precheck(bytes.size())) co_return std::unexpected(*e);
    if (core->make_datagram_room(bytes.size())) {
      core->queue_datagram(bytes);
      co_return std::expected<void, DatagramSendError>{};
    }
    co_await core->wait_room();
  }
}

std::size_t QuicConn::max_datagram_size() const { return user_->core->max_datagram_size(); }
std::size_t QuicConn::datagram_room() const { return user_->core->datagram_room(); }
asio::awaitable<void> QuicConn::datagram_room_freed() {
  auto core = user_->core;
  if (core->ended()) co_return;
  co_await core->wait_room();
}

void QuicConn::close(std::uint64_t code, std::string_view reason) { user_->core->close_app(code, reason); }
udp::endpoint QuicConn::remote_endpoint() const { return user_->core->remote(); }
asio::any_io_executor QuicConn::executor() const { return user_->core->executor(); }
std::optional<Fingerprint> QuicConn::peer_fingerprint() const { return user_->core->fingerprint(); }
std::string QuicConn::alpn() const { return user_->core->alpn(); }
std::size_t QuicConn::path_mtu() const { return user_->core->path_mtu(); }
Clock::duration QuicConn::age() const { return user_->core->age(); }

ClientConfig relay_client_config(std::string server_name,
                                 std::optional<RelayCertVerifier> verifier) {
  ClientConfig c;
  c.server_name = std::move(server_name);
  c.alpn = std::string(kRelayAlpn);
  c.verifier = std::move(verifier);
  return c;
}

}  // namespace corvane::link::quic
