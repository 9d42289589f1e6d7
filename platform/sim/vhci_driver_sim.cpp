/*
 * Answers a host controller's control requests from memory, so that its client can be driven
 * without a real driver. A request enters through an opened Device, which takes the next injection
 * queued for its code, records the request, and then refuses it, parks it as hung, or has handle()
 * answer it on the calling thread. The returned Operation shares a Pending with the driver,
 * through which cancel() or release_hung() can finish a parked request while another thread waits.
 * One mutex guards the driver's lists and counters, and it is not held while an import runs.
 * Devices and operations refer to the driver, so it must outlive them.
 */
#include "platform/sim/vhci_driver_sim.h"

#include <algorithm>
#include <cstring>

namespace corvane::platform::sim {

namespace {

constexpr std::uint32_t kSimAttachOlder = 0x22E000, kSimDetach = 0x22E004, kSimList = 0x22E008, kSimStop = 0x22E014,
                        kSimAttachNewer = 0x22E018;
// Field widths in bytes, including the terminating zero.
constexpr std::size_t kSimHostField = 1025, kSimShortField = 32;

// Little-endian: the bytes 04 01 00 00 give 0x104, or 260. The caller makes sure that four bytes
// are there.
std::uint32_t sim_get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
void sim_put_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Ends at the first zero, the field's width or the block's end, so an unterminated field is still
// bounded.
std::string sim_get_text(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::string s;
  for (std::size_t i = at; i < at + width && i < b.size() && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
  return s;
}
// Copies at most width - 1 bytes and writes no terminator; the caller must have zeroed the field
// before.
void sim_put_text(std::span<std::uint8_t> b, std::size_t at, std::size_t width, const std::string& s) {
  std::memcpy(b.data() + at, s.data(), std::min(s.size(), width - 1));
}

}  // namespace

// Owned jointly by the Operation and, for a hung request, by hung_, so either may go first. Once
// shared, `done` and `result` change only under the driver's mutex, and `completed` is what wakes
// a waiter.
struct FakeVhciDriver::Pending {
  bool done = false;
  std::expected<std::size_t, long> result = std::unexpected(vhci::kErrorOperationAborted);
  bool honour_cancel = true;
  std::stop_source completed;
};

class FakeVhciDriver::Operation final : public vhci::VhciOperation {
 public:
  Operation(FakeVhciDriver& driver, std::shared_ptr<Pending> pending) : driver_(driver), pending_(std::move(pending)) {}
  bool wait(std::chrono::milliseconds timeout) override {
    const auto deadline = driver_.clock_.now() + timeout;
    {
      std::lock_guard lock(driver_.mutex_);
      // A request that is already finished returns here and is not counted as a blocked wait.
      if (pending_->done) return true;
      ++driver_.blocked_waits_;  // the deadline is fixed: a test may move the clock now
      driver_.changed_.notify_all();
    }
    // The mutex is free during the wait, since cancel() and release_hung() need it to finish the
    // request. A completion just before this call isn't lost, because the token stays stopped.
    driver_.clock_.wait_until(deadline, pending_->completed.get_token());
    // The wait may have ended by deadline or by completion; only `done` tells which.
    std::lock_guard lock(driver_.mutex_);
    return pending_->done;
  }
  void cancel() override {
    std::lock_guard lock(driver_.mutex_);
    // Counts each call, even when the request is already done or ignores cancellation.
    ++driver_.cancels_;
    if (!pending_->done && pending_->honour_cancel) {
      pending_->done = true;
      pending_->result = std::unexpected(vhci::kErrorOperationAborted);
      // Stop callbacks run in this thread while the mutex is held, so one registered on this token
      // must not take it.
      pending_->completed.request_stop();
    }
    driver_.changed_.notify_all();
  }
  std::expected<std::size_t, long> result() override {
    std::lock_guard lock(driver_.mutex_);
    return pending_->result;
  }

