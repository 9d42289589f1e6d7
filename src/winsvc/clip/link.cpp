#include "src/winsvc/clip/link.h"

namespace corvane::winsvc::clip {

namespace {

// Sets the `req` of a request; false for a message that isn't one.
bool set_req(Msg& message, std::uint64_t req) {
  return std::visit(
      [req](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Local> || std::is_same_v<T, msg::LocalList> ||
                      std::is_same_v<T, msg::LocalOpen> || std::is_same_v<T, msg::LocalRead> ||
                      std::is_same_v<T, msg::ReadCopied> || std::is_same_v<T, msg::RemoteList> ||
                      std::is_same_v<T, msg::RemoteRead>) {
          m.req = req;
          return true;
        }
        return false;
      },
      message);
}

}  // namespace

std::optional<std::uint64_t> reply_req(const Msg& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Items> || std::is_same_v<T, msg::Copied> ||
                      std::is_same_v<T, msg::Opened> || std::is_same_v<T, msg::Listed> ||
                      std::is_same_v<T, msg::Data>) {
          return m.req;
        }
        return std::nullopt;
      },
      message);
}

ClipLink::ClipLink(std::function<bool(ClipPipeFrame)> queue, Clock& clock) : queue_(std::move(queue)), clock_(clock) {}

bool ClipLink::send(Msg message, std::vector<std::uint8_t> data) {
  return queue_(ClipPipeFrame{std::move(message), std::move(data)});
}

std::optional<ClipPipeFrame> ClipLink::request(Msg message, Clock::duration wait) {
  const std::uint64_t req = next_id();
  if (!set_req(message, req)) return std::nullopt;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    pending_.emplace(req, slot);
  }
  const auto unregister = [&] {
    std::lock_guard lock(mutex_);
    pending_.erase(req);
  };
  // Fixed as it is queued, so the wait is counted from the queueing.
  const auto deadline = clock_.now() + wait;
  if (!send(std::move(message))) {
    unregister();
    return std::nullopt;
  }
  clock_.wait_until(deadline, slot->wake.get_token());
  unregister();
  std::lock_guard lock(mutex_);
  return std::move(slot->reply);
}

void ClipLink::deliver(ClipPipeFrame reply) {
  const auto req = reply_req(reply.message);
  if (!req) return;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(*req);
  if (it == pending_.end()) return;
  auto slot = it->second;
  pending_.erase(it);
  slot->reply = std::move(reply);
  slot->wake.request_stop();
}

void ClipLink::fail_pending() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto& [req, slot] : pending_) slot->wake.request_stop();
  pending_.clear();
}

std::size_t ClipLink::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace corvane::winsvc::clip
