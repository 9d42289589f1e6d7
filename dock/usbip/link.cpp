#include "dock/usbip/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "dock/thread.h"
#include "dock/usbip/socket.h"

namespace corvane::dock {

namespace {

auto link_log() { return log::get("corvane_dock::usbip::link"); }

constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kReadBuffer = 16 * 1024;
constexpr auto kWriterSendTimeout = std::chrono::milliseconds(3000);
constexpr std::int32_t kStall = -32;
constexpr std::int32_t kUnlinked = -104;
constexpr std::uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr std::uint8_t kIsochronous = 1, kBulk = 2, kInterrupt = 3;

std::string hex_setup(const SetupPacket& s) {
  return fmt::format("SetupPacket {{ request_type: {:02x}, request: {:02x}, value: {:04x}, index: {:04x}, length: {:04x} }}",
                     s.request_type, s.request, s.value, s.index, s.length);
}

std::uint32_t interval_frames(std::uint8_t b_interval) {
  if (b_interval == 0) return 1;
  return std::uint32_t{1} << (std::min<std::uint8_t>(b_interval, 16) - 1);
}

}  // namespace

SetupPacket SetupPacket::parse(const std::uint8_t* b) {
  return SetupPacket{b[0], b[1], static_cast<std::uint16_t>(b[2] | (b[3] << 8)),
                     static_cast<std::uint16_t>(b[4] | (b[5] << 8)), static_cast<std::uint16_t>(b[6] | (b[7] << 8))};
}

ControlResult ControlResult::copy(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> in) {
  const std::size_t n = std::min(bytes.size(), in.size());
  if (n > 0) std::memcpy(in.data(), bytes.data(), n);
  return data(n);
}

DockDevice::DockDevice() : link_(std::make_shared<UsbipLink>()) {}
DockDevice::~DockDevice() = default;

Error protocol_error(std::string what) {
  return Error(fmt::format("USB/IP protocol error: {}", what)).with_detail(ProtocolError{std::move(what)});
}

std::uint64_t interrupt_time_100ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

bool UsbipLink::attached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

bool UsbipLink::wait_detached(Clock::duration limit) const {
  std::unique_lock lock(mutex_);
  return detached_.wait_for(lock, limit, [&] { return !attached_; });
}

void UsbipLink::shut_writer_locked() {
  if (!writer_) return;
  // Shutting the socket down also ends the URB loop's blocked receive.
  ::shutdown(writer_.get(), SHUT_RDWR);
  writer_.reset();
}

void UsbipLink::send_locked(std::span<const std::uint8_t> bytes) {
  if (!writer_) return;
  if (auto sent = send_all(writer_.get(), bytes); !sent) {
    link_log()->debug("USB/IP send failed, dropping the connection: {:#}", sent.error());
    shut_writer_locked();
  }
}

void UsbipLink::stop_pacing_locked() {
  frame_interval_.reset();
  ++wake_word_;
  wake_.notify_all();
}

void UsbipLink::clear_requests_locked() {
  pending_.clear();
  pending_count_.store(0, std::memory_order_release);
  iso_.clear();
  iso_out_bytes_ = 0;
  schedule_.fill({});
}

Result<AttachResult> attach_link(UsbipLink& link, int fd) {
  platform::UniqueFd writer(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!writer) return fail(errno_error("can't duplicate the USB/IP socket", errno));
  if (auto r = set_send_timeout(writer.get(), kWriterSendTimeout); !r) return fail(r.error());
  std::lock_guard lock(link.mutex_);
  if (link.writer_ || link.attached_) return AttachBusy{};
  ++link.generation_;
  link.writer_ = std::move(writer);
  link.clear_requests_locked();
  link.frame_interval_.reset();
  link.configuration_ = 0;
  link.attached_ = true;
  return link.generation_;
}

void detach_link(UsbipLink& link, std::uint64_t generation) {
  std::lock_guard lock(link.mutex_);
  if (link.generation_ != generation) return;
  link.shut_writer_locked();
  link.clear_requests_locked();
  link.stop_pacing_locked();
  link.configuration_ = 0;
  link.attached_ = false;
  link.detached_.notify_all();
}

void close_link_writer(UsbipLink& link) {
  std::lock_guard lock(link.mutex_);
  link.shut_writer_locked();
}

// One connection's URB loop and pacing, on the connection thread and the
// pacing thread. Replies are built in the link's send buffer under its mutex.
class LinkSession {
 public:
  LinkSession(UsbipLink& link, DockDevice& device, int fd, std::uint64_t generation,
              const std::atomic<bool>& iso_start_frame)
      : link_(link), device_(device), fd_(fd), generation_(generation), iso_start_frame_(iso_start_frame),
        reader_(fd, kReadBuffer) {}

