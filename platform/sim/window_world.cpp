/*
 * Simulates top-level windows and the window capture of them in memory, so that capture and input
 * code can run without a real desktop. The world, its factories, capture items, pools and sessions
 * share one State, whose mutex guards the window list and most of the settings. A caller
 * initialises its thread, gets the factories, makes an item for a window, then a pool, then a
 * session on it, and starts that session. present() and destroy_window() only queue tasks; one
 * worker thread draws the frames and runs the handlers with no State lock held, and flush() waits
 * until it is idle. Most calls that return a Result ask the fault plan first, so an injected
 * failure leaves the state as it was.
 */
#include "platform/sim/window_world.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim/display_world.h"
#include "platform/window_capture_pool.h"

namespace corvane::platform::sim {

using namespace wnd;
using gfx::call_error;
using gfx::FaultPlan;

namespace {

// Declared ahead because State keeps weak pointers to items and sessions, while their definitions
// need State.
struct SimItem;
struct SimPool;
struct SimSession;

}  // namespace

// Held by shared_ptr from the world and from every object it hands out, so a pool or item that
// outlives the world still has valid state, though no worker runs by then.
struct SimWindowWorld::State {
  struct Window {
    Hwnd id = 0;
    SimWindowConfig config;
    std::uint32_t frames = 0;
  };

  explicit State(std::shared_ptr<FaultPlan> f) : faults(std::move(f)) {}

  // An injected result of `call`: an error, or kOk ("no object").
  std::optional<HResult> injected(std::string_view call) const { return faults->take(call); }
  Result<void> check(std::string_view call) const { return faults->check(call); }

  // Takes no lock: the caller must hold the mutex and drop the pointer before releasing it, since
  // adding, erasing or reordering windows moves the elements.
  Window* find(Hwnd id) {
    for (auto& w : windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(work_mutex);
      tasks.push_back(std::move(task));
    }
    // The worker and flush() wait on the same condition variable, so waking just one waiter could
    // pick flush() and leave the task lying in the queue.
    work_cv.notify_all();
  }

  void work() {
    std::unique_lock lock(work_mutex);
    for (;;) {
      work_cv.wait(lock, [&] { return stop || !tasks.empty(); });
      // The queue can be empty here only when stop is set. Tasks still queued at shutdown are
      // therefore run before the thread ends.
      if (tasks.empty()) return;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      // Set under the same lock as the pop, so flush() cannot see an empty queue while the last
      // task has yet to run.
      busy = true;
      // The task runs unlocked because the handlers it calls may post more work or call back into
      // the world.
      lock.unlock();
      task();
      lock.lock();
      busy = false;
      // Wakes flush(), which checks after each task whether the queue has drained.
      work_cv.notify_all();
    }
  }

  std::shared_ptr<FaultPlan> faults;
  // Guards the plain fields from here down to open_pools. It is not recursive, so nothing that
  // runs under it may call a method that locks it again.
  mutable std::mutex mutex;
  // Kept in z-order with the topmost window first; root_window_from_point() and enum_windows()
  // rely on that. A new window is appended, so it starts at the bottom.
  std::vector<Window> windows;
  Hwnd next_window = 0x10010;
  Hwnd foreground = 0;
  Hwnd shell = 0;
  std::optional<std::u16string> input_desktop = u"Default";
  std::optional<std::u16string> thread_desktop = u"Default";
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  bool supported = true;
  // Atomic, like agile, because it is set and read without the mutex.
  std::atomic<bool> session2{true};
  std::atomic<bool> agile{true};
  // A single increment makes every thread count as initialised, whatever ro_threads says.
  int mta_usage = 0;
  // Counts the successful RoInitialize calls of each thread that are not yet balanced; an entry is
  // erased when it falls to zero.
  std::map<std::thread::id, int> ro_threads;
  int dpi_outstanding = 0;
  wnd::Point cursor;
  // Used once: the next successful set_cursor_pos() puts the cursor here instead of where it was
  // asked to, then clears it.
  std::optional<wnd::Point> nudge;
  std::optional<std::pair<Hwnd, wnd::Rect>> move_after_read;
  std::vector<std::weak_ptr<SimItem>> items;
  // Weak, so the caller alone decides how long a session lives; present() sweeps out the expired
  // ones.
  std::vector<std::weak_ptr<SimSession>> sessions;
  int open_pools = 0;

