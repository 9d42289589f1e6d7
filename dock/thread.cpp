#include "dock/thread.h"

#include <cerrno>
#include <utility>

#include "base/thread.h"

namespace corvane::dock {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
  std::unique_ptr<DetachedThreadMark> mark;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_this_thread(start->name);
  start->body();
  start->body = nullptr;  // what the body holds goes before the mark
  start.reset();
  return nullptr;
}

Result<pthread_t> launch(std::unique_ptr<Start> start, std::size_t stack, bool detached) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, stack);
  if (detached) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  const std::string name = start->name;
  const int err = ::pthread_create(&thread, &attr, run, start.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return fail(errno_error(fmt::format("can't start the thread {}", name), err));
  (void)start.release();  // the thread owns it now
  return thread;
}

}  // namespace

SizedThread::SizedThread(SizedThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Result<SizedThread> SizedThread::start(std::string name, std::size_t stack, std::function<void()> body) {
  auto t = launch(std::make_unique<Start>(Start{std::move(name), std::move(body), nullptr}), stack, false);
  if (!t) return fail(t.error());
  SizedThread thread;
  thread.thread_ = *t;
  thread.started_ = true;
  return thread;
}

void SizedThread::join() {
  if (!std::exchange(started_, false)) return;
  ::pthread_join(thread_, nullptr);
}

Result<void> start_detached_sized(std::string name, std::size_t stack, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body), std::make_unique<DetachedThreadMark>()});
  auto t = launch(std::move(start), stack, true);
  if (!t) return fail(t.error());
  return {};
}

}  // namespace corvane::dock
