#include "platform/linux/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread.h"
#include "platform/fd.h"
#include "platform/linux/x11_errors.h"

namespace corvane::platform::clip {
namespace {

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

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(x11::DisplayPtr display, UniqueFd wake) : display_(std::move(display)), wake_(std::move(wake)) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    text_ = XInternAtom(d, "TEXT", False);
    plain_utf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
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
    XDestroyWindow(display_.get(), window_);
  }

  void start() {
    thread_ = std::thread([this] {
      name_this_thread("corvane-clipboard");
      serve();
    });
  }

  Result<void> set_text(std::string_view text) override {
    if (text.size() > max_bytes_) {
      return fail("can't put {} bytes on the clipboard: the X server takes at most {} in one piece", text.size(),
                  max_bytes_);
    }
    std::promise<Result<void>> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return fail("can't put text on the clipboard: its connection ended");
      requests_.push_back(Request{std::string(text), std::move(done)});
    }
    wake();
    return result.get();
  }

 private:
  struct Request {
    std::string text;
    std::promise<Result<void>> done;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // The connection's one thread: takes the selection when asked and answers
  // the requests of the clients that paste.
  void serve() {
    Display* d = display_.get();
    for (;;) {
      std::deque<Request> requests;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        requests.swap(requests_);
      }
      for (auto& r : requests) r.done.set_value(take_selection(std::move(r.text)));
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
        // A clear may be older than a copy made since: the owner tells.
        if (e.type == SelectionClear && e.xselectionclear.selection == clipboard_ &&
            XGetSelectionOwner(d, clipboard_) != window_) {
          owned_.reset();
        }
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
    }
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& r : requests_) r.done.set_value(fail("can't put text on the clipboard: its connection ended"));
    requests_.clear();
  }

  Result<void> take_selection(std::string text) {
    Display* d = display_.get();
    Window owner = None;
    const bool ok = x11::checked(d, [&] {
      XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
      owner = XGetSelectionOwner(d, clipboard_);
    });
    if (!ok || owner != window_) return fail("can't put text on the clipboard: the X server kept another owner");
    owned_ = std::move(text);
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
    if (r.selection == clipboard_ && owned_) {
      if (r.target == targets_) {
        const Atom list[] = {targets_, utf8_, text_, plain_utf8_, XA_STRING};
        put(XA_ATOM, 32, list, static_cast<int>(std::size(list)));
      } else if (r.target == utf8_ || r.target == text_ || r.target == plain_utf8_) {
        put(r.target == plain_utf8_ ? plain_utf8_ : utf8_, 8, owned_->data(), static_cast<int>(owned_->size()));
      } else if (r.target == XA_STRING) {
        const std::string latin1 = latin1_of(*owned_);
        put(XA_STRING, 8, latin1.data(), static_cast<int>(latin1.size()));
      }
    }
    x11::checked(d, [&] { XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply)); });
  }

  const x11::DisplayPtr display_;
  const UniqueFd wake_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_ = None, plain_utf8_ = None;
  std::size_t max_bytes_ = 0;
  std::optional<std::string> owned_;  // the serving thread's

  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<Request> requests_;
  std::thread thread_;
};

// The clipboard of $DISPLAY, connected at the first copy and again after a
// failed connection.
class DisplayClipboard final : public Clipboard {
 public:
  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      const char* name = std::getenv("DISPLAY");
      if (name == nullptr || *name == '\0') return fail("can't open the clipboard: $DISPLAY isn't set");
      auto c = connect_x11_clipboard(name);
      if (!c) return std::unexpected(c.error().context("can't open the clipboard"));
      connected_ = std::move(*c);
    }
    return connected_->set_text(text);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Clipboard> connected_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> connect_x11_clipboard(const std::string& display_name) {
  x11::init_threads_and_errors();
  x11::DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) return fail("can't open the X display {}", display_name);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(errno_error("can't create an event", errno));
  auto clipboard = std::make_unique<X11Clipboard>(std::move(display), std::move(wake));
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
