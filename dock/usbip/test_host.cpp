/*
 * Speaks the client side of USB/IP over a TCP socket: a blocking handshake lists or imports
 * devices, and a successful import hands its socket to a connection object that sends requests and
 * collects replies. Callers' threads send under send_mutex_ and get a sequence number back; one
 * reader thread parses the replies and files them by that number under mutex_, where wait picks
 * them up. What was sent has to be noted before it goes out, because a reply's header alone
 * doesn't tell the reader what follows it. The microphone reader and the served device are built
 * on such a connection, and both close it before they join or wait for threads.
 */
#include "dock/usbip/test_host.h"

#include <sys/socket.h>

#include <cstring>
#include <deque>

#include "base/thread.h"
#include "dock/thread.h"
#include "dock/usbip/proto.h"

namespace corvane::dock::testing {

namespace {

// Reads a NUL-padded field. A field filled to its last byte has no NUL, so the size bounds both
// the search and the text.
std::string fixed_text(const std::uint8_t* p, std::size_t size) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, size));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<std::size_t>(end - p) : size);
}

// The receive timeout set here bounds the handshake reads; TestHostConnection replaces it once it
// takes the socket over.
Result<platform::UniqueFd> connect_to(const SocketAddress& server) {
  auto fd = connect_with_timeout(server, std::chrono::seconds(5));
  if (!fd) return fail(fd.error().context("can't connect to the USB/IP server"));
  (void)set_receive_timeout(fd->get(), std::chrono::seconds(10));
  return fd;
}

}  // namespace

// The record has to hold at least 312 bytes, with its integers in network byte order. The list of
// interfaces stays empty: in a device list their entries follow the record, and list_devices reads
// them.
ListedDevice decode_listed_device(const std::uint8_t* r) {
  ListedDevice d;
  d.path = fixed_text(r, 256);
  d.busid = fixed_text(r + 256, 32);
  d.busnum = be32(r + 288);
  d.devnum = be32(r + 292);
  d.speed = be32(r + 296);
  d.vendor = be16(r + 300);
  d.product = be16(r + 302);
  d.bcd_device = be16(r + 304);
  d.device_class = r[306];
  d.device_subclass = r[307];
  d.device_protocol = r[308];
  d.configuration_value = r[309];
  d.num_configurations = r[310];
  d.num_interfaces = r[311];
  return d;
}

// USB's own fields are little-endian, unlike the USB/IP header around them. A request for the
// 18-byte device descriptor (0x80, 6, 0x0100, 0, 18) becomes 80 06 00 01 00 00 12 00.
std::array<std::uint8_t, 8> setup_bytes(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                        std::uint16_t index, std::uint16_t length) {
  return {request_type,
          request,
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8)};
}

