// The hole-punch probes where a peer's datagrams meet them: every datagram
// the relay connection's socket receives (the 4-byte opener, 20-byte probes,
// runs of them the kernel coalesced, anything else) as the punch socket
// inspects it, against listeners registered and dropped in between.
//
// The input is a list of steps, each one byte `op`; listener `i` is
// (op >> 2) % 4, and its token is i followed by 15 zero bytes:
//   op % 4 == 0  listener i is registered anew, then a byte `b`: it knows
//                address b % 8 and (b >> 3) % 8, reports up to b >> 6 new
//                addresses and queues up to 1 + (op >> 4) % 2 of them;
//   op % 4 == 1  a datagram: a byte naming the sender (its address % 8), a
//                byte (the segment size of a coalesced run; 0: not
//                coalesced), a length byte and that many bytes;
//   op % 4 == 2  listener i is dropped;
//   op % 4 == 3  listener i's owner takes what it learned.
// Beyond "no crash": a listener learns exactly the new ports of an address
// it knows from which a 20-byte probe of its token came (whole or as one
// segment of a coalesced run), in order, within its quota and queue.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_check.h"
#include "link/direct/socket.h"

namespace corvane::fuzz::punch_probe {

using link::direct::udp;

udp::endpoint address(std::uint8_t n) {
  namespace ip = boost::asio::ip;
  static const std::array<udp::endpoint, 8> table = {
      udp::endpoint(ip::make_address("203.0.113.7"), 4433),
      udp::endpoint(ip::make_address("203.0.113.7"), 5000),
      udp::endpoint(ip::make_address("::ffff:203.0.113.7"), 6000),
      udp::endpoint(ip::make_address("203.0.113.7"), 0),
      udp::endpoint(ip::make_address("198.51.100.1"), 4433),
      udp::endpoint(ip::make_address("fe80::1%2"), 7000),
      udp::endpoint(ip::make_address("fe80::1"), 7001),
      udp::endpoint(ip::make_address("203.0.113.7"), 9000),
  };
  return table[n % table.size()];
}

link::direct::PunchToken token(std::size_t i) {
  link::direct::PunchToken t{};
  t[0] = static_cast<std::uint8_t>(i);
  return t;
}

// What one listener should have learned, kept beside the real one.
struct Model {
  std::vector<udp::endpoint> known;
  std::size_t remaining = 0;
  std::size_t capacity = 0;
  std::deque<udp::endpoint> queued;

  void probe(const udp::endpoint& from) {
    const auto a = link::direct::canonical_address(from);
    if (remaining == 0 || a.port() == 0 || known.empty()) return;
    if (std::find(known.begin(), known.end(), a) != known.end()) return;
    if (std::none_of(known.begin(), known.end(), [&](const udp::endpoint& k) { return k.address() == a.address(); })) {
      return;
    }
    known.push_back(a);
    --remaining;
    if (queued.size() < capacity) queued.push_back(a);
  }
};

class Socket {
 public:
  void add(std::size_t i, std::uint8_t b, std::size_t capacity) {
    handles_[i].reset();
    // The owner knows the peer's candidates in their canonical form.
    std::vector<udp::endpoint> known = {link::direct::canonical_address(address(b)),
                                        link::direct::canonical_address(address(b >> 3))};
    models_[i] = Model{known, static_cast<std::size_t>(b >> 6), capacity, {}};
    handles_[i].emplace(socket_->add_listener(token(i), std::move(known), b >> 6, capacity));
  }
  void drop(std::size_t i) {
    handles_[i].reset();
    models_[i].reset();
  }
  // `segment`: the size of each packet of a run the kernel coalesced (the
  // last may be shorter); a datagram alone is one packet of its own size.
  void datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes, std::size_t segment) {
    socket_->inspect(from, bytes, segment);
    for (std::size_t at = 0; at < bytes.size(); at += segment) {
      const auto packet = bytes.subspan(at, std::min(segment, bytes.size() - at));
      if (packet.size() != link::direct::kProbeSize ||
          !std::equal(link::direct::kProbeMagic.begin(), link::direct::kProbeMagic.end(), packet.begin())) {
        continue;
      }
      for (std::size_t i = 0; i < models_.size(); ++i) {
        const auto t = token(i);
        if (models_[i] && std::equal(t.begin(), t.end(), packet.begin() + link::direct::kProbeMagic.size())) {
          models_[i]->probe(from);
        }
      }
    }
  }
  void take(std::size_t i) {
    if (!handles_[i]) return;
    while (auto a = handles_[i]->learned().try_receive()) {
      require(!models_[i]->queued.empty() && models_[i]->queued.front() == *a,
              "a listener learned an address no probe of its token showed");
      models_[i]->queued.pop_front();
    }
    require(models_[i]->queued.empty(), "a listener missed an address a probe of its token showed");
  }
  void check() {
    std::size_t live = 0;
    for (const auto& m : models_) live += m.has_value();
    require(socket_->listener_count() == live, "the socket keeps another number of listeners");
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<link::direct::PunchSocket> socket_ = std::make_shared<link::direct::PunchSocket>(io_.get_executor());
  std::array<std::optional<Model>, 4> models_;
  std::array<std::optional<link::direct::ListenerHandle>, 4> handles_;
};

void run(std::span<const std::uint8_t> input) {
  Socket socket;
  while (!input.empty()) {
    const std::uint8_t op = input[0];
    const std::size_t i = (op >> 2) % 4;
    input = input.subspan(1);
    switch (op % 4) {
      case 0:
        if (input.empty()) return;
        socket.add(i, input[0], 1 + (op >> 4) % 2);
        input = input.subspan(1);
        break;
      case 1: {
        if (input.size() < 3 || input[2] > input.size() - 3) return;
        const auto bytes = input.subspan(3, input[2]);
        if (bytes.empty()) return;  // the socket never reports an empty read
        socket.datagram(address(input[0]), bytes, input[1] == 0 ? bytes.size() : input[1]);
        input = input.subspan(3 + input[2]);
        break;
      }
      case 2: socket.drop(i); break;
      case 3: socket.take(i); break;
    }
    socket.check();
  }
  for (std::size_t i = 0; i < 4; ++i) socket.take(i);
}

}  // namespace corvane::fuzz::punch_probe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::punch_probe::run(std::span(data, size));
  return 0;
}