  Result<void> dispatch_urbs();
  void run_iso_pacing(Clock::duration nap_limit);

 private:
  bool ours() const { return link_.generation_ == generation_; }
  // Under the mutex: a RET_SUBMIT header, `data`, then the iso descriptors.
  void reply(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual_length, std::span<const std::uint8_t> data,
             std::uint32_t start_frame = 0, std::uint32_t packets = 0, std::uint32_t error_count = 0,
             std::span<const UsbipLink::IsoPacket> descriptors = {});
  Result<void> submit(const std::uint8_t* header);
  void unlink(const std::uint8_t* header);
  void control(std::uint32_t seqnum, const SetupPacket& setup, std::uint32_t transfer_length);
  ControlResult standard_request(const SetupPacket& setup, std::span<std::uint8_t> in);
  void data_in_request(std::uint32_t seqnum, std::uint8_t address, std::uint32_t length);
  Result<void> iso_request(std::uint32_t seqnum, std::uint8_t address, std::uint32_t transfer_length,
                           std::uint32_t packets, std::vector<std::uint8_t> out);
  void stall_iso(std::uint32_t seqnum, std::vector<UsbipLink::IsoPacket> packets);
  void complete_iso(UsbipLink::IsoRequest request, std::vector<std::uint8_t>& data);

