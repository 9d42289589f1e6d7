#include "src/winsvc/clip/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/heap.h"
#include "base/log.h"

namespace corvane::winsvc::clip {

namespace {

class SocketStream final : public ByteReader, public ByteWriter {
 public:
  // Reads fail once `ending` is asked to stop: what the socket still holds
  // after a shutdown is read no further.
  SocketStream(int fd, std::stop_token ending = {}) : fd_(fd), ending_(std::move(ending)) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (ending_.stop_requested()) return fail("the connection was closed");
      const auto n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0 && ending_.stop_requested()) return fail("the connection was closed");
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
  std::stop_token ending_;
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
    auto body = [this, self] { this->work(self); };
    try {
      self->thread = start_thread_ ? start_thread_(body) : std::jthread(body);
    } catch (const std::system_error& e) {
      --running_;
      workers_.erase(self);
      log::get(kClipTarget)->warn("can't start a thread for a clipboard request: {}", e.what());
      // A running thread takes it next, within the queue's bound; with none
      // running it would wait for ever.
      if (running_ == 0 || queue_.size() > max_queued_) {
        queue_.pop_back();
        return false;
      }
    }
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

FrameBudget::Hold& FrameBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void FrameBudget::Hold::release() {
  auto* budget = std::exchange(budget_, nullptr);
  if (budget == nullptr) return;
  bool trim = false;
  {
    std::lock_guard lock(budget->mutex_);
    budget->held_ -= bytes_;
    trim = budget->held_ == 0 && std::exchange(budget->scattered_, false);
  }
  budget->room_.notify_all();
  // Each reading thread's heap would keep what its decoding freed. Not
  // after every large frame: a file's 1 MiB reads come as data sections,
  // one block each, which the heap keeps for the next on purpose.
  if (trim) release_free_heap();
}

std::optional<FrameBudget::Hold> FrameBudget::take(const ClipFrameHeader& frame, std::stop_token stop) {
  const auto bytes = std::min(frame.bytes(), bytes_);
  std::unique_lock lock(mutex_);
  if (!room_.wait(lock, stop, [&] { return held_ + bytes <= bytes_; })) return std::nullopt;
  held_ += bytes;
  if (frame.json_length > kScatteringJson) scattered_ = true;
  return Hold(this, bytes);
}

std::size_t FrameBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

ClipConnection::ClipConnection(platform::UniqueFd socket, Clock& clock, FrameBudget* budget)
    : socket_(std::move(socket)),
      budget_(budget),
      outgoing_(std::make_shared<Outgoing>()),
      link_(std::make_shared<ClipLink>(
          [outgoing = outgoing_](ClipPipeFrame frame) { return outgoing->queue(std::move(frame)); }, clock)) {
  // Asio leaves the sockets it connected or accepted non-blocking; both
  // loops here block.
  if (const int flags = ::fcntl(socket_.get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
    ::fcntl(socket_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  try {
    writer_ = std::jthread([this] { write_loop(); });
  } catch (const std::system_error& e) {
    // Nothing could be sent: the connection ends as soon as it runs.
    log::get(kClipTarget)->warn("can't start the clipboard pipe's writer: {}", e.what());
    close();
  }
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
  ending_.request_stop();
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
  SocketStream stream(socket_.get(), ending_.get_token());
  const auto failed = [&](const Error& error) {
    if (!closed()) log::get(kClipTarget)->debug("clipboard pipe read failed: {}", error.chain());
  };
  // A connection closed meanwhile (let go for a newer one, or ending) reads,
  // decodes and dispatches nothing more: each step checks before it starts.
  while (!closed()) {
    auto header = read_clip_frame_header(stream);
    if (!header) {
      failed(header.error());
      break;
    }
    if (!*header) break;
    FrameBudget::Hold hold;
    if (budget_ != nullptr && (*header)->bytes() > kUnbudgetedFrame) {
      auto taken = budget_->take(**header, ending_.get_token());
      if (!taken) break;
      hold = std::move(*taken);
    }
    auto raw = read_clip_frame_sections(stream, **header);
    if (!raw) {
      failed(raw.error());
      break;
    }
    if (closed()) break;
    auto frame = decode_clip_frame(std::move(*raw));
    if (!frame) {
      failed(frame.error());
      break;
    }
    if (closed()) break;
    dispatch(std::move(*frame));
  }
  close();
  link_->fail_pending();
}

}  // namespace corvane::winsvc::clip