  // Guards the queue, busy and stop. It is never held together with the state mutex, so the two
  // have no lock order to keep.
  std::mutex work_mutex;
  std::condition_variable work_cv;
  std::deque<std::function<void()>> tasks;
  bool busy = false;
  bool stop = false;
  std::thread worker;
};

namespace {

using State = SimWindowWorld::State;

// Only one thread-apartment table exists per world; the activation check
// asks it for the calling thread.
bool thread_initialised(const State& s) {
  // Reads both counts without locking, so the caller must hold the state mutex, as activate()
  // does.
  auto it = s.ro_threads.find(std::this_thread::get_id());
  return (it != s.ro_threads.end() && it->second > 0) || s.mta_usage > 0;
}

// The size is taken when the item is made and stays the same when the window is resized later. The
// new size shows up in the content size of each delivered frame instead.
struct SimItem final : CaptureItem {
  SimItem(std::shared_ptr<State> s, Hwnd w, SizeInt32 sz) : state(std::move(s)), window(w), item_size(sz) {}
  SizeInt32 size() override { return item_size; }
  Result<std::uint64_t> add_closed(std::function<void()> handler) override {
    if (auto r = state->check("add_Closed"); !r) return std::unexpected(r.error());
    std::lock_guard lock(mutex);
    handlers.emplace(next_token, std::move(handler));
    // Tokens start at 1 and are not reused, so 0 never names a handler.
    return next_token++;
  }
  Result<void> remove_closed(std::uint64_t token) override {
    if (auto r = state->check("remove_Closed"); !r) return r;
    std::lock_guard lock(mutex);
    // An unknown or already removed token is not an error.
    handlers.erase(token);
    return {};
  }
  // Returns copies so that the handlers run without this mutex and may call remove_closed()
  // themselves. A handler removed after the copy was taken still runs.
  std::vector<std::function<void()>> closed_handlers() {
    std::lock_guard lock(mutex);
    std::vector<std::function<void()>> out;
    for (auto& [t, h] : handlers) out.push_back(h);
    return out;
  }

  std::shared_ptr<State> state;
  Hwnd window;
  SizeInt32 item_size;
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> handlers;
  std::uint64_t next_token = 1;
};

// The base class is built before the state member, so s can still be read for the base's arguments
// and is moved from only at the end.
struct SimPool final : BufferedFramePool, std::enable_shared_from_this<SimPool> {
  SimPool(std::shared_ptr<State> s, WinrtDevice d, std::int32_t b, SizeInt32 sz)
      : BufferedFramePool(s->faults, std::move(d), b, sz,
                          [weak = std::weak_ptr<State>(s)] {
                            // Locks the state mutex, so whatever makes the base run this callback
                            // must not already hold it. The weak pointer makes the callback do
                            // nothing once the state is gone.
                            if (auto st = weak.lock()) {
                              std::lock_guard lock(st->mutex);
                              --st->open_pools;
                            }
                          }),
        state(std::move(s)) {}
  Result<std::shared_ptr<CaptureSession>> create_capture_session(CaptureItem& item) override;

