// A clipboard for tests that holds every format and plays the other
// programs of the desktop: one that copies (at once or with delayed
// rendering whose renderer the test writes, so it can answer late, fail or
// never return until released), one that keeps the clipboard open for a
// number of opens, and a clipboard that can't be opened at all.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace corvane::platform::sim {

class SimClipboard final : public clip::Clipboard {
 public:
  // Renders a delayed format when a reader asks for it; runs on the
  // reader's thread, without the clipboard's lock.
  using Renderer = std::function<clip::ClipResult<clip::ClipBytes>()>;
  struct Item {
    clip::Format format = 0;
    clip::ClipBytes bytes;
    Renderer render;  // set: delayed rendering
  };

  std::uint32_t sequence_number() override;
  clip::Format register_format(std::string_view name) override;
  bool is_format_available(clip::Format format) override;
  clip::ClipResult<std::unique_ptr<clip::OpenedClipboard>> open() override;

  com::HResult ole_set_clipboard(com::DataObject* object) override;
  com::HResult ole_get_clipboard(com::DataObject** out) override;

  // The next `count` OleSetClipboard calls fail (CLIPBRD_E_CANT_OPEN), as
  // when another program keeps the clipboard open.
  void refuse_ole_sets(int count);
  int ole_set_calls() const;

  // Another program copies `items`: they replace the content.
  void copy(std::vector<Item> items);
  void copy_text(std::string_view utf8) { copy({Item{clip::kUnicodeText, clip::unicode_text_bytes(utf8), {}}}); }
  // The next `count` opens fail as Occupied (another program holds it).
  void hold_open(int count);
  // Every later open fails as Other with `message`; none: opens work again.
  void fail_with(std::optional<std::string> message);
  // The next `count` replaces fail as Other.
  void refuse_writes(int count);

  // The bytes of `format` now on the clipboard (delayed formats unrendered).
  std::optional<clip::ClipBytes> bytes(clip::Format format) const;
  // Every text this process put on the clipboard (UTF-8), in order.
  std::vector<std::string> texts() const;
  int opens() const;
  int writes() const;

 private:
  class Opened;
  mutable std::mutex mutex_;
  std::uint32_t sequence_ = 1;
  clip::RegisteredFormats registered_;
  std::vector<Item> content_;
  com::Ptr<com::DataObject> object_;  // what OleSetClipboard placed
  int refused_ole_sets_ = 0;
  int ole_set_calls_ = 0;
  int held_ = 0;
  int refused_writes_ = 0;
  int opens_ = 0;
  int writes_ = 0;
  std::optional<std::string> failure_;
  std::vector<std::string> texts_;
};

}  // namespace corvane::platform::sim
