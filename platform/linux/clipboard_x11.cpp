#include "platform/linux/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/utf16.h"
#include "base/thread.h"
#include "platform/fd.h"
#include "platform/linux/x11_errors.h"

namespace corvane::platform::clip {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Availability checks ask for TARGETS, which must not hang the caller.
constexpr auto kTargetsWait = std::chrono::seconds(2);
// Conversions run side by side, each on a window of its own, so a read of
// an owner that never answers doesn't hold up the next one; more wait.
constexpr std::size_t kMaxConversions = 8;
// Transfers let go of before their end, still drained (X11ClipboardWaits);
// beyond these a new one's window is dropped at once.
constexpr std::size_t kMaxDrains = 8;
// A paste of our content too large for one property goes in pieces (INCR)
// of this size; a client that stops taking them is let go after this long.
constexpr std::size_t kIncrementalPiece = 256 * 1024;
constexpr auto kIncrementalStall = std::chrono::seconds(30);
constexpr std::size_t kMaxIncrementalPastes = 16;

// UTF-8 to Latin-1 for the STRING target; what Latin-1 lacks becomes "?".
std::string latin1_of(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > utf8.size()) len = 1;
    if (len == 1) {
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    } else if (len == 2 && c <= 0xC3) {
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}


int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A DROPFILES block (wide) of the local files a text/uri-list names; none
// when it names none. Other schemes and remote hosts are left out.
std::optional<ClipBytes> drop_files_of_uri_list(std::string_view list) {
  std::vector<std::u16string> paths;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kFile = "file://";
    if (line.substr(0, kFile.size()) != kFile) continue;
    line.remove_prefix(kFile.size());
    if (line.substr(0, 9) == "localhost") line.remove_prefix(9);
    if (line.empty() || line.front() != '/') continue;
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        path.push_back(line[i]);
        continue;
      }
      if (i + 2 >= line.size() || hex_digit(line[i + 1]) < 0 || hex_digit(line[i + 2]) < 0) {
        ok = false;
        break;
      }
      path.push_back(static_cast<char>(hex_digit(line[i + 1]) * 16 + hex_digit(line[i + 2])));
      i += 2;
    }
    if (ok && path.find('\0') == std::string::npos) paths.push_back(utf8_to_utf16(path));
  }
  if (paths.empty()) return std::nullopt;
  return drop_files_bytes(paths);
}

ClipError error(ClipErrorKind kind, std::string text) { return ClipError{kind, std::move(text)}; }

std::unexpected<ClipError> connection_ended() {
  return std::unexpected(error(ClipErrorKind::Other, "the clipboard's X connection ended"));
}

ClipError too_large(std::size_t max_bytes) {
  return error(ClipErrorKind::TooLarge, fmt::format("the clipboard's content is over {} bytes", max_bytes));
}

// The most a read takes, counted in the bytes its caller gets: for text
// those of CF_UNICODETEXT, which the selection's UTF-8 becomes.
struct SizeLimit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  bool utf8_as_utf16 = false;

  // The fewest bytes the caller gets before any content (text: its NUL).
  std::size_t start() const { return utf8_as_utf16 ? 2 : 0; }
  // The fewest bytes `piece` becomes. In UTF-16 every byte that isn't a
  // continuation byte starts a unit of its own (a character or U+FFFD), so
  // pieces cut anywhere add up right.
  std::size_t least_of(std::string_view piece) const {
    if (!utf8_as_utf16) return piece.size();
    std::size_t units = 0;
    for (const char c : piece) units += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return units * 2;
  }
  // The same for `bytes` not seen yet: one UTF-16 unit takes at most three.
  std::size_t least_of_size(std::size_t bytes) const { return utf8_as_utf16 ? (bytes + 2) / 3 * 2 : bytes; }
};


