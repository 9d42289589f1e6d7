/*
 * Connects to the host's pipe in a loop and serves one connection at a time. For a connection,
 * `run` builds a `TrayDispatch` that sorts incoming frames: replies go to the link for the
 * `request` that waits for them, while file and clipboard requests go to worker threads that
 * answer under the request's own `req`. In the other direction, an offer placed by the host
 * becomes a `TrayRemoteOffer`, whose listings and reads turn into requests over the same link.
 * Local files follow a fixed order: a source is stored under an id, files are opened from it, and
 * reads then go by file id alone.
 */
#include "src/winsvc/clip/tray.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "src/clipboard/reader.h"

namespace corvane::winsvc::clip {

namespace asio = boost::asio;
namespace files = link::files;

namespace {

constexpr auto kReconnectPause = std::chrono::seconds(1);

class TrayRemoteReader final : public files::RemoteFileHandle {
 public:
  // `link_` is declared before `file_` and so is initialised first, which `link_->next_id()`
  // relies on. The link must not be null.
  TrayRemoteReader(std::shared_ptr<ClipLink> link, std::uint64_t key, Names path, std::uint64_t size,
                   std::optional<std::uint64_t> mtime)
      : link_(std::move(link)), key_(key), file_(link_->next_id()), path_(std::move(path)), size_(size), mtime_(mtime) {}
  // The host closes its side even when nothing was read.
  ~TrayRemoteReader() override { link_->send(msg::RemoteClose{file_}); }

  // Makes at most one request a call, so a caller may get fewer bytes than its buffer holds and
  // has to call again. `position_` goes out with the request and moves on by the bytes copied.
  // With size 100 and position 90, a 64-byte buffer still asks for 64 (if the cap allows); a reply
  // of 10 bytes brings the position to 100, and the next call returns 0 without a request.
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty() || position_ >= size_) return 0;
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), kMaxReadLength));
    auto reply = link_->request(msg::RemoteRead{0, key_, file_, path_, size_, mtime_, position_, len});
    const auto* data = reply ? std::get_if<msg::Data>(&reply->message) : nullptr;
    // No reply and a reply of another kind are treated alike, as a closed link.
    if (data == nullptr) return std::unexpected(FileError::Closed);
    if (data->error) return std::unexpected(*data->error);
    // Bounded by both sizes, so a reply longer than the buffer can't write past its end.
    const auto n = std::min(reply->data.size(), buffer.size());
    std::copy_n(reply->data.begin(), n, buffer.begin());
    position_ += n;
    return n;
  }
  // Clamps instead of failing: with size 100, a seek to 250 returns 100 and the next read gives 0.
  std::uint64_t seek(std::uint64_t offset) override { return position_ = std::min(offset, size_); }
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }
  std::string name() const override { return path_.empty() ? std::string() : path_.back(); }

 private:
  std::shared_ptr<ClipLink> link_;
  std::uint64_t key_, file_;
  Names path_;
  std::uint64_t size_;
  std::optional<std::uint64_t> mtime_;
  std::uint64_t position_ = 0;
};

class TrayRemoteOffer final : public files::RemoteClipFiles {
 public:
  TrayRemoteOffer(std::shared_ptr<ClipLink> link, std::uint64_t key, Entries items)
      : link_(std::move(link)), key_(key), items_(std::move(items)) {}
  Entries items() const override { return items_; }
  std::expected<Entries, FileError> list(const files::FilePath& path, bool recursive) override {
    auto reply = link_->request(msg::RemoteList{0, key_, path, recursive});
    auto* listed = reply ? std::get_if<msg::Listed>(&reply->message) : nullptr;
    if (listed == nullptr) return std::unexpected(FileError::Closed);
    if (listed->error) return std::unexpected(*listed->error);
    return std::move(listed->entries);
  }
  // Makes no request, so a file the host can't deliver shows up only as an error from a later
  // `read`.
  std::unique_ptr<files::RemoteFileHandle> open(const files::FilePath& path, std::uint64_t size,
                                                std::optional<std::uint64_t> mtime) override {
    return std::make_unique<TrayRemoteReader>(link_, key_, path, size, mtime);
  }
  void ready() override { link_->send(msg::Ready{key_}); }
  std::uint64_t key() const override { return key_; }

 private:
  std::shared_ptr<ClipLink> link_;
  std::uint64_t key_;
  Entries items_;
};

platform::clip::Clipboard& clipboard_of(const TrayClipEnv& env) {
  return env.clipboard != nullptr ? *env.clipboard : platform::clip::clipboard();
}

}  // namespace

std::shared_ptr<files::RemoteClipFiles> tray_remote_offer(std::shared_ptr<ClipLink> link, std::uint64_t key,
                                                          Entries items) {
  return std::make_shared<TrayRemoteOffer>(std::move(link), key, std::move(items));
}

