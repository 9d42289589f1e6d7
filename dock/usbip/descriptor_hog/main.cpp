// What any user can run to make the accept filter's walk through every
// descriptor table long, for the filter's tests, which run it as a user of
// their own:
//
//   corvane_dock_descriptor_hog <processes> <threads> <descriptors> shared|own
//
// It fills its descriptor table to <descriptors> entries (copies of one
// socket), then runs <processes> processes (itself and copies made by fork,
// each with a table of its own) of <threads> threads each (the main thread
// among them). With "own" every further thread takes a table of its own, a
// copy of its process's. It prints "ready" once all of them run and exits
// when its standard input ends or gives a line, its copies with it.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
  std::printf("error: %s: %s\n", what, std::strerror(errno));
  std::fflush(stdout);
  std::_Exit(1);
}

bool own_tables = false;
std::atomic<int> running{0};

void* hold(void*) {
  if (own_tables && ::unshare(CLONE_FILES) != 0) die("can't take a table of its own");
  running.fetch_add(1);
  for (;;) ::pause();
}

// Starts the process's further threads and waits until they all run.
void start_threads(int threads) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 1; i < threads; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, &attr, hold, nullptr) != 0) die("can't start a thread");
  }
  while (running.load() < threads - 1) ::usleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <processes> <threads> <descriptors> shared|own\n", argv[0]);
    return 2;
  }
  const int processes = std::atoi(argv[1]), threads = std::atoi(argv[2]), descriptors = std::atoi(argv[3]);
  own_tables = std::string(argv[4]) == "own";
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("can't make a socket pair");
  for (int open = 5; open < descriptors; ++open) {
    if (::fcntl(pair[0], F_DUPFD_CLOEXEC, 0) < 0) die("can't copy a descriptor");
  }
  // Each copy reports with one byte that all its threads run.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("can't make a pipe");
  const pid_t parent = ::getpid();
  for (int p = 1; p < processes; ++p) {
    const pid_t child = ::fork();
    if (child < 0) die("can't fork");
    if (child == 0) {
      // Ends with the first process, whatever ends it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(1);
      start_threads(threads);
      if (::write(ready[1], "x", 1) != 1) die("can't report");
      for (;;) ::pause();
    }
  }
  start_threads(threads);
  for (int p = 1; p < processes; ++p) {
    char byte;
    if (::read(ready[0], &byte, 1) != 1) die("a copy didn't start");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  (void)std::fgets(line, sizeof line, stdin);
  std::_Exit(0);
}