class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(x11::DisplayPtr display, UniqueFd wake, X11ClipboardWaits waits)
      : display_(std::move(display)), wake_(std::move(wake)), waits_(waits) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    text_ = XInternAtom(d, "TEXT", False);
    plain_utf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    png_ = XInternAtom(d, "image/png", False);
    uri_list_ = XInternAtom(d, "text/uri-list", False);
    incr_ = XInternAtom(d, "INCR", False);
    property_ = XInternAtom(d, "CORVANE_CLIPBOARD", False);
    png_format_ = register_format("PNG");
    int error_base = 0;
    xfixes_ = XFixesQueryExtension(d, &xfixes_event_, &error_base) != 0;
    if (xfixes_) {
      XFixesSelectSelectionInput(d, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    // Bytes a property change may carry: the largest request less its header.
    const long words = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    max_bytes_ = static_cast<std::size_t>(words) * 4 - 64;
    XFlush(d);
  }
  ~X11Clipboard() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    for (Window w : idle_windows_) XDestroyWindow(display_.get(), w);
    XDestroyWindow(display_.get(), window_);
  }

  void start() {
    thread_ = std::thread([this] {
      name_this_thread("corvane-clipboard");
      serve();
    });
  }

  std::uint32_t sequence_number() override { return sequence_.load(); }

  Format register_format(std::string_view name) override { return registered_.number(name); }

  bool is_format_available(Format format) override {
    const Atom target = target_of(format);
    if (target == None) return false;
    auto targets = convert(targets_, kTargetsWait);
    if (!targets) return false;
    const auto* atoms = reinterpret_cast<const Atom*>(targets->data());
    const std::size_t count = targets->size() / sizeof(Atom);
    return std::find(atoms, atoms + count, target) != atoms + count;
  }

  ClipResult<std::unique_ptr<OpenedClipboard>> open() override;

  // The format's bytes, up to `max_bytes` of them: a transfer that grows
  // past them stops there (TooLarge).
  ClipResult<ClipBytes> get(Format format, std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
    const Atom target = target_of(format);
    if (target == None) return std::unexpected(error(ClipErrorKind::NotAvailable, "the X clipboard doesn't carry it"));
    auto bytes = convert(target, waits_.conversion, SizeLimit{max_bytes, format == kUnicodeText});
    if (!bytes) return bytes;
    ClipBytes out;
    if (format == kHDrop) {
      auto block = drop_files_of_uri_list(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!block) return std::unexpected(error(ClipErrorKind::NotAvailable, "the clipboard names no local files"));
      out = std::move(*block);
    } else if (format == kUnicodeText) {
      out = unicode_text_bytes(std::string(bytes->begin(), bytes->end()));
    } else {
      out = std::move(*bytes);
    }
    // The limit held the transfer to a lower bound; this is the exact size.
    if (out.size() > max_bytes) return std::unexpected(too_large(max_bytes));
    return out;
  }

  ClipResult<void> replace(std::vector<std::pair<Format, ClipBytes>> formats) {
    Content content;
    for (auto& [format, bytes] : formats) {
      if (format == kUnicodeText) {
        content[utf8_] = std::make_shared<const std::string>(utf16_to_utf8(unicode_text_units(bytes)));
      } else if (format == png_format_) {
        content[png_] = std::make_shared<const std::string>(bytes.begin(), bytes.end());
      }
    }
    if (content.empty()) return std::unexpected(error(ClipErrorKind::Other, "the X clipboard carries none of these formats"));
    auto result = run([this, content = std::move(content)]() mutable -> ClipResult<ClipBytes> {
      auto r = take_selection(std::move(content));
      if (!r) return std::unexpected(r.error());
      return ClipBytes{};
    });
    if (!result) return std::unexpected(result.error());
    return {};
  }

 private:
  // One job for the X thread; its answer arrives through `done`, possibly
  // later (a conversion).
  struct Job {
    std::function<ClipResult<ClipBytes>()> now;  // runs on the thread and answers at once
    Atom convert = None;                         // else: converts the selection to this target
    SteadyClock::duration wait{};
    SizeLimit limit;
    std::promise<ClipResult<ClipBytes>> done;
  };
  // A conversion of another owner's selection, on a requestor window of its own.
  struct Conversion {
    Job job;
    SteadyClock::time_point deadline;
    bool incremental = false;
    std::string bytes;
    std::size_t least_bytes = 0;  // what the bytes so far become at the least (SizeLimit)
  };
  // A conversion let go of before the owner ended its transfer, on the
  // same window (let_go).
  struct Drain {
    SteadyClock::time_point deadline;
    bool incremental = false;
    // A reader answered at the drain's end, with this.
    std::optional<std::pair<Job, ClipResult<ClipBytes>>> reader;
  };
  // Our content going to a client that pastes it in pieces.
  struct IncrementalPaste {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> bytes;
    std::size_t sent = 0;
    bool last_sent = false;  // the empty piece that ends it
    SteadyClock::time_point deadline;
  };
  // Target -> bytes; shared with the pastes in pieces under way.
  using Content = std::map<Atom, std::shared_ptr<const std::string>>;

  Atom target_of(Format format) const {
    if (format == kUnicodeText) return utf8_;
    if (format == kHDrop) return uri_list_;
    if (format == png_format_) return png_;
    return None;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  ClipResult<ClipBytes> submit(Job job) {
    auto result = job.done.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return connection_ended();
      jobs_.push_back(std::move(job));
    }
    wake();
    return result.get();
  }
  ClipResult<ClipBytes> run(std::function<ClipResult<ClipBytes>()> f) {
    Job job;
    job.now = std::move(f);
    return submit(std::move(job));
  }
  ClipResult<ClipBytes> convert(Atom target, SteadyClock::duration wait, SizeLimit limit = {}) {
    Job job;
    job.convert = target;
    job.wait = wait;
    job.limit = limit;
    return submit(std::move(job));
  }

  // The connection's one thread: takes the selection when asked, answers
  // the requests of the clients that paste, converts other owners'
  // selections and counts owner changes. Once stopping, it answers every
  // read at once and ends when the transfers it let go of are drained.
  void serve() {
    Display* d = display_.get();
    bool closing = false;
    for (;;) {
      std::deque<Job> jobs;
      {
        std::lock_guard lock(mutex_);
        closing = closing || stopping_;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) {
        if (closing) {
          job.done.set_value(connection_ended());
        } else if (job.now) {
          job.done.set_value(job.now());
        } else {
          waiting_.push_back(std::move(job));
        }
      }
      if (closing) {
        for (auto& job : waiting_) job.done.set_value(connection_ended());
        waiting_.clear();
        while (!active_.empty()) let_go(active_.begin()->first, connection_ended(), Answer::Now);
        for (auto& [window, drain] : draining_) answer_reader(drain);
      }
      start_conversions();
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      const auto now = SteadyClock::now();
      if (give_up_overdue(now, closing)) continue;
      if (closing && draining_.empty()) break;
      int timeout = -1;
      if (const auto next = next_deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
    }
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& j : jobs_) j.done.set_value(connection_ended());
    for (auto& j : waiting_) j.done.set_value(connection_ended());
    for (auto& [window, c] : active_) {
      c.job.done.set_value(connection_ended());
      XDestroyWindow(d, window);
    }
    for (auto& [window, drain] : draining_) {
      answer_reader(drain);
      XDestroyWindow(d, window);
    }
    active_.clear();
    draining_.clear();
    jobs_.clear();
  }

  // Conversions whose owner didn't answer in time fail, drains whose owner
  // didn't end in time are dropped (when closing, also those whose owner
  // hasn't begun sending pieces), and pastes in pieces whose client stopped
  // taking them end; true when any did.
  bool give_up_overdue(SteadyClock::time_point now, bool closing) {
    std::vector<Window> overdue;
    for (const auto& [window, c] : active_) {
      if (c.deadline <= now) overdue.push_back(window);
    }
    for (const Window w : overdue) {
      let_go(w, std::unexpected(error(ClipErrorKind::Other, "the clipboard's owner didn't hand over its content")),
             Answer::Now);
    }
    bool any = !overdue.empty();
    for (auto it = draining_.begin(); it != draining_.end();) {
      if (now < it->second.deadline && !(closing && !it->second.incremental)) {
        ++it;
        continue;
      }
      // Never used again: the owner may still write to it, late.
      answer_reader(it->second);
      XDestroyWindow(display_.get(), it->first);
      it = draining_.erase(it);
      any = true;
    }
    const auto before = pastes_.size();
    std::erase_if(pastes_, [&](const IncrementalPaste& p) {
      if (now < p.deadline) return false;
      stop_watching(p.requestor);
      return true;
    });
    if (any) XFlush(display_.get());
    return any || pastes_.size() != before;
  }
  std::optional<SteadyClock::time_point> next_deadline() const {
    std::optional<SteadyClock::time_point> next;
    for (const auto& [window, c] : active_) next = next ? std::min(*next, c.deadline) : c.deadline;
    for (const auto& [window, c] : draining_) next = next ? std::min(*next, c.deadline) : c.deadline;
    for (const auto& p : pastes_) next = next ? std::min(*next, p.deadline) : p.deadline;
    return next;
  }

  void handle(const XEvent& e) {
    Display* d = display_.get();
    if (e.type == SelectionRequest) {
      answer(e.xselectionrequest);
    } else if (e.type == SelectionClear) {
      // A clear may be older than a copy made since: the owner tells.
      if (e.xselectionclear.selection == clipboard_ && XGetSelectionOwner(d, clipboard_) != window_) owned_.reset();
    } else if (xfixes_ && e.type == xfixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      // Our own copies were counted when they were made.
      if (n.selection == clipboard_ && n.owner != window_) sequence_.fetch_add(1);
    } else if (e.type == SelectionNotify) {
      const Window requestor = e.xselection.requestor;
      if (active_.contains(requestor)) {
        converted(requestor, e.xselection);
      } else if (draining_.contains(requestor)) {
        drain_converted(requestor, e.xselection);
      }
    } else if (e.type == PropertyNotify && e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue) {
      const Window requestor = e.xproperty.window;
      if (const auto it = active_.find(requestor); it != active_.end()) {
        if (it->second.incremental) incremental_piece(requestor);
      } else if (draining_.contains(requestor)) {
        drain_piece(requestor);
      }
    } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      next_piece(e.xproperty.window, e.xproperty.atom);
    }
  }

  void start_conversions() {
    Display* d = display_.get();
    while (!waiting_.empty() && active_.size() < kMaxConversions) {
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      // Our own content needs no round trip (and the thread can't wait on itself).
      const Window owner = XGetSelectionOwner(d, clipboard_);
      if (owner == window_ && owned_) {
        job.done.set_value(own_content(job.convert));
        continue;
      }
      if (owner == None) {
        job.done.set_value(std::unexpected(error(ClipErrorKind::NotAvailable, "the clipboard is empty")));
        continue;
      }
      const Window requestor = requestor_window();
      XConvertSelection(d, clipboard_, job.convert, property_, requestor, CurrentTime);
      XFlush(d);
      const auto deadline = SteadyClock::now() + job.wait;
      const std::size_t least = job.limit.start();
      active_.emplace(requestor, Conversion{std::move(job), deadline, false, {}, least});
    }
  }

  // A hidden window to receive one conversion, with its property empty.
  Window requestor_window() {
    Display* d = display_.get();
    if (!idle_windows_.empty()) {
      const Window w = idle_windows_.back();
      idle_windows_.pop_back();
      return w;
    }
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    return w;
  }

  ClipResult<ClipBytes> own_content(Atom target) const {
    if (target == targets_) {
      std::vector<Atom> list = owned_targets();
      ClipBytes out(list.size() * sizeof(Atom));
      std::memcpy(out.data(), list.data(), out.size());
      return out;
    }
    auto it = owned_->find(target);
    if (it == owned_->end()) return std::unexpected(error(ClipErrorKind::NotAvailable, "not on the clipboard"));
    return ClipBytes(it->second->begin(), it->second->end());
  }

  std::vector<Atom> owned_targets() const {
    std::vector<Atom> list = {targets_};
    if (owned_->contains(utf8_)) list.insert(list.end(), {utf8_, text_, plain_utf8_, XA_STRING});
    if (owned_->contains(png_)) list.push_back(png_);
    return list;
  }

  void finish(Window requestor, ClipResult<ClipBytes> result) {
    const auto it = active_.find(requestor);
    it->second.job.done.set_value(std::move(result));
    active_.erase(it);
    XDeleteProperty(display_.get(), requestor, property_);
    idle_windows_.push_back(requestor);
    start_conversions();
  }

  struct Property {
    Atom type = None;
    std::size_t size = 0;  // in bytes
    std::string bytes;     // empty when not kept
  };
  enum class Keep { Bytes, Nothing };
  // The whole property, deleted once read (which, in an INCR transfer,
  // asks the owner for the next piece); with Keep::Nothing its bytes are
  // never fetched. None when it can't be read.
  std::optional<Property> take_property(Window requestor, Keep keep = Keep::Bytes) {
    Display* d = display_.get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A read of no bytes deletes the property only when it is empty.
    const long length = keep == Keep::Bytes ? static_cast<long>(max_bytes_ / 4 + 1) : 0;
    const bool read = XGetWindowProperty(d, requestor, property_, 0, length, True, AnyPropertyType, &type, &format,
                                         &count, &after, &data) == Success;
    if (keep == Keep::Nothing) XDeleteProperty(d, requestor, property_);
    XFlush(d);
    if (!read) return std::nullopt;
    Property property{type, after, {}};
    if (data != nullptr) {
      // Xlib hands 32-bit items as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      property.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      property.size += property.bytes.size();
      XFree(data);
    }
    return property;
  }

  void converted(Window requestor, const XSelectionEvent& e) {
    if (e.property == None) {
      finish(requestor, std::unexpected(error(ClipErrorKind::NotAvailable, "the clipboard's owner doesn't offer it")));
      return;
    }
    auto property = take_property(requestor);
    if (!property) {
      finish(requestor, std::unexpected(error(ClipErrorKind::Other, "can't read the clipboard's content")));
      return;
    }
    auto& conversion = active_.at(requestor);
    const SizeLimit& limit = conversion.job.limit;
    if (property->type == incr_) {
      conversion.incremental = true;  // pieces follow as property changes
      // The owner says how many bytes at least will come.
      long announced = 0;
      if (property->bytes.size() >= sizeof announced) std::memcpy(&announced, property->bytes.data(), sizeof announced);
      if (conversion.least_bytes + limit.least_of_size(static_cast<std::uint32_t>(announced)) > limit.max_bytes) {
        let_go(requestor, std::unexpected(too_large(limit.max_bytes)), Answer::AtTheEnd);
      }
      return;
    }
    if (conversion.least_bytes + limit.least_of(property->bytes) > limit.max_bytes) {
      finish(requestor, std::unexpected(too_large(limit.max_bytes)));
      return;
    }
    finish(requestor, ClipBytes(property->bytes.begin(), property->bytes.end()));
  }

  void incremental_piece(Window requestor) {
    auto property = take_property(requestor);
    if (!property) {
      let_go(requestor, std::unexpected(error(ClipErrorKind::Other, "can't read the clipboard's content")), Answer::Now);
      return;
    }
    auto& conversion = active_.at(requestor);
    if (property->bytes.empty()) {
      finish(requestor, ClipBytes(conversion.bytes.begin(), conversion.bytes.end()));
      return;
    }
    conversion.least_bytes += conversion.job.limit.least_of(property->bytes);
    if (conversion.least_bytes > conversion.job.limit.max_bytes) {
      let_go(requestor, std::unexpected(too_large(conversion.job.limit.max_bytes)), Answer::AtTheEnd);
      return;
    }
    conversion.bytes += property->bytes;
  }

  // Ends a conversion before its transfer did: too large, overdue, or the
  // clipboard closing. The owner may be in the middle of an INCR transfer,
  // waiting for each piece to be deleted and, like xclip, dropping the
  // requests of everyone else until it has handed over the last: the window
  // goes on deleting the pieces, unread, until the owner's end or the
  // drain's deadline, and only then is it dropped. A read past its limit is
  // answered then (AtTheEnd), so that what its caller asks next doesn't
  // reach an owner still busy with this; one that waited long enough, now.
  enum class Answer { Now, AtTheEnd };
  void let_go(Window requestor, ClipResult<ClipBytes> result, Answer when) {
    const auto it = active_.find(requestor);
    Drain drain{SteadyClock::now() + waits_.drain, it->second.incremental, std::nullopt};
    drain.reader.emplace(std::move(it->second.job), std::move(result));
    active_.erase(it);
    if (when == Answer::Now) answer_reader(drain);
    if (draining_.size() < kMaxDrains) {
      draining_.emplace(requestor, std::move(drain));
    } else {
      answer_reader(drain);
      XDestroyWindow(display_.get(), requestor);
      XFlush(display_.get());
    }
    start_conversions();
  }

  static void answer_reader(Drain& drain) {
    if (!drain.reader) return;
    drain.reader->first.done.set_value(std::move(drain.reader->second));
    drain.reader.reset();
  }

  // The owner's answer to a conversion let go of before it came.
  void drain_converted(Window requestor, const XSelectionEvent& e) {
    if (e.property == None) {
      drained(requestor);
      return;
    }
    // Deleting INCR asks for the first piece.
    const auto property = take_property(requestor, Keep::Nothing);
    if (property && property->type == incr_) {
      draining_.at(requestor).incremental = true;
    } else {
      drained(requestor);
    }
  }

  // A piece of a transfer let go of: deleted unread (which asks for the
  // next); the empty one is the owner's end.
  void drain_piece(Window requestor) {
    if (!draining_.at(requestor).incremental) return;  // the answer itself; its SelectionNotify follows
    const auto property = take_property(requestor, Keep::Nothing);
    if (!property || property->size == 0) drained(requestor);
  }

  void drained(Window requestor) {
    const auto it = draining_.find(requestor);
    answer_reader(it->second);
    draining_.erase(it);
    idle_windows_.push_back(requestor);
  }

  // The requestor of a paste in pieces deleted the property: the next piece,
  // the empty one after the last, or the end.
  void next_piece(Window requestor, Atom property) {
    const auto it = std::find_if(pastes_.begin(), pastes_.end(), [&](const IncrementalPaste& p) {
      return p.requestor == requestor && p.property == property;
    });
    if (it == pastes_.end()) return;
    Display* d = display_.get();
    if (it->last_sent) {
      const Window done = it->requestor;
      pastes_.erase(it);
      stop_watching(done);
      return;
    }
    const std::size_t n = std::min(kIncrementalPiece, it->bytes->size() - it->sent);
    const bool ok = x11::checked(d, [&] {
      XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->bytes->data() + it->sent), static_cast<int>(n));
    });
    if (!ok) {  // the requestor went away
      pastes_.erase(it);
      return;
    }
    it->sent += n;
    it->last_sent = n == 0;
    it->deadline = SteadyClock::now() + kIncrementalStall;
  }

  // Our interest in a requestor's property changes ends with its last paste.
  void stop_watching(Window requestor) {
    const bool still = std::any_of(pastes_.begin(), pastes_.end(),
                                   [&](const IncrementalPaste& p) { return p.requestor == requestor; });
    if (!still) {
      Display* d = display_.get();
      x11::checked(d, [&] { XSelectInput(d, requestor, NoEventMask); });
    }
  }

  ClipResult<void> take_selection(Content content) {
    Display* d = display_.get();
    Window owner = None;
    const bool ok = x11::checked(d, [&] {
      XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
      owner = XGetSelectionOwner(d, clipboard_);
    });
    if (!ok || owner != window_) {
      return std::unexpected(error(ClipErrorKind::Other, "can't put it on the clipboard: the X server kept another owner"));
    }
    owned_ = std::move(content);
    sequence_.fetch_add(1);
    return {};
  }

  void answer(const XSelectionRequestEvent& r) {
    Display* d = display_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Clients of old conventions give no property: the target names it.
    const Atom property = r.property != None ? r.property : r.target;
    const auto put = [&](Atom type, int format, const void* data, int count) {
      if (x11::checked(d, [&] {
            XChangeProperty(d, r.requestor, property, type, format, PropModeReplace,
                            static_cast<const unsigned char*>(data), count);
          })) {
        reply.property = property;
      }
    };
    // Bytes larger than one request go in pieces: INCR with the size, then
    // a piece each time the requestor deletes the property.
    const auto put_bytes = [&](Atom type, std::shared_ptr<const std::string> bytes) {
      if (bytes->size() <= max_bytes_) {
        put(type, 8, bytes->data(), static_cast<int>(bytes->size()));
        return;
      }
      if (pastes_.size() >= kMaxIncrementalPastes) return;  // refused: property None
      const long size = static_cast<long>(bytes->size());
      // Watching first, so the requestor's first delete can't be missed.
      if (!x11::checked(d, [&] { XSelectInput(d, r.requestor, PropertyChangeMask); })) return;
      put(incr_, 32, &size, 1);
      if (reply.property == None) {
        stop_watching(r.requestor);
        return;
      }
      pastes_.push_back(IncrementalPaste{r.requestor, property, type, std::move(bytes), 0, false,
                                         SteadyClock::now() + kIncrementalStall});
    };
    if (r.selection == clipboard_ && owned_) {
      const auto text = owned_->find(utf8_);
      const auto png = owned_->find(png_);
      if (r.target == targets_) {
        const std::vector<Atom> list = owned_targets();
        put(XA_ATOM, 32, list.data(), static_cast<int>(list.size()));
      } else if (text != owned_->end() && (r.target == utf8_ || r.target == text_ || r.target == plain_utf8_)) {
        put_bytes(r.target == plain_utf8_ ? plain_utf8_ : utf8_, text->second);
      } else if (text != owned_->end() && r.target == XA_STRING) {
        put_bytes(XA_STRING, std::make_shared<const std::string>(latin1_of(*text->second)));
      } else if (png != owned_->end() && r.target == png_) {
        put_bytes(png_, png->second);
      }
    }
    x11::checked(d, [&] { XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply)); });
  }

  const x11::DisplayPtr display_;
  const UniqueFd wake_;
  const X11ClipboardWaits waits_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_ = None, plain_utf8_ = None, png_ = None, uri_list_ = None, incr_ = None,
       property_ = None;
  bool xfixes_ = false;
  int xfixes_event_ = 0;
  std::size_t max_bytes_ = 0;
  std::atomic<std::uint32_t> sequence_{1};

  RegisteredFormats registered_;
  Format png_format_ = 0;

  // The serving thread's.
  std::optional<Content> owned_;
  std::deque<Job> waiting_;
  std::map<Window, Conversion> active_;  // by requestor window
  std::map<Window, Drain> draining_;     // by requestor window
  std::vector<Window> idle_windows_;     // requestors whose transfers ended
  std::vector<IncrementalPaste> pastes_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::thread thread_;
};

