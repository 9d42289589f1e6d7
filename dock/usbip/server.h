// The dock's USB/IP server: a TCP listener on loopback, one accept thread,
// and one thread per connection that answers the handshake (the device list,
// or the import of one device) and then, for an accepted import, runs the
// device link on the same thread and socket.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log_limit.h"
#include "dock/thread.h"
#include "dock/usbip/link.h"
#include "dock/usbip/socket.h"
#include "platform/fd.h"

namespace corvane::dock {

// Given an accepted connection's socket: may it list or import devices?
// Called on several connection and check threads at once; it must answer
// in bounded time, as each of them holds a handshake's place meanwhile.
using AcceptFilter = std::function<bool(int fd)>;
// Called with the busid text and the server's own address after an import of
// a busid that is not served.
using UnknownImportHook = std::function<void(const std::string& busid, const SocketAddress& local)>;

class UsbipServer : public std::enable_shared_from_this<UsbipServer> {
 public:
  static constexpr int kBacklog = 128;
  // Past this many pending handshakes a connection is checked by the filter
  // before it gets its connection thread, on a thread of its own, with at
  // most kChecksInFlight such checks at once; one more is closed unchecked.
  static constexpr int kFilterOnAcceptFrom = 16;
  static constexpr int kChecksInFlight = 8;

  struct Started {
    std::shared_ptr<UsbipServer> server;
    SocketAddress address;
  };
  // Listens on the first candidate that binds; fails with the last socket error.
  static Result<Started> start(const std::vector<SocketAddress>& candidates, AcceptFilter filter = {},
                               UnknownImportHook hook = {});
  // Stops the accept thread and closes every device link. Idempotent.
  void stop();
  ~UsbipServer();

  const SocketAddress& address() const { return address_; }
  std::atomic<bool>& iso_start_frame() { return iso_start_frame_; }

  // The device table.
  void add_device(std::uint16_t bus, std::uint16_t device, std::shared_ptr<DockDevice> served);
  // Removes the entry only when it is `served`.
  void remove_device(std::uint16_t bus, std::uint16_t device, const DockDevice& served);
  std::shared_ptr<DockDevice> find_served_device(std::uint16_t bus, std::uint16_t device) const;
  std::vector<std::pair<std::pair<std::uint16_t, std::uint16_t>, std::shared_ptr<DockDevice>>> collect_served_devices() const;

  UsbipServer(AcceptFilter filter, UnknownImportHook hook) : filter_(std::move(filter)), hook_(std::move(hook)) {}

 private:
  void run_usbip_accept_loop();
  void serve_usbip_connection(platform::UniqueFd fd);
  // Asks the filter on a check thread, then serves the connection there when allowed.
  void check_then_serve(platform::UniqueFd fd);
  Result<void> start_connection_thread(const char* name, void (UsbipServer::*body)(platform::UniqueFd),
                                       platform::UniqueFd fd);
  Result<void> handshake(int fd, bool& counted);
  void report_unknown_import(int fd, const std::string& busid);

  AcceptFilter filter_;
  UnknownImportHook hook_;
  platform::UniqueFd listener_;
  SocketAddress address_;
  SizedThread accept_thread_;
  mutable std::mutex table_mutex_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::shared_ptr<DockDevice>> table_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> checks_{0};
  // Lines any local process can cause at will.
  log::RateLimit refused_log_{Clock::system()}, unchecked_log_{Clock::system()};
  std::atomic<bool> iso_start_frame_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace corvane::dock