  UsbipLink& link_;
  DockDevice& device_;
  int fd_;
  std::uint64_t generation_;
  const std::atomic<bool>& iso_start_frame_;
  BufferedReader reader_;
  std::vector<std::uint8_t> out_;
  std::array<std::uint16_t, 32> alternates_{};
};

namespace {

void put_ret_submit_header(std::uint8_t* h, std::uint32_t seqnum, std::int32_t status, std::uint32_t actual_length,
                           std::uint32_t start_frame = 0, std::uint32_t packets = 0, std::uint32_t error_count = 0) {
  std::memset(h, 0, kHeaderSize);
  put_be32(h, kRetSubmit);
  put_be32(h + 4, seqnum);
  put_be32(h + 20, static_cast<std::uint32_t>(status));
  put_be32(h + 24, actual_length);
  put_be32(h + 28, start_frame);
  put_be32(h + 32, packets);
  put_be32(h + 36, error_count);
}

}  // namespace

void UsbipLink::ret_submit_locked(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual_length,
                                  std::span<const std::uint8_t> data, std::uint32_t start_frame, std::uint32_t packets,
                                  std::uint32_t error_count, std::span<const IsoPacket> descriptors) {
  auto& b = send_buffer_;
  b.resize(kHeaderSize);
  put_ret_submit_header(b.data(), seqnum, status, actual_length, start_frame, packets, error_count);
  b.insert(b.end(), data.begin(), data.end());
  for (const auto& p : descriptors) {
    std::uint8_t d[16];
    put_be32(d, p.offset);
    put_be32(d + 4, p.length);
    put_be32(d + 8, p.actual_length);
    put_be32(d + 12, static_cast<std::uint32_t>(p.status));
    b.insert(b.end(), d, d + 16);
  }
  send_locked(b);
}

template <class Produce>
bool UsbipLink::answer_in_locked(std::uint32_t seqnum, std::uint32_t length, Produce&& produce) {
  auto& b = send_buffer_;
  b.assign(kHeaderSize + std::size_t{length}, 0);
  const std::optional<std::size_t> n = produce(std::span(b).subspan(kHeaderSize));
  if (!n) return false;
  const auto written = static_cast<std::uint32_t>(std::min<std::size_t>(*n, length));
  b.resize(kHeaderSize + written);
  put_ret_submit_header(b.data(), seqnum, 0, written);
  send_locked(b);
  return true;
}

void LinkSession::reply(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual_length,
                        std::span<const std::uint8_t> data, std::uint32_t start_frame, std::uint32_t packets,
                        std::uint32_t error_count, std::span<const UsbipLink::IsoPacket> descriptors) {
  if (ours()) link_.ret_submit_locked(seqnum, status, actual_length, data, start_frame, packets, error_count, descriptors);
}

Result<void> LinkSession::dispatch_urbs() {
  std::uint8_t header[kHeaderSize];
  for (;;) {
    if (auto r = reader_.read_exact(header); !r) {
      if (is_peer_gone(r.error())) return {};
      return fail(r.error());
    }
    const std::uint32_t command = be32(header);
    if (command == kCmdSubmit) {
      if (auto r = submit(header); !r) return r;
    } else if (command == kCmdUnlink) {
      unlink(header);
    } else {
      return fail(protocol_error(fmt::format("command {:#x}", command)));
    }
  }
}

Result<void> LinkSession::submit(const std::uint8_t* h) {
  const std::uint32_t seqnum = be32(h + 4);
  const std::uint32_t direction = be32(h + 12);
  const std::uint32_t ep = be32(h + 16);
  const std::uint32_t length = be32(h + 24);
  const std::uint32_t packets = be32(h + 32);
  if (direction > 1) return fail(protocol_error(fmt::format("direction {}", direction)));
  if (ep > 15) return fail(protocol_error(fmt::format("endpoint {}", ep)));
  if (length > UsbipLink::kMaxTransfer) return fail(protocol_error(fmt::format("transfer of {} bytes", length)));
  const bool iso = packets != 0 && packets != 0xFFFFFFFF;
  if (iso && packets > UsbipLink::kMaxIsoPackets) {
    return fail(protocol_error(fmt::format("{} isochronous packets", packets)));
  }
  const bool in = direction == 1;
  out_.clear();
  if (!in && length > 0) {
    out_.resize(length);
    if (auto r = reader_.read_exact(out_); !r) return fail(r.error());
  }
  const auto address = static_cast<std::uint8_t>(ep | (in ? 0x80 : 0));
  if (iso) return iso_request(seqnum, address, length, packets, std::move(out_));

  std::lock_guard lock(link_.mutex_);
  if (ep == 0) {
    control(seqnum, SetupPacket::parse(h + 40), length);
    return {};
  }
  const EndpointInfo* e = device_.descriptors().endpoint(address);
  const bool data_endpoint = e != nullptr && (e->transfer_type == kBulk || e->transfer_type == kInterrupt);
  if (!data_endpoint) {
    reply(seqnum, kStall, 0, {});
  } else if (in) {
    data_in_request(seqnum, address, length);
  } else if (device_.data_out(static_cast<std::uint8_t>(ep), out_)) {
    reply(seqnum, 0, length, {});
  } else {
    reply(seqnum, kStall, 0, {});
  }
  return {};
}

void LinkSession::data_in_request(std::uint32_t seqnum, std::uint8_t address, std::uint32_t length) {
  auto& pending = link_.pending_;
  if (length == 0) {
    // Nothing fits: answered as an empty transfer, without taking the
    // device's next report, and without waiting behind the others.
    reply(seqnum, 0, 0, {});
    return;
  }
  if (pending.size() >= UsbipLink::kMaxPendingIn) {
    log::limited(link_.refused_in_log_, *link_log(), log::Level::warn, "too many pending IN requests, stalling seqnum {}",
                 seqnum);
    reply(seqnum, kStall, 0, {});
    return;
  }
  if (!ours()) return;
  pending.push_back({seqnum, length, address});
  const auto produce = [&](std::span<std::uint8_t> buffer) { return device_.data_in(address, buffer); };
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->endpoint != address) {
      ++it;
      continue;
    }
    if (!link_.answer_in_locked(it->seqnum, it->length, produce)) break;
    it = pending.erase(it);
  }
  link_.pending_count_.store(pending.size(), std::memory_order_release);
}

void LinkSession::unlink(const std::uint8_t* h) {
  const std::uint32_t seqnum = be32(h + 4);
  const std::uint32_t target = be32(h + 20);
  std::lock_guard lock(link_.mutex_);
  if (!ours()) return;
  std::int32_t status = 0;
  auto& pending = link_.pending_;
  if (auto it = std::ranges::find_if(pending, [&](const auto& p) { return p.seqnum == target; }); it != pending.end()) {
    pending.erase(it);
    link_.pending_count_.store(pending.size(), std::memory_order_release);
    status = kUnlinked;
  } else if (auto iso = std::ranges::find_if(link_.iso_, [&](const auto& r) { return r.seqnum == target; });
             iso != link_.iso_.end()) {
    link_.iso_out_bytes_ -= iso->out.size();
    link_.iso_.erase(iso);
    status = kUnlinked;
  }
  auto& b = link_.send_buffer_;
  b.assign(kHeaderSize, 0);
  put_be32(&b[0], kRetUnlink);
  put_be32(&b[4], seqnum);
  put_be32(&b[20], static_cast<std::uint32_t>(status));
  link_.send_locked(b);
}

