// The system clipboard, in the shape of the Windows calls the program makes:
// GetClipboardSequenceNumber, RegisterClipboardFormatW,
// IsClipboardFormatAvailable, and OpenClipboard with GetClipboardData,
// EmptyClipboard + SetClipboardData and CloseClipboard. Formats carry their
// Windows bytes: CF_UNICODETEXT as UTF-16LE with a terminating NUL, CF_HDROP
// as a DROPFILES block, CF_DIBV5 as a BITMAPV5HEADER and its pixels, a
// registered format ("PNG") as its own bytes. What the bytes mean is the
// clipboard code's business (src/clipboard/), not this layer's.
//
// On Linux it is the X server's CLIPBOARD selection
// (platform/linux/clipboard_x11.h), which carries CF_UNICODETEXT as
// UTF8_STRING and "PNG" as image/png; the simulation
// (platform/sim/clipboard_sim.h) holds every format and plays the other
// programs (an owner that renders late or never, one that keeps the
// clipboard open).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/com.h"
#include "platform/replaceable.h"

namespace corvane::platform::clip {

using Format = std::uint32_t;
inline constexpr Format kUnicodeText = 13;  // CF_UNICODETEXT
inline constexpr Format kHDrop = 15;        // CF_HDROP
inline constexpr Format kDibV5 = 17;        // CF_DIBV5
// Registered formats are numbered from here (RegisterClipboardFormatW).
inline constexpr Format kFirstRegisteredFormat = 0xC000;

// How a clipboard call failed.
enum class ClipErrorKind : std::uint8_t {
  NotAvailable,   // the clipboard doesn't hold the format, or is empty
  Unsupported,    // no clipboard in this configuration (no display)
  Occupied,       // another program keeps the clipboard open
  Unconvertible,  // the content can't be converted
  TooLarge,       // the content is larger than the caller takes
  Other,
};

struct ClipError {
  ClipErrorKind kind = ClipErrorKind::Other;
  std::string description;
};

template <class T>
using ClipResult = std::expected<T, ClipError>;

using ClipBytes = std::vector<std::uint8_t>;

// The clipboard between OpenClipboard and CloseClipboard; closed when it
// goes. Used by one thread.
class OpenedClipboard {
 public:
  virtual ~OpenedClipboard() = default;
  // GetClipboardData: the format's bytes; NotAvailable when the clipboard
  // doesn't offer it; Other when its owner fails to render it. Blocks while
  // an owner that copied with delayed rendering renders, however long that
  // takes: callers that must not hang call it on a thread of their own.
  virtual ClipResult<ClipBytes> get(Format format) = 0;
  // GetClipboardData for a caller that takes at most `max_bytes` of the
  // format's bytes (GlobalSize looked at before the copy): TooLarge, and no
  // content, when there are more. A layer that fetches the content from its
  // owner (X, in pieces) stops the fetch as soon as it can't fit.
  virtual ClipResult<ClipBytes> get_at_most(Format format, std::size_t max_bytes);
  // EmptyClipboard, then SetClipboardData of each format in order: the
  // clipboard then holds exactly these, owned by this process, and its
  // sequence number moves on. Fails (and changes nothing) when none of the
  // formats can be carried.
  virtual ClipResult<void> replace(std::vector<std::pair<Format, ClipBytes>> formats) = 0;
};

// Every call is thread-safe.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // GetClipboardSequenceNumber: moves on with every change of the content.
  virtual std::uint32_t sequence_number() = 0;
  // RegisterClipboardFormatW: one number per name (letter case ignored),
  // from 0xC000 on, the same for the life of the process.
  virtual Format register_format(std::string_view name) = 0;
  // IsClipboardFormatAvailable; doesn't open the clipboard.
  virtual bool is_format_available(Format format) = 0;
  // OpenClipboard, tried again briefly while another program holds the
  // clipboard open, then Occupied.
  virtual ClipResult<std::unique_ptr<OpenedClipboard>> open() = 0;

  // OleSetClipboard: puts `object` on the clipboard in place of what is
  // there (the clipboard keeps a reference until its content changes);
  // null empties the clipboard if this process's object is on it. Fails
  // with a failure HRESULT and changes nothing where the clipboard can't
  // carry a data object (the X server's selection has no virtual files).
  virtual com::HResult ole_set_clipboard(com::DataObject* object);
  // OleGetClipboard: a reference to the data object on the clipboard, what
  // a pasting program reads; failure where there is none.
  virtual com::HResult ole_get_clipboard(com::DataObject** out);

  // Puts `text` (UTF-8) on the clipboard as CF_UNICODETEXT: open, replace,
  // close. An open that fails gives its description as the error.
  Result<void> set_text(std::string_view text);
};

// The clipboard of this process: the one a test installed, else the X
// server's that $DISPLAY names (connected at the first call that needs it).
Clipboard& clipboard();

// CF_UNICODETEXT's bytes for a UTF-8 text: UTF-16LE and a NUL.
ClipBytes unicode_text_bytes(std::string_view utf8);
// CF_UNICODETEXT's UTF-16 units up to the first NUL.
std::u16string unicode_text_units(std::span<const std::uint8_t> bytes);
// A CF_HDROP block (DROPFILES, wide) of whole paths.
ClipBytes drop_files_bytes(const std::vector<std::u16string>& paths);

// The registered formats of one clipboard: one number per name (ASCII
// letter case ignored), from 0xC000 on in the order first asked for.
// Thread-safe.
class RegisteredFormats {
 public:
  Format number(std::string_view name);
  // The name a number was registered under (lower case); empty: none.
  std::string name_of(Format format) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

namespace testing {

// Makes clipboard() answer with the replacement while it lives. Not nestable.
using ScopedClipboard = platform::testing::ScopedReplacement<Clipboard>;

}  // namespace testing
}  // namespace corvane::platform::clip
