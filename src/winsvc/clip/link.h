// One end's link to the other end of the clip pipe (the agent's to a tray,
// or the tray's to the agent): the queue of frames for the connection's one
// writer, the counter that numbers requests (and files and sources), and
// the table of requests waiting for their replies. Replies are matched by
// `req` alone, in any order; one that matches nothing is dropped. The end of
// the connection ends every wait at once.
//
// Requests block the calling thread (never an async worker): up to 120 s,
// 35 s for the question which files are copied. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "src/winsvc/clip/message.h"

namespace corvane::winsvc::clip {

inline constexpr auto kReplyWait = std::chrono::seconds(120);
inline constexpr auto kCopiedReplyWait = std::chrono::seconds(35);

class ClipLink {
 public:
  // `queue` hands a frame to the connection's writer; false once it is gone.
  ClipLink(std::function<bool(ClipPipeFrame)> queue, Clock& clock);
  ClipLink(const ClipLink&) = delete;
  ClipLink& operator=(const ClipLink&) = delete;

  // The next number: 1 first, never repeated while the link lives.
  std::uint64_t next_id() { return next_.fetch_add(1); }
  // A notice (no reply); false when the connection is gone.
  bool send(Msg message, std::vector<std::uint8_t> data = {});
  // Numbers `message` with the next `req` (set through `set_req`), queues it
  // and waits for its reply: none when queueing failed, `wait` passed or
  // the connection ended. The request is unregistered in every case.
  std::optional<ClipPipeFrame> request(Msg message, Clock::duration wait = kReplyWait);
  // A reply from the other end: to its waiting request, else dropped.
  void deliver(ClipPipeFrame reply);
  // The connection ended: every waiting request returns none at once, and
  // later ones too.
  void fail_pending();
  std::size_t pending_count() const;

 private:
  struct Slot {
    std::stop_source wake;
    std::optional<ClipPipeFrame> reply;
  };
  std::function<bool(ClipPipeFrame)> queue_;
  Clock& clock_;
  std::atomic<std::uint64_t> next_{1};
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
};

// The `req` of a reply, or none for a message that isn't one.
std::optional<std::uint64_t> reply_req(const Msg& message);

}  // namespace corvane::winsvc::clip
