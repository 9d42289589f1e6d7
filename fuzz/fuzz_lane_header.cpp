// The 9-byte lane header (session id u64 little-endian, lane code) where a
// peer's bytes meet it: a relay connection's acceptor reading it from the
// streams the peer opens, however the bytes arrive and whenever the stream
// ends, and routing lanes and datagrams by it into the sessions registered
// at the time or into the queue of lanes that wait for their session.
//
// The input is a list of steps, each one byte `op` (kind in the low 2 bits,
// argument above) and for kinds 0 to 2 a length byte and that many bytes:
//   0  the peer opens a stream and writes the bytes (argument bit 0: then
//      ends the stream)
//   1  the peer writes the bytes on its last stream (bit 0: then ends it)
//   2  a datagram of the bytes arrives
//   3  argument bit 0 set: time passes (the rest of the argument in seconds);
//      clear: the session (the rest of the argument modulo 4) is registered,
//      or dropped when it was
// Checked after every step: the header codec round trip, the cap on waiting
// lanes, a stop with code 0 for every stream whose header has an unknown
// lane code, and that every datagram a session receives carries its id.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "link/fake_lane_conn.h"
#include "link/lanes.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::link;

constexpr std::size_t kMaxSteps = 64;
constexpr std::uint64_t kSessions = 4;

std::uint64_t read_id(std::span<const std::uint8_t> bytes) {
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | bytes[static_cast<std::size_t>(i)];
  return id;
}

[[noreturn]] void lane_fault(const char* what) {
  std::fprintf(stderr, "lane header: %s\n", what);
  std::abort();
}

// A header either names a lane kind and encodes back to itself, or has a
// code of 7 or more.
void check_codec(std::span<const std::uint8_t> header) {
  const auto kind = lane_kind_from_code(header[8]);
  if (!kind) {
    if (header[8] < kLaneCodes) lane_fault("a lane code below 7 has no kind");
    return;
  }
  const auto code = lane_code(*kind);
  if (!code || *code != header[8]) lane_fault("a lane kind doesn't give its code back");
  const auto again = encode_lane_header(read_id(header), *code);
  if (!std::equal(again.begin(), again.end(), header.begin())) lane_fault("a header doesn't encode back to itself");
}

struct PeerStream {
  SendStreamPtr send;
  Bytes written;
};

struct World {
  asio::io_context io;
  ManualClock clock;
  std::shared_ptr<testing::FakeConn> here;
  std::shared_ptr<testing::FakeConn> peer;
  std::shared_ptr<LaneRegistry> registry;
  std::unique_ptr<AcceptorHandle> acceptor;
  std::array<std::unique_ptr<LaneSet>, kSessions> sessions;
  std::deque<PeerStream> streams;  // a deque: writers hold references into it

  World() {
    std::tie(here, peer) = testing::make_fake_conn_pair(io.get_executor());
    std::tie(registry, acceptor) = spawn_lane_acceptor(io.get_executor(), here, clock);
  }
  ~World() {
    here->close(RelayClose{std::nullopt, "done"});
    for (auto& s : sessions) s.reset();
    acceptor.reset();
    settle();
  }

  void settle() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }

  void open(Bytes bytes, bool end) {
    streams.push_back(PeerStream{});
    const std::size_t index = streams.size() - 1;
    asio::co_spawn(io, [this, index, bytes = std::move(bytes), end]() -> asio::awaitable<void> {
      auto s = co_await peer->open_uni();
      if (!s) co_return;
      streams[index].send = std::move(*s);
      co_await write(index, bytes, end);
    }, asio::detached);
  }

  asio::awaitable<void> write(std::size_t index, Bytes bytes, bool end) {
    PeerStream& s = streams[index];
    if (!s.send) co_return;
    s.written.insert(s.written.end(), bytes.begin(), bytes.end());
    if (!bytes.empty()) (void)co_await s.send->write_all(bytes);
    if (end) (void)s.send->finish();
  }

  void append(Bytes bytes, bool end) {
    if (streams.empty()) return;
    asio::co_spawn(io, write(streams.size() - 1, std::move(bytes), end), asio::detached);
  }

  void toggle(std::uint64_t id) {
    auto& set = sessions[id];
    if (set) {
      set.reset();
    } else {
      set = std::make_unique<LaneSet>(io.get_executor(), registry, id);
    }
  }

  void check() {
    if (registry->pending_count() > kMaxPendingLanes) lane_fault("too many lanes wait for their session");
    const auto probes = peer->opened();
    for (std::size_t i = 0; i < streams.size() && i < probes.size(); ++i) {
      const Bytes& w = streams[i].written;
      if (w.size() < kLaneHeaderSize) continue;
      check_codec(std::span(w).first(kLaneHeaderSize));
      if (w[8] >= kLaneCodes && probes[i].stop_code() != 0u) lane_fault("a lane with an unknown code wasn't stopped");
    }
    for (std::uint64_t id = 0; id < kSessions; ++id) {
      auto& set = sessions[id];
      if (!set) continue;
      while (auto d = set->audio_datagrams.try_receive()) {
        if (d->size() < 9 || read_id(*d) != id || (*d)[8] != 0) lane_fault("an audio datagram of another session");
      }
      while (auto d = set->control_datagrams.try_receive()) {
        const Bytes& b = d->datagram;
        if (b.size() < 9 || read_id(b) != id || b[8] != 1 || d->via_direct) lane_fault("a control datagram of another session");
      }
      (void)set->control.try_receive();
      (void)set->bulk.try_receive();
      (void)set->file.try_receive();
      for (auto& v : set->video) (void)v.try_receive();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (input.size() >= kLaneHeaderSize) check_codec(input.first(kLaneHeaderSize));

  World world;
  std::size_t at = 0;
  for (std::size_t step = 0; step < kMaxSteps && at < input.size(); ++step) {
    const std::uint8_t op = input[at++];
    const unsigned kind = op & 3u;
    const unsigned arg = op >> 2;
    Bytes bytes;
    if (kind != 3) {
      if (at == input.size()) break;
      const std::size_t declared = input[at++];
      const std::size_t n = std::min(declared, input.size() - at);
      bytes.assign(input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    switch (kind) {
      case 0: world.open(std::move(bytes), (arg & 1u) != 0); break;
      case 1: world.append(std::move(bytes), (arg & 1u) != 0); break;
      case 2: world.here->inject_datagram(std::move(bytes)); break;
      default:
        if ((arg & 1u) != 0) {
          world.clock.advance(std::chrono::seconds(arg >> 1));
        } else {
          world.toggle((arg >> 1) % kSessions);
        }
        break;
    }
    world.settle();
    world.check();
  }
  return 0;
}