  std::shared_ptr<State> state;
};

// Copies the window handle from the item and refers to its pool weakly, so it keeps neither alive.
// Once the pool is gone, present() passes the session over.
struct SimSession final : CaptureSession {
  SimSession(std::shared_ptr<State> s, std::weak_ptr<SimPool> p, Hwnd w)
      : state(std::move(s)), pool(std::move(p)), window(w) {}
  bool has_session2() override { return state->session2; }
  Result<void> set_is_cursor_capture_enabled(bool on) override {
    if (auto r = state->check("put_IsCursorCaptureEnabled"); !r) return r;
    cursor = on;
    return {};
  }
  Result<void> start_capture() override {
    if (auto r = state->check("StartCapture"); !r) return r;
    started = true;
    return {};
  }
  Result<void> close() override {
    if (auto r = state->check("CaptureSession.Close"); !r) return r;
    // An injected failure returns before this, leaving the session open and still receiving
    // frames. started stays set after a close, so readers must test both flags.
    closed = true;
    return {};
  }
  std::shared_ptr<State> state;
  std::weak_ptr<SimPool> pool;
  Hwnd window;
  // Both flags are atomic because they are written without the state mutex while the worker reads
  // them.
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  bool cursor = true;
};

Result<std::shared_ptr<CaptureSession>> SimPool::create_capture_session(CaptureItem& item) {
  if (auto hr = state->injected("CreateCaptureSession")) {
    if (*hr != gfx::kOk) return std::unexpected(call_error("CreateCaptureSession", *hr));
    // An injected kOk means success without an object, so callers have to check the pointer as
    // well as the result.
    return std::shared_ptr<CaptureSession>();
  }
  auto* sim_item = dynamic_cast<SimItem*>(&item);
  // Only items made by this simulation carry a window handle that can be used here; another
  // implementation of CaptureItem is refused.
  if (sim_item == nullptr) return std::unexpected(call_error("CreateCaptureSession", gfx::kEInvalidArg));
  // weak_from_this() needs the pool to be owned by a shared_ptr already, which
  // create_free_threaded() sees to.
  auto session = std::make_shared<SimSession>(state, weak_from_this(), sim_item->window);
  std::lock_guard lock(state->mutex);
  state->sessions.push_back(session);
  return session;
}

struct SimFramePoolStatics final : FramePoolStatics {
  explicit SimFramePoolStatics(std::shared_ptr<State> s) : state(std::move(s)) {}
  bool agile() override { return state->agile; }
  Result<std::shared_ptr<CaptureFramePool>> create_free_threaded(const WinrtDevice& device, gfx::Format format,
                                                                 std::int32_t buffers, SizeInt32 size) override {
    if (auto hr = state->injected("CreateFreeThreaded")) {
      if (*hr != gfx::kOk) return std::unexpected(call_error("CreateFreeThreaded", *hr));
      return std::shared_ptr<CaptureFramePool>();
    }
    // Just one pixel format is accepted, with at least one buffer and a size of at least 1 x 1. An
    // item made from a window with an empty frame therefore cannot be used to size a pool.
    if (format != gfx::Format::B8G8R8A8Unorm || buffers < 1 || size.width < 1 || size.height < 1 || !device.device) {
      return std::unexpected(call_error("CreateFreeThreaded", gfx::kEInvalidArg));
    }
    auto pool = std::make_shared<SimPool>(state, device, buffers, size);
    std::lock_guard lock(state->mutex);
    // Balanced by the callback that SimPool hands to its base.
    ++state->open_pools;
    return pool;
  }
  std::shared_ptr<State> state;
};

struct SimSessionStatics final : CaptureSessionStatics {
  explicit SimSessionStatics(std::shared_ptr<State> s) : state(std::move(s)) {}
  bool agile() override { return state->agile; }
  Result<bool> is_supported() override {
    if (auto r = state->check("IsSupported"); !r) return std::unexpected(r.error());
    std::lock_guard lock(state->mutex);
    return state->supported;
  }
  std::shared_ptr<State> state;
};

struct SimItemInterop final : CaptureItemInterop {
  explicit SimItemInterop(std::shared_ptr<State> s) : state(std::move(s)) {}
  Result<std::shared_ptr<CaptureItem>> create_for_window(Hwnd window) override {
    if (auto hr = state->injected("CreateForWindow")) {
      if (*hr != gfx::kOk) return std::unexpected(call_error("CreateForWindow", *hr));
      return std::shared_ptr<CaptureItem>();
    }
    std::lock_guard lock(state->mutex);
    auto* w = state->find(window);
    if (w == nullptr) return std::unexpected(call_error("CreateForWindow", gfx::kEInvalidArg));
    const auto& f = w->config.frame;
    // A frame of left 100, top 50, right 900, bottom 650 gives an item of 800 x 600. Hidden and
    // iconic windows are accepted too, with the size of their frame.
    auto item = std::make_shared<SimItem>(state, window, SizeInt32{f.right - f.left, f.bottom - f.top});
    state->items.push_back(item);
    return item;
  }
  std::shared_ptr<State> state;
};

}  // namespace

SimWindowWorld::SimWindowWorld() : faults_(std::make_shared<FaultPlan>()) {
  state_ = std::make_shared<State>(faults_);
  // The thread gets a raw pointer: the destructor joins it while state_ is still held, and a
  // shared_ptr here would make the state own itself through its own worker.
  state_->worker = std::thread([s = state_.get()] { s->work(); });
}

SimWindowWorld::~SimWindowWorld() {
  {
    std::lock_guard lock(state_->work_mutex);
    state_->stop = true;
  }
  state_->work_cv.notify_all();
  // Must come before state_ is released, because the worker uses the state through a raw pointer
  // and destroying a joinable std::thread terminates the process.
  state_->worker.join();
}

Hwnd SimWindowWorld::create_window(SimWindowConfig config) {
  std::lock_guard lock(state_->mutex);
  const Hwnd id = state_->next_window;
  // Handles run 0x10010, 0x10020 and so on, so a destroyed window's handle is not given out again
  // and 0 keeps meaning no window.
  state_->next_window += 0x10;
  state_->windows.push_back(State::Window{id, std::move(config), 0});
  return id;
}

void SimWindowWorld::destroy_window(Hwnd window) {
  std::vector<std::shared_ptr<SimItem>> items;
  {
    std::lock_guard lock(state_->mutex);
    // The window goes at once, while frames already queued for it are still waiting; those tasks
    // then find no window and draw nothing. Call flush() first if they matter.
    std::erase_if(state_->windows, [&](const State::Window& w) { return w.id == window; });
    for (auto& weak : state_->items) {
      if (auto item = weak.lock(); item && item->window == window) items.push_back(item);
    }
    if (state_->foreground == window) state_->foreground = 0;
  }
  // The captured shared pointers keep the items alive until their closed handlers have run on the
  // worker. Sessions are not closed here; they just get no more frames.
  state_->post([items] {
    for (auto& item : items) {
      for (auto& h : item->closed_handlers()) h();
    }
  });
}

namespace {
// Runs f under the state mutex, so f must not call the world's own methods. An unknown handle is
// silently ignored.
template <class F>
void with_window(State& s, Hwnd window, F&& f) {
  std::lock_guard lock(s.mutex);
  if (auto* w = s.find(window)) f(*w);
}
}  // namespace

void SimWindowWorld::set_title(Hwnd window, std::u16string title) {
  with_window(*state_, window, [&](State::Window& w) { w.config.title = std::move(title); });
}
void SimWindowWorld::set_frame(Hwnd window, wnd::Rect frame) {
  with_window(*state_, window, [&](State::Window& w) {
    w.config.frame = frame;
    // Drops an explicit window rectangle, which would no longer fit, so that get_window_rect()
    // derives one from the new frame.
    w.config.window_rect.reset();
  });
}
void SimWindowWorld::set_iconic(Hwnd window, bool iconic) {
  with_window(*state_, window, [&](State::Window& w) { w.config.iconic = iconic; });
}
void SimWindowWorld::set_enabled(Hwnd window, bool enabled) {
  with_window(*state_, window, [&](State::Window& w) { w.config.enabled = enabled; });
}
void SimWindowWorld::set_visible(Hwnd window, bool visible) {
  with_window(*state_, window, [&](State::Window& w) { w.config.visible = visible; });
}
void SimWindowWorld::set_cloaked(Hwnd window, std::uint32_t cloaked) {
  with_window(*state_, window, [&](State::Window& w) { w.config.cloaked = cloaked; });
}
void SimWindowWorld::set_affinity(Hwnd window, std::uint32_t affinity) {
  with_window(*state_, window, [&](State::Window& w) { w.config.affinity = affinity; });
}
void SimWindowWorld::set_foreground(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  // Sets the handle as given, without checking that the window exists or raising it in the
  // z-order, unlike set_foreground_window().
  state_->foreground = window;
}
void SimWindowWorld::set_shell_window(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  state_->shell = window;
}
void SimWindowWorld::set_input_desktop(std::optional<std::u16string> name) {
  std::lock_guard lock(state_->mutex);
  state_->input_desktop = std::move(name);
}
void SimWindowWorld::set_thread_desktop(std::optional<std::u16string> name) {
  std::lock_guard lock(state_->mutex);
  state_->thread_desktop = std::move(name);
}
void SimWindowWorld::set_process_id(std::uint32_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->pid = pid;
}
void SimWindowWorld::set_capture_supported(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->supported = on;
}
void SimWindowWorld::set_session2(bool on) { state_->session2 = on; }
void SimWindowWorld::set_factories_agile(bool on) { state_->agile = on; }

void SimWindowWorld::present(Hwnd window, int count) {
  for (int i = 0; i < count; ++i) {
    // Each frame is a task of its own, so a window moved or minimised between two tasks shows up
    // in the later frame.
    state_->post([s = state_, window] {
      std::vector<std::pair<std::shared_ptr<SimPool>, SizeInt32>> targets;
      std::uint32_t n = 0;
      {
        std::lock_guard lock(s->mutex);
        auto* w = s->find(window);
        if (w == nullptr) return;
        // Counted even when no session is listening. The number goes into the pattern, which ties
        // the pixels to the frame they came from.
        n = ++w->frames;
        const auto& f = w->config.frame;
        // An iconic window still delivers a frame, but with a content size of 0 x 0, for which
        // fill writes no pixels.
        const SizeInt32 content = w->config.iconic ? SizeInt32{0, 0} : SizeInt32{f.right - f.left, f.bottom - f.top};
        std::erase_if(s->sessions, [](const std::weak_ptr<SimSession>& p) { return p.expired(); });
        for (auto& weak : s->sessions) {
          auto session = weak.lock();
          if (!session || session->window != window || !session->started || session->closed) continue;
          // The strong pointer keeps the pool alive after the lock is released, until its frame
          // has been delivered.
          if (auto pool = session->pool.lock()) targets.emplace_back(pool, content);
        }
      }
      for (auto& [pool, content] : targets) {
        // w and h are the buffer's size, cw and ch the window's, and only the overlap is written.
        // A window of 800 x 600 in a buffer of 640 x 480 fills all of the buffer, with the pattern
        // still computed for 800 x 600.
        const auto fill = [&](std::span<std::uint8_t> bgra, std::uint32_t w, std::uint32_t h) {
          const auto cw = static_cast<std::uint32_t>(std::max(content.width, 0));
          const auto ch = static_cast<std::uint32_t>(std::max(content.height, 0));
          for (std::uint32_t y = 0; y < std::min(ch, h); ++y) {
            for (std::uint32_t x = 0; x < std::min(cw, w); ++x) {
              const auto p = pattern_pixel(x, y, cw, ch, n);
              // Rows are packed with no padding, four bytes a pixel: in a buffer 640 wide, pixel
              // (3, 2) starts at (2 * 640 + 3) * 4 = 5132.
              std::memcpy(bgra.data() + (std::size_t{y} * w + x) * 4, p.data(), 4);
            }
          }
        };
        // The pool returns the handlers to run, and they are called here without the state mutex,
        // so they may use the world freely.
        for (auto& h : pool->deliver(content, fill)) h();
      }
    });
  }
}

void SimWindowWorld::flush() {
  std::unique_lock lock(state_->work_mutex);
  // Also waits for tasks that handlers post meanwhile. It must not be called from a handler on the
  // worker, since busy stays set until that handler returns.
  state_->work_cv.wait(lock, [&] { return state_->tasks.empty() && !state_->busy; });
}

std::uint32_t SimWindowWorld::frames_rendered(Hwnd window) const {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  // The worker does the counting, so call flush() after present() for a settled number. A
  // destroyed window gives 0.
  return w ? w->frames : 0;
}

int SimWindowWorld::started_sessions() const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  for (auto& weak : state_->sessions) {
    // A session counts from a successful start until it is closed or its last owner lets go of it.
    if (auto s = weak.lock(); s && s->started && !s->closed) ++n;
  }
  return n;
}

