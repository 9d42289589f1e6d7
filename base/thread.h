// Starting named OS threads. Linux keeps 15 characters of a thread's name:
// the OS gets the longest prefix that fits, logs keep the full name.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvane {

// Names the calling thread.
void name_this_thread(const std::string& name);

// Starts a detached thread named `name` running `body`. Throws
// std::system_error when the thread can't start. Whatever `body` uses must
// outlive it.
void start_detached_thread(std::string name, std::function<void()> body);

// Threads that are never joined (a session's encoding and capture threads end
// on their own once told to stop) may still hold channels and timers of the
// async runtime when the program quits. Each such thread holds a mark while it
// runs, and the program's exit waits for the marks to go before it destroys
// the runtime. start_detached_thread marks its threads itself.
class DetachedThreadMark {
 public:
  DetachedThreadMark();
  ~DetachedThreadMark();
  DetachedThreadMark(const DetachedThreadMark&) = delete;
  DetachedThreadMark& operator=(const DetachedThreadMark&) = delete;
};

// Waits until no marked thread runs, at most `limit`. Answers whether none
// runs any more.
bool wait_detached_threads_ended(std::chrono::milliseconds limit);

}  // namespace corvane
