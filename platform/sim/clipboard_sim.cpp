#include "platform/sim/clipboard_sim.h"

#include <algorithm>

#include "base/encoding.h"

namespace corvane::platform::sim {


class SimClipboard::Opened final : public clip::OpenedClipboard {
 public:
  explicit Opened(SimClipboard& c) : c_(c) {}
  clip::ClipResult<clip::ClipBytes> get(clip::Format format) override {
    Renderer render;
    {
      std::lock_guard lock(c_.mutex_);
      auto it = std::ranges::find(c_.content_, format, &Item::format);
      if (it == c_.content_.end()) return std::unexpected(clip::ClipError{clip::ClipErrorKind::NotAvailable, "not on the clipboard"});
      if (!it->render) return it->bytes;
      render = it->render;
    }
    return render();
  }
  clip::ClipResult<void> replace(std::vector<std::pair<clip::Format, clip::ClipBytes>> formats) override {
    std::lock_guard lock(c_.mutex_);
    if (c_.refused_writes_ > 0) {
      --c_.refused_writes_;
      return std::unexpected(clip::ClipError{clip::ClipErrorKind::Other, "SetClipboardData failed"});
    }
    ++c_.writes_;
    c_.content_.clear();
    for (auto& [format, bytes] : formats) {
      if (format == clip::kUnicodeText) c_.texts_.push_back(utf16_to_utf8(clip::unicode_text_units(bytes)));
      c_.content_.push_back(Item{format, std::move(bytes), {}});
    }
    ++c_.sequence_;
    return {};
  }

 private:
  SimClipboard& c_;
};

std::uint32_t SimClipboard::sequence_number() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

clip::Format SimClipboard::register_format(std::string_view name) { return registered_.number(name); }

bool SimClipboard::is_format_available(clip::Format format) {
  com::Ptr<com::DataObject> object;
  {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(content_, format, &Item::format) != content_.end()) return true;
    object = object_;
  }
  const com::FormatEtc wanted{format, nullptr, com::kAspectContent, -1, com::kTymedHGlobal | com::kTymedIStream};
  return object && object->query_get_data(&wanted) == com::kOk;
}

com::HResult SimClipboard::ole_set_clipboard(com::DataObject* object) {
  com::Ptr<com::DataObject> replaced;
  {
    std::lock_guard lock(mutex_);
    ++ole_set_calls_;
    if (refused_ole_sets_ > 0) {
      --refused_ole_sets_;
      return com::kCantOpenClipboard;
    }
    if (object == nullptr && !object_) return com::kOk;
    if (object != nullptr) object->add_ref();
    replaced = std::exchange(object_, com::Ptr<com::DataObject>::adopt(object));
    content_.clear();
    ++sequence_;
  }
  return com::kOk;  // `replaced` is released here, outside the lock
}

com::HResult SimClipboard::ole_get_clipboard(com::DataObject** out) {
  if (out == nullptr) return com::kInvalidArg;
  std::lock_guard lock(mutex_);
  *out = object_.get();
  if (*out == nullptr) return com::kCantOpenClipboard;
  (*out)->add_ref();
  return com::kOk;
}

void SimClipboard::refuse_ole_sets(int count) {
  std::lock_guard lock(mutex_);
  refused_ole_sets_ = count;
}

int SimClipboard::ole_set_calls() const {
  std::lock_guard lock(mutex_);
  return ole_set_calls_;
}

clip::ClipResult<std::unique_ptr<clip::OpenedClipboard>> SimClipboard::open() {
  std::lock_guard lock(mutex_);
  ++opens_;
  if (failure_) return std::unexpected(clip::ClipError{clip::ClipErrorKind::Other, *failure_});
  if (held_ > 0) {
    --held_;
    return std::unexpected(clip::ClipError{clip::ClipErrorKind::Occupied, "another program keeps the clipboard open"});
  }
  return std::make_unique<Opened>(*this);
}

void SimClipboard::copy(std::vector<Item> items) {
  com::Ptr<com::DataObject> replaced;
  std::lock_guard lock(mutex_);
  replaced = std::move(object_);  // declared first: released after the unlock
  content_ = std::move(items);
  ++sequence_;
}

void SimClipboard::hold_open(int count) {
  std::lock_guard lock(mutex_);
  held_ = count;
}

void SimClipboard::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

void SimClipboard::refuse_writes(int count) {
  std::lock_guard lock(mutex_);
  refused_writes_ = count;
}

std::optional<clip::ClipBytes> SimClipboard::bytes(clip::Format format) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(content_, format, &Item::format);
  if (it == content_.end() || it->render) return std::nullopt;
  return it->bytes;
}

std::vector<std::string> SimClipboard::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

int SimClipboard::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

int SimClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace corvane::platform::sim
