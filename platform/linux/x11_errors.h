// X errors as results. Xlib's default handler ends the process; the one
// installed here instead records an error for the thread that made the
// request (the thread that waits for the reply runs the handler), where
// `checked` reads it. Every X11 file of the platform layer uses this one
// handler.
#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace corvane::platform::x11 {

// XInitThreads and the recording handler, once per process.
void init_threads_and_errors();

// The error code of the last failed request of this thread; 0 for none.
int& thread_error();

// Runs `f` and waits for the server's answer; false when it reported an error.
template <class F>
bool checked(Display* d, F&& f) {
  thread_error() = 0;
  f();
  XSync(d, False);
  return thread_error() == 0;
}

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

}  // namespace corvane::platform::x11
