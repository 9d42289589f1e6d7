#include "base/thread.h"

#include <pthread.h>

#include <thread>

namespace corvane {

void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

void start_detached_thread(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    name_this_thread(name);
    body();
  }).detach();
}

}  // namespace corvane
