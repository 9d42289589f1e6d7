// In-memory connections and streams for tests of lanes, merges and
// transports: a stream pipe whose ends behave like the relay connection's
// halves (end, reset, stop with codes), and a pair of connected LaneConns.
// Everything runs on one executor; writes never wait unless told to stall.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "link/lane_conn.h"

namespace corvane::link::testing {

struct PipeState;

// Looks at one pipe from a test.
class PipeProbe {
 public:
  explicit PipeProbe(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // Everything written so far (read or not).
  Bytes written() const;
  std::optional<std::uint32_t> stop_code() const;   // set by the receive half
  std::optional<std::uint32_t> reset_code() const;  // set by the send half
  bool finished() const;
  std::int32_t priority() const;
  // Writes wait until `stall_writes(false)`.
  void stall_writes(bool on);
  // The receive half reports this error once its buffered bytes are read.
  void fail_reads(StreamError error);

 private:
  std::shared_ptr<PipeState> s_;
};

struct FakePipe {
  SendStreamPtr send;
  RecvStreamPtr recv;
  PipeProbe probe;
};
FakePipe make_fake_pipe(boost::asio::any_io_executor executor);

struct FakeConnState;

class FakeConn final : public LaneConn {
 public:
  boost::asio::awaitable<RelayClose> closed() override;
  boost::asio::awaitable<Result<SendStreamPtr>> open_uni() override;
  boost::asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() override;
  boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram() override;
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) override;
  std::size_t datagram_room() const override;
  boost::asio::awaitable<void> datagram_room_freed() override;

  // Test controls.
  void set_open_blocked(bool blocked);  // opens wait until unblocked
  void set_datagram_room(std::size_t bytes);
  // Probes of the streams this end opened, in order.
  std::vector<PipeProbe> opened() const;
  // Datagrams this end sent, in order.
  std::vector<Bytes> sent_datagrams() const;
  // Delivers a datagram to this end, as if the peer had sent it.
  void inject_datagram(Bytes datagram);
  // Ends both ends with `why`.
  void close(RelayClose why);

  FakeConn(std::shared_ptr<FakeConnState> shared, int side) : shared_(std::move(shared)), side_(side) {}

 private:
  std::shared_ptr<FakeConnState> shared_;
  int side_;
};

// Two connected ends: streams opened on one are accepted on the other, and
// datagrams sent on one are read on the other.
std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<FakeConn>> make_fake_conn_pair(
    boost::asio::any_io_executor executor);

}  // namespace corvane::link::testing
