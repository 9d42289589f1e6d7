// Test support (test code only): a controller's side of the clipboard-file
// exchange over a session's lanes. Its files server's messages queue for one
// task that seals each onto the lane its kind takes, and what the host sends
// on its lanes is handed to the controller's fetch tables or files server.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "link/file_tables.h"
#include "link/files/serve.h"
#include "link/merge.h"
#include "link/secure/seal.h"
#include "link/transport.h"
#include "link/wire.h"
#include "proto/controller_msg.h"
#include "proto/host_msg.h"

namespace corvane::link::testing {

// The controller's file messages, in order, for the task that seals them.
class QueuedFileSink final : public files::FileMsgSink {
 public:
  explicit QueuedFileSink(std::shared_ptr<Channel<proto::FileMsg>> out) : out_(std::move(out)) {}
  bool send(proto::FileMsg msg) override {
    return out_->try_send(std::move(msg)) == Channel<proto::FileMsg>::TrySend::sent;
  }
  void close() override { out_->close(); }

 private:
  std::shared_ptr<Channel<proto::FileMsg>> out_;
};

// Each file message on the lane its kind takes (requests of a fetch on the
// control lane, the rest on the bulk lane), until the queue closes.
inline boost::asio::awaitable<void> send_file_messages(std::shared_ptr<Channel<proto::FileMsg>> from,
                                                       LaneSendStream& control, secure::SealKey& control_seal,
                                                       LaneSendStream& bulk, secure::SealKey& bulk_seal) {
  while (auto msg = co_await from->receive()) {
    const proto::ControllerMsg m(proto::controller_msg::File{std::move(*msg)});
    const bool on_bulk = proto::controller_msg_lane(m) == proto::Lane::Bulk;
    Bytes frame = proto::encode_controller_msg_frame(m);
    if (!secure::seal_frame(on_bulk ? bulk_seal : control_seal, frame)) co_return;
    auto written = co_await (on_bulk ? bulk : control).write_chunk(std::move(frame));
    if (!written) co_return;
  }
}

// The host's file messages go to the controller's tables, and what asks of
// the controller's own offers to its files server; the last Offer is kept
// for the test. Other messages are skipped.
inline boost::asio::awaitable<void> take_file_messages(Merge& from, std::shared_ptr<FilesEngine> tables,
                                                       std::shared_ptr<files::FilesServer> own,
                                                       std::optional<proto::file_msg::Offer>& offer) {
  for (;;) {
    auto msg = co_await recv_host_message(from);
    if (!msg || !*msg) co_return;
    auto* file = std::get_if<proto::host_msg::File>(&**msg);
    if (file == nullptr || !file->msg) continue;
    if (auto* o = std::get_if<proto::file_msg::Offer>(&*file->msg)) offer = *o;
    if (!tables->handle_file_message(*file->msg)) (void)own->handle_file_message(*file->msg);
  }
}

}  // namespace corvane::link::testing
