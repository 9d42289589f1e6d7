/*
 * Answers window queries over an X display (lists, titles, rectangles, focus, pointer) and
 * captures window pictures. Queries share the connection in Core and take its mutex, while capture
 * runs on a Worker thread with a connection of its own. For capture, an item comes from a window,
 * a session from a pool and that item, and start_capture queues a watch on the worker. The worker
 * turns damage and structure events into deliver calls, which read pixels with grab and pass them
 * to the session's pool. Destroying the system stops the worker; surviving capture objects keep
 * Core but can't start another.
 */
#include "platform/linux/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "platform/linux/x11_errors.h"
#include "platform/window_capture_pool.h"

namespace corvane::platform::wnd {
namespace {

using x11::checked;
using x11::DisplayPtr;

// Decodes one sequence per turn. A byte that starts no sequence, or whose sequence would run past
// the end, becomes U+FFFD and moves on by one byte, so a title ending in E2 82 gives two U+FFFD.
// The length checks come before the reads of s[i + 1] and beyond.
std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      // Masking with 0x3F also drops the sign extension of a negative char. C3 A9 gives (3 << 6) |
      // 0x29 = 0xE9.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    // Code points above 0xFFFF need a surrogate pair. F0 9F 98 80 decodes to 0x1F600; less 0x10000
    // that is 0xF600, which splits into 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

struct Atoms {
  // Atom ids hold for the life of the X server, so they are asked for once and then read from
  // memory. Passing False creates a name that nobody has used yet, so a missing window manager
  // doesn't leave a zero atom here.
  explicit Atoms(Display* d)
      : client_list(XInternAtom(d, "_NET_CLIENT_LIST", False)),
        wm_pid(XInternAtom(d, "_NET_WM_PID", False)),
        net_wm_name(XInternAtom(d, "_NET_WM_NAME", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        wm_state(XInternAtom(d, "WM_STATE", False)),
        active(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)),
        window_type(XInternAtom(d, "_NET_WM_WINDOW_TYPE", False)),
        tool_types{XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False),
                   XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLBAR", False),
                   XInternAtom(d, "_NET_WM_WINDOW_TYPE_MENU", False),
                   XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False),
                   XInternAtom(d, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False),
                   XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False),
                   XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False),
                   XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False)} {}
  Atom client_list, wm_pid, net_wm_name, utf8, wm_state, active, window_type;
  // The types window_ex_style reports as tool windows.
  std::array<Atom, 8> tool_types;
};

// A window property's items (8, 16 or 32 bits each; 32-bit items come as longs).
struct Property {
  Atom type = 0;
  int format = 0;
  std::vector<unsigned char> bytes;
  unsigned long count = 0;
  // Callers check format == 32 first: for other formats the result is `count` zeros, not the
  // items.
  std::vector<unsigned long> longs() const {
    std::vector<unsigned long> v(count);
    if (format == 32) std::memcpy(v.data(), bytes.data(), count * sizeof(unsigned long));
    return v;
  }
};

// Returns nothing when the request fails or the window lacks the property. A property of a type
// other than the one asked for can come back with count 0, so callers check format and count
// before they use the first item.
std::optional<Property> read_property(Display* d, Window w, Atom name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool ok = checked(d, [&] {
    // The length is in 32-bit units, so at most 65536 * 4 = 262144 bytes of the property are read.
    XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data);
  });
  if (!ok || data == nullptr || actual == 0) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  p.count = count;
  // Xlib widens 32-bit items to long, so with 8-byte longs three of them take 24 bytes here, not
  // 12. Sizing them by format / 8 would cut the copy short.
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  p.bytes.assign(data, data + count * unit);
  XFree(data);
  return p;
}

