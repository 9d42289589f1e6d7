#include "dock/usbip/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "dock/usbip/proto.h"
#include "dock/utf8.h"

namespace corvane::dock {

namespace {

auto server_log() { return log::get("corvane_dock::usbip::server"); }

constexpr auto kHandshakeTimeout = std::chrono::milliseconds(5000);
constexpr auto kStopConnectTimeout = std::chrono::milliseconds(500);

Result<void> send_bytes(int fd, std::span<const std::uint8_t> bytes) { return send_all(fd, bytes); }

std::string peer_text(int fd) {
  auto peer = peer_address(fd);
  return peer ? peer->text() : std::string("an unknown peer");
}

}  // namespace

Result<UsbipServer::Started> UsbipServer::start(const std::vector<SocketAddress>& candidates, AcceptFilter filter,
                                                UnknownImportHook hook) {
  auto server = std::make_shared<UsbipServer>(std::move(filter), std::move(hook));
  Error last("no address to listen on");
  for (const auto& candidate : candidates) {
    platform::UniqueFd fd(::socket(candidate.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = errno_error(errno);
      continue;
    }
    if (::bind(fd.get(), candidate.get(), candidate.length()) != 0 || ::listen(fd.get(), kBacklog) != 0) {
      last = errno_error(errno);
      continue;
    }
    auto bound = local_address(fd.get());
    if (!bound) {
      last = errno_error(errno);
      continue;
    }
    server->listener_ = std::move(fd);
    server->address_ = *bound;
    break;
  }
  if (!server->listener_) return fail(last);
  auto thread = SizedThread::start("cvd-usbip-accept", kServerThreadStack,
                                   [raw = server.get()] { raw->run_usbip_accept_loop(); });
  if (!thread) return fail(thread.error());
  server->accept_thread_ = std::move(*thread);
  server_log()->debug("USB/IP server listening on {}", server->address_.text());
  return Started{server, server->address_};
}

UsbipServer::~UsbipServer() { stop(); }

void UsbipServer::stop() {
  if (stop_.exchange(true)) return;
  SocketAddress wake = address_;
  if (wake.is_unspecified()) {
    if (wake.is_v6()) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      in6.sin6_port = htons(address_.port());
      wake = SocketAddress::from(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    } else {
      wake = SocketAddress::loopback_v4(address_.port());
    }
  }
  (void)connect_with_timeout(wake, kStopConnectTimeout);
  accept_thread_.join();
  std::lock_guard lock(table_mutex_);
  for (auto& [key, device] : table_) close_link_writer(device->link());
  table_.clear();
}

void UsbipServer::run_usbip_accept_loop() {
  for (;;) {
    platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (stop_.load()) break;
      server_log()->warn("USB/IP accept failed: {}", errno_error(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (stop_.load()) break;
    const int before = handshakes_.fetch_add(1);
    // Past the unfiltered handshakes the filter is asked first, but never
    // here: it may read every process's descriptors, and would hold up every
    // connection behind this one.
    const bool check_first = before >= kFilterOnAcceptFrom && filter_;
    if (check_first && checks_.fetch_add(1) >= kChecksInFlight) {
      checks_.fetch_sub(1);
      handshakes_.fetch_sub(1);
      log::limited(unchecked_log_, *server_log(), log::Level::warn,
                   "closed a USB/IP connection from {} unchecked: {} checks run already", peer_text(fd.get()),
                   kChecksInFlight);
      continue;
    }
    auto started = check_first ? start_connection_thread("cvd-usbip-check", &UsbipServer::check_then_serve, std::move(fd))
                               : start_connection_thread("cvd-usbip-conn", &UsbipServer::serve_usbip_connection, std::move(fd));
    if (!started) {
      if (check_first) checks_.fetch_sub(1);
      handshakes_.fetch_sub(1);
      server_log()->warn("cannot start a USB/IP connection thread: {:#}", started.error());
    }
  }
  listener_.reset();
}

Result<void> UsbipServer::start_connection_thread(const char* name, void (UsbipServer::*body)(platform::UniqueFd),
                                                  platform::UniqueFd fd) {
  // The thread holds the server while it runs.
  return start_detached_sized(name, kServerThreadStack,
                              [self = shared_from_this(), body, fd = std::make_shared<platform::UniqueFd>(std::move(fd))] {
                                ((*self).*body)(std::move(*fd));
                              });
}

void UsbipServer::check_then_serve(platform::UniqueFd fd) {
  const bool allowed = filter_(fd.get());
  checks_.fetch_sub(1);
  if (!allowed) {
    handshakes_.fetch_sub(1);
    return;
  }
  serve_usbip_connection(std::move(fd));
}

void UsbipServer::serve_usbip_connection(platform::UniqueFd fd) {
  bool counted = true;
  auto result = handshake(fd.get(), counted);
  if (counted) handshakes_.fetch_sub(1);
  if (!result) server_log()->debug("USB/IP connection ended: {:#}", result.error());
}

Result<void> UsbipServer::handshake(int fd, bool& counted) {
  if (auto r = set_no_delay(fd); !r) return r;
  if (auto r = set_receive_timeout(fd, kHandshakeTimeout); !r) return r;
  if (auto r = set_send_timeout(fd, kHandshakeTimeout); !r) return r;
  std::uint8_t raw[usbip::kOpHeaderSize];
  if (auto r = receive_exact(fd, raw); !r) return r;
  const auto header = usbip::decode_op_header(raw);
  if (header.version != usbip::kVersion) {
    server_log()->debug("USB/IP client speaks version {:#06x}, closing", header.version);
    return {};
  }
  const bool allowed = !filter_ || filter_(fd);
  if (header.code == usbip::kReqDevlist) {
    std::vector<std::uint8_t> reply;
    const auto h = usbip::encode_op_header({usbip::kVersion, usbip::kRepDevlist, 0});
    reply.insert(reply.end(), h.begin(), h.end());
    const auto devices = allowed ? collect_served_devices() : decltype(collect_served_devices()){};
    reply.resize(reply.size() + 4);
    put_be32(&reply[usbip::kOpHeaderSize], static_cast<std::uint32_t>(devices.size()));
    for (const auto& [key, device] : devices) {
      const auto record = usbip::encode_device_record(key.first, key.second, device->descriptors());
      reply.insert(reply.end(), record.begin(), record.end());
      const auto interfaces = usbip::encode_interface_records(device->descriptors());
      reply.insert(reply.end(), interfaces.begin(), interfaces.end());
    }
    return send_bytes(fd, reply);
  }
  if (header.code != usbip::kReqImport) {
    server_log()->debug("unexpected USB/IP request {:#06x}, closing", header.code);
    return {};
  }
  std::uint8_t field[usbip::kBusidSize];
  if (auto r = receive_exact(fd, field); !r) return r;
  const std::string busid = usbip::busid_field_text(field);
  const auto answer = [&](std::uint32_t status) {
    const auto h = usbip::encode_op_header({usbip::kVersion, usbip::kRepImport, status});
    return send_bytes(fd, h);
  };
  if (!allowed) {
    log::limited(refused_log_, *server_log(), log::Level::warn, "refused a USB/IP import from {}", peer_text(fd));
    return answer(usbip::kRefused);
  }
  const auto key = usbip::parse_busid(busid);
  std::shared_ptr<DockDevice> device = key ? find_served_device(key->first, key->second) : nullptr;
  if (!device) {
    auto sent = answer(usbip::kNoSuchDevice);
    report_unknown_import(fd, busid);
    return sent;
  }
  auto attached = attach_link(device->link(), fd);
  if (!attached) return fail(attached.error());
  if (std::holds_alternative<AttachBusy>(*attached)) return answer(usbip::kBusy);
  const std::uint64_t generation = std::get<std::uint64_t>(*attached);
  std::vector<std::uint8_t> reply;
  const auto h = usbip::encode_op_header({usbip::kVersion, usbip::kRepImport, usbip::kImported});
  const auto record = usbip::encode_device_record(key->first, key->second, device->descriptors());
  reply.insert(reply.end(), h.begin(), h.end());
  reply.insert(reply.end(), record.begin(), record.end());
  if (auto sent = send_bytes(fd, reply); !sent) {
    detach_link(device->link(), generation);
    return sent;
  }
  server_log()->debug("{} imported by {}", busid, peer_text(fd));
  handshakes_.fetch_sub(1);
  counted = false;
  return run_device_link(device->link(), *device, fd, generation, iso_start_frame_);
}

void UsbipServer::report_unknown_import(int fd, const std::string& busid) {
  if (!hook_) return;
  (void)set_receive_timeout(fd, kHandshakeTimeout);
  std::uint8_t byte;
  (void)::recv(fd, &byte, 1, 0);  // the importer's close, a byte or the time-out
  auto local = local_address(fd);
  if (!local || !is_valid_utf8(busid)) return;
  hook_(busid, *local);
}

void UsbipServer::add_device(std::uint16_t bus, std::uint16_t device, std::shared_ptr<DockDevice> served) {
  std::lock_guard lock(table_mutex_);
  table_[{bus, device}] = std::move(served);
}

void UsbipServer::remove_device(std::uint16_t bus, std::uint16_t device, const DockDevice& served) {
  std::lock_guard lock(table_mutex_);
  if (auto it = table_.find({bus, device}); it != table_.end() && it->second.get() == &served) table_.erase(it);
}

std::shared_ptr<DockDevice> UsbipServer::find_served_device(std::uint16_t bus, std::uint16_t device) const {
  std::lock_guard lock(table_mutex_);
  auto it = table_.find({bus, device});
  return it == table_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::pair<std::uint16_t, std::uint16_t>, std::shared_ptr<DockDevice>>>
UsbipServer::collect_served_devices() const {
  std::lock_guard lock(table_mutex_);
  return {table_.begin(), table_.end()};
}

}  // namespace corvane::dock