void LinkSession::control(std::uint32_t seqnum, const SetupPacket& setup, std::uint32_t transfer_length) {
  const bool in = setup.device_to_host();
  std::vector<std::uint8_t> stage(in ? std::min<std::uint32_t>(setup.length, transfer_length) : 0, 0);
  ControlResult result = device_.control(setup, out_, stage);
  if (result.kind == ControlResult::Kind::NotHandled) {
    if (setup.request_type == 0x23 && setup.request == 3 && setup.value == 4) {  // hub port reset
      link_.configuration_ = 0;
      alternates_.fill(0);
      device_.event({LinkEvent::Kind::Reset});
      result = ControlResult::ack();
    } else {
      result = standard_request(setup, stage);
    }
  }
  switch (result.kind) {
    case ControlResult::Kind::Data: {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({result.length, setup.length, transfer_length}));
      reply(seqnum, 0, n, std::span(stage).first(std::min<std::size_t>(n, stage.size())));
      break;
    }
    case ControlResult::Kind::Ack: reply(seqnum, 0, in ? 0 : transfer_length, {}); break;
    default:
      link_log()->trace("stalling control request {}", hex_setup(setup));
      reply(seqnum, kStall, 0, {});
  }
}

ControlResult LinkSession::standard_request(const SetupPacket& s, std::span<std::uint8_t> in) {
  if ((s.request_type & 0x60) != 0) return ControlResult::stall();
  const UsbDescriptors& d = device_.descriptors();
  const std::uint8_t recipient = s.request_type & 0x1F;
  const bool to_host = s.device_to_host();
  constexpr std::uint8_t kDevice = 0, kInterface = 1;
  const auto bytes = [&](std::initializer_list<std::uint8_t> v) {
    return ControlResult::copy(std::span(v.begin(), v.size()), in);
  };
  switch (s.request) {
    case 0:  // GET_STATUS
      if (!to_host || recipient > 3) break;
      if (recipient == kDevice) return bytes({static_cast<std::uint8_t>(d.self_powered() ? 1 : 0), 0});
      return bytes({0, 0});
    case 6: {  // GET_DESCRIPTOR
      if (!to_host) break;
      const std::uint8_t type = s.value >> 8, index = s.value & 0xFF;
      if (recipient == kInterface) {
        if (auto c = d.find_class_descriptor(s.index & 0xFF, type)) return ControlResult::copy(*c, in);
        break;
      }
      if (recipient != kDevice) break;
      if (type == 1) return ControlResult::copy(d.device(), in);
      if (type == 2 && index == 0) return ControlResult::copy(d.configuration(), in);
      if (type == 3) {
        if (auto str = d.string(index)) return ControlResult::copy(*str, in);
        break;
      }
      if (type == 6) {
        if (auto q = d.device_qualifier()) return ControlResult::copy(*q, in);
      }
      break;
    }
    case 8:  // GET_CONFIGURATION
      if (to_host && recipient == kDevice) return bytes({link_.configuration_});
      break;
    case 9: {  // SET_CONFIGURATION
      if (to_host || recipient != kDevice) break;
      const std::uint8_t value = s.value & 0xFF;
      if (value != 0 && value != d.configuration_value()) break;
      link_.configuration_ = value;
      alternates_.fill(0);
      device_.event({LinkEvent::Kind::SetConfiguration, value});
      return ControlResult::ack();
    }
    case 10: {  // GET_INTERFACE
      const std::uint8_t number = s.index & 0xFF;
      if (!to_host || recipient != kInterface || !d.has_interface(number, 0)) break;
      return bytes({static_cast<std::uint8_t>(alternates_[number & 0x1F])});
    }
    case 11: {  // SET_INTERFACE
      const std::uint8_t number = s.index & 0xFF;
      if (to_host || recipient != kInterface || s.value > 0xFF || !d.has_interface(number, static_cast<std::uint8_t>(s.value))) break;
      alternates_[number & 0x1F] = s.value;
      device_.event({LinkEvent::Kind::SetInterface, number, s.value});
      return ControlResult::ack();
    }
    case 1:
    case 3:  // CLEAR_FEATURE, SET_FEATURE
      if (!to_host) return ControlResult::ack();
      break;
    case 5:  // SET_ADDRESS
      if (!to_host && recipient == kDevice) return ControlResult::ack();
      break;
    default: break;
  }
  return ControlResult::stall();
}

