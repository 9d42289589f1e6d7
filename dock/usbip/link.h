// The device link: the engine between one imported USB/IP connection and a
// virtual device. It reads CMD_SUBMIT and CMD_UNLINK, answers the standard
// control requests from the device's descriptors, hands class and vendor
// requests and data transfers to the device, keeps bulk and interrupt IN
// requests waiting until the device has data, and paces isochronous
// transfers in real time on a thread of its own.
//
// Every write to the connection is made under the link's one mutex, with a
// check that the connection's generation is still the current one, so
// replies of the connection thread, the pacing thread and a device's own
// thread (complete_pending_in) never interleave. Device operations are
// called with that mutex held and must not call back into the link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_limit.h"
#include "dock/usb/descriptor.h"
#include "platform/fd.h"

namespace corvane::dock {

struct SetupPacket {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  static SetupPacket parse(const std::uint8_t* bytes);
  bool device_to_host() const { return (request_type & 0x80) != 0; }
  bool operator==(const SetupPacket&) const = default;
};

struct LinkEvent {
  enum class Kind : std::uint8_t { Connected = 0, SetConfiguration = 1, SetInterface = 2, Reset = 3, Disconnected = 4 };
  Kind kind = Kind::Connected;
  std::uint8_t value = 0;       // SetConfiguration: the configuration; SetInterface: the interface
  std::uint16_t alternate = 0;  // SetInterface
  bool operator==(const LinkEvent&) const = default;
};

struct ControlResult {
  enum class Kind : std::uint8_t { NotHandled = 0, Ack = 1, Data = 2, Stall = 3 };
  Kind kind = Kind::NotHandled;
  std::size_t length = 0;  // Data: the first `length` bytes of the data stage
  static ControlResult not_handled() { return {}; }
  static ControlResult ack() { return {Kind::Ack, 0}; }
  static ControlResult data(std::size_t n) { return {Kind::Data, n}; }
  static ControlResult stall() { return {Kind::Stall, 0}; }
  // Copies `bytes` into the data stage, cut to its size.
  static ControlResult copy(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> in);
};

class UsbipLink;

// A virtual USB device served by the dock. Each device owns its link; the
// link's threads call the operations below with the link's mutex held.
class DockDevice {
 public:
  DockDevice();
  virtual ~DockDevice();
  DockDevice(const DockDevice&) = delete;
  DockDevice& operator=(const DockDevice&) = delete;

  virtual const UsbDescriptors& descriptors() const = 0;
  // Called first for every control request. `in` is the data stage of an IN
  // request (min(wLength, transfer_buffer_length) bytes), empty for OUT.
  virtual ControlResult control(const SetupPacket& setup, std::span<const std::uint8_t> out,
                                std::span<std::uint8_t> in) = 0;
  // Bytes written into `buffer`, or none when no data is ready (the request waits).
  virtual std::optional<std::size_t> data_in(std::uint8_t /*endpoint_address*/, std::span<std::uint8_t> /*buffer*/) {
    return std::nullopt;
  }
  // Accepted, or false to stall.
  virtual bool data_out(std::uint8_t /*endpoint_number*/, std::span<const std::uint8_t> /*data*/) { return true; }
  virtual std::size_t iso_in(std::uint8_t /*endpoint_address*/, std::uint64_t /*frame*/, std::span<std::uint8_t> /*buffer*/) {
    return 0;
  }
  virtual void iso_out(std::uint8_t /*endpoint_address*/, std::uint64_t /*frame*/, std::span<const std::uint8_t> /*data*/) {}
  virtual void event(const LinkEvent& event) = 0;

  UsbipLink& link() const { return *link_; }
  const std::shared_ptr<UsbipLink>& shared_link() const { return link_; }

 private:
  std::shared_ptr<UsbipLink> link_;
};

// "USB/IP protocol error: {}"
struct ProtocolError {
  std::string what;
};
Error protocol_error(std::string what);

struct AttachBusy {};
using AttachResult = std::variant<std::uint64_t /*generation*/, AttachBusy>;

class UsbipLink {
 public:
  static constexpr std::size_t kMaxPendingIn = 256;
  static constexpr std::size_t kMaxIsoRequests = 256;
  static constexpr std::size_t kMaxIsoOutBytes = 16 * 1024 * 1024;
  static constexpr std::uint32_t kMaxTransfer = 0x1000000;
  static constexpr std::uint32_t kMaxIsoPackets = 1024;

  explicit UsbipLink(Clock& clock = Clock::system()) : clock_(clock) {}