// Reads a window's pixels as BGRA rows of the given width into `bgra`
// (clipped to both sizes; alpha opaque).
bool grab(Display* d, Window w, std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
          std::uint32_t src_w, std::uint32_t src_h) {
  // `bgra` must hold width * height * 4 bytes. For width 1024 and src_w 800, cw is 800 and columns
  // 800 to 1023 keep what they held; for width 640, only the left 640 columns are read.
  const std::uint32_t cw = std::min(width, src_w), ch = std::min(height, src_h);
  if (cw == 0 || ch == 0) return true;
  XImage* image = nullptr;
  // XGetImage fails when the window is no longer viewable or has shrunk below cw by ch since its
  // size was read. That ends as false with nothing written.
  if (!checked(d, [&] { image = XGetImage(d, w, 0, 0, cw, ch, AllPlanes, ZPixmap); }) || image == nullptr) {
    if (image != nullptr) XDestroyImage(image);
    return false;
  }
  for (std::uint32_t y = 0; y < ch; ++y) {
    for (std::uint32_t x = 0; x < cw; ++x) {
      const unsigned long px = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      // Rows are `width` pixels apart, not cw: for width 640, pixel x = 2, y = 1 starts at byte
      // (640 + 2) * 4 = 2568. Widening y to size_t keeps the product from wrapping at 32 bits.
      std::uint8_t* out = bgra.data() + (std::size_t{y} * width + x) * 4;
      // Takes the blue value from the low byte: pixel 0x112233 is stored as 33 22 11 FF.
      out[0] = static_cast<std::uint8_t>(px & 0xFF);
      out[1] = static_cast<std::uint8_t>((px >> 8) & 0xFF);
      out[2] = static_cast<std::uint8_t>((px >> 16) & 0xFF);
      out[3] = 255;
    }
  }
  XDestroyImage(image);
  return true;
}

class X11Pool;
class X11Item;
class X11Session;

// The capture worker: its own connection, the damage watches of captured
// windows, and the delivery of their pictures.
class Worker {
 public:
  explicit Worker(std::string name) : name_(std::move(name)) {
    // Both ends are non-blocking, so neither poke nor the draining loop in run can hang. Without a
    // pipe the worker still runs, and picks up commands when its poll times out.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  // Waits for a handler that is still running, so it must not be called on the worker thread,
  // which can't join itself. Commands still queued are dropped.
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    poke();
    thread_.join();
    // Closed only after the join, since the thread polls and reads the pipe until it ends.
    if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
  }

  void watch_session(Window w, std::weak_ptr<X11Session> session);
  void watch_item(Window w, std::weak_ptr<X11Item> item);

 private:
  // One per window, shared by its sessions and items. The weak pointers let callers drop their
  // objects without telling the worker; damage 0 means no damage object was made.
  struct Watch {
    Damage damage = 0;
    std::vector<std::weak_ptr<X11Session>> sessions;
    std::vector<std::weak_ptr<X11Item>> items;
  };

  // Commands run on the worker thread in the order they were posted. The command is queued before
  // the wake-up byte is written, so a worker woken by that byte finds it.
  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    poke();
  }
  // A failed write to a full pipe does no harm: the pipe is then readable already, and one wake-up
  // serves every queued command.
  void poke() {
    if (wake_[1] >= 0) {
      const char c = 1;
      (void)!write(wake_[1], &c, 1);
    }
  }
  void ensure(Window w);
  void deliver(Window w);
  void closed(Window w);
  void run();

  std::string name_;
  // Opened, used and closed on the worker thread only, so it needs no lock.
  DisplayPtr dpy_;
  int damage_event_ = 0;
  // Read end first, polled by run; write end second, used by poke.
  int wake_[2] = {-1, -1};
  // Guards commands_ and stop_.
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool stop_ = false;
  std::map<Window, Watch> watches_;  // worker thread only
  std::thread thread_;
};

// The state that the system, its items, pools and sessions hold in common. root and atoms are set
// before the system is built and don't change afterwards, so root is read without the mutex.
struct Core {
  std::string name;
  std::mutex mutex;  // guards dpy
  DisplayPtr dpy;
  std::unique_ptr<Atoms> atoms;
  Window root = 0;
  // Asked by call name before some capture calls; an error from it is returned as that call's own
  // failure.
  std::shared_ptr<gfx::FaultPlan> faults = std::make_shared<gfx::FaultPlan>();
  std::mutex worker_mutex;
  std::unique_ptr<Worker> worker;
  bool closed = false;  // the system is gone: no new worker

  // Runs `f` on the worker, started on first use; nothing once closed.
  template <class F>
  void with_worker(F&& f) {
    // Held while `f` runs, so `f` should do no more than queue work. The check of `closed` and the
    // creation of the worker share the lock, so no worker can start after the system's destructor
    // has taken the old one.
    std::lock_guard lock(worker_mutex);
    if (closed) return;
    if (!worker) worker = std::make_unique<Worker>(name);
    f(*worker);
  }
};