// Hands out shared ownership, so a listing or opening under way keeps its source even if
// `LocalDrop` erases the entry meanwhile.
std::shared_ptr<files::LocalClipSource> TrayDispatch::source(std::uint64_t id) {
  std::lock_guard lock(offers_mutex_);
  auto it = local_offers_.find(id);
  return it == local_offers_.end() ? nullptr : it->second;
}

void TrayDispatch::operator()(ClipPipeFrame frame) {
  // Replies are delivered right here and not queued behind the workers, as they belong to requests
  // this side made through the link.
  if (reply_req(frame.message)) {
    link_->deliver(std::move(frame));
    return;
  }
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Place>) {
          place(std::move(m));
        } else if constexpr (std::is_same_v<T, msg::Withdraw>) {
          if (env_.withdraw) env_.withdraw(m.key);
        } else if constexpr (std::is_same_v<T, msg::Local>) {
          // The lambda copies `m`, since the frame is gone once this call returns and the worker
          // may run later. When `start` refuses, the request still gets an answer under its `req`,
          // as in the branches below.
          if (!threads_.start([this, m] { build_local_offer(m); })) link_->send(msg::Items{m.req, {}});
        } else if constexpr (std::is_same_v<T, msg::LocalList>) {
          if (!threads_.start([this, m] { list_local(m); })) link_->send(msg::Listed{m.req, {}, FileError::Busy});
        } else if constexpr (std::is_same_v<T, msg::LocalOpen>) {
          if (!threads_.start([this, m] { open_local(m); })) link_->send(msg::Opened{m.req, std::nullopt, FileError::Busy});
        } else if constexpr (std::is_same_v<T, msg::LocalRead>) {
          if (!threads_.start([this, m] { read_local(m); })) link_->send(msg::Data{m.req, FileError::Busy, false});
        } else if constexpr (std::is_same_v<T, msg::ReadCopied>) {
          if (!threads_.start([this, m] { read_copied(m); })) {
            link_->send(msg::Copied{m.req, {}, std::string("too many requests at once")});
          }
        } else if constexpr (std::is_same_v<T, msg::LocalClose>) {
          // Only the map's reference goes; a read in progress holds its own and finishes with the
          // reader intact.
          std::lock_guard lock(files_mutex_);
          open_files_.erase(m.file);
        } else if constexpr (std::is_same_v<T, msg::LocalDrop>) {
          std::lock_guard lock(offers_mutex_);
          local_offers_.erase(m.id);
        } else {
          log::get(kClipTarget)->debug("unexpected clipboard pipe message from the host other={}",
                                       debug_form(frame.message));
        }
      },
      frame.message);
}

void TrayDispatch::place(msg::Place m) {
  auto offer = tray_remote_offer(link_, m.key, std::move(m.items));
  if (!env_.place) {
    log::get(kClipTarget)->debug("can't put the controller's files on the clipboard here key={}", m.key);
    offer->ready();
    return;
  }
  env_.place(std::move(offer));
}

void TrayDispatch::build_local_offer(const msg::Local& m) {
  std::vector<std::filesystem::path> paths(m.paths.begin(), m.paths.end());
  auto built = files::clip_items_from_paths(paths);
  // The reply is put together first because `built` is moved into the map below.
  msg::Items reply{m.req, built->items()};
  // Items the host can't read are none it can offer: it drops the source.
  if (!fits_clip_reader(reply)) reply.items.clear();
  {
    // Stored before the reply goes out, so a listing or opening sent in response to it finds the
    // source.
    std::lock_guard lock(offers_mutex_);
    local_offers_[m.id] = std::move(built);
  }
  link_->send(std::move(reply));
}

void TrayDispatch::list_local(const msg::LocalList& m) {
  auto found = source(m.id);
  if (!found) {
    link_->send(msg::Listed{m.req, {}, FileError::Expired});
    return;
  }
  auto entries = found->list(m.path);
  if (!entries) {
    link_->send(msg::Listed{m.req, {}, entries.error()});
    return;
  }
  link_->send(bounded_listing(m.req, std::move(*entries)));
}

void TrayDispatch::open_local(const msg::LocalOpen& m) {
  auto found = source(m.id);
  if (!found) {
    link_->send(msg::Opened{m.req, std::nullopt, FileError::Expired});
    return;
  }
  auto opened = found->open(m.path, m.offset);
  if (!opened) {
    link_->send(msg::Opened{m.req, std::nullopt, opened.error()});
    return;
  }
  auto file = std::make_shared<OpenFile>();
  file->reader = std::move(opened->reader);
  {
    // Registered before `Opened` is sent, so the host's first read finds the file.
    std::lock_guard lock(files_mutex_);
    open_files_[m.file] = std::move(file);
  }
  msg::Opened reply{m.req, std::move(opened->entry), std::nullopt};
  // The host is told the opening failed, so the entry must not stay behind.
  if (!fits_clip_reader(reply)) {
    {
      std::lock_guard lock(files_mutex_);
      open_files_.erase(m.file);
    }
    reply = msg::Opened{m.req, std::nullopt, FileError::Invalid};
  }
  link_->send(std::move(reply));
}

