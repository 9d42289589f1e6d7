// The connection core: its set-up as client or server, the peer's
// certificate check, packets in and out, and datagram limits.
#include "link/quic/internal.h"

namespace corvane::link::quic {

void ConnCore::fill_params(ngtcp2_transport_params& params) {
  ngtcp2_transport_params_default(&params);
  const auto& t = transport_;
  params.initial_max_stream_data_bidi_local = initial_stream_window();
  params.initial_max_stream_data_bidi_remote = initial_stream_window();
  params.initial_max_stream_data_uni = initial_stream_window();
  params.initial_max_data = t.receive_window;
  params.initial_max_streams_bidi = t.max_remote_bidi_streams;
  params.initial_max_streams_uni = t.max_remote_uni_streams;
  params.max_idle_timeout = to_duration(t.idle_timeout);
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 7;
}

void ConnCore::fill_settings(ngtcp2_settings& settings) {
  ngtcp2_settings_default(&settings);
  const auto& t = transport_;
  settings.initial_ts = to_ts(clock_.now());
  settings.initial_rtt = to_duration(t.initial_rtt);
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_tx_udp_payload_size = std::min(t.max_udp_payload, kPacketBuffer);
  settings.no_pmtud = t.mtu_discovery ? 0 : 1;
  // We extend the windows ourselves as the reader consumes, and grow a
  // forwarder's; these keep ngtcp2's own window tuning from growing them.
  settings.max_window = t.receive_window;
  settings.max_stream_window = initial_stream_window();
  if (log::level_for("ngtcp2") <= log::Level::trace) {
    settings.log_printf = ngtcp2_log_line;
  }
}

// ---------------------------------------------------------------- set-up

Result<void> ConnCore::init_tls_session(bool server) {
  if (int rv = gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                                : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (configured != 0) return fail("can't set up TLS for QUIC");
  return {};
}

Result<void> ConnCore::init_tls_client(const ClientConfig& config) {
  client_cred_ = std::make_shared<GnutlsCred>();
  if (int rv = gnutls_certificate_allocate_credentials(&client_cred_->cred); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  if (auto r = init_tls_session(false); !r) return r;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_session_set_verify_function(tls_, Callbacks::verify);
  if (config.client_certificate) {
    if (auto r = load_certificate(client_cred_->cred, *config.client_certificate); !r) {
      return fail("can't set up TLS: {}", r.error().chain());
    }
  }
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, client_cred_->cred); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(config.alpn.data())),
                      static_cast<unsigned>(config.alpn.size())};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  boost::system::error_code ec;
  asio::ip::make_address(config.server_name, ec);
  if (ec && !config.server_name.empty()) {
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, config.server_name.data(),
                           config.server_name.size());
  }
  verifier_ = config.verifier;
  peer_check_ = config.peer_check;
  server_name_ = config.server_name;
  wanted_alpn_ = config.alpn;
  return {};
}

Result<void> ConnCore::init_client(const ClientConfig& config) {
  if (auto r = init_tls_client(config); !r) return r;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kScidLen;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb;
  set_callbacks(cb);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return fail("can't start a QUIC connection: {}", ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (transport_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(transport_.keep_alive));
  }
  auto key = cid_key(scid.data, scid.datalen);
  ep_->register_cid(key, this);
  cids_.push_back(key);
  return {};
}

Result<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid,
                                   EndpointCore::Server& server) {
  if (auto r = init_tls_session(true); !r) return r;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (server.config.require_client_certificate) {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(tls_, Callbacks::verify);
  }
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server.cred.cred); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  const auto& alpn_text = server.config.alpn;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_text.data())),
                      static_cast<unsigned>(alpn_text.size())};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  wanted_alpn_ = alpn_text;

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb;
  set_callbacks(cb);
  ngtcp2_settings settings;
  fill_settings(settings);
  settings.token = hd.token;
  settings.handshake_timeout = to_duration(server.config.handshake_timeout);
  ngtcp2_transport_params params;
  fill_params(params);
  params.original_dcid = odcid != nullptr ? *odcid : hd.dcid;
  if (odcid != nullptr) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    return fail("can't accept a QUIC connection: {}", ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (transport_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(transport_.keep_alive));
  }
  for (auto key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    ep_->register_cid(key, this);
    cids_.push_back(key);
  }
  return {};
}

// ---------------------------------------------------------------- certificate check

