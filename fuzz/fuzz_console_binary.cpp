// The web UI's binary frames as the console routes them (acknowledgements,
// microphone packets, file data answers) against a controller client that
// holds one session (sid 1) made by hand.
//
// The input is a list of steps, each one byte `op`, a u16 little-endian
// length and that many bytes:
//   op % 4 == 0  a binary frame from the page;
//   op % 4 == 1  the session shows the page a video frame: stream (1 byte),
//                then its sequence number (u32 little-endian);
//   op % 4 == 2  the microphone switch, on when bit 2 of op is set;
//   op % 4 == 3  the session's microphone loop takes what is queued.
// Beyond "no crash": only well-formed microphone packets are queued, and
// only while the microphone is on, never more than the queue holds; a
// stream's acknowledged frame never goes back, the arrival queues stay
// bounded, and file data answers that nobody waits for leave nothing behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "fuzz/fuzz_check.h"
#include "link/console/context.h"
#include "link/console/dispatch.h"
#include "link/controller/requests.h"
#include "link/fake_lane_conn.h"
#include "proto/media.h"

namespace corvane::fuzz::console_binary {

namespace asio = boost::asio;
namespace ctl = link::controller;

std::uint32_t u32_le(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

class Console {
 public:
  Console() {
    ctl::ClientEnv env;
    env.clock = &clock_;
    env.connect_relay = [this](std::shared_ptr<const link::relay::RelaySettings>,
                               link::CertMismatchFlag) -> asio::awaitable<Result<link::relay::ConnectedRelay>> {
      co_await clock_.sleep_for(std::chrono::hours(1000));
      co_return fail("unreachable");
    };
    auto client = std::make_shared<ctl::ControllerClient>(
        io_.get_executor(), std::make_shared<const link::relay::RelaySettings>(), link::secure::StaticKeypair{},
        [](std::uint32_t) {}, env);
    auto handle = std::make_shared<ctl::ControllerClientHandle>(client, [](const ctl::ServerState&) {});
    auto [outbox, receiver] = link::ConsoleOutbox::create(io_.get_executor());
    receiver_.emplace(std::move(receiver));
    link::console::ConsoleEnv console_env;
    console_env.clock = &clock_;
    context_.emplace(io_.get_executor(), nlohmann::json::object(), handle, outbox, console_env);

    auto [ours, theirs] = link::testing::make_fake_conn_pair(io_.get_executor());
    peer_ = theirs;
    session_ = std::make_shared<ctl::ControllerSession>();
    session_->sid = 1;
    session_->queue = std::make_shared<ctl::CommandQueue>(io_.get_executor(), clock_);
    session_->bulk = std::make_shared<Channel<ctl::Frame>>(io_.get_executor(), ctl::kBulkFrames);
    session_->mic = std::make_shared<Channel<link::Bytes>>(io_.get_executor(), ctl::kMicQueueDepth);
    session_->shared = std::make_shared<ctl::SessionShared>(io_.get_executor(), clock_, ours,
                                                            link::secure::SealKey(link::secure::AeadKey{}), 9);
    client->insert_session(1, session_);
  }
  ~Console() {
    context_.reset();
    io_.poll();
  }

  void step(std::uint8_t op, std::span<const std::uint8_t> bytes) {
    auto& shared = *session_->shared;
    switch (op % 4) {
      case 0: {
        const std::size_t queued = session_->mic->size();
        link::console::route_console_binary(*context_, bytes);
        if (!session_->mic_on.load()) require(session_->mic->size() == queued, "a packet was queued with the microphone off");
        break;
      }
      case 1:
        if (bytes.size() >= 5) shared.arrivals.append(bytes[0], u32_le(bytes.data() + 1), ++stamp_);
        break;
      case 2: session_->mic_on = (op & 4) != 0; break;
      case 3: take_microphone(); break;
    }
    require(session_->mic->size() <= ctl::kMicQueueDepth, "the microphone queue grew beyond its room");
    require(context_->files->pending() == 0, "an answer nobody waits for left a request behind");
    for (std::uint8_t s = 0; s < ctl::kVideoStreams; ++s) {
      require(shared.arrivals.size(s) <= ctl::kArrivalDepth, "an arrival queue grew beyond its depth");
    }
    for (const auto& ack : shared.acks.newest()) {
      auto& last = acked_[ack.stream];
      require(!last || !ctl::seq_after(*last, ack.seq), "a stream's acknowledgement went back");
      last = ack.seq;
    }
    io_.poll();
    if (io_.stopped()) io_.restart();
  }

  void take_microphone() {
    while (auto packet = session_->mic->try_receive()) {
      const auto& p = *packet;
      require(p.size() >= proto::kMediaHeaderLen && p.size() <= ctl::kMaxMicPacket &&
                  p[0] == static_cast<std::uint8_t>(proto::MediaKind::Audio) && p[3] >= proto::kMediaHeaderLen &&
                  p[3] <= p.size(),
              "a malformed microphone packet was queued");
    }
  }

 private:
  ManualClock clock_;  // outlives the coroutines still parked in the context
  asio::io_context io_;
  std::optional<link::ConsoleOutboxReceiver> receiver_;
  std::optional<link::console::ConsoleContext> context_;
  std::shared_ptr<link::testing::FakeConn> peer_;
  std::shared_ptr<ctl::ControllerSession> session_;
  std::uint64_t stamp_ = 0;
  std::optional<std::uint32_t> acked_[ctl::kVideoStreams];
};

}  // namespace corvane::fuzz::console_binary

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)corvane::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::console_binary::Console console;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t len = data[at + 1] | data[at + 2] << 8;
    at += 3;
    if (len > size - at) break;
    console.step(op, std::span(data + at, len));
    at += len;
  }
  console.take_microphone();
  return 0;
}
