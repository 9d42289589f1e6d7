// Runs proto/testing/cbor2_peer.py (python3-cbor2 under Debian's
// /usr/bin/python3) as an independent CBOR peer for tests:
//
//   Cbor2Peer& peer = Cbor2Peer::shared();
//   EXPECT_EQ(peer.diag(cbor::encode_to_vec(msg)).value(), "[3, [7, 1]]");
//   auto bytes = peer.encode("[3, [7, 1, 99]]").value();   // then decode here
//   EXPECT_EQ(peer.frames(buffer).value(), "[5]; [1000]");
//
// Diagnostic notation: integers, "text", h'hex', [a, b], {k: v}, null,
// undefined, true, false, 1.5 (double), 1.5_2 (single precision), [_ a, b]
// (indefinite array). Every call is one request line and one answer line; a
// peer answers "error ..." for input it can't handle, which comes back as an
// Error. One peer serves one thread at a time. For tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tests/support/source_paths.h"

extern char** environ;

namespace corvane::proto::testing {

class Cbor2Peer {
 public:
  Cbor2Peer() {
    signal(SIGPIPE, SIG_IGN);  // a peer that died must fail a call, not end the test run
    const std::string script = (corvane::testing::source_dir() / "proto/testing/cbor2_peer.py").string();
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string python = "/usr/bin/python3";
    std::vector<char*> argv{python.data(), const_cast<char*>(script.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      start_error_ = std::string("can't start /usr/bin/python3: ") + std::strerror(rc);
      close(to_child[1]);
      close(from_child[0]);
      pid_ = -1;
      return;
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  Cbor2Peer(const Cbor2Peer&) = delete;
  Cbor2Peer& operator=(const Cbor2Peer&) = delete;
  ~Cbor2Peer() {
    if (in_ != nullptr) fclose(in_);  // the peer ends at the end of its input
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // One peer for the whole test binary, started on first use.
  static Cbor2Peer& shared() {
    static Cbor2Peer peer;
    return peer;
  }

  // The single CBOR item `bytes` holds, in diagnostic notation, as cbor2 reads it.
  Result<std::string> diag(std::span<const std::uint8_t> bytes) { return call("decode", to_hex(bytes)); }
  // The bodies of the length-prefixed frames in `bytes`, joined by "; ".
  Result<std::string> frames(std::span<const std::uint8_t> bytes) { return call("frames", to_hex(bytes)); }
  // cbor2's encoding of the item written in diagnostic notation.
  Result<std::vector<std::uint8_t>> encode(std::string_view diagnostic) {
    auto hex = call("encode", diagnostic);
    if (!hex) return std::unexpected(hex.error());
    return from_hex(*hex);
  }

  static std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
      s.push_back(kDigits[b >> 4]);
      s.push_back(kDigits[b & 15]);
    }
    return s;
  }
  static std::vector<std::uint8_t> from_hex(std::string_view s) {
    auto nibble = [](char c) -> std::uint8_t {
      if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
      if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
      if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
      return 0;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    return out;
  }

 private:
  Result<std::string> call(std::string_view command, std::string_view argument) {
    if (in_ == nullptr || out_ == nullptr)
      return fail("the cbor2 peer isn't running: {}", start_error_.empty() ? "no pipe" : start_error_);
    std::string line(command);
    line.push_back(' ');
    line.append(argument);
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), in_) != line.size() || std::fflush(in_) != 0)
      return fail("can't write to the cbor2 peer");
    std::string answer;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') answer.push_back(static_cast<char>(c));
    if (c == EOF) return fail("the cbor2 peer ended");
    if (answer.starts_with("error ")) return fail("cbor2: {}", answer.substr(6));
    return answer;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string start_error_;
};

}  // namespace corvane::proto::testing