class X11Opened final : public OpenedClipboard {
 public:
  explicit X11Opened(X11Clipboard& c) : c_(c) {}
  ClipResult<ClipBytes> get(Format format) override { return c_.get(format); }
  ClipResult<ClipBytes> get_at_most(Format format, std::size_t max_bytes) override { return c_.get(format, max_bytes); }
  ClipResult<void> replace(std::vector<std::pair<Format, ClipBytes>> formats) override {
    return c_.replace(std::move(formats));
  }

 private:
  X11Clipboard& c_;
};

// The selection has no lock of its own: every open succeeds.
ClipResult<std::unique_ptr<OpenedClipboard>> X11Clipboard::open() {
  return std::unique_ptr<OpenedClipboard>(std::make_unique<X11Opened>(*this));
}

// The clipboard of $DISPLAY, connected at the first call and again after a
// failed connection.
class DisplayClipboard final : public Clipboard {
 public:
  std::uint32_t sequence_number() override {
    auto* c = connected();
    return c != nullptr ? c->sequence_number() : 0;
  }
  // Numbers of its own: they must not change when the display connects later.
  Format register_format(std::string_view name) override { return registered_.number(name); }
  bool is_format_available(Format format) override {
    auto* c = connected();
    return c != nullptr && c->is_format_available(translate(format));
  }
  ClipResult<std::unique_ptr<OpenedClipboard>> open() override {
    auto* c = connected();
    if (c == nullptr) return std::unexpected(error(ClipErrorKind::Unsupported, last_error_));
    auto inner = c->open();
    if (!inner) return inner;
    return std::unique_ptr<OpenedClipboard>(std::make_unique<Translating>(*this, std::move(*inner)));
  }