Result<std::vector<ListedDevice>> list_devices(const SocketAddress& server) {
  auto fd = connect_to(server);
  if (!fd) return fail(fd.error());
  const auto request = usbip::encode_op_header({usbip::kVersion, usbip::kReqDevlist, 0});
  if (auto r = send_all(fd->get(), request); !r) return fail(r.error());
  // The 8-byte operation header and the 32-bit device count that follows it, read in one go.
  std::uint8_t head[12];
  if (auto r = receive_exact(fd->get(), head); !r) return fail(r.error());
  const auto h = usbip::decode_op_header(head);
  if (h.code != usbip::kRepDevlist || h.status != 0) return fail("unexpected devlist reply {:#06x}", h.code);
  std::vector<ListedDevice> devices;
  for (std::uint32_t i = 0, n = be32(head + 8); i < n; ++i) {
    std::uint8_t record[usbip::kDeviceRecordSize];
    if (auto r = receive_exact(fd->get(), record); !r) return fail(r.error());
    ListedDevice d = decode_listed_device(record);
    for (std::uint8_t k = 0; k < d.num_interfaces; ++k) {
      // Each entry is three class bytes and one of padding. The padding has to be read too, or the
      // next entry or record would start one byte early.
      std::uint8_t iface[4];
      if (auto r = receive_exact(fd->get(), iface); !r) return fail(r.error());
      d.interfaces.push_back({iface[0], iface[1], iface[2]});
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

// A refusal by the server isn't an error here: the result then carries the status without a device
// or connection, and the socket closes on return. Errors are kept for transport failures and
// replies with another code.
Result<Imported> import_device(const SocketAddress& server, const std::string& busid) {
  auto fd = connect_to(server);
  if (!fd) return fail(fd.error());
  std::vector<std::uint8_t> request(usbip::kOpHeaderSize + usbip::kBusidSize, 0);
  const auto h = usbip::encode_op_header({usbip::kVersion, usbip::kReqImport, 0});
  std::memcpy(request.data(), h.data(), h.size());
  // The request starts out zeroed, so a short bus ID is NUL-padded to its fixed field; a longer
  // one is cut to fit.
  std::memcpy(request.data() + usbip::kOpHeaderSize, busid.data(), std::min(busid.size(), usbip::kBusidSize));
  if (auto r = send_all(fd->get(), request); !r) return fail(r.error());
  std::uint8_t head[usbip::kOpHeaderSize];
  if (auto r = receive_exact(fd->get(), head); !r) return fail(r.error());
  const auto reply = usbip::decode_op_header(head);
  if (reply.code != usbip::kRepImport) return fail("unexpected import reply {:#06x}", reply.code);
  Imported imported;
  imported.status = reply.status;
  if (reply.status != 0) return imported;
  std::uint8_t record[usbip::kDeviceRecordSize];
  if (auto r = receive_exact(fd->get(), record); !r) return fail(r.error());
  imported.device = decode_listed_device(record);
  // Made last, since its reader thread takes over the socket's input at once: the device record
  // has to be off the stream before that. Unlike in a device list, no interface entries follow the
  // record.
  imported.connection = std::make_unique<TestHostConnection>(std::move(*fd));
  return imported;
}

Result<std::unique_ptr<MicReader>> MicReader::start(std::shared_ptr<TestHostConnection> host, Sink sink,
                                                    std::function<void()> on_end) {
  auto streaming = host->control_out_sync(0x01, 11, 1, 1);  // SET_INTERFACE 1, alternate 1
  if (!streaming) return fail("SET_INTERFACE(1, 1) got no answer");
  if (streaming->status != 0) return fail("the device refused SET_INTERFACE(1, 1) with status {}", streaming->status);
  // Built after the device accepted the setting, because destroying a MicReader closes the
  // connection and a refusal has to leave it open.
  std::unique_ptr<MicReader> reader(new MicReader(std::move(host), std::move(sink), std::move(on_end)));
  // The thread holds a plain pointer to the reader, which stays valid because the destructor joins
  // before the members go.
  auto thread = SizedThread::start("cvd-mic-reader", kServerThreadStack, [r = reader.get()] { r->read(); });
  if (!thread) {
    reader->end();
    return fail(thread.error());
  }
  reader->reader_ = std::move(*thread);
  return reader;
}

MicReader::~MicReader() {
  end();
  reader_.join();
}

// Doesn't join, so the sink or on_end may call it from the reader's thread. Destroying the reader
// there would make the thread join itself.
void MicReader::end() {
  std::call_once(ended_, [&] { host_->close(); });
}

void MicReader::read() {
  constexpr std::uint32_t kPackets = 10, kPacketBytes = 96;
  std::deque<std::uint32_t> standing;
  // Three requests of 10 packets of 96 bytes: 960 bytes or 480 samples each, 30 ms in flight
  // together. While one reply is handled the other two still stand, so the device has somewhere to
  // put its next packets.
  for (int i = 0; i < 3; ++i) standing.push_back(host_->iso_in(0x81, kPackets, kPacketBytes));
  std::vector<std::int16_t> samples;
  for (;;) {
    auto r = host_->wait(standing.front());
    standing.pop_front();
    // No reply within wait's default limit ends the reading just as a closed connection or a
    // failed request does.
    if (!r || r->status != 0) break;
    samples.clear();
    // Samples are little-endian: bytes 34 12 give 0x1234. An odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < r->data.size(); i += 2)
      samples.push_back(static_cast<std::int16_t>(r->data[i] | (r->data[i + 1] << 8)));
    // The vector is reused for the next reply, so the sink has to copy what it wants to keep.
    sink_(samples);
    standing.push_back(host_->iso_in(0x81, kPackets, kPacketBytes));
  }
  if (on_end_) on_end_();
}

Result<std::unique_ptr<ServedDevice>> ServedDevice::start(std::shared_ptr<DockDevice> device) {
  // Port 0 lets the system pick a free port, so several served devices can run side by side; the
  // import below uses the address the server reports.
  auto started = UsbipServer::start({SocketAddress::loopback_v4(0)});
  if (!started) return fail(started.error());
  auto served = std::make_unique<ServedDevice>();
  served->server_ = started->server;
  // The device has to be added before the import asks for it by the bus ID these two numbers form,
  // 1-1.
  served->server_->add_device(1, 1, std::move(device));
  auto imported = import_device(started->address, "1-1");
  if (!imported) return fail(imported.error());
  if (imported->status != 0) return fail("the import was answered with status {}", imported->status);
  served->host_ = std::move(imported->connection);
  return served;
}

ServedDevice::~ServedDevice() {
  // The host goes first, so its connection is shut down and its reader joined before the server
  // stops. It may be null here, when start failed after creating the object.
  host_.reset();
  server_->stop();
  // The connection threads end once their links are closed.
  (void)wait_detached_threads_ended(std::chrono::seconds(10));
}

TestHostConnection::TestHostConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {
  (void)set_receive_timeout(fd_.get(), std::chrono::milliseconds(0));
  (void)set_no_delay(fd_.get());
  // Started last, when the socket's options are set and the members that read_loop uses exist.
  reader_ = std::thread([this] { read_loop(); });
}

TestHostConnection::~TestHostConnection() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  // The shutdown above wakes a blocked read, so the join can finish. The descriptor itself is
  // closed afterwards, with the members, and stays valid for the reader until then.
  reader_.join();
}

// Shuts the socket down but keeps the descriptor, which the reader may still be using. closed_
// follows a little later, once the read loop notices.
void TestHostConnection::close() { ::shutdown(fd_.get(), SHUT_RDWR); }

void TestHostConnection::send_raw(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(send_mutex_);
  (void)send_all(fd_.get(), bytes);
}

std::uint32_t TestHostConnection::submit(const Submit& s) {
  // Held from taking the number to the end of the send, so messages from several threads go out
  // whole and in the order of their numbers.
  std::lock_guard lock(send_mutex_);
  const std::uint32_t seqnum = next_seqnum_++;
  std::vector<std::uint8_t> b(48, 0);
  put_be32(&b[0], 1);
  put_be32(&b[4], seqnum);
  put_be32(&b[12], s.direction);
  put_be32(&b[16], s.ep);
  put_be32(&b[24], s.length);
  put_be32(&b[32], s.packets);
  put_be32(&b[36], s.interval);
  std::memcpy(&b[40], s.setup.data(), 8);
  if (s.direction == 0) b.insert(b.end(), s.out.begin(), s.out.end());
  for (const auto& p : s.iso) {
    std::uint8_t d[16] = {};
    put_be32(d, p.offset);
    put_be32(d + 4, p.length);
    b.insert(b.end(), d, d + 16);
  }
  {
    std::lock_guard replies(mutex_);
    // Noted before sending, as the reply can arrive before send_all returns. A packet count of 0
    // or 0xFFFFFFFF both mean a transfer that isn't isochronous. mutex_ is released before the
    // send, so a send that blocks doesn't stop the reader from filing replies.
    sent_[seqnum] = Sent{s.direction == 1, s.packets != 0 && s.packets != 0xFFFFFFFF};
  }
  (void)send_all(fd_.get(), b);
  return seqnum;
}

// Takes a number of its own, and the answer is filed under that number rather than the target's:
// wait for the returned one.
std::uint32_t TestHostConnection::unlink(std::uint32_t target) {
  std::lock_guard lock(send_mutex_);
  const std::uint32_t seqnum = next_seqnum_++;
  std::uint8_t b[48] = {};
  put_be32(b, 2);
  put_be32(b + 4, seqnum);
  put_be32(b + 20, target);
  (void)send_all(fd_.get(), b);
  return seqnum;
}

std::uint32_t TestHostConnection::control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                             std::uint16_t index, std::uint16_t length) {
  Submit s;
  s.direction = 1;
  s.length = length;
  s.setup = setup_bytes(request_type, request, value, index, length);
  return submit(s);
}

std::uint32_t TestHostConnection::control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                              std::uint16_t index, std::vector<std::uint8_t> data) {
  Submit s;
  s.direction = 0;
  s.length = static_cast<std::uint32_t>(data.size());
  s.setup = setup_bytes(request_type, request, value, index, static_cast<std::uint16_t>(data.size()));
  // Moved last, since the length and the setup bytes above are taken from its size.
  s.out = std::move(data);
  return submit(s);
}

