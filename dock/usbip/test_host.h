// A USB/IP test host: plays the operating system's side of USB/IP against
// the dock's server in tests and benchmarks, and in the loopback microphone
// system (dock/backend/loopback_mic.h). It lists and imports devices,
// enumerates them as a USB host does, keeps interrupt IN requests standing,
// sends OUT transfers, unlinks, and submits isochronous IN requests.
//
// A connection's replies are read on a thread of its own and kept by
// sequence number until a test takes them; waits end when the reply arrives
// (the limit only guards against a hang).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "dock/thread.h"
#include "dock/usbip/link.h"
#include "dock/usbip/server.h"
#include "dock/usbip/socket.h"
#include "platform/fd.h"

namespace corvane::dock::testing {

inline constexpr auto kReplyLimit = std::chrono::seconds(10);

struct ListedDevice {
  std::string path, busid;
  std::uint32_t busnum = 0, devnum = 0, speed = 0;
  std::uint16_t vendor = 0, product = 0, bcd_device = 0;
  std::uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
  std::uint8_t configuration_value = 0, num_configurations = 0, num_interfaces = 0;
  std::vector<std::array<std::uint8_t, 3>> interfaces;  // class, subclass, protocol
};
ListedDevice decode_listed_device(const std::uint8_t* record);

struct IsoDescriptor {
  std::uint32_t offset = 0, length = 0, actual_length = 0;
  std::int32_t status = 0;
};

struct Reply {
  std::uint32_t command = 0;  // 3 RET_SUBMIT, 4 RET_UNLINK
  std::uint32_t seqnum = 0;
  std::int32_t status = 0;
  std::uint32_t actual_length = 0, start_frame = 0, packets = 0, error_count = 0;
  std::vector<std::uint8_t> data;
  std::vector<IsoDescriptor> iso;
  std::chrono::steady_clock::time_point arrived;
};

struct Submit {
  std::uint32_t direction = 1;  // 1 IN, 0 OUT
  std::uint32_t ep = 0;
  std::uint32_t length = 0;
  std::uint32_t packets = 0;  // 0: not isochronous
  std::array<std::uint8_t, 8> setup{};
  std::vector<std::uint8_t> out;
  std::vector<IsoDescriptor> iso;
  std::uint32_t interval = 0;
};

std::array<std::uint8_t, 8> setup_bytes(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                        std::uint16_t index, std::uint16_t length);

class TestHostConnection {
 public:
  explicit TestHostConnection(platform::UniqueFd fd);
  ~TestHostConnection();
  TestHostConnection(const TestHostConnection&) = delete;
  TestHostConnection& operator=(const TestHostConnection&) = delete;

  // Sends a CMD_SUBMIT; answers its seqnum.
  std::uint32_t submit(const Submit& s);
  std::uint32_t unlink(std::uint32_t seqnum);
  void send_raw(std::span<const std::uint8_t> bytes);

  std::uint32_t control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           std::uint16_t length);
  std::uint32_t control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                            std::vector<std::uint8_t> data = {});
  std::uint32_t interrupt_in(std::uint8_t ep, std::uint32_t length);
  std::uint32_t interrupt_out(std::uint8_t ep, std::vector<std::uint8_t> data);
  std::uint32_t iso_in(std::uint8_t ep, std::uint32_t packets, std::uint32_t packet_length);

  // The reply to `seqnum`, once it arrived; none after `limit` or when the
  // connection ended first.
  std::optional<Reply> wait(std::uint32_t seqnum, std::chrono::milliseconds limit = kReplyLimit);
  // Whether a reply to `seqnum` has arrived (without taking it).
  bool has_reply(std::uint32_t seqnum);
  // Control request and reply in one; stalls are replies too.
  std::optional<Reply> control_in_sync(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                       std::uint16_t index, std::uint16_t length);
  std::optional<Reply> control_out_sync(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                        std::uint16_t index, std::vector<std::uint8_t> data = {});
  // As a USB host enumerates: device descriptor 64 then 18 bytes,
  // configuration 9 then its total, the language and strings 1 and 2 (and 3
  // when the device has a serial), then SET_CONFIGURATION. Answers the
  // configuration blob.
  Result<std::vector<std::uint8_t>> enumerate();

  // Waits until the server closed the connection.
  bool wait_closed(std::chrono::milliseconds limit = kReplyLimit);
  // Closes this end.
  void close();

 private:
  void read_loop();

  platform::UniqueFd fd_;
  std::mutex send_mutex_;
  std::uint32_t next_seqnum_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, Reply> replies_;
  struct Sent {
    bool in = false, iso = false;
  };
  std::map<std::uint32_t, Sent> sent_;  // how to read each RET_SUBMIT
  bool closed_ = false;
  std::thread reader_;
};

// Reads an imported USB microphone as an audio driver does: selects the
// streaming setting (interface 1, alternate 1), then keeps three
// isochronous IN requests of ten 1 ms packets of endpoint 0x81 standing
// until the connection ends, handing each reply's 16-bit samples to the
// sink. The sink and `on_end` run on the reader's own thread; `on_end` runs
// once the reading is over, whatever ended it.
class MicReader {
 public:
  using Sink = std::function<void(std::span<const std::int16_t> samples)>;
  // Fails when the device refuses the streaming setting; the connection is
  // then left as it was.
  static Result<std::unique_ptr<MicReader>> start(std::shared_ptr<TestHostConnection> host, Sink sink,
                                                  std::function<void()> on_end = {});
  // Closes the connection and joins the reader.
  ~MicReader();
  MicReader(const MicReader&) = delete;
  MicReader& operator=(const MicReader&) = delete;
  // Closes the connection: the reader ends once its standing requests do.
  void end();

 private:
  MicReader(std::shared_ptr<TestHostConnection> host, Sink sink, std::function<void()> on_end)
      : host_(std::move(host)), sink_(std::move(sink)), on_end_(std::move(on_end)) {}
  void read();

  std::shared_ptr<TestHostConnection> host_;
  Sink sink_;
  std::function<void()> on_end_;
  std::once_flag ended_;
  SizedThread reader_;
};

struct Imported {
  std::uint32_t status = 0;
  std::optional<ListedDevice> device;
  std::unique_ptr<TestHostConnection> connection;  // status 0 only
};

Result<std::vector<ListedDevice>> list_devices(const SocketAddress& server);
Result<Imported> import_device(const SocketAddress& server, const std::string& busid);

// One device served as 1-1 by a server of its own on loopback and imported
// by the test host. Destroying it closes the connection, stops the server
// and waits for its connection threads.
class ServedDevice {
 public:
  static Result<std::unique_ptr<ServedDevice>> start(std::shared_ptr<DockDevice> device);
  ~ServedDevice();
  TestHostConnection& host() { return *host_; }
  UsbipServer& server() { return *server_; }
  // Closes the test host's end first.
  void close_host() { host_->close(); }

 private:
  std::shared_ptr<UsbipServer> server_;
  std::unique_ptr<TestHostConnection> host_;
};

}  // namespace corvane::dock::testing