int SimWindowWorld::open_pools() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_pools;
}

int SimWindowWorld::initialised_threads() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->ro_threads.begin(), state_->ro_threads.end(),
                                        [](const auto& e) { return e.second > 0; }));
}

int SimWindowWorld::dpi_changes_outstanding() const {
  std::lock_guard lock(state_->mutex);
  // Zero when each switch to per-monitor awareness has been matched by a restore.
  return state_->dpi_outstanding;
}

// ---- WindowSystem ----------------------------------------------------------

Result<void> SimWindowWorld::ro_initialize() {
  if (auto r = state_->check("RoInitialize"); !r) return r;
  std::lock_guard lock(state_->mutex);
  // Reached only on success, so a failed call must not be balanced with ro_uninitialize().
  ++state_->ro_threads[std::this_thread::get_id()];
  return {};
}

void SimWindowWorld::ro_uninitialize() {
  std::lock_guard lock(state_->mutex);
  auto it = state_->ro_threads.find(std::this_thread::get_id());
  // A call from a thread with no entry does nothing, so the count cannot go below zero.
  if (it != state_->ro_threads.end() && --it->second <= 0) state_->ro_threads.erase(it);
}

Result<void> SimWindowWorld::co_increment_mta_usage() {
  if (auto r = state_->check("CoIncrementMTAUsage"); !r) return r;
  std::lock_guard lock(state_->mutex);
  ++state_->mta_usage;
  return {};
}

