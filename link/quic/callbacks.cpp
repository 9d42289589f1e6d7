// ngtcp2's callbacks and the connection core's work on them: handshake
// completion, streams opening, data, acknowledgements, resets and closes,
// datagrams and connection ids.
#include "link/quic/internal.h"

namespace corvane::link::quic {

int Callbacks::handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int Callbacks::stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
int Callbacks::recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return self(ud)->on_stream_data(id, flags, data, len);
}
int Callbacks::acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                        std::uint64_t len, void* ud, void*) {
  return self(ud)->on_acked(id, len);
}
int Callbacks::stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                            void* ud, void*) {
  std::optional<std::uint64_t> app_code;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) app_code = code;
  return self(ud)->on_stream_close(id, app_code);
}
int Callbacks::stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                            void* ud, void*) {
  return self(ud)->on_stream_reset(id, code);
}
int Callbacks::extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->state_signal_.notify();
  return 0;
}
int Callbacks::extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  // A writer may be waiting for this stream's credit.
  if (auto* s = self(ud)->stream(id)) s->send_signal.notify();
  self(ud)->schedule_write();
  return 0;
}
int Callbacks::recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                             void* ud) {
  return self(ud)->on_datagram(data, len);
}
void Callbacks::rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}
int Callbacks::get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t len, void* ud) {
  return self(ud)->on_new_cid(cid, token, len);
}
int Callbacks::remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return self(ud)->on_remove_cid(cid);
}
int Callbacks::verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return self(ref->user_data)->verify_certificate();
}

void ConnCore::set_callbacks(ngtcp2_callbacks& cb) {
  std::memset(&cb, 0, sizeof cb);
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.extend_max_local_streams_bidi = Callbacks::extend_max_streams;
  cb.extend_max_local_streams_uni = Callbacks::extend_max_streams;
  cb.extend_max_stream_data = Callbacks::extend_max_stream_data;
  cb.recv_datagram = Callbacks::recv_datagram;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::get_new_connection_id;
  cb.remove_connection_id = Callbacks::remove_connection_id;
}

// ---------------------------------------------------------------- callbacks' work

int ConnCore::on_handshake_completed() {
  if (!server_) {
    const std::string got = alpn();
    if (got != wanted_alpn_) {
      verify_error_ = "the server chose no common protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  phase_ = Phase::Open;
  leave_half_open();
  state_signal_.notify();
  if (server_) ep_->server_ready(shared_from_this());
  return 0;
}

int ConnCore::on_stream_open(std::int64_t id) {
  auto s = std::make_unique<StreamState>(ex_);
  s->id = id;
  s->remote = true;
  s->can_recv = true;
  s->can_send = ngtcp2_is_bidi_stream(id) != 0;
  s->recv_window = initial_stream_window();
  s->queued = true;
  (s->can_send ? accept_bidi_ : accept_uni_).push_back(id);
  note_recv(*s);
  streams_[id] = std::move(s);
  state_signal_.notify();
  return 0;
}

int ConnCore::on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data,
                             std::size_t len) {
  StreamState* s = stream(id);
  if (s == nullptr || s->stopped) {
    // Nobody will read it: give the credit back at once.
    if (len > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
    }
    return 0;
  }
  if (len > 0) {
    if (transport_.forwarder) ngtcp2_conn_extend_max_offset(conn_, len);
    // Packets' data is gathered in blocks rather than one buffer each.
    if (s->incoming.empty() || s->incoming.back().capacity() - s->incoming.back().size() < len) {
      s->incoming.emplace_back().reserve(std::max(len, kReceiveBlock));
    }
    s->incoming.back().insert(s->incoming.back().end(), data, data + len);
    s->buffered += len;
    unread_ += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    note_recv(*s);
  }
  s->recv_signal.notify();
  return 0;
}

int ConnCore::on_acked(std::int64_t id, std::uint64_t len) {
  StreamState* s = stream(id);
  if (s == nullptr) return 0;
  std::uint64_t n = std::min<std::uint64_t>(len, s->end - s->acked());
  unacked_ -= n;
  while (n > 0 && !s->chunks.empty()) {
    auto& f = s->chunks.front();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.size() - s->front_acked));
    s->front_acked += take;
    n -= take;
    if (s->front_acked == f.size()) {
      s->chunks_offset += f.size();
      s->front_acked = 0;
      s->chunks.pop_front();
    }
  }
  room_signal_.notify();
  return 0;
}

int ConnCore::on_stream_close(std::int64_t id, std::optional<std::uint64_t> app_code) {
  StreamState* s = stream(id);
  logger()->trace("QUIC stream closed id={} code={}", id, app_code ? static_cast<std::int64_t>(*app_code) : -1);
  if (s == nullptr) return 0;
  // ngtcp2 0.12 has no callback for the peer's STOP_SENDING: it answers
  // with RESET_STREAM itself and closes the stream with the peer's code.
  // A code on a stream we never reset, whose receiving side saw no reset
  // with that code, is the peer's stop.
  if (app_code && s->can_send && !s->reset && !s->stop_code &&
      !(s->reset_code && *s->reset_code == *app_code)) {
    s->stop_code = *app_code;
  }
  s->closed = true;
  note_recv(*s);
  release_stream_memory(*s);
  s->send_signal.notify();
  s->recv_signal.notify();
  maybe_erase(*s);
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = stream(id);
  if (s == nullptr) return 0;
  s->reset_code = code;
  note_recv(*s);
  s->recv_signal.notify();
  return 0;
}

int ConnCore::on_datagram(const std::uint8_t* data, std::size_t len) {
  dgram_in_.emplace_back(data, data + len);
  dgram_in_bytes_ += len;
  dgram_received_.fetch_add(1, std::memory_order_relaxed);
  while (dgram_in_bytes_ > transport_.datagram_receive_buffer && dgram_in_.size() > 1) {
    dgram_in_bytes_ -= dgram_in_.front().size();
    dgram_in_.pop_front();
    dgram_unread_.fetch_add(1, std::memory_order_relaxed);
  }
  state_signal_.notify();
  return 0;
}

int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  random_bytes(cid->data, len);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, cid->datalen);
  ep_->register_cid(key, this);
  cids_.push_back(key);
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  ep_->unregister_cid(key);
  std::erase(cids_, key);
  return 0;
}

void ConnCore::maybe_erase(StreamState& s) {
  if (s.send_handle || s.recv_handle || s.queued) return;
  // ngtcp2 0.12 does not close a peer's unidirectional stream once its end
  // has been read, so such a stream counts as done when we are.
  const bool done_reading = s.remote && !s.can_send && (s.reached_end || s.stopped || s.reset_code);
  if (!s.closed && !done_reading) return;
  const bool remote = s.remote;
  const bool bidi = ngtcp2_is_bidi_stream(s.id) != 0;
  unlink_sendable(s);
  recv_credit_ -= s.recv_counted;
  unread_ -= s.buffered;
  streams_.erase(s.id);
  // The peer may open another stream once this one is fully done with.
  if (remote && conn_ && phase_ < Phase::Closing) {
    if (bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
    schedule_write();
  }
}

}  // namespace corvane::link::quic
