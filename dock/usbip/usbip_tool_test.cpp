// Debian's usbip tool as an independent peer of the server's handshake.
#include <gtest/gtest.h>

#include "base/thread.h"
#include <fcntl.h>
#include <unistd.h>


#include "base/log.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/server.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "tests/support/eventually.h"

namespace corvane::dock {
namespace {

// The status stays -1 when the tool couldn't be started or waited for, so a test expecting 0 fails
// as well.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs the tool to its end and returns its exit status with stdout and stderr mixed in one text,
// as both go to the same pipe. The fixed environment keeps its messages in the untranslated form
// that the tests search for.
ToolRun run_tool(std::vector<std::string> args) {
  auto program = platform::find_program("usbip", "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_TRUE(program) << "the usbip tool (Debian package usbip) is missing";
  if (!program) return {};
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  platform::SpawnRequest request;
  request.argv = {*program};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  request.stdout_fd = write_end.get();
  request.stderr_fd = write_end.get();
  auto child = platform::spawn_process(request);
  EXPECT_TRUE(child) << (child ? "" : child.error().chain());
  if (!child) return {};
  // The parent's copy of the write end has to go before reading, or the loop below would never see
  // the end of the pipe.
  write_end.reset();
  ToolRun run;
  char buffer[4096];
  // Reads to the end before waiting for the child: one that writes more than the pipe holds would
  // otherwise block and never exit.
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  run.status = (*child)->wait().value_or(-1);
  return run;
}

struct ToolFixture : ::testing::Test {
  void SetUp() override {
    auto started = UsbipServer::start({SocketAddress::loopback_v4(0)});
    ASSERT_TRUE(started);
    server = started->server;
    // Bus 4711 and device 3 make up the bus ID 4711-3 that the tests look for.
    server->add_device(4711, 3, device);
  }
  void TearDown() override {
    // Stopping comes first, so that the connection threads can end within the limit; one left over
    // fails the test it belongs to.
    server->stop();
    EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
  }
  std::string port() const { return std::to_string(server->address().port()); }
  std::shared_ptr<UsbipServer> server;
  std::shared_ptr<testing::FakeDevice> device = std::make_shared<testing::FakeDevice>();
};

TEST_F(ToolFixture, ListsTheServedDevicesWithTheirIdsAndInterfaces) {
  const auto run = run_tool({"--tcp-port", port(), "list", "-r", "127.0.0.1"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("4711-3"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("1234:5678"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("/sys/devices/platform/corvane-dock/4711-3"), std::string::npos) << run.output;
  // Interface 0 is HID (class 03), interface 1 audio streaming (01/02).
  EXPECT_NE(run.output.find("(03/00/00)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("(01/02/00)"), std::string::npos) << run.output;
}

TEST_F(ToolFixture, AttachGetsThroughTheImportAndThenLacksTheKernelDriver) {
  // Set up before the tool runs, to catch the import message logged meanwhile.
  log::Capture logs;
  const auto run = run_tool({"--tcp-port", port(), "attach", "-r", "127.0.0.1", "-b", "4711-3"});
  // The tool reads the import reply, then opens the vhci-hcd driver, which
  // this machine lacks, and closes the connection.
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("open vhci_driver"), std::string::npos) << run.output;
  EXPECT_TRUE(corvane::testing::eventually(
      [&] { return logs.contains("corvane_dock::usbip::server", log::Level::debug, "4711-3 imported by 127.0.0.1:"); }));
  // The tool may exit before the server notices its closed socket, hence the polling. The events
  // are read after the link is detached.
  ASSERT_TRUE(corvane::testing::eventually([&] { return !device->link().attached(); }));
  const auto events = device->events();
  // Asserted rather than expected, because the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LinkEvent::Kind::Connected);
  EXPECT_EQ(events[1].kind, LinkEvent::Kind::Disconnected);
}

}  // namespace
}  // namespace corvane::dock
