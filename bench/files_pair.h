// The clipboard-file exchange of a host and a controller over a relay pair,
// for the benchmarks that read the host's copied files on the controller's
// side: the host's files server and file-lane streamer on the host's
// thread, the controller's files server, fetch tables and file-lane acceptor
// on the controller's; file messages cross between the two threads as the
// session's lanes would carry them. Used by benchmarks alone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "bench/relay_pair.h"
#include "link/file_tables.h"
#include "link/files/fetch.h"
#include "link/files/remote_clip.h"
#include "link/files/serve.h"
#include "link/files/stream.h"
#include "link/lanes.h"

namespace corvane::bench {

// Hands each file message to the other side's engine on its thread.
class PeerSink final : public link::files::FileMsgSink {
 public:
  using Deliver = std::function<void(proto::FileMsg)>;
  explicit PeerSink(std::shared_ptr<Deliver> deliver) : deliver_(std::move(deliver)) {}
  bool send(proto::FileMsg msg) override {
    if (closed_) return false;
    (*deliver_)(std::move(msg));
    return true;
  }
  void close() override { closed_ = true; }

 private:
  std::shared_ptr<Deliver> deliver_;
  std::atomic<bool> closed_{false};
};

// One side's engine: its files server (own offers, sending) and its fetch
// tables.
struct EngineSide {
  std::shared_ptr<link::files::FilesServer> server;
  std::shared_ptr<link::FilesEngine> tables;
  void deliver(const proto::FileMsg& msg) const {
    if (!tables->handle_file_message(msg)) (void)server->handle_file_message(msg);
  }
};

inline std::shared_ptr<PeerSink::Deliver> deliver_to(IoThread& thread, std::shared_ptr<EngineSide> side) {
  return std::make_shared<PeerSink::Deliver>([&thread, side](proto::FileMsg msg) {
    asio::post(thread.io(), [side, msg = std::move(msg)] { side->deliver(msg); });
  });
}

class FilesPair {
 public:
  explicit FilesPair(RelayPair& pair) : pair_(pair) {
    link::secure::Bytes32 secret{};
    secret.fill(7);
    pair.host_thread().call([&] {
      auto ex = pair.host_thread().executor();
      host_->server = std::make_shared<link::files::FilesServer>(
          ex, Clock::system(), std::make_unique<PeerSink>(deliver_to(pair.controller_thread(), controller_)),
          std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt));
      host_->tables = std::make_shared<link::FilesEngine>(ex, link::secure::Bytes32{});
      link::ConnPtr relay = pair.host_conn();
      streamer_ = std::make_shared<link::files::FetchStreamer>(
          ex, Clock::system(), pair.session_id(), [relay] { return link::files::FileLaneConns{nullptr, relay}; },
          secret);
      link::files::attach_fetch_streamer(*host_->server, streamer_);
    });
    pair.controller_thread().call([&] {
      auto ex = pair.controller_thread().executor();
      controller_->server = std::make_shared<link::files::FilesServer>(
          ex, Clock::system(), std::make_unique<PeerSink>(deliver_to(pair.host_thread(), host_)),
          std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt));
      controller_->tables = std::make_shared<link::FilesEngine>(ex, secret);
      std::tie(registry_, acceptor_) = link::spawn_lane_acceptor(ex, pair.controller_conn(), Clock::system());
      lanes_ = std::make_unique<link::LaneSet>(ex, registry_, pair.session_id());
      asio::co_spawn(ex, link::files::accept_file_lanes(controller_->tables, std::move(lanes_->file), Clock::system()),
                     asio::detached);
    });
  }
  // Ends both sides' exchanges on their threads.
  ~FilesPair() {
    pair_.controller_thread().call([&] {
      controller_->tables->end_session();
      controller_->server->end_session();
      lanes_.reset();
      acceptor_.reset();
    });
    pair_.host_thread().call([&] {
      host_->server->end_session();
      host_->tables->end_session();
      streamer_.reset();
    });
  }
  FilesPair(const FilesPair&) = delete;
  FilesPair& operator=(const FilesPair&) = delete;

  // The host offers `source` as copied; the offer as the controller keeps it
  // once it has heard of it.
  link::files::PeerOffer offer(std::shared_ptr<const link::files::ClipFileSource> source) {
    std::optional<std::uint32_t> clip;
    pair_.host_thread().call([&] { clip = host_->server->offer_clipboard_files(source, false); });
    if (!clip) throw std::runtime_error("nothing to offer");
    for (bool heard = false; !heard; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      pair_.controller_thread().call([&] { heard = controller_->tables->has_peer_offer(*clip); });
    }
    return link::files::PeerOffer{
        link::files::SessionFiles{controller_->tables, controller_->server, &Clock::system()},
        std::make_shared<const link::files::Entries>(source->items()), *clip, false};
  }

 private:
  RelayPair& pair_;
  std::shared_ptr<EngineSide> host_ = std::make_shared<EngineSide>();
  std::shared_ptr<EngineSide> controller_ = std::make_shared<EngineSide>();
  std::shared_ptr<link::files::FetchStreamer> streamer_;
  std::shared_ptr<link::LaneRegistry> registry_;
  std::unique_ptr<link::AcceptorHandle> acceptor_;
  std::unique_ptr<link::LaneSet> lanes_;
};

}  // namespace corvane::bench