class X11Item final : public CaptureItem, public std::enable_shared_from_this<X11Item> {
 public:
  // The size is the one at creation and isn't updated; later sizes reach the pool as the content
  // size in Worker::deliver.
  X11Item(std::shared_ptr<Core> core, Window w, SizeInt32 size) : core_(std::move(core)), window_(w), size_(size) {}
  SizeInt32 size() override { return size_; }
  Result<std::uint64_t> add_closed(std::function<void()> handler) override {
    if (auto r = core_->faults->check("add_Closed"); !r) return std::unexpected(r.error());
    std::uint64_t token = 0;
    {
      std::lock_guard lock(mutex_);
      // Stored before the watch is queued, so a window destroyed right after the watch starts
      // already finds its handler. Tokens count up from 1, so 0 is never handed out.
      handlers_.emplace(next_, std::move(handler));
      token = next_++;
    }
    core_->with_worker([&](Worker& w) { w.watch_item(window_, weak_from_this()); });
    return token;
  }
  Result<void> remove_closed(std::uint64_t token) override {
    std::lock_guard lock(mutex_);
    handlers_.erase(token);
    return {};
  }
  // Runs on the worker thread. The handlers are copied under the lock and called outside it, so a
  // handler may add or remove handlers on this item without deadlock. One removed after the copy
  // was made is still called.
  void fire_closed() {
    std::vector<std::function<void()>> hs;
    {
      std::lock_guard lock(mutex_);
      for (auto& [t, h] : handlers_) hs.push_back(h);
    }
    for (auto& h : hs) h();
  }
  Window window() const { return window_; }

 private:
  std::shared_ptr<Core> core_;
  Window window_;
  SizeInt32 size_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> handlers_;
  std::uint64_t next_ = 1;
};

class X11Pool final : public BufferedFramePool, public std::enable_shared_from_this<X11Pool> {
 public:
  // The base class is initialised first, so `core` is still set when its faults are read; the move
  // into core_ comes after.
  X11Pool(std::shared_ptr<Core> core, WinrtDevice device, std::int32_t buffers, SizeInt32 size)
      : BufferedFramePool(core->faults, std::move(device), buffers, size, {}), core_(std::move(core)) {}
  Result<std::shared_ptr<CaptureSession>> create_capture_session(CaptureItem& item) override;

 private:
  std::shared_ptr<Core> core_;
};

class X11Session final : public CaptureSession, public std::enable_shared_from_this<X11Session> {
 public:
  X11Session(std::shared_ptr<Core> core, std::weak_ptr<X11Pool> pool, Window w)
      : core_(std::move(core)), pool_(std::move(pool)), window_(w) {}
  bool has_session2() override { return true; }
  // XGetImage leaves the pointer image out, so the setting has nothing to act on.
  Result<void> set_is_cursor_capture_enabled(bool) override { return {}; }
  Result<void> start_capture() override {
    if (auto r = core_->faults->check("StartCapture"); !r) return r;
    // Set before the watch is queued: the worker delivers a first picture at once and would skip a
    // session that isn't live yet.
    started_ = true;
    core_->with_worker([&](Worker& w) { w.watch_session(window_, weak_from_this()); });
    return {};
  }
  // Only sets a flag. The worker skips the session from its next check on, but a delivery already
  // past that check still completes. The watch entry goes once the session object itself is freed.
  Result<void> close() override {
    closed_ = true;
    return {};
  }
  bool live() const { return started_ && !closed_; }
  std::shared_ptr<X11Pool> pool() const { return pool_.lock(); }

