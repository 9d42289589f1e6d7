#include "src/host/cursor.h"

#include <algorithm>
#include <cstring>

#include "base/siphash.h"
#include "link/host/streams.h"

namespace corvane::host {

namespace {

void put_le(std::uint8_t* out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint64_t cursor_picture_hash(const capture::CursorShape& shape) {
  std::uint8_t head[16];
  put_le(head, shape.width, 2);
  put_le(head + 2, shape.height, 2);
  put_le(head + 4, shape.hot_x, 2);
  put_le(head + 6, shape.hot_y, 2);
  put_le(head + 8, shape.rgba.size(), 8);
  SipHasher13 h(0, 0);
  h.write(head);
  h.write(shape.rgba);
  return h.finish();
}

void CursorOwner::set_stream_count(std::uint8_t count) {
  std::lock_guard lock(mutex_);
  state_.streams = count;
  if (state_.owner && *state_.owner >= count) state_.owner.reset();
}

void CursorOwner::set_owner(std::optional<std::uint8_t> owner) {
  std::lock_guard lock(mutex_);
  state_.owner = owner;
}

CursorOwner::Snapshot CursorOwner::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

HostMsgSink queue_sink(link::SessionSendQueue queue) {
  return [queue = std::move(queue)](const proto::HostMsg& msg) { return link::host::queue_host_msg(queue, msg); };
}

CursorStep::Outcome CursorStep::run(const CursorNews& news, CursorOwner& owner, const HostMsgSink& sink,
                                    std::uint8_t stream) {
  using link::SendQueueError;
  std::expected<void, SendQueueError> picture_push;
  std::expected<void, SendQueueError> cursor_push;
  {
    std::lock_guard lock(owner.mutex_);
    auto& r = owner.state_;
    if (r.streams > 1) {
      if (news.pointer_here) {
        r.owner = stream;
      } else if (r.owner == stream) {
        r.owner.reset();  // this stream still sends this time
      } else if (r.owner) {
        resend_ = false;
        seen_shape_ = 0;  // looked at again when this stream becomes the owner
        seen_state_ = std::max(seen_state_, news.state_counter);
        return Outcome::Continue;
      }
    }
    if (news.shape_counter > seen_shape_ && news.shape) {
      ++r.stamp;
      const std::uint64_t hash = cursor_picture_hash(*news.shape);
      const auto found = std::find_if(r.slots.begin(), r.slots.end(),
                                      [&](const CursorOwner::Slot& s) { return s.occupied && s.hash == hash; });
      if (found != r.slots.end()) {
        found->last_used = r.stamp;
        r.current = proto::CursorRef{static_cast<std::uint8_t>(found - r.slots.begin()), found->generation};
      } else {
        auto slot = std::find_if(r.slots.begin(), r.slots.end(), [](const auto& s) { return !s.occupied; });
        if (slot == r.slots.end()) {
          slot = std::min_element(r.slots.begin(), r.slots.end(),
                                  [](const auto& a, const auto& b) { return a.last_used < b.last_used; });
        }
        *slot = CursorOwner::Slot{true, hash, r.stamp, r.stamp};
        const proto::CursorRef reference{static_cast<std::uint8_t>(slot - r.slots.begin()), r.stamp};
        const auto& shape = *news.shape;
        picture_push = sink(proto::host_msg::CursorImage{
            reference, proto::CursorShape{shape.width, shape.height, shape.hot_x, shape.hot_y, shape.rgba}});
        if (picture_push) {
          r.current = reference;
        } else {
          slot->occupied = false;
        }
      }
    }
    cursor_push = sink(proto::host_msg::Cursor{static_cast<proto::CursorVisibility>(news.visibility), r.current});
  }
  const auto& result = cursor_push ? picture_push : cursor_push;
  seen_state_ = std::max(seen_state_, news.state_counter);
  if (result) {
    resend_ = false;
    seen_shape_ = news.shape_counter;
    return Outcome::Continue;
  }
  if (result.error() == SendQueueError::Full) {
    resend_ = true;
    return Outcome::Continue;
  }
  return Outcome::GiveUp;
}

}  // namespace corvane::host
