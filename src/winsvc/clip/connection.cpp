#include "src/winsvc/clip/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace corvane::winsvc::clip {

namespace {

class SocketStream final : public ByteReader, public ByteWriter {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const auto n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(errno_error("can't read the clipboard pipe", errno));
    }
  }
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_error("can't write the clipboard pipe", errno));
      if (n == 0) return fail("can't write the clipboard pipe: a zero-length write");
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::string clip_pipe_name(std::uint32_t session) { return "corvane-clip-" + std::to_string(session); }

bool RequestWorkers::start(std::function<void()> work) {
  std::list<Worker> finished;
  std::lock_guard lock(mutex_);
  if (joined_) return false;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  if (running_ >= max_threads_ && queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(work));
  if (running_ < max_threads_) {
    ++running_;
    auto self = workers_.emplace(workers_.end());
    self->thread = std::jthread([this, self] { this->work(self); });
  }
  return true;
  // `finished` goes after the lock: its threads have ended or are ending.
}

void RequestWorkers::work(std::list<Worker>::iterator self) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        self->done = true;
        --running_;
        idle_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void RequestWorkers::join() {
  std::list<Worker> all;
  {
    std::unique_lock lock(mutex_);
    joined_ = true;
    queue_.clear();
    idle_.wait(lock, [&] { return running_ == 0; });
    all.swap(workers_);
  }
}

std::size_t RequestWorkers::threads() const {
  std::lock_guard lock(mutex_);
  return running_;
}

ClipConnection::ClipConnection(platform::UniqueFd socket, Clock& clock)
    : socket_(std::move(socket)),
      outgoing_(std::make_shared<Outgoing>()),
      link_(std::make_shared<ClipLink>(
          [outgoing = outgoing_](ClipPipeFrame frame) { return outgoing->queue(std::move(frame)); }, clock)) {
  // Asio leaves the sockets it connected or accepted non-blocking; both
  // loops here block.
  if (const int flags = ::fcntl(socket_.get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
    ::fcntl(socket_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  writer_ = std::jthread([this] { write_loop(); });
}

ClipConnection::~ClipConnection() {
  close();
  writer_ = {};
  link_->fail_pending();
}

bool ClipConnection::Outgoing::queue(ClipPipeFrame frame) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  frames.push_back(std::move(frame));
  wake.notify_one();
  return true;
}

bool ClipConnection::closed() const {
  std::lock_guard lock(outgoing_->mutex);
  return outgoing_->closed;
}

void ClipConnection::close() {
  {
    std::lock_guard lock(outgoing_->mutex);
    outgoing_->closed = true;
    outgoing_->frames.clear();
    outgoing_->wake.notify_all();
  }
  // Wakes a reader or writer blocked on the socket; the descriptor stays
  // open until the connection is destroyed.
  ::shutdown(socket_.get(), SHUT_RDWR);
}

void ClipConnection::write_loop() {
  SocketStream stream(socket_.get());
  for (;;) {
    ClipPipeFrame frame;
    {
      std::unique_lock lock(outgoing_->mutex);
      outgoing_->wake.wait(lock, [&] { return outgoing_->closed || !outgoing_->frames.empty(); });
      if (outgoing_->closed) return;
      frame = std::move(outgoing_->frames.front());
      outgoing_->frames.pop_front();
    }
    if (auto written = write_clip_frame(stream, frame.message, frame.data); !written) {
      log::get(kClipTarget)->debug("clipboard pipe write failed: {}", written.error().chain());
      close();
      return;
    }
  }
}

void ClipConnection::run(const std::function<void(ClipPipeFrame)>& dispatch) {
  SocketStream stream(socket_.get());
  for (;;) {
    auto frame = read_clip_frame(stream);
    if (!frame) {
      if (!closed()) log::get(kClipTarget)->debug("clipboard pipe read failed: {}", frame.error().chain());
      break;
    }
    if (!*frame) break;
    dispatch(std::move(**frame));
  }
  close();
  link_->fail_pending();
}

}  // namespace corvane::winsvc::clip
