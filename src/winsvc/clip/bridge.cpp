#include "src/winsvc/clip/bridge.h"

#include <algorithm>

#include "base/log.h"

namespace corvane::winsvc::clip {

namespace files = link::files;

namespace {

void send_ready(const files::PeerOffer& offer) {
  if (offer.engine.files) offer.engine.files->send_message(proto::FileMsg{proto::file_msg::Ready{offer.clip}});
}

class TrayFileReader final : public files::FileReader {
 public:
  TrayFileReader(std::shared_ptr<ClipLink> link, std::uint64_t file) : link_(std::move(link)), file_(file) {}
  ~TrayFileReader() override { link_->send(msg::LocalClose{file_}); }
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> out) override {
    if (out.empty() || eof_) return 0;
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), kMaxReadLength));
    auto reply = link_->request(msg::LocalRead{0, file_, len});
    const auto* data = reply ? std::get_if<msg::Data>(&reply->message) : nullptr;
    if (data == nullptr) return std::unexpected(FileError::Io);
    if (data->error) return std::unexpected(*data->error == FileError::Denied ? FileError::Denied : FileError::Io);
    const auto n = std::min(reply->data.size(), out.size());
    std::copy_n(reply->data.begin(), n, out.begin());
    eof_ = data->eof;
    return n;
  }

 private:
  std::shared_ptr<ClipLink> link_;
  std::uint64_t file_;
  bool eof_ = false;
};

class TrayFileSource final : public files::ClipFileSource {
 public:
  TrayFileSource(std::shared_ptr<ClipLink> link, std::uint64_t id, Entries items)
      : link_(std::move(link)), id_(id), items_(std::move(items)) {}
  ~TrayFileSource() override { link_->send(msg::LocalDrop{id_}); }
  Entries items() const override { return items_; }
  std::expected<Entries, FileError> list(const files::FilePath& path) const override {
    auto reply = link_->request(msg::LocalList{0, id_, path});
    auto* listed = reply ? std::get_if<msg::Listed>(&reply->message) : nullptr;
    if (listed == nullptr) return std::unexpected(FileError::Io);
    if (listed->error) return std::unexpected(*listed->error);
    return std::move(listed->entries);
  }
  std::expected<Opened, FileError> open(const files::FilePath& path, std::uint64_t offset) const override {
    const auto file = link_->next_id();
    auto reply = link_->request(msg::LocalOpen{0, id_, file, path, offset});
    auto* opened = reply ? std::get_if<msg::Opened>(&reply->message) : nullptr;
    if (opened == nullptr) return std::unexpected(FileError::Io);
    if (!opened->entry) return std::unexpected(opened->error.value_or(FileError::Io));
    return Opened{std::make_unique<TrayFileReader>(link_, file), std::move(*opened->entry)};
  }

 private:
  std::shared_ptr<ClipLink> link_;
  std::uint64_t id_;
  Entries items_;
};

}  // namespace

std::shared_ptr<ClipLink> ClipBridgeState::current_link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

void ClipBridgeState::set_current_link(std::shared_ptr<ClipLink> link) {
  std::lock_guard lock(link_mutex_);
  link_ = std::move(link);
}

void ClipBridgeState::connection_ended(const ClipLink& link) {
  std::lock_guard lock(link_mutex_);
  if (link_.get() == &link) link_.reset();
  std::map<std::uint64_t, std::shared_ptr<OpenRemote>> released;
  {
    std::lock_guard files_lock(files_mutex_);
    released.swap(open_);
  }
  log::get(kClipTarget)->debug("the tray stopped handling clipboard files");
}

void ClipBridgeState::add_placed(PlacedOffer placed) {
  std::lock_guard lock(placed_mutex_);
  std::erase_if(placed_, [&](const PlacedOffer& p) { return p.key == placed.key; });
  placed_.push_back(std::move(placed));
  while (placed_.size() > kMaxPlacedOffers) placed_.pop_front();
}