namespace {
// An injected fault is reported before the apartment check. Callers name T explicitly because it
// cannot be deduced as the interface from a pointer to the concrete factory.
template <class T>
Result<std::shared_ptr<T>> activate(const std::shared_ptr<State>& s, std::string_view call,
                                    std::shared_ptr<T> factory) {
  if (auto r = s->check(call); !r) return std::unexpected(r.error());
  std::lock_guard lock(s->mutex);
  if (!thread_initialised(*s)) return std::unexpected(call_error(call, kCoENotInitialized));
  return factory;
}
}  // namespace

Result<std::shared_ptr<CaptureItemInterop>> SimWindowWorld::capture_item_interop() {
  return activate<CaptureItemInterop>(state_, "RoGetActivationFactory(GraphicsCaptureItem)",
                                      std::make_shared<SimItemInterop>(state_));
}
Result<std::shared_ptr<FramePoolStatics>> SimWindowWorld::frame_pool_statics() {
  return activate<FramePoolStatics>(state_, "RoGetActivationFactory(Direct3D11CaptureFramePool)",
                                    std::make_shared<SimFramePoolStatics>(state_));
}
Result<std::shared_ptr<CaptureSessionStatics>> SimWindowWorld::capture_session_statics() {
  return activate<CaptureSessionStatics>(state_, "RoGetActivationFactory(GraphicsCaptureSession)",
                                         std::make_shared<SimSessionStatics>(state_));
}