 private:
  // The connection's own numbers for registered formats.
  class Translating final : public OpenedClipboard {
   public:
    Translating(DisplayClipboard& outer, std::unique_ptr<OpenedClipboard> inner)
        : outer_(outer), inner_(std::move(inner)) {}
    ClipResult<ClipBytes> get(Format format) override { return inner_->get(outer_.translate(format)); }
    ClipResult<ClipBytes> get_at_most(Format format, std::size_t max_bytes) override {
      return inner_->get_at_most(outer_.translate(format), max_bytes);
    }
    ClipResult<void> replace(std::vector<std::pair<Format, ClipBytes>> formats) override {
      for (auto& f : formats) f.first = outer_.translate(f.first);
      return inner_->replace(std::move(formats));
    }

   private:
    DisplayClipboard& outer_;
    std::unique_ptr<OpenedClipboard> inner_;
  };

  Format translate(Format format) {
    if (format < kFirstRegisteredFormat) return format;
    const std::string name = registered_.name_of(format);
    auto* c = connected();
    return name.empty() || c == nullptr ? 0 : c->register_format(name);
  }

  Clipboard* connected() {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      const char* name = std::getenv("DISPLAY");
      if (name == nullptr || *name == '\0') {
        last_error_ = "can't open the clipboard: $DISPLAY isn't set";
        return nullptr;
      }
      auto c = connect_x11_clipboard(name);
      if (!c) {
        last_error_ = c.error().context("can't open the clipboard").chain();
        return nullptr;
      }
      connected_ = std::move(*c);
    }
    return connected_.get();
  }

  std::mutex mutex_;
  std::unique_ptr<Clipboard> connected_;
  std::string last_error_;
  RegisteredFormats registered_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> connect_x11_clipboard(const std::string& display_name, X11ClipboardWaits waits) {
  x11::init_threads_and_errors();
  x11::DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) return fail("can't open the X display {}", display_name);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(errno_error("can't create an event", errno));
  auto clipboard = std::make_unique<X11Clipboard>(std::move(display), std::move(wake), waits);
  try {
    clipboard->start();
  } catch (const std::system_error& e) {
    return fail("can't start the clipboard's thread: {}", e.what());
  }
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

namespace detail {

Clipboard& default_clipboard() {
  // Never destroyed: the selection is served until the process ends.
  static auto* clipboard = new DisplayClipboard();
  return *clipboard;
}

}  // namespace detail
}  // namespace corvane::platform::clip
