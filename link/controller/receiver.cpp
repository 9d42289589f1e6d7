/*
 * Keeps two independent records of received video frames, each under its own mutex. ArrivalQueues
 * holds arrival stamps until take_acked claims them, while VideoAckState keeps just the newest
 * frame per stream. record_frame stores that frame, sends its acknowledgement after releasing the
 * lock, then wakes run_resends, which repeats it through take_due_resends until its resends run
 * out or a newer frame replaces it.
 */
#include "link/controller/receiver.h"

namespace corvane::link::controller {

namespace cd = proto::controller_datagram;

void ArrivalQueues::append(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived) {
  if (stream >= kVideoStreams) return;
  std::lock_guard lock(mutex_);
  auto& q = frames_[stream];
  if (q.size() >= kArrivalDepth) q.pop_front();
  q.emplace_back(seq, arrived);
  newest_[stream] = seq;
}

std::optional<std::uint64_t> ArrivalQueues::take_acked(std::uint8_t stream, std::uint32_t seq) {
  if (stream >= kVideoStreams) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto& q = frames_[stream];
  std::optional<std::uint64_t> arrived;
  for (const auto& [s, a] : q) {
    if (s == seq) {
      arrived = a;
      break;
    }
  }
  if (!arrived) return std::nullopt;
  // Compares sequence numbers, not positions: with 5, 7, 6 queued, acknowledging 6 removes 5 and 6
  // and keeps 7. An unknown `seq` has already returned, leaving the queue untouched.
  std::erase_if(q, [&](const auto& e) { return !seq_after(e.first, seq); });
  return arrived;
}

std::uint32_t ArrivalQueues::newest(std::uint8_t stream) const {
  std::lock_guard lock(mutex_);
  return stream < kVideoStreams ? newest_[stream] : 0;
}

std::size_t ArrivalQueues::size(std::uint8_t stream) const {
  std::lock_guard lock(mutex_);
  return stream < kVideoStreams ? frames_[stream].size() : 0;
}

VideoAckState::VideoAckState(boost::asio::any_io_executor executor, Clock& clock, Send send)
    : clock_(clock), send_(std::move(send)), recorded_(std::move(executor)) {}

void VideoAckState::record_frame(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived) {
  if (stream >= kVideoStreams) return;
  {
    std::lock_guard lock(mutex_);
    auto& last = entries_[stream];
    // Wrapping order lets 1 follow 0xffffffff, so a stream continues past the wrap.
    if (last && !seq_after(seq, last->seq)) return;
    last = Last{clock_.now(), arrived, seq, kAckResends};
  }
  send_(proto::ControllerDatagram{cd::Ack{seq, arrived, stream}});
  recorded_.notify();
}

bool VideoAckState::resend_pending() const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e && e->resends_left > 0) return true;
  }
  return false;
}

std::vector<cd::Ack> VideoAckState::take_due_resends(Clock::time_point now) {
  std::vector<cd::Ack> due;
  std::lock_guard lock(mutex_);
  for (std::size_t s = 0; s < kVideoStreams; ++s) {
    auto& e = entries_[s];
    if (!e || e->resends_left == 0 || e->sent_at > now || now - e->sent_at < kAckResendGap) continue;
    --e->resends_left;
    e->sent_at = now;
    due.push_back(cd::Ack{e->seq, e->arrived, static_cast<std::uint8_t>(s)});
  }
  return due;
}

std::vector<cd::Ack> VideoAckState::newest() const {
  std::vector<cd::Ack> out;
  std::lock_guard lock(mutex_);
  for (std::size_t s = 0; s < kVideoStreams; ++s) {
    if (entries_[s]) out.push_back(cd::Ack{entries_[s]->seq, entries_[s]->arrived, static_cast<std::uint8_t>(s)});
  }
  return out;
}

boost::asio::awaitable<void> VideoAckState::run_resends() {
  for (;;) {
    if (!resend_pending()) {
      co_await recorded_.wait();
      continue;
    }
    // The sleep is not aligned to any frame. One recorded 10 ms into it is only 20 ms old on
    // waking and waits for the next round, going out 50 ms after its first send.
    co_await clock_.sleep_for(kAckResendGap);
    for (const auto& ack : take_due_resends(clock_.now())) send_(proto::ControllerDatagram{ack});
  }
}

}  // namespace corvane::link::controller
