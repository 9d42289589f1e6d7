#include "platform/instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include "platform/user_registry.h"

namespace corvane::platform {
namespace {

TEST(SingleInstance, OneHolderAndSignalsReachIt) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  auto first = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(first && *first);
  auto second = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  // Nobody listens yet.
  EXPECT_FALSE(send_instance_signal(folder.path(), InstanceSignal::Activate));

  std::atomic<int> activations{0}, quits{0};
  ASSERT_TRUE((*first)->listen([&](InstanceSignal s) { ++(s == InstanceSignal::Activate ? activations : quits); }));
  ASSERT_TRUE(send_instance_signal(folder.path(), InstanceSignal::Activate));
  ASSERT_TRUE(send_instance_signal(folder.path(), InstanceSignal::Quit));
  for (int i = 0; i < 5000 && (activations < 1 || quits < 1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(activations.load(), 1);
  EXPECT_EQ(quits.load(), 1);

  first->reset();
  auto again = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(again && *again);
}

TEST(SingleInstance, AProcessIsReachedThroughTheSocketItListensOn) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  // Nothing to reach before it listens.
  EXPECT_FALSE(send_instance_signal_to_process(::getpid(), InstanceSignal::Quit));
  auto held = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(held && *held);
  std::atomic<int> quits{0};
  ASSERT_TRUE((*held)->listen([&](InstanceSignal s) { quits += s == InstanceSignal::Quit ? 1 : 0; }));
  ASSERT_TRUE(send_instance_signal_to_process(::getpid(), InstanceSignal::Quit));
  for (int i = 0; i < 5000 && quits < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(quits.load(), 1);
}

// A second start while the first one starts finds no socket or a listener,
// never a socket nobody listens on: it would take that for a running copy
// it can't reach. (While the copy ends, a connect that found the socket
// just before it went may be refused: that copy is going anyway.)
TEST(SingleInstance, TheSocketIsThereOnlyOnceItsCopyListens) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder.path() / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Odd while a copy starts or listens, even while it ends or none runs.
  std::atomic<unsigned> phase{0};
  std::atomic<int> connected{0}, refused{0};
  std::jthread second([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const unsigned before = phase;
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const int err = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
      if (err == 0 || err == EAGAIN) {
        ++connected;
      } else if (err == ECONNREFUSED && before % 2 == 1 && phase == before) {
        ++refused;
      }
    }
  });
  for (int round = 0; round < 300 || connected == 0; ++round) {
    ++phase;
    auto held = SingleInstance::acquire(folder.path());
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE((*held)->listen([](InstanceSignal) {}));
    ++phase;
  }
  second = {};
  EXPECT_EQ(refused.load(), 0) << "of " << connected.load() << " connections";
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A copy that its user stopped (SIGSTOP) with its socket's backlog full
// keeps no signal waiting: the signal to it fails, and the copy after it in
// the list still gets its quit.
TEST(SingleInstance, AStoppedCopyWithAFullBacklogHoldsNoSignal) {
  const corvane::testing::ScratchDir stopped_folder("corvane-instance");
  const corvane::testing::ScratchDir live_folder("corvane-instance");
  // The copy's socket, bound under the name a copy binds it to first.
  const auto address = [](const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
    return addr;
  };
  const auto bound = stopped_folder.path() / "instance.sock.new";
  const auto named = stopped_folder.path() / "instance.sock";
  ASSERT_LT(bound.string().size(), sizeof(sockaddr_un::sun_path));
  const sockaddr_un bound_addr = address(bound), addr = address(named);

  // The stopped copy: it listens, then stops itself before it accepts.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&bound_addr), sizeof bound_addr) != 0 ||
        ::listen(fd, 1) != 0 || ::rename(bound.c_str(), named.c_str()) != 0) {
      ::_exit(1);
    }
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    ::kill(::getpid(), SIGSTOP);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  std::optional<Reap> reap;
  reap.emplace(copy);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the copy can't listen";
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, WUNTRACED), copy);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Its user fills the backlog.
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 64; ++i) {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(c);
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    waiting.push_back(std::move(c));
  }
  ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";

  // The live copy after it.
  auto live = SingleInstance::acquire(live_folder.path());
  ASSERT_TRUE(live && *live);
  std::atomic<int> quits{0};
  ASSERT_TRUE((*live)->listen([&](InstanceSignal s) { quits += s == InstanceSignal::Quit ? 1 : 0; }));

  auto round = std::async(std::launch::async, [copy] {
    const bool stopped_one = send_instance_signal_to_process(copy, InstanceSignal::Quit).has_value();
    const bool live_one = send_instance_signal_to_process(::getpid(), InstanceSignal::Quit).has_value();
    return std::pair{stopped_one, live_one};
  });
  // (A connect() without a limit waits for ever: the copy is killed then,
  // which lets it go, and the round fails.)
  const bool ended = round.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  reap.reset();
  const auto [stopped_one, live_one] = round.get();
  ASSERT_TRUE(ended) << "the signal to the stopped copy never gave up";
  EXPECT_FALSE(stopped_one);
  EXPECT_TRUE(live_one);
  for (int i = 0; i < 5000 && quits < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(quits.load(), 1);
}

TEST(SingleInstance, TheRuntimeFolderIsPrivate) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  auto made = instance_folder();
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, folder.path() / "corvane");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0777);
  EXPECT_FALSE(instance_folder());
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(UserRegistry, StringsAndMissingValues) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  testing::ScopedRegistry scope(folder.path());
  auto& reg = registry(RegistryRoot::CurrentUser);
  auto missing = reg.query_value(u"Software\\Vantorel", u"UserInstall");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(registry_not_found(missing.error()));
  ASSERT_TRUE(reg.create_key(u"Software\\Vantorel"));
  ASSERT_TRUE(reg.set_value(u"Software\\Vantorel", u"UserInstall", registry_string(u"/opt/ç/corvane")));
  auto value = reg.query_value(u"Software\\Vantorel", u"UserInstall");
  ASSERT_TRUE(value);
  EXPECT_EQ(*registry_string_of(*value), u"/opt/ç/corvane");
  // The machine's store is another one.
  EXPECT_FALSE(registry(RegistryRoot::LocalMachine).query_value(u"Software\\Vantorel", u"UserInstall"));
}

}  // namespace
}  // namespace corvane::platform
