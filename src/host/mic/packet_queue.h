// The bounded queue of the controller's microphone packets into one
// microphone thread: the session's sink pushes without waiting, the thread
// takes them, waiting on the given clock when none is there. Closed when the
// sink lets go of it. Safe from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace corvane::host::mic {

// One packet as it came from the controller: media header, Opus payload.
using MicPacket = std::vector<std::uint8_t>;

class MicPacketQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  // False (the packet dropped) when 32 wait or the queue is closed.
  bool try_push(MicPacket packet) {
    std::lock_guard lock(mutex_);
    if (closed_ || packets_.size() >= kCapacity) return false;
    packets_.push_back(std::move(packet));
    if (waiter_ != nullptr) waiter_->request_stop();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (waiter_ != nullptr) waiter_->request_stop();
  }

  // The next packet at once; none when there is none (`closed` tells
  // whether the queue is closed and empty).
  std::optional<MicPacket> try_take(bool& closed) {
    std::lock_guard lock(mutex_);
    return take_locked(closed);
  }

  // The next packet, waiting up to `limit` of `clock`; none after the wait
  // or when closed (`closed` tells which). One receiver at a time.
  std::optional<MicPacket> take(Clock& clock, Clock::duration limit, bool& closed) {
    std::stop_token woken;
    {
      std::lock_guard lock(mutex_);
      if (auto p = take_locked(closed); p || closed) return p;
      // A wake-up that came after the last wait is used up.
      if (wake_.stop_requested()) wake_ = std::stop_source();
      woken = wake_.get_token();
      waiter_ = &wake_;
    }
    clock.wait_until(clock.now() + limit, woken);
    std::lock_guard lock(mutex_);
    waiter_ = nullptr;
    return take_locked(closed);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }

 private:
  std::optional<MicPacket> take_locked(bool& closed) {
    closed = false;
    if (!packets_.empty()) {
      MicPacket p = std::move(packets_.front());
      packets_.pop_front();
      return p;
    }
    closed = closed_;
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::deque<MicPacket> packets_;
  bool closed_ = false;
  std::stop_source wake_;
  std::stop_source* waiter_ = nullptr;
};

}  // namespace corvane::host::mic