void ClipBridgeState::remove_placed(std::uint64_t key) {
  std::lock_guard lock(placed_mutex_);
  std::erase_if(placed_, [&](const PlacedOffer& p) { return p.key == key; });
}

std::optional<files::PeerOffer> ClipBridgeState::find_placed(std::uint64_t key) const {
  std::lock_guard lock(placed_mutex_);
  for (const auto& p : placed_) {
    if (p.key == key) return p.offer;
  }
  return std::nullopt;
}

std::size_t ClipBridgeState::placed_count() const {
  std::lock_guard lock(placed_mutex_);
  return placed_.size();
}

std::shared_ptr<ClipBridgeState::OpenRemote> ClipBridgeState::open_remote(std::uint64_t file) const {
  std::lock_guard lock(files_mutex_);
  auto it = open_.find(file);
  return it == open_.end() ? nullptr : it->second;
}

void ClipBridgeState::add_open_remote(std::uint64_t file, std::shared_ptr<OpenRemote> open) {
  std::lock_guard lock(files_mutex_);
  open_[file] = std::move(open);
}

void ClipBridgeState::close_remote(std::uint64_t file) {
  std::shared_ptr<OpenRemote> released;
  std::lock_guard lock(files_mutex_);
  if (auto it = open_.find(file); it != open_.end()) {
    released = std::move(it->second);
    open_.erase(it);
  }
}

std::size_t ClipBridgeState::open_remote_count() const {
  std::lock_guard lock(files_mutex_);
  return open_.size();
}

ClipBridgeState& clip_bridge_state() {
  static auto* state = new ClipBridgeState();  // lives as long as the agent
  return *state;
}

clipboard::TrayFilesAnswer read_copied_files_via_tray(ClipLink& link) {
  auto reply = link.request(msg::ReadCopied{}, kCopiedReplyWait);
  if (!reply) return clipboard::tray_files::NoAnswer{};
  auto* copied = std::get_if<msg::Copied>(&reply->message);
  if (copied == nullptr) return clipboard::tray_files::Paths{};
  if (copied->error) return clipboard::tray_files::Failed{*copied->error};
  return clipboard::tray_files::Paths{std::move(copied->paths)};
}

std::shared_ptr<files::ClipFileSource> register_copied_files_with_tray(std::shared_ptr<ClipLink> link, Paths paths) {
  const auto id = link->next_id();
  auto reply = link->request(msg::Local{0, id, std::move(paths)});
  auto* items = reply ? std::get_if<msg::Items>(&reply->message) : nullptr;
  if (items == nullptr) return nullptr;
  if (items->items.empty()) {
    link->send(msg::LocalDrop{id});
    return nullptr;
  }
  return std::make_shared<TrayFileSource>(std::move(link), id, std::move(items->items));
}

void place_through_tray(ClipBridgeState& state, files::PeerOffer offer) {
  const auto key = files::peer_offer_key(offer.engine.tables ? offer.engine.tables->engine_number() : 0, offer.clip);
  Entries items = offer.items ? *offer.items : Entries{};
  state.add_placed(PlacedOffer{key, offer});
  auto link = state.current_link();
  if (!link) {
    log::get(kClipTarget)->debug("no tray to put the controller's files on the clipboard");
    send_ready(offer);
    return;
  }
  msg::Place place{key, std::move(items)};
  // The tray would refuse it and end its whole clip session.
  if (auto fits = fits_clip_reader(place); !fits) {
    log::get(kClipTarget)->debug("can't put the controller's files on the clipboard: {}", fits.error().chain());
    send_ready(offer);
    return;
  }
  if (!link->send(std::move(place))) send_ready(offer);
}

void withdraw_through_tray(ClipBridgeState& state, std::uint64_t key) {
  if (auto link = state.current_link()) link->send(msg::Withdraw{key});
  state.remove_placed(key);
}

