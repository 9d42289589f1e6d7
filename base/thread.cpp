#include "base/thread.h"

#include <pthread.h>

#include <memory>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane {

void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

namespace {

struct MarkedThreads {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

// Never destroyed: a marked thread may end after static destructors ran.
MarkedThreads& marked_threads() {
  static auto* threads = new MarkedThreads;
  return *threads;
}

}  // namespace

DetachedThreadMark::DetachedThreadMark() {
  auto& t = marked_threads();
  std::lock_guard lock(t.mutex);
  ++t.running;
}

DetachedThreadMark::~DetachedThreadMark() {
  auto& t = marked_threads();
  std::lock_guard lock(t.mutex);
  if (--t.running == 0) t.ended.notify_all();
}

bool wait_detached_threads_ended(std::chrono::milliseconds limit) {
  auto& t = marked_threads();
  std::unique_lock lock(t.mutex);
  return t.ended.wait_for(lock, limit, [&] { return t.running == 0; });
}

void start_detached_thread(std::string name, std::function<void()> body) {
  // The mark is taken before the thread starts, so a wait that begins right
  // after this call already counts it.
  auto mark = std::make_shared<DetachedThreadMark>();
  std::thread([name = std::move(name), body = std::move(body), mark = std::move(mark)]() mutable {
    name_this_thread(name);
    body();
    body = nullptr;  // what the body holds goes before the mark
    mark.reset();
  }).detach();
}

}  // namespace corvane