  // Whether a connection is attached (the `connected` of a plugged device).
  bool attached() const;
  // Waits until no connection is attached, at most `limit`; answers whether none is.
  bool wait_detached(Clock::duration limit) const;
  // Waiting IN requests, readable without the mutex.
  std::size_t pending_count() const { return pending_count_.load(std::memory_order_acquire); }

 private:
  friend Result<AttachResult> attach_link(UsbipLink& link, int fd);
  friend Result<void> run_device_link(UsbipLink& link, DockDevice& device, int fd, std::uint64_t generation,
                                      const std::atomic<bool>& iso_start_frame);
  friend void detach_link(UsbipLink& link, std::uint64_t generation);
  friend void close_link_writer(UsbipLink& link);
  friend void complete_pending_in(UsbipLink& link, const std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>& producer);
  friend class LinkSession;

  struct PendingIn {
    std::uint32_t seqnum = 0;
    std::uint32_t length = 0;
    std::uint8_t endpoint = 0;
  };
  struct IsoPacket {
    std::uint32_t offset = 0, length = 0, actual_length = 0;
    std::int32_t status = 0;
  };
  struct IsoRequest {
    std::vector<IsoPacket> packets;
    std::vector<std::uint8_t> out;
    std::uint32_t interval_frames = 1;
    std::uint32_t seqnum = 0;
    std::uint8_t endpoint = 0;
    Clock::time_point due;
    std::uint64_t first_frame = 0;
  };
  struct Schedule {
    bool started = false;
    std::uint64_t next_frame = 0;
  };

  // Under mutex_: a RET_SUBMIT header, `data`, then the iso descriptors.
  void ret_submit_locked(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual_length,
                         std::span<const std::uint8_t> data, std::uint32_t start_frame = 0, std::uint32_t packets = 0,
                         std::uint32_t error_count = 0, std::span<const IsoPacket> descriptors = {});
  // Under mutex_: asks `produce` for up to `length` bytes, written straight
  // behind a RET_SUBMIT header in the send buffer, and sends them as the
  // answer to `seqnum`; false, sending nothing, when it had nothing.
  template <class Produce>
  bool answer_in_locked(std::uint32_t seqnum, std::uint32_t length, Produce&& produce);
  // Under mutex_: sends on the writer socket; a failure drops the connection.
  void send_locked(std::span<const std::uint8_t> bytes);
  void shut_writer_locked();
  void stop_pacing_locked();
  // Under mutex_: forgets every waiting request of the connection (IN and
  // isochronous), so that none is answered to the next one.
  void clear_requests_locked();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the wake word of the pacing thread
  mutable std::condition_variable detached_;
  std::uint64_t generation_ = 0;
  platform::UniqueFd writer_;
  bool attached_ = false;
  std::uint8_t configuration_ = 0;
  std::deque<PendingIn> pending_;
  std::atomic<std::size_t> pending_count_{0};
  std::vector<std::uint8_t> send_buffer_;
  std::deque<IsoRequest> iso_;
  std::size_t iso_out_bytes_ = 0;
  Clock::time_point pacing_start_{};
  std::optional<Clock::duration> frame_interval_;
  std::array<Schedule, 32> schedule_{};
  std::uint64_t wake_word_ = 0;
  // IN and isochronous requests refused for a full queue: the importer can
  // refuse and unlink at will, so the warnings are limited by time.
  log::RateLimit refused_in_log_{clock_, 1}, refused_iso_log_{clock_, 1};
};

// Attaches a connection: the link keeps a duplicate of `fd` for its writers
// (send time-out 3000 ms). Busy when a connection is attached already.
Result<AttachResult> attach_link(UsbipLink& link, int fd);
// Serves the connection on the calling thread until it ends; detaches it and
// reports Disconnected to the device at the end. Peer closes end it without
// error; protocol violations and socket errors with one.
Result<void> run_device_link(UsbipLink& link, DockDevice& device, int fd, std::uint64_t generation,
                             const std::atomic<bool>& iso_start_frame);
// Only while `generation` is the current one.
void detach_link(UsbipLink& link, std::uint64_t generation);
// Shuts down and closes the writer socket, which also ends the connection's
// blocked receive.
void close_link_writer(UsbipLink& link);
// For devices whose interrupt IN endpoint is 0x81: answers waiting requests
// of 0x81 in order while `producer` (the device's data_in for 0x81) has data.
// Must not be called with the device's own mutex held.
void complete_pending_in(UsbipLink& link, const std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>& producer);

// The Windows interrupt time: a monotonic clock in 100 ns units.
std::uint64_t interrupt_time_100ns();

}  // namespace corvane::dock
