/*
 * Forwards stream, datagram and close calls to the transport the object was built with, QUIC or
 * WebSocket. The choice sits in a variant filled by the constructor, and each method tests it on
 * every call. Plain methods mostly use std::visit; those that suspend branch by hand, because a
 * co_await inside a visitor would turn the lambda itself into a coroutine. Streams opened or
 * accepted on a connection come back wrapped in the two stream classes here, so callers hold the
 * same types over both transports.
 */
#include "link/relay/conn.h"

#include "base/overload.h"

namespace asio = boost::asio;
using asio::awaitable;

namespace corvane::link::relay {

// ---- send half ----

std::expected<void, StreamWriteError> RelaySendStream::set_priority(std::int32_t priority) {
  return std::visit(Overload{[&](ws::WssSendStream& s) { return s.set_priority(priority); },
                             [&](SendStreamPtr& s) { return s->set_priority(priority); }},
                    s_);
}

awaitable<std::expected<void, StreamWriteError>> RelaySendStream::write_chunk(Bytes bytes) {
  // The pointer leads into s_, so this stream object has to outlive the awaited write. The buffer
  // itself is moved on, not copied.
  if (auto* w = std::get_if<ws::WssSendStream>(&s_)) co_return co_await w->write_chunk(std::move(bytes));
  co_return co_await std::get<SendStreamPtr>(s_)->write_chunk(std::move(bytes));
}

awaitable<std::expected<void, StreamWriteError>> RelaySendStream::write_all(
    std::span<const std::uint8_t> bytes) {
  // Only the span is held across the suspension, so the caller keeps the bytes alive until the
  // write completes; write_chunk takes ownership instead.
  if (auto* w = std::get_if<ws::WssSendStream>(&s_)) co_return co_await w->write_all(bytes);
  co_return co_await std::get<SendStreamPtr>(s_)->write_all(bytes);
}

std::expected<void, StreamWriteError> RelaySendStream::finish() {
  return std::visit(Overload{[](ws::WssSendStream& s) { return s.finish(); },
                             [](SendStreamPtr& s) { return s->finish(); }},
                    s_);
}

std::expected<void, StreamWriteError> RelaySendStream::reset(std::uint32_t code) {
  return std::visit(Overload{[&](ws::WssSendStream& s) { return s.reset(code); },
                             [&](SendStreamPtr& s) { return s->reset(code); }},
                    s_);
}

// ---- receive half ----

awaitable<std::expected<std::size_t, StreamError>> RelayRecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  if (auto* w = std::get_if<ws::WssRecvStream>(&s_)) co_return co_await w->read_some(buffer);
  co_return co_await std::get<RecvStreamPtr>(s_)->read_some(buffer);
}

awaitable<std::expected<void, StreamError>> RelayRecvStream::read_exact(
    std::span<std::uint8_t> buffer) {
  if (auto* w = std::get_if<ws::WssRecvStream>(&s_)) co_return co_await w->read_exact(buffer);
  co_return co_await std::get<RecvStreamPtr>(s_)->read_exact(buffer);
}

awaitable<std::expected<Bytes, StreamError>> RelayRecvStream::read_chunk(std::size_t max) {
  // The WebSocket form uses the base class's version. The qualified name switches off virtual
  // dispatch; a plain read_chunk(max) would call this override again without end.
  if (std::holds_alternative<ws::WssRecvStream>(s_)) co_return co_await LaneRecvStream::read_chunk(max);
  co_return co_await std::get<RecvStreamPtr>(s_)->read_chunk(max);
}

void RelayRecvStream::stop(std::uint32_t code) {
  std::visit(Overload{[&](ws::WssRecvStream& s) { s.stop(code); },
                      [&](RecvStreamPtr& s) { s->stop(code); }},
             s_);
}

// ---- connection ----

awaitable<RelayClose> RelayConn::closed() {
  if (auto* w = std::get_if<ws::WssConn>(&c_)) co_return co_await w->closed();
  co_return co_await std::get<std::shared_ptr<QuicTransport>>(c_)->closed();
}

