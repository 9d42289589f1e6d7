// The connections one of the agent's pipe servers holds at once. There are
// at most `limit`; a connection that comes while every slot is taken gets
// the slot of the one idle longest (nothing read from it for the longest
// time), which is ended. So connections that only sit on their slots can't
// lock the user's own tray out: it gets in at its next attempt. Safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace corvane::winsvc {

class ConnectionSlots {
  struct Entry;
  struct State;

 public:
  explicit ConnectionSlots(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

  // A connection's hold on its slot, released when it is destroyed.
  class Slot {
   public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // Something was read from the connection: it isn't idle.
    void touch();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<State> state, std::list<Entry>::iterator entry) : state_(std::move(state)), entry_(entry) {}
    std::shared_ptr<State> state_;
    std::list<Entry>::iterator entry_;
    bool in_ = true;  // false once given to a later connection
  };

  // A slot for a new connection; `end` ends that connection from any
  // thread, and is called (at most once, outside the lock) when its slot
  // goes to a later connection. `.second`: whether an idle one was let go.
  std::pair<std::unique_ptr<Slot>, bool> take(std::function<void()> end);
  std::size_t held() const;

 private:
  struct Entry {
    std::uint64_t last = 0;
    std::function<void()> end;
    Slot* owner = nullptr;
  };
  struct State {
    explicit State(std::size_t l) : limit(l == 0 ? 1 : l) {}
    std::size_t limit;
    mutable std::mutex mutex;
    std::uint64_t tick = 0;
    std::list<Entry> held;
  };
  std::shared_ptr<State> state_;
};

inline ConnectionSlots::Slot::~Slot() {
  std::lock_guard lock(state_->mutex);
  if (in_) state_->held.erase(entry_);
}

inline void ConnectionSlots::Slot::touch() {
  std::lock_guard lock(state_->mutex);
  if (in_) entry_->last = ++state_->tick;
}

inline std::pair<std::unique_ptr<ConnectionSlots::Slot>, bool> ConnectionSlots::take(std::function<void()> end) {
  std::function<void()> evicted;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->held.size() >= state_->limit) {
      auto oldest = state_->held.begin();
      for (auto it = state_->held.begin(); it != state_->held.end(); ++it) {
        if (it->last < oldest->last) oldest = it;
      }
      oldest->owner->in_ = false;
      evicted = std::move(oldest->end);
      state_->held.erase(oldest);
    }
    auto entry = state_->held.insert(state_->held.end(), Entry{++state_->tick, std::move(end), nullptr});
    slot.reset(new Slot(state_, entry));
    entry->owner = slot.get();
  }
  const bool let_go = static_cast<bool>(evicted);
  if (evicted) evicted();
  return {std::move(slot), let_go};
}

inline std::size_t ConnectionSlots::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

}  // namespace corvane::winsvc
