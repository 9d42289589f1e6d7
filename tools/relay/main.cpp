// corvane-test-relay: the relay's server side for tests and the demo. Prints
// one JSON line on stdout once it listens (see TestRelay::ready_line) and
// runs until SIGINT or SIGTERM.
#include <cstdio>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/heap.h"
#include "base/log.h"
#include "tools/relay/options.h"
#include "tools/relay/server.h"

int main(int argc, char** argv) {
  using namespace corvane;
  // Streams pass through here in pieces of up to 64 KiB: keep the heap's top
  // as the program does, rather than giving it back and faulting it in again.
  keep_heap_top();
  log::init_from_env();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto config = tools::relay::parse_command_line(args);
  if (!config) {
    std::fprintf(stderr, "%s\n%s", config.error().chain().c_str(), tools::relay::usage().c_str());
    return 2;
  }
  boost::asio::io_context io(1);
  auto relay = tools::relay::TestRelay::start(io.get_executor(), *config, Clock::system());
  if (!relay) {
    std::fprintf(stderr, "can't start the relay: %s\n", relay.error().chain().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  boost::asio::steady_timer linger(io);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // Closing sends each client a close frame; give them a moment to go out.
    (*relay)->stop();
    linger.expires_after(std::chrono::milliseconds(200));
    linger.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });
  std::printf("%s\n", (*relay)->ready_line().c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}
