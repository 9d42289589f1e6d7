// The device link as it reads URBs from an importer: CMD_SUBMIT and
// CMD_UNLINK with their OUT data and isochronous descriptors, from any local
// process that imported a device. The input is what the importer sends after
// the import; the first byte chooses the device (the test device with and
// without an isochronous endpoint, the keyboard and mouse, the gamepad, the
// microphone). The link runs on a socket pair until the input ends, its
// replies drained on a thread of their own; a protocol error ends it with an
// error, never a crash, and no request is left waiting once it has ended.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <span>
#include <thread>

#include "dock/devices/hid.h"
#include "dock/devices/microphone.h"
#include "dock/devices/xbox360.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/link.h"
#include "fuzz/fuzz_check.h"
#include "platform/fd.h"

// A namespace of its own: the replay build compiles every target in one batch.
namespace usbip_urbs_fuzz {

using namespace corvane;
using corvane::fuzz::require;

std::shared_ptr<dock::DockDevice> device_of(std::uint8_t choice) {
  switch (choice % 5) {
    case 0: return std::make_shared<dock::testing::FakeDevice>(true);
    case 1: return std::make_shared<dock::testing::FakeDevice>(false, 3);
    case 2: return std::make_shared<dock::devices::KeyboardMouseDevice>();
    case 3: return std::make_shared<dock::devices::Xbox360Device>();
    default: {
      auto mic = dock::devices::MicrophoneDevice::create({});
      require(mic.has_value(), "the default microphone can't be made");
      return *mic;
    }
  }
}

// Writes the importer's bytes, ends its sending side, then reads the
// link's replies until the link closes the connection.
void run_importer(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::uint8_t sink[16384];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace usbip_urbs_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace usbip_urbs_fuzz;
  if (size == 0) return 0;
  auto device = device_of(data[0]);
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
  platform::UniqueFd link_end(fds[0]), importer_end(fds[1]);
  auto attached = dock::attach_link(device->link(), link_end.get());
  require(attached.has_value() && std::holds_alternative<std::uint64_t>(*attached), "a fresh link can't be attached");
  const auto generation = std::get<std::uint64_t>(*attached);
  std::thread importer(run_importer, importer_end.get(), std::span(data + 1, size - 1));
  std::atomic<bool> start_frame{(data[0] & 0x80) != 0};
  (void)dock::run_device_link(device->link(), *device, link_end.get(), generation, start_frame);
  // The link shut the connection when it detached; the importer sees its end.
  ::shutdown(link_end.get(), SHUT_RDWR);
  importer.join();
  require(!device->link().attached(), "the link is still attached after its connection ended");
  require(device->link().pending_count() == 0, "requests wait on a link whose connection ended");
  return 0;
}