 private:
  std::shared_ptr<Core> core_;
  // Weak, so a session doesn't keep its pool alive; when the pool is gone, deliver passes the
  // session over.
  std::weak_ptr<X11Pool> pool_;
  Window window_;
  // Atomic because callers set these flags on their own threads while the worker reads them.
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<CaptureSession>> X11Pool::create_capture_session(CaptureItem& item) {
  // Only items made by this window system carry an X window; another implementation's item is
  // refused as an invalid argument.
  auto* x = dynamic_cast<X11Item*>(&item);
  if (x == nullptr) return std::unexpected(gfx::call_error("CreateCaptureSession", gfx::kEInvalidArg));
  return std::make_shared<X11Session>(core_, weak_from_this(), x->window());
}

void Worker::watch_session(Window w, std::weak_ptr<X11Session> session) {
  post([this, w, session = std::move(session)] {
    // Has to come before watches_[w]: the index operator would add an empty entry, and ensure
    // would then take the window as watched and never ask for its events.
    ensure(w);
    watches_[w].sessions.push_back(session);
    // Damage reports changes only, so without this a window that never redraws would never give a
    // picture.
    deliver(w);  // the first picture comes at once
  });
}

void Worker::watch_item(Window w, std::weak_ptr<X11Item> item) {
  post([this, w, item = std::move(item)] {
    ensure(w);
    watches_[w].items.push_back(item);
  });
}

// Sets up the window's events once, however many sessions and items watch it. Without a connection
// it does nothing, and the entry the caller then adds has no damage object.
void Worker::ensure(Window w) {
  if (!dpy_ || watches_.contains(w)) return;
  Watch watch;
  Display* d = dpy_.get();
  checked(d, [&] {
    XSelectInput(d, w, StructureNotifyMask);
    // Reports only when the damage goes from empty to non-empty, so a busy window sends one event
    // until run subtracts the damage.
    watch.damage = XDamageCreate(d, w, XDamageReportNonEmpty);
  });
  watches_[w] = std::move(watch);
}

// Sends the window's present picture to each live session. An unmapped window is delivered with
// content size 0 by 0 and its buffer left unfilled, so the pool still learns of the change.
void Worker::deliver(Window w) {
  auto it = watches_.find(w);
  if (it == watches_.end() || !dpy_) return;
  Display* d = dpy_.get();
  XWindowAttributes attrs{};
  if (!checked(d, [&] { XGetWindowAttributes(d, w, &attrs); })) return;
  const bool viewable = attrs.map_state == IsViewable;
  const SizeInt32 content = viewable ? SizeInt32{attrs.width, attrs.height} : SizeInt32{0, 0};
  std::erase_if(it->second.sessions, [](auto& s) { return s.expired(); });
  for (auto& weak : it->second.sessions) {
    auto session = weak.lock();
    if (!session || !session->live()) continue;
    auto pool = session->pool();
    if (!pool) continue;
    // Captures locals by reference, so the pool must call it before its deliver returns and must
    // not keep it.
    const auto fill = [&](std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
      if (viewable) {
        grab(d, w, bgra, width, height, static_cast<std::uint32_t>(attrs.width),
             static_cast<std::uint32_t>(attrs.height));
      }
    };
    // The returned handlers run here on the worker thread, so a slow one holds up the pictures of
    // the other windows too. A handler that starts another capture only queues a command, so the
    // session list doesn't change under this loop.
    for (auto& h : pool->deliver(content, fill)) h();
  }
}

void Worker::closed(Window w) {
  auto it = watches_.find(w);
  if (it == watches_.end()) return;
  // Taken out before the entry is erased, so the handlers run with no reference into watches_. The
  // sessions go with the entry, which ends their deliveries.
  auto items = std::move(it->second.items);
  watches_.erase(it);
  for (auto& weak : items) {
    if (auto item = weak.lock()) item->fire_closed();
  }
}

// Each turn runs the queued commands, reads the pending X events, delivers the changed windows and
// then sleeps in poll. If the display can't be opened the loop still runs, so that commands are
// consumed and the destructor's join returns.
void Worker::run() {
  dpy_.reset(XOpenDisplay(name_.c_str()));
  if (dpy_) {
    int error = 0;
    XDamageQueryExtension(dpy_.get(), &damage_event_, &error);
  }
  for (;;) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      // Swapped out so that commands run without mutex_ held; one of them may lead to a new post,
      // which takes that lock.
      commands.swap(commands_);
    }
    for (auto& c : commands) c();
    // A set, so ten events for one window in the same turn cost one picture.
    std::set<Window> dirty;
    while (dpy_ && XPending(dpy_.get()) > 0) {
      XEvent e;
      XNextEvent(dpy_.get(), &e);
      if (e.type == damage_event_ + XDamageNotify) {
        const auto* de = reinterpret_cast<XDamageNotifyEvent*>(&e);
        // Without this the damage stays non-empty and no further event comes. It is done before
        // the pixels are read, so a change made during the read raises a new event instead of
        // being lost.
        XDamageSubtract(dpy_.get(), de->damage, 0, 0);
        dirty.insert(de->drawable);
      } else if (e.type == ConfigureNotify || e.type == MapNotify || e.type == UnmapNotify) {
        dirty.insert(e.xany.window);
      } else if (e.type == DestroyNotify) {
        // The window may have been marked by an earlier event in this batch; it no longer has a
        // picture to read.
        dirty.erase(e.xdestroywindow.window);
        closed(e.xdestroywindow.window);
      }
    }
    for (Window w : dirty) deliver(w);
    // poll ignores a negative descriptor, so a missing display or pipe needs no case of its own.
    pollfd fds[2] = {{dpy_ ? ConnectionNumber(dpy_.get()) : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The 100 ms limit also bounds the wait for events Xlib has already queued while deliver
    // waited for replies, since those no longer make the socket readable.
    poll(fds, 2, 100);
    if (fds[1].revents & POLLIN) {
      char buf[64];
      // Empties the pipe until read fails for lack of data. A byte left behind would make each
      // later poll return at once.
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }
  if (dpy_) {
    // The damage objects belong to this connection, so they are destroyed before it is closed.
    for (auto& [w, watch] : watches_) {
      if (watch.damage != 0) checked(dpy_.get(), [&] { XDamageDestroy(dpy_.get(), watch.damage); });
    }
  }
  watches_.clear();
  dpy_.reset();
}

// Agile, so callers may keep it for the process: it holds the connection
// only weakly, and fails once the system is gone.
class X11FramePoolStatics final : public FramePoolStatics {
 public:
  explicit X11FramePoolStatics(std::weak_ptr<Core> core) : weak_core_(std::move(core)) {}
  bool agile() override { return true; }
  Result<std::shared_ptr<CaptureFramePool>> create_free_threaded(const WinrtDevice& device, gfx::Format format,
                                                                 std::int32_t buffers, SizeInt32 size) override {
    // From here the strong reference keeps the core alive, and the new pool goes on holding it.
    auto core_ = weak_core_.lock();
    if (!core_) return std::unexpected(gfx::call_error("CreateFreeThreaded", kRoOriginateClosed));
    if (auto r = core_->faults->check("CreateFreeThreaded"); !r) return std::unexpected(r.error());
    // grab writes four bytes per pixel, blue first, so no other format can be served.
    if (format != gfx::Format::B8G8R8A8Unorm || buffers < 1 || size.width < 1 || size.height < 1 || !device.device) {
      return std::unexpected(gfx::call_error("CreateFreeThreaded", gfx::kEInvalidArg));
    }
    return std::make_shared<X11Pool>(core_, device, buffers, size);
  }

 private:
  std::weak_ptr<Core> weak_core_;
};

class X11SessionStatics final : public CaptureSessionStatics {
 public:
  bool agile() override { return true; }
  // Can be constant, because make_x11_window_system refuses a display without the DAMAGE extension
  // that capture needs.
  Result<bool> is_supported() override { return true; }
};

class X11WindowSystem;

class X11ItemInterop final : public CaptureItemInterop {
 public:
  explicit X11ItemInterop(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Result<std::shared_ptr<CaptureItem>> create_for_window(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    XWindowAttributes attrs{};
    // One request does two jobs: it fails for a window that doesn't exist, and it supplies the
    // item's size.
    if (!checked(d, [&] { XGetWindowAttributes(d, static_cast<Window>(window), &attrs); })) {
      return std::unexpected(gfx::call_error("CreateForWindow", gfx::kEInvalidArg));
    }
    return std::make_shared<X11Item>(core_, static_cast<Window>(window), SizeInt32{attrs.width, attrs.height});
  }

 private:
  std::shared_ptr<Core> core_;
};

class X11WindowSystem final : public WindowSystem {
 public:
  explicit X11WindowSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The worker goes with the system, on this thread: capture objects that
  // outlive it (and may die on the worker) only hold the rest of the core.
  ~X11WindowSystem() override {
    // Declared outside the locked block so that the worker is joined after worker_mutex is
    // released. A handler on the worker may be waiting for that mutex in with_worker, and joining
    // under it would deadlock. For the same reason as the join, the system must not be destroyed
    // on the worker thread.
    std::unique_ptr<Worker> worker;
    {
      std::lock_guard lock(core_->worker_mutex);
      worker.swap(core_->worker);
      core_->closed = true;
    }
  }

  Result<void> ro_initialize() override { return {}; }
  void ro_uninitialize() override {}
  Result<void> co_increment_mta_usage() override { return {}; }
  Result<std::shared_ptr<CaptureItemInterop>> capture_item_interop() override {
    return std::make_shared<X11ItemInterop>(core_);
  }
  Result<std::shared_ptr<FramePoolStatics>> frame_pool_statics() override {
    return std::make_shared<X11FramePoolStatics>(core_);
  }
  Result<std::shared_ptr<CaptureSessionStatics>> capture_session_statics() override {
    return std::make_shared<X11SessionStatics>();
  }
  Result<WinrtDevice> create_direct3d11_device(const std::shared_ptr<gfx::Device>& device) override {
    if (!device) return std::unexpected(gfx::call_error("CreateDirect3D11DeviceFromDXGIDevice", gfx::kEInvalidArg));
    return WinrtDevice{device};
  }
  // An X display has one desktop, and no secure desktop to switch to.
  std::optional<std::u16string> input_desktop_name() override { return u"Default"; }
  std::optional<std::u16string> thread_desktop_name() override { return u"Default"; }

  Result<void> enum_windows(const std::function<bool(Hwnd)>& visit) override {
    // Ids are gathered under the lock but visited after it is released, because a visitor will
    // want to call other methods here and the mutex isn't recursive. A window may therefore be
    // gone by the time it is visited.
    std::vector<Window> ids;
    {
      std::lock_guard lock(core_->mutex);
      Display* d = core_->dpy.get();
      if (auto list = read_property(d, core_->root, core_->atoms->client_list, XA_WINDOW); list && list->format == 32) {
        // The client list is in mapping order; the system's order is top first.
        for (auto v : list->longs()) ids.push_back(static_cast<Window>(v));
        // A list of A, B, C is visited as C, B, A.
        std::reverse(ids.begin(), ids.end());
      } else {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, core_->root, &root, &parent, &children, &n)) {
          return std::unexpected(gfx::call_error("EnumWindows", gfx::kEFail));
        }
        // XQueryTree lists children from the bottom up. Counting down from n and using i - 1
        // visits 2, 1, 0 for n = 3 and keeps the unsigned index from wrapping, also when n is 0.
        for (unsigned int i = n; i > 0; --i) ids.push_back(children[i - 1]);  // top of the stack first
        if (children != nullptr) XFree(children);
      }
    }
    for (Window w : ids) {
      // A visitor that returns false ends the walk early, which still counts as success.
      if (!visit(w)) break;
    }
    return {};
  }

  std::pair<std::uint32_t, std::uint32_t> window_thread_process_id(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    XWindowAttributes attrs{};
    // A window that doesn't exist gives {0, 0}, which callers can tell from the {0, 1} of a live
    // window without a usable pid.
    if (!checked(d, [&] { XGetWindowAttributes(d, static_cast<Window>(window), &attrs); })) return {0, 0};
    auto pid = read_property(d, static_cast<Window>(window), core_->atoms->wm_pid, XA_CARDINAL);
    if (!pid || pid->format != 32 || pid->count == 0) return {0, 1};  // an owner X does not name
    const auto v = static_cast<std::uint32_t>(pid->longs()[0]);
    return {v, v};  // X knows processes, not threads: the process stands for its thread
  }
  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  bool is_window_visible(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    XWindowAttributes attrs{};
    // IsViewable requires the ancestors to be mapped too, so a mapped client in an unmapped frame
    // isn't visible.
    return checked(d, [&] { XGetWindowAttributes(d, static_cast<Window>(window), &attrs); }) &&
           attrs.map_state == IsViewable;
  }
  Hwnd shell_window() override { return core_->root; }
  std::uint32_t window_ex_style(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    auto type = read_property(core_->dpy.get(), static_cast<Window>(window), core_->atoms->window_type, XA_ATOM);
    if (!type || type->format != 32) return 0;
    // A window may list several types; one tool type anywhere in the list is enough.
    for (auto a : type->longs()) {
      const auto& tools = core_->atoms->tool_types;
      if (std::find(tools.begin(), tools.end(), static_cast<Atom>(a)) != tools.end()) return kWsExToolWindow;
    }
    return 0;
  }
  Result<std::uint32_t> dwm_cloaked(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    XWindowAttributes attrs{};
    // The attributes aren't used: the request only makes a missing window fail, while an existing
    // one is reported as not cloaked.
    if (!checked(d, [&] { XGetWindowAttributes(d, static_cast<Window>(window), &attrs); })) {
      return std::unexpected(gfx::call_error("DwmGetWindowAttribute", gfx::kEInvalidArg));
    }
    return 0u;
  }
  Result<std::uint32_t> window_display_affinity(Hwnd) override { return kWdaNone; }

  int get_window_text(Hwnd window, std::span<char16_t> buffer) override {
    // Also keeps buffer.size() - 1 below from wrapping.
    if (buffer.empty()) return 0;
    std::u16string title;
    {
      std::lock_guard lock(core_->mutex);
      Display* d = core_->dpy.get();
      auto name = read_property(d, static_cast<Window>(window), core_->atoms->net_wm_name, core_->atoms->utf8);
      if (!name || name->format != 8) name = read_property(d, static_cast<Window>(window), XA_WM_NAME, AnyPropertyType);
      if (name && name->format == 8) {
        title = utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(name->bytes.data()), name->bytes.size()));
      }
    }
    // One unit is kept for the terminator: a 12-unit title in a 10-unit buffer is cut to 9,
    // buffer[9] is set to 0, and 9 is returned.
    const std::size_t n = std::min(title.size(), buffer.size() - 1);
    std::copy_n(title.begin(), n, buffer.begin());
    buffer[n] = 0;
    return static_cast<int>(n);
  }

  Result<Rect> dwm_extended_frame_bounds(Hwnd window) override { return frame(window, false); }
  Result<Rect> get_window_rect(Hwnd window) override { return frame(window, true); }

  bool is_iconic(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    // WM_STATE names both the property and its type, hence the repeated argument. Its first item
    // is the state.
    auto state = read_property(core_->dpy.get(), static_cast<Window>(window), core_->atoms->wm_state,
                               core_->atoms->wm_state);
    return state && state->format == 32 && state->count > 0 && state->longs()[0] == IconicState;
  }
  Hwnd foreground_window() override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    if (auto active = read_property(d, core_->root, core_->atoms->active, XA_WINDOW);
        active && active->format == 32 && active->count > 0) {
      // A 0 here is the window manager saying that no window is active, and it is returned without
      // trying the input focus.
      return active->longs()[0];
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // None (0) and PointerRoot (1) are special focus values, not windows, so both become 0.
    return focus > PointerRoot ? focus : 0;
  }
  bool is_window_enabled(Hwnd) override { return true; }
  std::intptr_t set_thread_dpi_awareness_per_monitor_v2() override { return 0; }
  void restore_thread_dpi_awareness(std::intptr_t) override {}

  Result<void> set_cursor_pos(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    // With None as the source window the move is unconditional, and x and y are absolute positions
    // on the root.
    if (!checked(d, [&] { XWarpPointer(d, None, core_->root, 0, 0, 0, 0, x, y); }))
      return std::unexpected(gfx::call_error("SetCursorPos", gfx::kEFail));
    return {};
  }
  Result<Point> get_cursor_pos() override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // Also fails when the pointer is on another screen than this root.
    if (!XQueryPointer(d, core_->root, &root, &child, &rx, &ry, &wx, &wy, &mask))
      return std::unexpected(gfx::call_error("GetCursorPos", gfx::kEFail));
    return Point{rx, ry};
  }
  // The topmost viewable child of the root that holds the point; under a
  // window manager that is a frame, and the client inside it is the window.
  Hwnd root_window_from_point(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, core_->root, &root, &parent, &children, &n)) return 0;
    Window hit = 0;
    // Walks from the top of the stack down and stops at the first hit, so a covered window isn't
    // returned.
    for (unsigned int i = n; i > 0 && hit == 0; --i) {
      XWindowAttributes a{};
      if (!checked(d, [&] { XGetWindowAttributes(d, children[i - 1], &a); }) || a.map_state != IsViewable) continue;
      // a.x and a.y are the outer corner, while the width leaves out the border. With x = 100,
      // width 200 and border 2 the window covers 100 to 303.
      if (x >= a.x && x < a.x + a.width + 2 * a.border_width && y >= a.y && y < a.y + a.height + 2 * a.border_width)
        hit = children[i - 1];
    }
    if (children != nullptr) XFree(children);
    // Looks for the client in the hit window and up to three levels below it.
    return hit == 0 ? 0 : client_of(d, hit, 3);
  }
  bool show_window_async_restore(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    // Mapping is how a client leaves the iconic state. True means that the request raised no
    // error, not that the window is shown yet.
    return checked(d, [&] { XMapRaised(d, static_cast<Window>(window)); });
  }
  bool set_foreground_window(Hwnd window) override {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    const auto w = static_cast<Window>(window);
    if (!checked(d, [&] {
          XRaiseWindow(d, w);
          // X refuses the focus to a window that isn't viewable; the call then returns false and
          // the window manager isn't asked.
          XSetInputFocus(d, w, RevertToParent, CurrentTime);
        }))
      return false;
    // A window manager keeps the active window itself: ask it too.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = core_->atoms->active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: honoured without a user time
    // Sent to the root with the substructure masks, which is how the window manager, having
    // selected them there, receives it.
    XSendEvent(d, core_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // No reply is awaited, so without the flush the message could stay in Xlib's buffer.
    XFlush(d);
    return true;
  }

 private:
  // The window that carries WM_STATE at or below `w` (a client in its
  // frame); `w` itself when none does.
  Window client_of(Display* d, Window w, int depth) {
    // Needs core_->mutex held by the caller. It searches depth first, topmost child first, and
    // `depth` limits how many levels down it goes.
    if (auto state = read_property(d, w, core_->atoms->wm_state, core_->atoms->wm_state); state) return w;
    if (depth == 0) return w;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned int i = n; i > 0 && found == 0; --i) {
        const Window c = client_of(d, children[i - 1], depth - 1);
        // A child returned as itself is ambiguous: it may carry WM_STATE or may just be the
        // fallback for finding nothing. Reading the property again settles it; a different window
        // returned from below needs no such check.
        if (c != children[i - 1] || read_property(d, c, core_->atoms->wm_state, core_->atoms->wm_state)) found = c;
      }
      if (children != nullptr) XFree(children);
    }
    return found != 0 ? found : w;
  }

  Result<Rect> frame(Hwnd window, bool with_border) {
    std::lock_guard lock(core_->mutex);
    Display* d = core_->dpy.get();
    XWindowAttributes attrs{};
    int x = 0, y = 0;
    Window child = 0;
    const bool ok = checked(d, [&] {
      XGetWindowAttributes(d, static_cast<Window>(window), &attrs);
      // The attributes give a position relative to the parent, often a frame, so the window's
      // inner corner is translated to root coordinates instead.
      XTranslateCoordinates(d, static_cast<Window>(window), core_->root, 0, 0, &x, &y, &child);
    });
    if (!ok) return std::unexpected(gfx::call_error(with_border ? "GetWindowRect" : "DwmGetWindowAttribute", 0x80070578));
    const int b = with_border ? attrs.border_width : 0;
    // The translated corner lies inside the border. At 100, 50 with size 300 by 200 and border 2,
    // the result is {98, 48, 402, 252} with the border and {100, 50, 400, 250} without it.
    return Rect{x - b, y - b, x + attrs.width + b, y + attrs.height + b};
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<WindowSystem>> make_x11_window_system(const std::string& display_name) {
  // Comes before XOpenDisplay, since Xlib's thread support has to be set up before other Xlib
  // calls and the worker will use Xlib on a second thread.
  x11::init_threads_and_errors();
  auto core = std::make_shared<Core>();
  // Kept because the worker opens its own connection to the same display later.
  core->name = display_name;
  core->dpy.reset(XOpenDisplay(display_name.c_str()));
  if (!core->dpy) return fail("can't open the X display {}", display_name);
  Display* d = core->dpy.get();
  int event = 0, error = 0;
  if (!XDamageQueryExtension(d, &event, &error)) return fail("the X server {} has no DAMAGE extension", display_name);
  core->root = DefaultRootWindow(d);
  core->atoms = std::make_unique<Atoms>(d);
  // With Composite, every top-level window keeps its own picture, so a
  // window under others is still read whole.
  int major = 0, minor = 0;
  if (XCompositeQueryExtension(d, &event, &error) && XCompositeQueryVersion(d, &major, &minor)) {
    // The redirection lasts as long as this connection, which Core holds. The result isn't
    // checked: Composite is an extra, and the system is also built without it.
    checked(d, [&] { XCompositeRedirectSubwindows(d, core->root, CompositeRedirectAutomatic); });
  }
  return std::unique_ptr<WindowSystem>(std::make_unique<X11WindowSystem>(std::move(core)));
}

}  // namespace corvane::platform::wnd