awaitable<Result<ControlStream>> RelayConn::open_control() {
  if (auto* w = std::get_if<ws::WssConn>(&c_)) {
    auto pair = co_await w->open_control();
    // The WebSocket link reports its own error type, which is converted to the common Error; the
    // QUIC branch below already has one and passes it on unchanged.
    if (!pair) co_return fail(pair.error().to_error());
    // Both halves are moved out of the pair into separate heap objects, so sending and receiving
    // can be handed to different owners.
    co_return ControlStream{std::make_unique<RelaySendStream>(std::move(pair->first)),
                            std::make_unique<RelayRecvStream>(std::move(pair->second))};
  }
  auto pair = co_await std::get<std::shared_ptr<QuicTransport>>(c_)->open_bi();
  if (!pair) co_return fail(std::move(pair.error()));
  co_return ControlStream{std::make_unique<RelaySendStream>(std::move(pair->first)),
                          std::make_unique<RelayRecvStream>(std::move(pair->second))};
}

awaitable<Result<SendStreamPtr>> RelayConn::open_uni() {
  if (auto* w = std::get_if<ws::WssConn>(&c_)) {
    auto s = co_await w->open_uni();
    // The common Error is built from the link's error, which is also attached as detail, so a
    // caller can still get at the typed value and not just the message.
    if (!s) co_return fail(s.error().to_error().with_detail(s.error()));
    co_return std::make_unique<RelaySendStream>(std::move(*s));
  }
  auto s = co_await std::get<std::shared_ptr<QuicTransport>>(c_)->open_uni();
  if (!s) co_return fail(std::move(s.error()));
  // The QUIC stream is already a SendStreamPtr, yet it is wrapped again so that both branches
  // return a RelaySendStream.
  co_return std::make_unique<RelaySendStream>(std::move(*s));
}

awaitable<std::expected<RecvStreamPtr, RelayClose>> RelayConn::accept_uni() {
  if (auto* w = std::get_if<ws::WssConn>(&c_)) {
    auto s = co_await w->accept_uni();
    // Here both transports fail with a RelayClose, so the reason passes through without
    // conversion.
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<RelayRecvStream>(std::move(*s));
  }
  auto s = co_await std::get<std::shared_ptr<QuicTransport>>(c_)->accept_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return std::make_unique<RelayRecvStream>(std::move(*s));
}

awaitable<std::expected<Bytes, RelayClose>> RelayConn::read_datagram() {
  if (auto* w = std::get_if<ws::WssConn>(&c_)) co_return co_await w->read_datagram();
  co_return co_await std::get<std::shared_ptr<QuicTransport>>(c_)->read_datagram();
}

std::expected<void, DatagramSendError> RelayConn::send_datagram(std::span<const std::uint8_t> bytes) {
  return std::visit(Overload{[&](ws::WssConn& c) { return c.send_datagram(bytes); },
                             [&](std::shared_ptr<QuicTransport>& c) { return c->send_datagram(bytes); }},
                    c_);
}

awaitable<std::expected<void, DatagramSendError>> RelayConn::send_datagram_wait(
    std::span<const std::uint8_t> bytes) {
  if (auto* w = std::get_if<ws::WssConn>(&c_)) co_return co_await w->send_datagram_wait(bytes);
  co_return co_await std::get<std::shared_ptr<QuicTransport>>(c_)->send_datagram_wait(bytes);
}

std::size_t RelayConn::datagram_room() const {
  if (const auto* w = std::get_if<ws::WssConn>(&c_)) {
    // Free slots are turned into bytes at a fixed rate, whatever size the datagrams have: 3 free
    // slots give 3600. The QUIC transport reports its own figure.
    return w->free_datagram_slots() * kWssDatagramSlotBytes;
  }
  return std::get<std::shared_ptr<QuicTransport>>(c_)->datagram_room();
}

awaitable<void> RelayConn::datagram_room_freed() {
  if (auto* w = std::get_if<ws::WssConn>(&c_)) {
    // Waits on the same slots that datagram_room() counts, so a sender that found no room can wait
    // here and then ask again.
    co_await w->datagram_slots_freed();
    co_return;
  }
  co_await std::get<std::shared_ptr<QuicTransport>>(c_)->datagram_room_freed();
}

void RelayConn::close(std::uint32_t code, std::string_view reason) {
  std::visit(Overload{[&](ws::WssConn& c) { c.close(code, reason); },
                      [&](std::shared_ptr<QuicTransport>& c) { c->close(code, reason); }},
             c_);
}

}  // namespace corvane::link::relay