int ConnCore::verify_certificate() {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &count);
  if (certs == nullptr || count == 0) {
    verify_error_ = fmt::format("{} didn't present a certificate", endpoint_text(remote_));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::vector<std::span<const std::uint8_t>> chain;
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  fingerprint_ = certificate_fingerprint(chain.front());
  if (peer_check_) {
    if (auto verdict = peer_check_(chain.front()); !verdict) {
      verify_error_ = verdict.error().chain();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }
  if (!verifier_) return 0;
  auto verdict = verifier_->verify(chain, server_name_);
  if (!verdict) {
    mismatch_ = verifier_->slot() && verifier_->slot()->mismatch.load();
    verify_error_ = verdict.error().chain();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// ---------------------------------------------------------------- packets in

void ConnCore::on_packet(const udp::endpoint& from, std::span<const std::uint8_t> data) {
  if (phase_ == Phase::Ended || phase_ == Phase::Draining) return;
  if (phase_ == Phase::Closing) {
    // Answer what the peer still sends with our close, less and less often:
    // two sides that closed at once would otherwise answer each other's
    // close for the whole closing period.
    if (++closing_received_ >= closing_answer_at_) {
      closing_answer_at_ *= 2;
      if (!close_packet_.empty()) ep_->send(remote_, close_packet_);
    }
    return;
  }
  sockaddr_storage from_sa{};
  std::memcpy(&from_sa, from.data(), from.size());
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), static_cast<socklen_t>(from.size())},
                   nullptr};
  ngtcp2_pkt_info pi{};
  auto self = shared_from_this();  // callbacks may end the connection
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(),
                                      to_ts(clock_.now()));
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      record_close({std::nullopt, "connection dropped"});
      end();
    } else if (rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_DISCARD_PKT) {
      // Not for this connection's current state; ignored.
    } else {
      handle_error(rv);
    }
    return;
  }
  // One write after the socket's queue is drained: a single ACK covers the
  // whole burst instead of one every other packet.
  schedule_write();
}

// ---------------------------------------------------------------- packets out

StreamState* ConnCore::pick_stream(const std::vector<std::int64_t>& skip) {
  for (auto group = send_lists_.begin(); group != send_lists_.end();) {
    auto& list = group->second;
    for (auto it = list.begin(); it != list.end();) {
      StreamState* s = stream(*it);
      if (s == nullptr || !s->send_pending() || s->closed) {
        if (s) s->in_send_list = false;
        it = list.erase(it);
        continue;
      }
      if (std::find(skip.begin(), skip.end(), s->id) == skip.end()) return s;
      ++it;
    }
    group = list.empty() ? send_lists_.erase(group) : std::next(group);
  }
  return nullptr;
}

bool ConnCore::send_packets(std::span<const std::uint8_t> bytes, std::size_t segment) {
  if (bytes.empty()) return !socket_blocked_;
  if (!socket_blocked_) {
    const std::size_t sent = ep_->send_segments(remote_, bytes, segment);
    if (sent == bytes.size()) return true;
    bytes = bytes.subspan(sent);
    socket_blocked_ = true;
    asio::co_spawn(ex_, send_blocked(shared_from_this()), asio::detached);
  }
  blocked_.emplace_back(Bytes(bytes.begin(), bytes.end()), segment);
  return false;
}

asio::awaitable<void> ConnCore::send_blocked([[maybe_unused]] std::shared_ptr<ConnCore> self) {
  while (!blocked_.empty()) {
    co_await ep_->wait_writable();
    if (phase_ >= Phase::Closing) {
      blocked_.clear();
      break;
    }
    while (!blocked_.empty()) {
      auto& [bytes, segment] = blocked_.front();
      const std::size_t sent = ep_->send_segments(remote_, bytes, segment);
      if (sent < bytes.size()) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
        break;
      }
      blocked_.pop_front();
    }
  }
  socket_blocked_ = false;
  if (phase_ < Phase::Closing) write();
}