std::uint32_t TestHostConnection::interrupt_in(std::uint8_t ep, std::uint32_t length) {
  Submit s;
  s.direction = 1;
  // The direction travels in a field of its own, so the address bit is stripped: 0x81 becomes
  // endpoint 1.
  s.ep = ep & 0x0F;
  s.length = length;
  return submit(s);
}

std::uint32_t TestHostConnection::interrupt_out(std::uint8_t ep, std::vector<std::uint8_t> data) {
  Submit s;
  s.direction = 0;
  s.ep = ep & 0x0F;
  s.length = static_cast<std::uint32_t>(data.size());
  s.out = std::move(data);
  return submit(s);
}

std::uint32_t TestHostConnection::iso_in(std::uint8_t ep, std::uint32_t packets, std::uint32_t packet_length) {
  Submit s;
  s.direction = 1;
  s.ep = ep & 0x0F;
  s.length = packets * packet_length;
  s.packets = packets;
  s.interval = 1;
  // Packets lie back to back in the buffer: with 96-byte packets the offsets are 0, 96, 192 and so
  // on.
  for (std::uint32_t i = 0; i < packets; ++i) s.iso.push_back({i * packet_length, packet_length, 0, 0});
  return submit(s);
}

std::optional<Reply> TestHostConnection::wait(std::uint32_t seqnum, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The reply is looked up after the wait whatever ended it, so one that arrived before the
  // connection closed is still handed out. Taking it removes it: a second wait for the same number
  // finds nothing.
  changed_.wait_for(lock, limit, [&] { return replies_.contains(seqnum) || closed_; });
  auto it = replies_.find(seqnum);
  if (it == replies_.end()) return std::nullopt;
  Reply r = std::move(it->second);
  replies_.erase(it);
  return r;
}

