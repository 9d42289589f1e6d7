// Threads of the USB/IP server with a stack size of their own (the server's
// threads take 256 KiB). A thread that can't start is an error value, never
// an exception.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane::dock {

// The server threads' stack. The sanitizers' instrumented frames are several
// times larger, so their builds give the same threads four times as much.
// GCC announces AddressSanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_DOCK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_DOCK_ASAN 1
#endif
#endif
#if defined(CORVANE_DOCK_ASAN)
inline constexpr std::size_t kServerThreadStack = 1024 * 1024;
#else
inline constexpr std::size_t kServerThreadStack = 256 * 1024;
#endif

// A joinable thread, joined by its destructor.
class SizedThread {
 public:
  SizedThread() = default;
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  ~SizedThread() { join(); }

  static Result<SizedThread> start(std::string name, std::size_t stack, std::function<void()> body);
  void join();
  bool joinable() const { return started_; }

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// Starts a detached thread that holds a DetachedThreadMark while it runs.
Result<void> start_detached_sized(std::string name, std::size_t stack, std::function<void()> body);

}  // namespace corvane::dock