void ConnCore::write() {
  if (conn_ == nullptr || phase_ >= Phase::Closing || socket_blocked_) return;
  // Packets are laid end to end in tx_ and sent together while they have
  // the size of the first (a shorter one ends the run).
  std::size_t used = 0;
  std::size_t segment = 0;
  bool blocked = false;
  auto flush = [&] {
    const bool ok = send_packets({tx_.data(), used}, segment);
    used = 0;
    segment = 0;
    return ok;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = to_ts(clock_.now());
  std::vector<std::int64_t> skip;
  bool datagram_tried = false;
  int packets = 0;
  for (;;) {
    ngtcp2_ssize nwrite = 0;
    if (!dgram_out_.empty() && !datagram_tried) {
      Bytes& d = dgram_out_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_.data() + used, kPacketBuffer, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      const bool drop = nwrite == NGTCP2_ERR_INVALID_ARGUMENT || d.size() > max_datagram_size();
      if (accepted || drop) {
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
        room_signal_.notify();
      } else {
        datagram_tried = true;  // it did not fit in this packet; next one
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
    } else {
      StreamState* s = pick_stream(skip);
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::int64_t sid = -1;
      if (s != nullptr) {
        sid = s->id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::uint64_t skip_bytes = s->sent - s->chunks_offset;
        std::uint64_t covered = s->sent;
        for (auto& c : s->chunks) {
          if (nvec == vecs.size()) break;
          if (skip_bytes >= c.size()) {
            skip_bytes -= c.size();
            continue;
          }
          vecs[nvec++] = ngtcp2_vec{c.data() + skip_bytes, c.size() - skip_bytes};
          covered += c.size() - skip_bytes;
          skip_bytes = 0;
        }
        if (s->fin && covered == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.data() + used, kPacketBuffer, &ndatalen,
                                         flags, sid, vecs.data(), nvec, ts);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          skip.push_back(sid);
          continue;
        }
      }
      if (s != nullptr && ndatalen >= 0) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
        // Streams of one priority take turns of up to kSendTurn bytes: a
        // video frame, which has a stream of its own, usually leaves whole
        // before the next one starts (so the receiver holds one partial
        // frame rather than hundreds), while a long stream can't hold the
        // others back for more than one turn.
        s->turn_sent += static_cast<std::uint64_t>(ndatalen);
        if (!s->send_pending()) {
          unlink_sendable(*s);
        } else if (s->in_send_list && s->turn_sent >= kSendTurn) {
          s->turn_sent = 0;
          auto& list = send_lists_[s->send_group];
          list.splice(list.end(), list, s->send_pos);
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    }
    if (nwrite < 0) {
      // Packets written before the error still go out (a close follows).
      if (used > 0) flush();
      handle_error(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    datagram_tried = false;
    skip.clear();
    const auto n = static_cast<std::size_t>(nwrite);
    if (used == 0) {
      segment = n;
      used = n;
    } else if (n == segment) {
      used += n;
    } else if (n < segment) {
      used += n;  // a shorter packet may only end a run
      if (!flush()) blocked = true;
    } else {
      // Longer than the run: the run goes out first, this one starts the next.
      const std::size_t earlier = used;
      used = 0;
      if (!send_packets({tx_.data(), earlier}, segment)) blocked = true;
      std::memmove(tx_.data(), tx_.data() + earlier, n);
      segment = n;
      used = n;
    }
    if (!blocked && used + kPacketBuffer > tx_.size() && !flush()) blocked = true;
    if (blocked) break;
    if (++packets >= kPacketsPerPass) {
      schedule_write();
      break;
    }
  }
  if (used > 0) flush();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_timer();
}

// ---------------------------------------------------------------- datagrams

std::size_t ConnCore::max_datagram_size() const {
  if (conn_ == nullptr || phase_ == Phase::Handshaking) return 0;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (params == nullptr || params->max_datagram_frame_size == 0) return 0;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t by_path = path > kDatagramOverhead ? path - kDatagramOverhead : 0;
  const std::size_t by_peer =
      params->max_datagram_frame_size > 3 ? static_cast<std::size_t>(params->max_datagram_frame_size - 3) : 0;
  return std::min(by_path, by_peer);
}

std::optional<DatagramSendError> ConnCore::datagram_precheck(std::size_t size) const {
  if (ended()) return DatagramSendError::connection_lost(lost_text());
  const auto* params = conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr;
  if (params == nullptr || params->max_datagram_frame_size == 0) return DatagramSendError::disabled();
  if (size > max_datagram_size() || size > transport_.datagram_send_buffer) {
    return DatagramSendError::too_large();
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> ConnCore::wait_handshake() {
  while (phase_ == Phase::Handshaking && !ended()) co_await state_signal_.wait();
  if (phase_ == Phase::Open) co_return Result<void>{};
  co_return fail(failure_ ? *failure_ : close_or_default().to_error());
}

}  // namespace corvane::link::quic