 private:
  FakeVhciDriver& driver_;
  std::shared_ptr<Pending> pending_;
};

class FakeVhciDriver::Device final : public vhci::VhciDevice {
 public:
  explicit Device(FakeVhciDriver& driver) : driver_(driver) {}
  std::expected<std::unique_ptr<vhci::VhciOperation>, long> device_io_control(std::uint32_t code, std::span<std::uint8_t> block,
                                                                             std::size_t sent) override {
    Injection inj;
    {
      std::lock_guard lock(driver_.mutex_);
      // Each request uses up one injection of its code, in queue order. With none left, the
      // default Injection gives the ordinary answer.
      auto& queue = driver_.injections_[code];
      if (!queue.empty()) {
        inj = queue.front();
        queue.pop_front();
      }
      Sent s{code, block.size() >= 4 ? sim_get_u32(block, 0) : 0, {}};
      if (code == kSimAttachNewer || code == kSimAttachOlder) {
        s.busid = sim_get_text(block, driver_.layout_.attach_text_offset, kSimShortField);
      }
      // Recorded before any refusal, so sent() also shows requests that fail. A block under four
      // bytes is recorded with size 0.
      driver_.sent_.push_back(std::move(s));
    }
    if (inj.fail) return std::unexpected(*inj.fail);
    auto pending = std::make_shared<Pending>();
    pending->honour_cancel = inj.honour_cancel;
    if (inj.hang) {
      std::lock_guard lock(driver_.mutex_);
      // handle() is never called for a hung request, so a hung attach imports nothing, even once
      // released.
      driver_.hung_.push_back(pending);
      driver_.changed_.notify_all();
    } else {
      // The import runs without the lock: it talks to a server.
      pending->result = driver_.handle(code, block, sent, inj);
      // No lock is needed, as no other thread has seen this Pending yet.
      pending->done = true;
    }
    return std::make_unique<Operation>(driver_, pending);
  }

