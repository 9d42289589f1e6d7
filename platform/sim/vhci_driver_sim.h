// A simulated usbip-win2 host controller: answers the attach, detach,
// listing and stop-re-attach control codes in one of the driver's record
// layouts, imports each attached device through a hook (tests import it over
// the dock's loopback server with the USB/IP test host), and injects the
// driver's refusals, short replies and requests that never complete.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/vhci_driver.h"

namespace corvane::platform::sim {

class FakeVhciDriver final : public vhci::VhciDriver {
 public:
  // The record layout the simulated driver version speaks; a request of
  // another size is refused with `wrong_size_error`.
  struct Layout {
    std::size_t record_size = 1132, record_text_offset = 8;
    std::size_t attach_size = 1124, attach_text_offset = 12;
    std::optional<std::size_t> option_offset = 1120;
    std::size_t stop_size = 1108, stop_text_offset = 12;
    bool newer_attach_code = true;  // knows 0x22E018
    bool stop_supported = true;     // knows 0x22E014
    long wrong_size_error = vhci::kErrorInvalidUserBuffer;
  };
  // Imports one device; the held value keeps the import alive until detached.
  using Import = std::function<std::expected<std::shared_ptr<void>, long>(const std::string& host, const std::string& service,
                                                                          const std::string& busid)>;
  // What to do with the next request of a code.
  struct Injection {
    std::optional<long> fail;              // fail at once with this error
    bool hang = false;                     // never complete by itself
    bool honour_cancel = true;             // a hung request ends on cancel (ERROR_OPERATION_ABORTED)
    // An attach answered with either of these two imports nothing.
    std::optional<std::size_t> reply_bytes;  // answer this many bytes
    std::optional<std::int32_t> port;      // attach: answer this port
    std::optional<std::int32_t> count;     // stop: answer this count
  };
  struct Imported {
    std::int32_t port = 0;
    std::string host, service, busid;
    std::shared_ptr<void> hold;
  };
  struct Sent {
    std::uint32_t code = 0;
    std::size_t size = 0;  // the record's size field
    std::string busid;     // attach and stop
  };

  FakeVhciDriver(Layout layout, Import import, Clock& clock = Clock::system());
  ~FakeVhciDriver() override;

  // ---- VhciDriver ----
  std::expected<std::size_t, vhci::ConfigRet> interface_list_size() override;
  vhci::ConfigRet interface_list(std::span<char16_t> buffer) override;
  std::expected<std::unique_ptr<vhci::VhciDevice>, long> open(const std::u16string& path) override;

  // ---- the simulation ----
  void set_present(bool present);
  void set_open_error(std::optional<long> error);
  void inject(std::uint32_t code, Injection injection);  // queued per code
  // A device left attached by an earlier run (its server gone).
  void add_stale(Imported entry);
  std::vector<Imported> imported();
  std::vector<Sent> sent();
  // Blocks until `n` requests hang; false after `limit`.
  bool wait_hung(std::size_t n, std::chrono::milliseconds limit);
  // Blocks until `n` waits on unfinished requests have fixed their deadline.
  bool wait_blocked_waits(std::size_t n, std::chrono::milliseconds limit);
  std::size_t cancels();
  // Completes every hung request (those that ignored cancellation too).
  void release_hung();

  static constexpr char16_t kPath[] = u"\\\\?\\ROOT#USB#0000#{b4030c06-dc5f-4fcc-87eb-e5515a0935c0}";

 private:
  class Device;
  class Operation;
  struct Pending;
  std::expected<std::size_t, long> handle(std::uint32_t code, std::span<std::uint8_t> block, std::size_t sent,
                                          const Injection& inj);

  Layout layout_;
  Import import_;
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool present_ = true;
  std::optional<long> open_error_;
  std::map<std::uint32_t, std::deque<Injection>> injections_;
  std::vector<Imported> imported_;
  std::vector<Sent> sent_;
  std::vector<std::shared_ptr<Pending>> hung_;
  std::size_t cancels_ = 0;
  std::size_t blocked_waits_ = 0;
  std::int32_t next_port_ = 1;
};

}  // namespace corvane::platform::sim