bool TestHostConnection::has_reply(std::uint32_t seqnum) {
  std::lock_guard lock(mutex_);
  return replies_.contains(seqnum);
}

std::optional<Reply> TestHostConnection::control_in_sync(std::uint8_t request_type, std::uint8_t request,
                                                         std::uint16_t value, std::uint16_t index, std::uint16_t length) {
  return wait(control_in(request_type, request, value, index, length));
}

std::optional<Reply> TestHostConnection::control_out_sync(std::uint8_t request_type, std::uint8_t request,
                                                          std::uint16_t value, std::uint16_t index,
                                                          std::vector<std::uint8_t> data) {
  return wait(control_out(request_type, request, value, index, std::move(data)));
}

Result<std::vector<std::uint8_t>> TestHostConnection::enumerate() {
  const auto ok = [](const std::optional<Reply>& r) { return r && r->status == 0; };
  if (!ok(control_in_sync(0x80, 6, 0x0100, 0, 64))) return fail("GET_DESCRIPTOR(device, 64) failed");
  auto device = control_in_sync(0x80, 6, 0x0100, 0, 18);
  if (!ok(device) || device->data.size() != 18) return fail("GET_DESCRIPTOR(device, 18) failed");
  auto head = control_in_sync(0x80, 6, 0x0200, 0, 9);
  if (!ok(head) || head->data.size() != 9) return fail("GET_DESCRIPTOR(configuration, 9) failed");
  // wTotalLength, little-endian in bytes 2 and 3; the size check above makes them readable. The
  // second request asks for exactly that many bytes.
  const std::uint16_t total = static_cast<std::uint16_t>(head->data[2] | (head->data[3] << 8));
  auto config = control_in_sync(0x80, 6, 0x0200, 0, total);
  if (!ok(config) || config->data.size() != total) return fail("GET_DESCRIPTOR(configuration, {}) failed", total);
  if (!ok(control_in_sync(0x80, 6, 0x0300, 0, 255))) return fail("GET_DESCRIPTOR(string 0) failed");
  // The indices of the manufacturer, product and serial strings; 0 means the device has none. They
  // are asked for in US English (0x0409) whatever languages string 0 lists.
  for (std::uint8_t index : {device->data[14], device->data[15], device->data[16]}) {
    if (index != 0 && !ok(control_in_sync(0x80, 6, static_cast<std::uint16_t>(0x0300 | index), 0x0409, 255))) {
      return fail("GET_DESCRIPTOR(string {}) failed", index);
    }
  }
  if (!ok(control_out_sync(0x00, 9, config->data[5], 0))) return fail("SET_CONFIGURATION failed");
  return config->data;
}