void LinkSession::stall_iso(std::uint32_t seqnum, std::vector<UsbipLink::IsoPacket> packets) {
  for (auto& p : packets) {
    p.actual_length = 0;
    p.status = kStall;
  }
  const auto count = static_cast<std::uint32_t>(packets.size());
  reply(seqnum, kStall, 0, {}, 0, count, count, packets);
}

Result<void> LinkSession::iso_request(std::uint32_t seqnum, std::uint8_t address, std::uint32_t transfer_length,
                                      std::uint32_t count, std::vector<std::uint8_t> out) {
  std::vector<UsbipLink::IsoPacket> packets(count);
  std::vector<std::uint8_t> raw(std::size_t{count} * 16);
  if (auto r = reader_.read_exact(raw); !r) return fail(r.error());
  std::uint64_t sum = 0;
  bool fits = true;
  for (std::size_t i = 0; i < count; ++i) {
    packets[i] = {be32(&raw[i * 16]), be32(&raw[i * 16 + 4]), 0, 0};
    sum += packets[i].length;
    if (std::uint64_t{packets[i].offset} + packets[i].length > transfer_length) fits = false;
  }
  std::lock_guard lock(link_.mutex_);
  const EndpointInfo* e = device_.descriptors().endpoint(address);
  if (!fits || sum > transfer_length || e == nullptr || e->transfer_type != kIsochronous || (address & 0x0F) == 0) {
    link_log()->debug("stalling isochronous request {} on endpoint {:#04x}", seqnum, address);
    stall_iso(seqnum, std::move(packets));
    return {};
  }
  if (!ours()) return {};
  if (!link_.frame_interval_) {
    stall_iso(seqnum, std::move(packets));
    return {};
  }
  if (link_.iso_.size() >= UsbipLink::kMaxIsoRequests || link_.iso_out_bytes_ + out.size() > UsbipLink::kMaxIsoOutBytes) {
    log::limited(link_.refused_iso_log_, *link_log(), log::Level::warn,
                 "too many isochronous requests, stalling seqnum {}", seqnum);
    stall_iso(seqnum, std::move(packets));
    return {};
  }
  const auto interval = *link_.frame_interval_;
  const auto now = link_.clock_.now();
  const auto current = static_cast<std::uint64_t>(std::max<Clock::duration>(now - link_.pacing_start_, {}) / interval);
  auto& schedule = link_.schedule_[endpoint_slot(address)];
  const std::uint64_t start = schedule.started && schedule.next_frame > current ? schedule.next_frame : current;
  const std::uint32_t frames = std::min<std::uint32_t>(interval_frames(e->interval), 1u << 15);
  schedule.started = true;
  schedule.next_frame = start + std::uint64_t{count} * frames;
  UsbipLink::IsoRequest request{std::move(packets), std::move(out), frames, seqnum, address,
                                link_.pacing_start_ + interval * static_cast<Clock::duration::rep>(start), start};
  link_.iso_out_bytes_ += request.out.size();
  const auto at = std::ranges::upper_bound(link_.iso_, request.due, {}, &UsbipLink::IsoRequest::due);
  link_.iso_.insert(at, std::move(request));
  ++link_.wake_word_;
  link_.wake_.notify_all();
  return {};
}

