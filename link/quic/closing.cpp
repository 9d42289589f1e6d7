// How a connection ends: errors, application closes, the closing and
// draining periods.
#include "link/quic/internal.h"

namespace corvane::link::quic {

void ConnCore::record_close(RelayClose why) {
  if (close_reason_) return;
  if (!failure_) failure_ = Error(why.text());
  close_reason_ = std::move(why);
  for (auto& [id, s] : streams_) {
    s->send_signal.notify();
    s->recv_signal.notify();
  }
  state_signal_.notify();
  room_signal_.notify();
}

void ConnCore::handle_error(int liberr) {
  if (phase_ >= Phase::Closing) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    text = !verify_error_.empty()
               ? verify_error_
               : fmt::format("the TLS handshake failed: {}",
                             gnutls_alert_get_name(
                                 static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_))));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = ngtcp2_strerror(liberr);
  }
  logger()->debug("QUIC connection failed remote={} error={}", endpoint_text(remote_), text);
  failure_ = Error(text);
  if (!close_packet_.empty() || conn_ == nullptr) {
    record_close({std::nullopt, text});
    end();
    return;
  }
  write_close_packet(ccerr);
  enter_closing({std::nullopt, text});
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason) {
  if (phase_ >= Phase::Closing) return;
  RelayClose why{code <= 0xffffffffu ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(code))
                                      : std::nullopt,
                 std::string(reason)};
  if (conn_ == nullptr) {
    record_close(std::move(why));
    end();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (phase_ == Phase::Open) {
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else {
    // Before the handshake an application close may not be sent in the
    // clear; a plain transport close tells the peer.
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR, nullptr, 0);
  }
  write_close_packet(ccerr);
  enter_closing(std::move(why));
}

void ConnCore::write_close_packet(const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                    &ccerr, to_ts(clock_.now()));
  if (n > 0) close_packet_.assign(buf.begin(), buf.begin() + n);
}

void ConnCore::enter_closing(RelayClose why) {
  record_close(std::move(why));
  phase_ = Phase::Closing;
  if (!close_packet_.empty()) ep_->send(remote_, close_packet_);
  close_deadline_ = clock_.now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  rearm_.notify();
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  RelayClose why;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    if (ccerr.error_code <= 0xffffffffu) why.code = static_cast<std::uint32_t>(ccerr.error_code);
    why.reason = lossy_utf8(ccerr.reason, ccerr.reasonlen);
  } else {
    why.reason = fmt::format("closed by peer: {}", transport_error_text(ccerr.error_code));
    if (ccerr.reasonlen > 0) why.reason += ": " + lossy_utf8(ccerr.reason, ccerr.reasonlen);
  }
  record_close(std::move(why));
  phase_ = Phase::Draining;
  close_deadline_ = clock_.now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  rearm_.notify();
}

void ConnCore::end() {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  leave_half_open();
  logger()->debug("QUIC connection ended remote={} reason={}", endpoint_text(remote_),
                  close_or_default().text());
  for (auto& key : cids_) ep_->unregister_cid(key);
  cids_.clear();
  rearm_.notify();
  ep_->conn_ended(this);
}

}  // namespace corvane::link::quic
