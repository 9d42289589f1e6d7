// Starting named OS threads. Linux keeps 15 characters of a thread's name:
// the OS gets the longest prefix that fits, logs keep the full name.
#pragma once

#include <functional>
#include <string>

namespace corvane {

// Names the calling thread.
void name_this_thread(const std::string& name);

// Starts a detached thread named `name` running `body`. Throws
// std::system_error when the thread can't start. Whatever `body` uses must
// outlive it.
void start_detached_thread(std::string name, std::function<void()> body);

}  // namespace corvane