void LinkSession::complete_iso(UsbipLink::IsoRequest request, std::vector<std::uint8_t>& data) {
  data.clear();
  std::uint64_t frame = request.first_frame;
  std::uint32_t total = 0;
  const bool in = (request.endpoint & 0x80) != 0;
  for (auto& p : request.packets) {
    if (in) {
      const std::size_t at = data.size();
      data.resize(at + p.length);
      const std::size_t n = std::min<std::size_t>(device_.iso_in(request.endpoint, frame, std::span(data).subspan(at)), p.length);
      data.resize(at + n);
      p.actual_length = static_cast<std::uint32_t>(n);
    } else {
      device_.iso_out(request.endpoint, frame, std::span(request.out).subspan(p.offset, p.length));
      p.actual_length = p.length;
    }
    p.status = 0;
    total += p.actual_length;
    frame += request.interval_frames;
  }
  std::uint32_t start_frame = 0;
  if (iso_start_frame_.load(std::memory_order_relaxed)) {
    const auto first_instant = request.due;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(link_.clock_.now() - first_instant).count();
    const std::int64_t now_100ns = static_cast<std::int64_t>(interrupt_time_100ns()) - std::max<std::int64_t>(elapsed, 0) / 100;
    start_frame = static_cast<std::uint32_t>(now_100ns / 10'000);
  }
  const auto count = static_cast<std::uint32_t>(request.packets.size());
  reply(request.seqnum, 0, total, data, start_frame, count, 0, request.packets);
}

void LinkSession::run_iso_pacing(Clock::duration nap_limit) {
  std::vector<std::uint8_t> data;
  std::unique_lock lock(link_.mutex_);
  while (ours() && link_.frame_interval_) {
    if (link_.iso_.empty()) {
      const auto word = link_.wake_word_;
      link_.wake_.wait(lock, [&] { return link_.wake_word_ != word; });
      continue;
    }
    const auto now = link_.clock_.now();
    const auto due = link_.iso_.front().due;
    if (due > now) {
      const auto word = link_.wake_word_;
      link_.wake_.wait_for(lock, std::min<Clock::duration>(due - now, nap_limit),
                           [&] { return link_.wake_word_ != word; });
      continue;
    }
    UsbipLink::IsoRequest request = std::move(link_.iso_.front());
    link_.iso_.pop_front();
    link_.iso_out_bytes_ -= request.out.size();
    complete_iso(std::move(request), data);
  }
}

Result<void> run_device_link(UsbipLink& link, DockDevice& device, int fd, std::uint64_t generation,
                             const std::atomic<bool>& iso_start_frame) {
  (void)set_no_delay(fd);
  (void)set_receive_timeout(fd, std::chrono::milliseconds(0));
  LinkSession session(link, device, fd, generation, iso_start_frame);
  const auto finish = [&](Result<void> result) {
    detach_link(link, generation);
    device.event({LinkEvent::Kind::Disconnected});
    return result;
  };
  device.event({LinkEvent::Kind::Connected});
  const auto& endpoints = device.descriptors().endpoints();
  const auto iso_endpoints = std::ranges::count_if(endpoints, [](const EndpointInfo& e) { return e.transfer_type == kIsochronous; });
  if (iso_endpoints == 0) return finish(session.dispatch_urbs());

  const Clock::duration nap = iso_endpoints == 1 ? std::chrono::milliseconds(20) : std::chrono::milliseconds(1);
  {
    std::lock_guard lock(link.mutex_);
    if (link.generation_ == generation) {
      link.pacing_start_ = link.clock_.now();
      link.frame_interval_ = device.descriptors().speed() < UsbSpeed::High
                                 ? Clock::duration(std::chrono::milliseconds(1))
                                 : Clock::duration(std::chrono::microseconds(125));
      link.schedule_.fill({});
    }
  }
  bool hook_failed = false;
  auto pacing = SizedThread::start("cvd-usbip-iso", kServerThreadStack, [&] {
    try {
      session.run_iso_pacing(nap);
    } catch (...) {
      hook_failed = true;
      close_link_writer(link);
    }
  });
  if (!pacing) {
    {
      std::lock_guard lock(link.mutex_);
      link.stop_pacing_locked();
    }
    (void)finish({});
    return fail(pacing.error());
  }
  auto result = session.dispatch_urbs();
  {
    std::lock_guard lock(link.mutex_);
    link.stop_pacing_locked();
  }
  pacing->join();
  if (hook_failed) {
    link_log()->warn("a device hook panicked on the isochronous pacing thread; the connection was closed");
  }
  return finish(std::move(result));
}

void complete_pending_in(UsbipLink& link,
                         const std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>& producer) {
  if (link.pending_count() == 0) return;
  std::lock_guard lock(link.mutex_);
  auto& pending = link.pending_;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->endpoint != 0x81) {
      ++it;
      continue;
    }
    if (!link.answer_in_locked(it->seqnum, it->length, producer)) break;
    it = pending.erase(it);
  }
  link.pending_count_.store(pending.size(), std::memory_order_release);
}

}  // namespace corvane::dock