namespace {

class BridgeAgentTray final : public clipboard::AgentTray {
 public:
  explicit BridgeAgentTray(ClipBridgeState& state) : state_(state) {}
  bool connected() override { return state_.current_link() != nullptr; }
  std::optional<clipboard::TrayFilesAnswer> copied_files() override {
    auto link = state_.current_link();
    if (!link) return std::nullopt;
    return read_copied_files_via_tray(*link);
  }
  std::shared_ptr<const files::ClipFileSource> register_copied(std::vector<std::string> paths) override {
    auto link = state_.current_link();
    if (!link) return nullptr;
    return register_copied_files_with_tray(std::move(link), std::move(paths));
  }
  void place(files::PeerOffer offer) override { place_through_tray(state_, std::move(offer)); }
  void withdraw(std::uint64_t key) override { withdraw_through_tray(state_, key); }

 private:
  ClipBridgeState& state_;
};

}  // namespace

std::shared_ptr<clipboard::AgentTray> make_agent_tray(ClipBridgeState& state) {
  return std::make_shared<BridgeAgentTray>(state);
}

namespace {

// A path the controller could serve: the offer's root, or names within
// the rules of a file path. Anything else is refused before it waits in a
// queue, where each request keeps its own copy of the path.
bool plain_path(const Names& path) { return path.empty() || proto::is_valid_file_path(path); }

}  // namespace

void AgentDispatch::operator()(ClipPipeFrame frame) {
  if (reply_req(frame.message)) {
    link_->deliver(std::move(frame));
    return;
  }
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Ready>) {
          if (auto offer = state_.find_placed(m.key)) send_ready(*offer);
        } else if constexpr (std::is_same_v<T, msg::RemoteList>) {
          if (!plain_path(m.path)) {
            link_->send(msg::Listed{m.req, {}, FileError::Invalid});
          } else if (!listings_.start([this, m] { serve_list(m); })) {
            link_->send(msg::Listed{m.req, {}, FileError::Busy});
          }
        } else if constexpr (std::is_same_v<T, msg::RemoteRead>) {
          if (!plain_path(m.path)) {
            link_->send(msg::Data{m.req, FileError::Invalid, false});
          } else if (!reads_.start([this, m] { serve_read(m); })) {
            link_->send(msg::Data{m.req, FileError::Busy, false});
          }
        } else if constexpr (std::is_same_v<T, msg::RemoteClose>) {
          state_.close_remote(m.file);
        } else {
          log::get(kClipTarget)->debug("unexpected clipboard pipe message from the tray other={}",
                                       debug_form(frame.message));
        }
      },
      frame.message);
}

void AgentDispatch::serve_list(msg::RemoteList m) {
  auto offer = state_.find_placed(m.key);
  if (!offer) {
    link_->send(msg::Listed{m.req, {}, FileError::Expired});
    return;
  }
  auto entries = files::list_remote_files_blocking(offer->engine, offer->clip, m.path, m.recursive);
  if (!entries) {
    link_->send(msg::Listed{m.req, {}, entries.error()});
    return;
  }
  link_->send(bounded_listing(m.req, std::move(*entries)));
}

void AgentDispatch::serve_read(msg::RemoteRead m) {
  auto open = state_.open_remote(m.file);
  if (!open) {
    auto offer = state_.find_placed(m.key);
    if (!offer) {
      link_->send(msg::Data{m.req, FileError::Expired, true});
      return;
    }
    open = std::make_shared<ClipBridgeState::OpenRemote>(*offer, m.path, m.size, m.mtime);
    state_.add_open_remote(m.file, open);
  }
  std::lock_guard lock(open->mutex);
  auto& reader = open->reader;
  const auto at = std::min(m.offset, reader.size());
  if (reader.position() != at) reader.seek(at);
  std::vector<std::uint8_t> buffer(std::min(m.len, kMaxReadLength));
  std::size_t filled = 0;
  std::optional<FileError> error;
  while (filled < buffer.size()) {
    auto n = files::read_remote_file_blocking(reader, std::span(buffer).subspan(filled));
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    filled += *n;
  }
  buffer.resize(filled);
  link_->send(msg::Data{m.req, error, reader.position() >= reader.size()}, std::move(buffer));
}

}  // namespace corvane::winsvc::clip