// True whichever end closed the connection, as closed_ is set when the read loop ends.
bool TestHostConnection::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_; });
}

void TestHostConnection::read_loop() {
  BufferedReader reader(fd_.get(), 16 * 1024);
  for (;;) {
    std::uint8_t h[48];
    if (!reader.read_exact(h)) break;
    Reply r;
    r.command = be32(h);
    r.seqnum = be32(h + 4);
    r.status = static_cast<std::int32_t>(be32(h + 20));
    if (r.command == 3) {
      r.actual_length = be32(h + 24);
      r.start_frame = be32(h + 28);
      r.packets = be32(h + 32);
      r.error_count = be32(h + 36);
      // Stays all false for a number that isn't in sent_, so nothing is read after such a header.
      Sent sent;
      {
        std::lock_guard lock(mutex_);
        if (auto it = sent_.find(r.seqnum); it != sent_.end()) {
          sent = it->second;
          sent_.erase(it);
        }
      }
      // An OUT reply also reports an actual length but carries no data. Reading some for it would
      // swallow the next reply's header.
      if (sent.in && r.actual_length > 0) {
        r.data.resize(r.actual_length);
        if (!reader.read_exact(r.data)) break;
      }
      if (sent.iso) {
        std::vector<std::uint8_t> raw(std::size_t{r.packets} * 16);
        if (!reader.read_exact(raw)) break;
        for (std::uint32_t i = 0; i < r.packets; ++i) {
          r.iso.push_back({be32(&raw[i * 16]), be32(&raw[i * 16 + 4]), be32(&raw[i * 16 + 8]),
                           static_cast<std::int32_t>(be32(&raw[i * 16 + 12]))});
        }
      }
    }
    r.arrived = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    replies_[r.seqnum] = std::move(r);
    changed_.notify_all();
  }
  // Each way out of the loop comes here, so waiters wake at once instead of running into their
  // limit. A reply cut off halfway is dropped.
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace corvane::dock::testing