 private:
  FakeVhciDriver& driver_;
};

FakeVhciDriver::FakeVhciDriver(Layout layout, Import import, Clock& clock)
    : layout_(layout), import_(std::move(import)), clock_(clock) {}

// Wakes threads still waiting on hung requests.
FakeVhciDriver::~FakeVhciDriver() { release_hung(); }

// Returns the number of bytes answered, or an error. Called without the mutex; the cases that
// touch imported_ lock it themselves.
std::expected<std::size_t, long> FakeVhciDriver::handle(std::uint32_t code, std::span<std::uint8_t> block, std::size_t sent,
                                                        const Injection& inj) {
  if (sent < 4 || block.size() < 4) return std::unexpected(vhci::kErrorInvalidParameter);
  const std::uint32_t size = sim_get_u32(block, 0);
  const Layout& l = layout_;
  switch (code) {
    case kSimAttachNewer:
    case kSimAttachOlder: {
      if (code == kSimAttachNewer && !l.newer_attach_code) return std::unexpected(vhci::kErrorInvalidFunction);
      if (size != l.attach_size || block.size() < size) return std::unexpected(l.wrong_size_error);
      const std::string busid = sim_get_text(block, l.attach_text_offset, kSimShortField);
      // Three fields in a row: with the default offset 12 they start at 12, 44 and 76, and the
      // host ends at 1101.
      const std::string service = sim_get_text(block, l.attach_text_offset + 32, kSimShortField);
      const std::string host = sim_get_text(block, l.attach_text_offset + 64, kSimHostField);
      if (l.option_offset && block[*l.option_offset] != 1) return std::unexpected(vhci::kErrorInvalidParameter);
      // A reply made unusable on purpose stands for a driver that attached nothing.
      const bool garbled = inj.port || inj.reply_bytes;
      std::int32_t port = inj.port.value_or(0);
      if (!garbled) {
        auto hold = import_(host, service, busid);
        if (!hold) return std::unexpected(hold.error());
        std::lock_guard lock(mutex_);
        // Ports count up from 1 and are not reused after a detach. Entries from add_stale() keep
        // their own port and don't move the counter.
        port = next_port_++;
        imported_.push_back(Imported{port, host, service, busid, std::move(*hold)});
      }
      sim_put_u32(block, 4, static_cast<std::uint32_t>(port));
      return inj.reply_bytes.value_or(size);
    }
    case kSimDetach: {
      if (size != 8) return std::unexpected(vhci::kErrorInvalidParameter);
      const auto port = static_cast<std::int32_t>(sim_get_u32(block, 4));
      // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
      // released first and the import's teardown runs after it.
      std::shared_ptr<void> hold;  // released without the lock
      std::lock_guard lock(mutex_);
      auto it = std::find_if(imported_.begin(), imported_.end(), [&](const Imported& i) { return i.port == port; });
      if (it == imported_.end()) return std::unexpected(vhci::kErrorDeviceNotConnected);
      hold = std::move(it->hold);
      imported_.erase(it);
      return std::size_t{8};
    }
    case kSimList: {
      // Only the four-byte size field is sent, and it names the size for one record (1132 + 4 =
      // 1136 by default), however many the block can hold.
      if (sent != 4 || size != l.record_size + 4) return std::unexpected(l.wrong_size_error);
      std::lock_guard lock(mutex_);
      std::size_t at = 4;
      for (const auto& i : imported_) {
        // By default two devices need 4 + 2 * 1132 = 2268 bytes. With less, the call fails
        // although the first record may already be written.
        if (at + l.record_size > block.size()) return std::unexpected(vhci::kErrorInsufficientBuffer);
        // The zeros also supply the terminators that sim_put_text leaves out.
        std::fill(block.begin() + at, block.begin() + at + l.record_size, 0);
        sim_put_u32(block, at, static_cast<std::uint32_t>(i.port));
        sim_put_text(block, at + l.record_text_offset, kSimShortField, i.busid);
        sim_put_text(block, at + l.record_text_offset + 32, kSimShortField, i.service);
        sim_put_text(block, at + l.record_text_offset + 64, kSimHostField, i.host);
        at += l.record_size;
      }
      return inj.reply_bytes.value_or(at);
    }
    case kSimStop: {
      if (!l.stop_supported) return std::unexpected(vhci::kErrorInvalidFunction);
      if (size != l.stop_size || block.size() < size) return std::unexpected(l.wrong_size_error);
      const std::string busid = sim_get_text(block, l.stop_text_offset, kSimShortField);
      const std::string service = sim_get_text(block, l.stop_text_offset + 32, kSimShortField);
      const std::string host = sim_get_text(block, l.stop_text_offset + 64, kSimHostField);
      // With the text at 8 the count sits before it, at 4. Otherwise it takes the last four bytes:
      // 1104 in the default record of 1108.
      const std::size_t count_at = l.stop_text_offset == 8 ? 4 : size - 4;
      sim_put_u32(block, count_at, static_cast<std::uint32_t>(inj.count.value_or(0)));
      return std::size_t{size};
    }
    default: return std::unexpected(vhci::kErrorInvalidFunction);
  }
}

// Counted in characters: kPath's size already includes its own zero, and one more ends the list.
// An empty list is that single zero.
std::expected<std::size_t, vhci::ConfigRet> FakeVhciDriver::interface_list_size() {
  std::lock_guard lock(mutex_);
  return present_ ? std::size(kPath) + 1 : 1;
}

vhci::ConfigRet FakeVhciDriver::interface_list(std::span<char16_t> buffer) {
  std::lock_guard lock(mutex_);
  const std::u16string list = present_ ? std::u16string(kPath) + u'\0' : std::u16string();
  if (buffer.size() < list.size() + 1) return vhci::kCrBufferSmall;
  std::copy(list.begin(), list.end(), buffer.begin());
  buffer[list.size()] = u'\0';
  return vhci::kCrSuccess;
}

std::expected<std::unique_ptr<vhci::VhciDevice>, long> FakeVhciDriver::open(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  // Checked before the injected error, so set_open_error() shows only for a present device and the
  // right path.
  if (!present_ || path != kPath) return std::unexpected(vhci::kErrorFileNotFound);
  if (open_error_) return std::unexpected(*open_error_);
  return std::make_unique<Device>(*this);
}

void FakeVhciDriver::set_present(bool present) {
  std::lock_guard lock(mutex_);
  present_ = present;
}
void FakeVhciDriver::set_open_error(std::optional<long> error) {
  std::lock_guard lock(mutex_);
  open_error_ = error;
}
void FakeVhciDriver::inject(std::uint32_t code, Injection injection) {
  std::lock_guard lock(mutex_);
  injections_[code].push_back(injection);
}
void FakeVhciDriver::add_stale(Imported entry) {
  std::lock_guard lock(mutex_);
  imported_.push_back(std::move(entry));
}
std::vector<FakeVhciDriver::Imported> FakeVhciDriver::imported() {
  std::lock_guard lock(mutex_);
  // The copies share each `hold`, so a caller that keeps one keeps the import alive past its
  // detach.
  return imported_;
}
std::vector<FakeVhciDriver::Sent> FakeVhciDriver::sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}
bool FakeVhciDriver::wait_hung(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A cancelled request still counts here, since only release_hung() empties the list.
  return changed_.wait_for(lock, limit, [&] { return hung_.size() >= n; });
}
bool FakeVhciDriver::wait_blocked_waits(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count is a running total that is never reset, so a later wait needs a higher `n`.
  return changed_.wait_for(lock, limit, [&] { return blocked_waits_ >= n; });
}
std::size_t FakeVhciDriver::cancels() {
  std::lock_guard lock(mutex_);
  return cancels_;
}
void FakeVhciDriver::release_hung() {
  std::lock_guard lock(mutex_);
  for (auto& p : hung_) {
    // Requests ended by cancel() are still listed and are skipped.
    if (!p->done) {
      p->done = true;
      p->result = std::unexpected(vhci::kErrorOperationAborted);
      p->completed.request_stop();
    }
  }
  hung_.clear();
}

}  // namespace corvane::platform::sim
