#include "platform/linux/x11_errors.h"

// Included directly so that the build keeps this file out of batches.
#include <X11/Xlib.h>

#include <mutex>

namespace corvane::platform::x11 {
namespace {

thread_local int t_x_error = 0;

int record_x_error(Display*, XErrorEvent* e) {
  t_x_error = e->error_code;
  return 0;
}

}  // namespace

void init_threads_and_errors() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_x_error);
  });
}

int& thread_error() { return t_x_error; }

}  // namespace corvane::platform::x11
