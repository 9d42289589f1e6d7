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

FrameBudget::FrameBudget(Clock& clock, std::size_t bytes) : clock_(clock), bytes_(bytes) {
  try {
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  } catch (const std::system_error& e) {
    log::get(kClipTarget)->warn("large clipboard pipe frames have no deadline: can't start its thread: {}", e.what());
  }
}

FrameBudget::~FrameBudget() {
  watcher_.request_stop();
  watcher_ = {};
}

FrameBudget::Hold& FrameBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
    id_ = other.id_;
  }
  return *this;
}

void FrameBudget::Hold::arrived() {
  if (budget_ == nullptr) return;
  std::lock_guard lock(budget_->mutex_);
  budget_->deadlines_.erase(id_);
}

void FrameBudget::Hold::release() {
  auto* budget = std::exchange(budget_, nullptr);
  if (budget == nullptr) return;
  bool trim = false;
  {
    std::lock_guard lock(budget->mutex_);
    budget->deadlines_.erase(id_);
    budget->held_ -= bytes_;
    trim = budget->held_ == 0 && std::exchange(budget->scattered_, false);
  }
  budget->room_.notify_all();
  // Each reading thread's heap would keep what its decoding freed. Not
  // after every large frame: a file's 1 MiB reads come as data sections,
  // one block each, which the heap keeps for the next on purpose.
  if (trim) release_free_heap();
}

std::optional<FrameBudget::Hold> FrameBudget::take(const ClipFrameHeader& frame, std::stop_token stop,
                                                   std::function<void()> late) {
  const auto bytes = std::min(frame.bytes(), bytes_);
  std::unique_lock lock(mutex_);
  // A frame that would fit while an earlier, larger one waits still waits:
  // a stream of smaller frames never keeps a large one out.
  const auto turn = turns_.insert(turns_.end(), bytes);
  const bool taken = room_.wait(lock, stop, [&] { return turns_.begin() == turn && held_ + bytes <= bytes_; });
  turns_.erase(turn);
  room_.notify_all();  // the next in line may fit as well
  if (!taken) return std::nullopt;
  held_ += bytes;
  if (frame.json_length > kScatteringJson) scattered_ = true;
  const auto id = next_id_++;
  deadlines_.emplace(id, Deadline{clock_.now() + kFrameBodyDeadline, std::move(late)});
  deadline_added_.notify_all();
  return Hold(this, bytes, id);
}

void FrameBudget::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (deadlines_.empty()) {
      deadline_added_.wait(lock, stop, [&] { return !deadlines_.empty(); });
      continue;
    }
    // Deadlines come in the order of their holds, so the first is the next;
    // one that goes meanwhile only wakes this early.
    const auto next = deadlines_.begin()->second.at;
    lock.unlock();
    clock_.wait_until(next, stop);
    lock.lock();
    const auto now = clock_.now();
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->second.at <= now; it = deadlines_.erase(it)) {
      log::get(kClipTarget)->debug("clipboard pipe read failed: a frame's sections didn't come within {} s",
                                   kFrameBodyDeadline.count());
      // Under the lock: the hold, and so its reader, can't go meanwhile.
      it->second.late();
    }
  }
}

std::size_t FrameBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t FrameBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return turns_.size();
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
      auto taken = budget_->take(**header, ending_.get_token(), [this] { close(); });
      if (!taken) break;
      hold = std::move(*taken);
    }
    auto raw = read_clip_frame_sections(stream, **header);
    if (!raw) {
      failed(raw.error());
      break;
    }
    hold.arrived();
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