Result<WinrtDevice> SimWindowWorld::create_direct3d11_device(const std::shared_ptr<gfx::Device>& device) {
  if (auto r = state_->check("CreateDirect3D11DeviceFromDXGIDevice"); !r) return std::unexpected(r.error());
  // Needs a device but, unlike the factories, no initialised thread.
  if (!device) return std::unexpected(call_error("CreateDirect3D11DeviceFromDXGIDevice", gfx::kEInvalidArg));
  return WinrtDevice{device};
}

std::optional<std::u16string> SimWindowWorld::input_desktop_name() {
  std::lock_guard lock(state_->mutex);
  return state_->input_desktop;
}
std::optional<std::u16string> SimWindowWorld::thread_desktop_name() {
  std::lock_guard lock(state_->mutex);
  return state_->thread_desktop;
}

Result<void> SimWindowWorld::enum_windows(const std::function<bool(Hwnd)>& visit) {
  if (auto r = state_->check("EnumWindows"); !r) return r;
  // The handles are copied first so that visit can call back into the world without deadlocking. A
  // window destroyed during the walk is therefore still visited.
  std::vector<Hwnd> ids;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& w : state_->windows) ids.push_back(w.id);
  }
  for (Hwnd id : ids) {
    // Stopping early is not an error; the call still succeeds.
    if (!visit(id)) break;
  }
  return {};
}

