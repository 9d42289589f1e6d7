// Runs proto/testing/cbor_peer.py (Debian's python3-cbor2 under
// /usr/bin/python3) over a batch of commands and returns its answers, one per
// command. For tests only: an independent CBOR implementation to check our
// encodings against and to produce encodings for our decoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include "tests/support/source_paths.h"

namespace corvane::proto::testing {

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0 || hex.size() % 2 != 0) {
      ADD_FAILURE() << "not hex: " << hex;
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

class CborPeer {
 public:
  // "check <hex> <literal>": the peer answers "ok" when the item decodes to
  // the Python literal (compared strictly).
  void check(std::span<const std::uint8_t> item, const std::string& python_literal) {
    commands_.push_back("check " + to_hex(item) + " " + python_literal);
  }
  // "encode <literal>": the peer answers with the hex of its encoding.
  void encode(const std::string& python_literal) { commands_.push_back("encode " + python_literal); }

  // Runs the batch; one answer per command, in order (empty on failure, with
  // a test failure added).
  std::vector<std::string> run() {
    char path[] = "/tmp/corvane-cbor-peer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      ADD_FAILURE() << "can't create a temporary file";
      return {};
    }
    close(fd);
    {
      std::ofstream out(path);
      for (const auto& c : commands_) out << c << '\n';
    }
    const std::string cmd = std::string("/usr/bin/python3 ") +
        (corvane::testing::source_dir() / "proto/testing/cbor_peer.py").string() + " " + path;
    std::vector<std::string> answers;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[1 << 16];
      std::string line;
      while (std::fgets(buf, sizeof buf, p) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
          line.pop_back();
          answers.push_back(line);
          line.clear();
        }
      }
      const int status = pclose(p);
      EXPECT_EQ(status, 0) << "cbor_peer.py failed";
    } else {
      ADD_FAILURE() << "can't start /usr/bin/python3";
    }
    std::remove(path);
    EXPECT_EQ(answers.size(), commands_.size());
    commands_.clear();
    return answers;
  }

 private:
  std::vector<std::string> commands_;
};

}  // namespace corvane::proto::testing
