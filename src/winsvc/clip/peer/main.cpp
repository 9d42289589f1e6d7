// One end of the clip pipe in a process of its own, for the tests that run
// the agent and the tray apart (test code only). It waits for a line on
// standard input before it starts (so that the test can put it into a
// session first), says on standard output what happened, one line per
// event, and ends cleanly at the end of its standard input.
//
//   corvane_clip_peer tray --pipe-session N [--copied PATH]... [--paste-into DIR]
//     The tray/UI process's client of the pipe of session N over a clipboard
//     of its own holding the copied PATHs; with --paste-into, the
//     controller's offers go onto that clipboard through the virtual-files
//     thread, and each one, once ready, is pasted into DIR/<key> by the test
//     shell paste: "pasted <key> <HRESULT>".
//   corvane_clip_peer agent --session N
//     The host agent's server of session N: "serving" once it listens; each
//     "ask-copied" line asks the current tray which files are copied:
//     "copied <path>|<path>..." or "no answer".
//
// The sessions and the machine folder are the simulated ones the test names
// (CORVANE_SIM_SESSIONS, CORVANE_MACHINE_DIR); logs go to standard error.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log_modes.h"
#include "base/utf16.h"
#include "platform/process.h"
#include "platform/sim/clipboard_sim.h"
#include "src/clipfiles/shell_paste.h"
#include "src/clipfiles/worker.h"
#include "src/winsvc/clip/server.h"
#include "src/winsvc/clip/tray.h"

namespace corvane::winsvc::clip {
namespace {

namespace files = link::files;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Pastes each offer whose placing is over, one after another, as a user who
// pastes once the controller was told the files are there.
class Paster {
 public:
  Paster(platform::clip::Clipboard& board, std::filesystem::path folder)
      : board_(board), folder_(std::move(folder)), thread_([this](std::stop_token stop) { run(stop); }) {}
  void paste(std::uint64_t key) {
    {
      std::lock_guard lock(mutex_);
      keys_.push_back(key);
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::uint64_t key = 0;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait(lock, stop, [&] { return !keys_.empty(); })) return;
        key = keys_.front();
        keys_.pop_front();
      }
      const auto into = folder_ / std::to_string(key);
      std::filesystem::create_directories(into);
      const auto hr = clipfiles::testing::shell_paste(board_, into);
      say(fmt::format("pasted {} 0x{:08X}", key, static_cast<std::uint32_t>(hr)));
    }
  }
  platform::clip::Clipboard& board_;
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::uint64_t> keys_;
  std::jthread thread_;
};

// The offer as the virtual-files thread gets it, which also hands it to the
// paster once its placing is over.
class PastedOffer final : public files::RemoteClipFiles {
 public:
  PastedOffer(std::shared_ptr<files::RemoteClipFiles> offer, Paster& paster)
      : offer_(std::move(offer)), paster_(paster) {}
  Entries items() const override { return offer_->items(); }
  std::expected<Entries, FileError> list(const files::FilePath& path, bool recursive) override {
    return offer_->list(path, recursive);
  }
  std::unique_ptr<files::RemoteFileHandle> open(const files::FilePath& path, std::uint64_t size,
                                                std::optional<std::uint64_t> mtime) override {
    return offer_->open(path, size, mtime);
  }
  void ready() override {
    offer_->ready();
    paster_.paste(offer_->key());
  }
  std::uint64_t key() const override { return offer_->key(); }

 private:
  std::shared_ptr<files::RemoteClipFiles> offer_;
  Paster& paster_;
};

struct Args {
  std::string mode;
  std::uint32_t session = 0;
  std::vector<std::string> copied;
  std::optional<std::filesystem::path> paste_into;
};

std::optional<Args> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--pipe-session" || name == "--session") {
      a.session = static_cast<std::uint32_t>(std::stoul(value));
    } else if (name == "--copied") {
      a.copied.push_back(value);
    } else if (name == "--paste-into") {
      a.paste_into = value;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

int run_tray(const Args& a) {
  platform::sim::SimClipboard board;
  if (!a.copied.empty()) {
    std::vector<std::u16string> wide;
    for (const auto& p : a.copied) wide.push_back(utf8_to_utf16(p));
    board.copy({{platform::clip::kHDrop, platform::clip::drop_files_bytes(wide), {}}});
  }
  std::optional<clipfiles::ClipFilesWorker> worker;
  std::optional<Paster> paster;
  TrayClipEnv env;
  env.clipboard = &board;
  env.session = a.session;
  env.owner = platform::PipeOwner{::geteuid()};
  if (a.paste_into) {
    worker.emplace(&board, Clock::system());
    paster.emplace(board, *a.paste_into);
    env.place = [&](std::shared_ptr<files::RemoteClipFiles> offer) {
      worker->send(clipfiles::clip_files_request::Place{std::make_shared<PastedOffer>(std::move(offer), *paster)});
    };
    env.withdraw = [&](std::uint64_t key) { worker->send(clipfiles::clip_files_request::Withdraw{key}); };
  }
  {
    TrayClipClient client(std::move(env));
    say("started");
    for (std::string line; std::getline(std::cin, line);) {
    }
  }
  return 0;
}

int run_agent(const Args& a) {
  ClipBridgeState state;
  auto server = ClipPipeServer::start(ClipServerEnv{a.session, &state});
  if (!server) {
    say("can't serve: " + server.error().chain());
    return 1;
  }
  say("serving");
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "ask-copied") continue;
    auto link = state.current_link();
    auto answer = link ? read_copied_files_via_tray(*link) : clipboard::TrayFilesAnswer{};
    if (auto* paths = std::get_if<clipboard::tray_files::Paths>(&answer)) {
      say("copied " + fmt::format("{}", fmt::join(paths->paths, "|")));
    } else {
      say("no answer");
    }
  }
  return 0;
}

}  // namespace
}  // namespace corvane::winsvc::clip

int main(int argc, char** argv) {
  using namespace corvane::winsvc::clip;
  // As the program does: a tray or agent that went is an error, not the end.
  corvane::platform::ignore_broken_pipe_signal();
  corvane::log::init_long_running();
  auto args = parse(argc, argv);
  if (!args || (args->mode != "tray" && args->mode != "agent")) {
    std::fputs("usage: corvane_clip_peer tray|agent [options]\n", stderr);
    return 2;
  }
  // The test puts this process into its session before it goes on.
  if (std::string go; !std::getline(std::cin, go)) return 0;
  return args->mode == "tray" ? run_tray(*args) : run_agent(*args);
}