std::pair<std::uint32_t, std::uint32_t> SimWindowWorld::window_thread_process_id(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  if (w == nullptr) return {0, 0};
  return {w->config.process_id, w->config.thread_id};
}

std::uint32_t SimWindowWorld::current_process_id() {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

bool SimWindowWorld::is_window_visible(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  return w != nullptr && w->config.visible;
}

Hwnd SimWindowWorld::shell_window() {
  std::lock_guard lock(state_->mutex);
  return state_->shell;
}

std::uint32_t SimWindowWorld::window_ex_style(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  return w ? w->config.ex_style : 0;
}

Result<std::uint32_t> SimWindowWorld::dwm_cloaked(Hwnd window) {
  // The attribute is part of the name, so a fault plan can fail this query and leave the frame
  // bounds query working.
  if (auto r = state_->check("DwmGetWindowAttribute(DWMWA_CLOAKED)"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  if (w == nullptr) return std::unexpected(call_error("DwmGetWindowAttribute", gfx::kEInvalidArg));
  return w->config.cloaked;
}

Result<std::uint32_t> SimWindowWorld::window_display_affinity(Hwnd window) {
  if (auto r = state_->check("GetWindowDisplayAffinity"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  // The code for an unknown window differs from the kEInvalidArg that the DWM queries give in the
  // same case.
  if (w == nullptr) return std::unexpected(call_error("GetWindowDisplayAffinity", 0x80070578));
  return w->config.affinity;
}

int SimWindowWorld::get_window_text(Hwnd window, std::span<char16_t> buffer) {
  // Has to come first: with an empty buffer, the size minus one below would wrap around and there
  // would be no room for the terminator.
  if (buffer.empty()) return 0;
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  if (w == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  // Keeps one unit for the terminator: a title of 10 units in a buffer of 8 is cut to 7, and 7 is
  // returned.
  const std::size_t n = std::min(w->config.title.size(), buffer.size() - 1);
  std::copy_n(w->config.title.begin(), n, buffer.begin());
  buffer[n] = 0;
  return static_cast<int>(n);
}

Result<wnd::Rect> SimWindowWorld::dwm_extended_frame_bounds(Hwnd window) {
  if (auto r = state_->check("DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS)"); !r)
    return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  if (w == nullptr) return std::unexpected(call_error("DwmGetWindowAttribute", gfx::kEInvalidArg));
  return w->config.frame;
}

Result<wnd::Rect> SimWindowWorld::get_window_rect(Hwnd window) {
  if (auto r = state_->check("GetWindowRect"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  if (w == nullptr) return std::unexpected(call_error("GetWindowRect", 0x80070578));
  if (w->config.window_rect) return *w->config.window_rect;
  const auto& f = w->config.frame;
  // Without an explicit rectangle, the window is 7 units wider than its visible frame on the left,
  // right and bottom, but not at the top, like the invisible resize borders in Windows. A frame of
  // (100, 50, 900, 650) gives (93, 50, 907, 657).
  return wnd::Rect{f.left - 7, f.top, f.right + 7, f.bottom + 7};
}

bool SimWindowWorld::is_iconic(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  return w != nullptr && w->config.iconic;
}

Hwnd SimWindowWorld::foreground_window() {
  std::lock_guard lock(state_->mutex);
  return state_->foreground;
}

bool SimWindowWorld::is_window_enabled(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  return w != nullptr && w->config.enabled;
}

std::intptr_t SimWindowWorld::set_thread_dpi_awareness_per_monitor_v2() {
  std::lock_guard lock(state_->mutex);
  ++state_->dpi_outstanding;
  // A fixed value for the caller to pass back; restore_thread_dpi_awareness() ignores it and only
  // lowers the count.
  return -1;
}

void SimWindowWorld::restore_thread_dpi_awareness(std::intptr_t) {
  std::lock_guard lock(state_->mutex);
  --state_->dpi_outstanding;
}

Result<void> SimWindowWorld::set_cursor_pos(std::int32_t x, std::int32_t y) {
  if (auto r = state_->check("SetCursorPos"); !r) return r;
  std::lock_guard lock(state_->mutex);
  // The call succeeds even when a nudge diverts the cursor, so a caller notices only by reading
  // the position back. An injected failure returns earlier and leaves the nudge pending.
  state_->cursor = state_->nudge.value_or(wnd::Point{x, y});
  state_->nudge.reset();
  return {};
}

Result<wnd::Point> SimWindowWorld::get_cursor_pos() {
  if (auto r = state_->check("GetCursorPos"); !r) return std::unexpected(r.error());
  std::lock_guard lock(state_->mutex);
  // Takes the pending move so that it happens once. The window moves during this read, which makes
  // any frame the caller fetched earlier out of date; if the window is gone, the move is dropped.
  if (auto m = std::exchange(state_->move_after_read, std::nullopt)) {
    if (auto* w = state_->find(m->first)) {
      w->config.frame = m->second;
      w->config.window_rect.reset();
    }
  }
  return state_->cursor;
}

Hwnd SimWindowWorld::root_window_from_point(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(state_->mutex);
  for (const auto& w : state_->windows) {
    const auto& f = w.config.frame;
    // The right and bottom edges are outside: a frame of (0, 0, 100, 100) contains (99, 99) but
    // not (100, 0). Hidden and iconic windows are passed over, so the one beneath is found. The
    // visible frame is tested, not the wider window rectangle.
    if (w.config.visible && !w.config.iconic && x >= f.left && x < f.right && y >= f.top && y < f.bottom) return w.id;
  }
  return 0;
}

bool SimWindowWorld::show_window_async_restore(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  if (w == nullptr) return false;
  // Takes effect before the call returns, despite the name. A window that was not iconic gives
  // true as well.
  w->config.iconic = false;
  return true;
}

bool SimWindowWorld::set_foreground_window(Hwnd window) {
  std::lock_guard lock(state_->mutex);
  auto* w = state_->find(window);
  // A hidden window is refused and the foreground stays as it was; an iconic one is accepted and
  // remains iconic.
  if (w == nullptr || !w->config.visible) return false;
  state_->foreground = window;
  // The foreground window comes to the top of the z-order.
  auto it = std::find_if(state_->windows.begin(), state_->windows.end(), [&](const State::Window& x) { return x.id == window; });
  // Keeps the order of the others: raising C in A, B, C gives C, A, B. Afterwards w may point at a
  // different window, so it must not be used below this line.
  std::rotate(state_->windows.begin(), it, it + 1);
  return true;
}

wnd::Point SimWindowWorld::cursor() const {
  std::lock_guard lock(state_->mutex);
  return state_->cursor;
}

void SimWindowWorld::nudge_cursor_after_next_set(wnd::Point to) {
  std::lock_guard lock(state_->mutex);
  // A second call before the cursor is set replaces the first.
  state_->nudge = to;
}

void SimWindowWorld::move_window_after_next_cursor_read(Hwnd window, wnd::Rect frame) {
  std::lock_guard lock(state_->mutex);
  // The handle is looked up only when the cursor is read, and a later call replaces a move still
  // pending.
  state_->move_after_read = std::pair{window, frame};
}

}  // namespace corvane::platform::sim
