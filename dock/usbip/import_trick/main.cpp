// An importer that hides its connection from the dock's accept filter, for
// the filter's tests, which run it as a user of their own:
//
//   corvane_dock_import_trick <port> <busid> held|orphan-thread|in-flight
//
// It connects to 127.0.0.1:<port>, sends OP_REQ_IMPORT of <busid>, and then
// keeps the socket in one of three places: in its descriptor table (held);
// only in a thread's after the main thread exited (orphan-thread), so that
// /proc/<pid>/fd is empty; or nowhere but inside an SCM_RIGHTS message on a
// Unix socket of its own that nobody has read yet (in-flight). It prints
// "ready" once the socket is there, waits for a line on its standard input,
// takes the socket back, and prints "status <n>" with the import answer's
// status (exit 0), or "error: <what>" (exit 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dock/usbip/proto.h"

namespace {

namespace usbip = corvane::dock::usbip;

[[noreturn]] void die(const std::string& what) {
  std::printf("error: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::exit(1);
}

struct Plan {
  std::uint16_t port = 0;
  std::string busid;
  std::string trick;
};
Plan plan;
pthread_t main_thread;

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_and_ask() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("can't make a socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(plan.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("can't connect");
  const timeval limit{10, 0};  // a server that never answers fails the test instead of hanging it
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) die("can't set a receive time-out");
  std::uint8_t request[usbip::kOpHeaderSize + usbip::kBusidSize] = {};
  const auto header = usbip::encode_op_header({usbip::kVersion, usbip::kReqImport, 0});
  std::memcpy(request, header.data(), header.size());
  std::memcpy(request + header.size(), plan.busid.data(), std::min(plan.busid.size(), usbip::kBusidSize));
  if (!write_all(fd, request, sizeof request)) die("can't send the import request");
  return fd;
}

// Says the socket is in place and waits to be told to go on.
void ready_then_wait() {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) die("no word to go on");
}

[[noreturn]] void report_answer(int fd) {
  std::uint8_t answer[usbip::kOpHeaderSize];
  if (!read_all(fd, answer, sizeof answer)) die("can't read the import answer");
  std::printf("status %u\n", usbip::decode_op_header(answer).status);
  std::fflush(stdout);
  std::exit(0);
}

void* orphan_thread(void*) {
  // Joining the main thread returns once it exited; the process lives on in
  // this thread.
  if (pthread_join(main_thread, nullptr) != 0) die("can't wait for the main thread");
  const int fd = connect_and_ask();
  ready_then_wait();
  report_answer(fd);
}

// One byte with room for one descriptor beside it; stays where it was made.
struct DescriptorMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  DescriptorMessage() {
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

int send_descriptor(int over, int fd) {
  DescriptorMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(over, &m.header, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

int receive_descriptor(int from) {
  DescriptorMessage m;
  if (::recvmsg(from, &m.header, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.header);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <busid> held|orphan-thread|in-flight\n", argv[0]);
    return 2;
  }
  plan = {static_cast<std::uint16_t>(std::atoi(argv[1])), argv[2], argv[3]};
  if (plan.trick == "held") {
    const int fd = connect_and_ask();
    ready_then_wait();
    report_answer(fd);
  }
  if (plan.trick == "orphan-thread") {
    main_thread = pthread_self();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, orphan_thread, nullptr) != 0) die("can't start a thread");
    pthread_exit(nullptr);
  }
  if (plan.trick == "in-flight") {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("can't make a socket pair");
    const int fd = connect_and_ask();
    if (send_descriptor(pair[0], fd) != 0) die("can't send the socket");
    ::close(fd);
    ready_then_wait();
    const int back = receive_descriptor(pair[1]);
    if (back < 0) die("can't take the socket back");
    report_answer(back);
  }
  std::fprintf(stderr, "unknown trick %s\n", argv[3]);
  return 2;
}
