// The shell of a remote terminal in a pseudo terminal of this process, with
// this process's user, environment and rights, as the `TerminalIo` that the
// host link drives (reader, writer, shared control).
//
// Log target "corvane_lib::host::terminal::conpty".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "link/host/terminal.h"
#include "platform/fd.h"
#include "platform/pty.h"

namespace corvane::host::terminal {

// A descriptor as the terminal's byte streams.
class FdReader final : public link::host::TerminalReader {
 public:
  explicit FdReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return platform::read_some(fd_.get(), buffer); }

 private:
  platform::UniqueFd fd_;
};

class FdWriter final : public link::host::TerminalWriter {
 public:
  explicit FdWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    return platform::write_all(fd_.get(), bytes);
  }

 private:
  platform::UniqueFd fd_;
};

class PtyTerminalControl final : public link::host::TerminalControl {
 public:
  explicit PtyTerminalControl(std::shared_ptr<platform::PtyControl> pty) : pty_(std::move(pty)) {}
  Result<void> resize(std::uint16_t cols, std::uint16_t rows) override { return pty_->resize(cols, rows); }
  std::optional<std::uint32_t> wait() override { return pty_->wait(); }
  void kill() override { pty_->kill(); }

 private:
  std::shared_ptr<platform::PtyControl> pty_;
};

// The shell's folder: $HOME when set, else this process's folder.
std::optional<std::string> shell_folder();

// Starts `command` (or the default shell, platform/shell.h) with the size
// clamped. Fails with SpawnFailed and the detail "<command line>: <error>".
std::expected<link::host::TerminalIo, link::host::TermFailure> spawn_shell_in_pseudo_console(
    std::uint16_t cols, std::uint16_t rows, std::optional<std::string> command);

}  // namespace corvane::host::terminal
