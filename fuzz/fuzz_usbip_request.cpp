// The dock's USB/IP server as any local process reaches it: the handshake's
// requests (the device list, an import by busid) and, after an accepted
// import, the device link, over a real loopback connection. Two devices are
// served, 1-1 and 1-2. The input is what the client sends; the server answers
// and closes, and the harness reads until it has.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <span>

#include "base/thread.h"
#include "dock/devices/hid.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/server.h"
#include "dock/usbip/socket.h"
#include "fuzz/fuzz_check.h"
#include "platform/fd.h"

// A namespace of its own: the replay build compiles every target in one batch.
namespace usbip_request_fuzz {

using namespace corvane;
using corvane::fuzz::require;

struct Served {
  std::shared_ptr<dock::UsbipServer> server;
  dock::SocketAddress address;
  std::shared_ptr<dock::DockDevice> devices[2];
};

Served& served() {
  static Served s = [] {
    auto started = dock::UsbipServer::start({dock::SocketAddress::loopback_v4(0)});
    require(started.has_value(), "the USB/IP server doesn't start");
    Served out{started->server, started->address, {}};
    out.devices[0] = std::make_shared<dock::testing::FakeDevice>(true);
    out.devices[1] = std::make_shared<dock::devices::KeyboardMouseDevice>();
    out.server->add_device(1, 1, out.devices[0]);
    out.server->add_device(1, 2, out.devices[1]);
    return out;
  }();
  return s;
}

}  // namespace usbip_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace usbip_request_fuzz;
  Served& s = served();
  auto connected = dock::connect_with_timeout(s.address, std::chrono::milliseconds(5000));
  require(connected.has_value(), "can't connect to the USB/IP server");
  platform::UniqueFd fd(std::move(*connected));
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::send(fd.get(), data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::uint8_t sink[16384];
  while (::recv(fd.get(), sink, sizeof sink, 0) > 0) {
  }
  // The connection's thread detaches an imported link before it closes the
  // socket, so the next input finds both devices free.
  for (const auto& device : s.devices) {
    require(device->link().wait_detached(std::chrono::seconds(5)), "an import outlived its connection");
  }
  // It still runs a little after the close; what it holds then would be
  // taken for a leak of this input.
  require(corvane::wait_detached_threads_ended(std::chrono::seconds(5)), "a connection thread outlived its input");
  return 0;
}