void TrayDispatch::read_local(const msg::LocalRead& m) {
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard lock(files_mutex_);
    if (auto it = open_files_.find(m.file); it != open_files_.end()) file = it->second;
  }
  if (!file) {
    link_->send(msg::Data{m.req, FileError::Expired, true});
    return;
  }
  // Taken after `files_mutex_` is released, so a slow read holds up only requests for the same
  // file. The reader carries on from where the last read stopped, hence one request at a time.
  std::lock_guard lock(file->mutex);
  std::vector<std::uint8_t> buffer(std::min(m.len, kMaxReadLength));
  std::size_t filled = 0;
  std::optional<FileError> error;
  bool eof = false;
  // Short reads are gathered until the buffer is full. For a length of 100, reads of 60 and 40
  // give 100 bytes without `eof`; 60 and then 0 give 60 bytes with it. Bytes read before an error
  // are sent along with the error.
  while (filled < buffer.size()) {
    auto n = file->reader->read(std::span(buffer).subspan(filled));
    if (!n) {
      error = n.error() == FileError::Denied ? FileError::Denied : FileError::Io;
      break;
    }
    if (*n == 0) {
      eof = true;
      break;
    }
    filled += *n;
  }
  buffer.resize(filled);
  link_->send(msg::Data{m.req, error, eof}, std::move(buffer));
}

void TrayDispatch::read_copied(const msg::ReadCopied& m) {
  auto& board = clipboard_of(env_);
  // The controller's own files are never offered back to it.
  if (board.is_format_available(board.register_format(clipboard::kRemoteFilesFormat))) {
    link_->send(msg::Copied{m.req, {}, std::nullopt});
    return;
  }
  auto list = clipboard::read_clipboard_file_list(board);
  if (!list) {
    link_->send(msg::Copied{m.req, {}, list.error().description});
    return;
  }
  Paths paths;
  // Having no file list is not an error and gives an empty reply. Paths that aren't valid UTF-8
  // are left out and the rest are kept.
  if (*list) std::ranges::copy_if(**list, std::back_inserter(paths), [](const auto& p) { return is_valid_utf8(p); });
  msg::Copied reply{m.req, std::move(paths), std::nullopt};
  if (auto fits = fits_clip_reader(reply); !fits) reply = msg::Copied{m.req, {}, fits.error().chain()};
  link_->send(std::move(reply));
}

TrayClipClient::TrayClipClient(TrayClipEnv env) : env_(std::move(env)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TrayClipClient::~TrayClipClient() {
  // The stop is requested before `current_` is looked at: `run` then either sees the stop or has
  // already published a connection to close here. The lock is released before the join, because
  // `run` needs it to clear `current_`.
  thread_.request_stop();
  {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) current_->close();
  }
  thread_ = {};
}

void TrayClipClient::run(std::stop_token stop) {
  const auto name = clip_pipe_name(env_.session);
  bool refused = false;
  while (!stop.stop_requested()) {
    asio::io_context io;
    std::optional<Result<platform::PipeSocket>> connected;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { connected = co_await platform::connect_pipe(io.get_executor(), name, env_.owner); },
        asio::detached);
    // Blocks until the connection attempt has ended; the coroutine's references to locals stay
    // valid for that time.
    io.run();
    if (!connected) continue;
    auto& socket = *connected;
    if (!socket) {
      // One warning for a run of refusals, not one a second.
      const bool denied = platform::pipe_error_kind(socket.error()) == platform::PipeError::AccessDenied;
      if (denied && !refused) log::get(kClipTarget)->warn("{} isn't served by Corvane, ignoring it", name);
      // Another kind of failure, like a success, arms the warning again: denied, denied, not
      // found, denied warns twice.
      refused = denied;
      env_.clock->wait_for(kReconnectPause, stop);
      continue;
    }
    refused = false;
    log::get(kClipTarget)->debug("handling clipboard files for the host");
    {
      ClipConnection connection(platform::UniqueFd(socket->release()), *env_.clock);
      {
        // Declared inside the connection's scope, so its workers are joined while the connection
        // still exists.
        TrayDispatch dispatch(connection.link(), env_);
        {
          std::lock_guard lock(mutex_);
          current_ = stop.stop_requested() ? nullptr : &connection;
        }
        if (!stop.stop_requested()) connection.run([&](ClipPipeFrame frame) { dispatch(std::move(frame)); });
        {
          // Cleared before the connection is destroyed, so the destructor can't close one that is
          // gone.
          std::lock_guard lock(mutex_);
          current_ = nullptr;
        }
      }
    }
    // The pause also follows a connection that worked, so a host that accepts and hangs up at once
    // doesn't cause a tight loop.
    env_.clock->wait_for(kReconnectPause, stop);
  }
}

}  // namespace corvane::winsvc::clip
