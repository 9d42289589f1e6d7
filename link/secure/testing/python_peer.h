// Runs one of the Python peer scripts beside this file under Debian's
// /usr/bin/python3 and talks to it in lines over its standard input and
// output. For tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/source_paths.h"

extern char** environ;

namespace corvane::link::secure::testing {

class PythonPeer {
 public:
  // `script` is a file name in `folder` (relative to the source tree).
  PythonPeer(const std::string& script, const std::vector<std::string>& args,
             const std::string& folder = "link/secure/testing") {
    signal(SIGPIPE, SIG_IGN);  // a peer that exits early must not end the test run
    std::string path = (corvane::testing::source_dir() / folder / script).string();
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> argv_s = {"/usr/bin/python3", path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      ADD_FAILURE() << "can't start /usr/bin/python3: " << std::strerror(rc);
      close(to_child[1]);
      close(from_child[0]);
      pid_ = -1;
      return;
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }

  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  ~PythonPeer() {
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  void send_line(const std::string& line) {
    if (in_ == nullptr) return;
    std::fputs(line.c_str(), in_);
    std::fputc('\n', in_);
    std::fflush(in_);
  }

  // The next line without its newline; empty at the end of the output.
  std::string read_line() {
    std::string line;
    if (out_ == nullptr) return line;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

inline std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

template <class Bytes>
std::string to_hex(const Bytes& b) {
  return to_hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

inline std::vector<unsigned char> from_hex(const std::string& s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Splits "word rest..." at spaces.
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace corvane::link::secure::testing
