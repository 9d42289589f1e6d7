// The console's calls into one session that don't go through the command
// queue: microphone packets, clipboard text and file-manager requests (both
// on the bulk lane), the host's clipboard files for remote reads, and the
// file sink through which the session's files engine talks to the host.
//
// None of them waits: a full queue or lane drops or refuses at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/controller/link.h"
#include "link/controller/session.h"
#include "link/files/fetch.h"
#include "link/files/serve.h"
#include "proto/file_msg.h"
#include "proto/fs.h"

namespace corvane::link::controller {

inline constexpr std::size_t kMaxMicPacket = 963;
inline constexpr std::size_t kMaxClipboardText = 1'048'576;
// A frame on the bulk lane, its length prefix included.
inline constexpr std::size_t kMaxBulkFrame = 2'097'152;

inline constexpr std::string_view kFsRequestTooLarge = "file manager request too large";
inline constexpr std::string_view kBulkLaneBusy = "bulk lane is busy, retry file manager request";
inline constexpr std::string_view kClipFilesGone = "these clipboard files are no longer available";

// A microphone packet from the web UI (its media header first). noSession
// for an unknown sid; otherwise dropped while the session's microphone is
// off, when malformed (not 4..963 bytes, kind 3, a header length of 24 up
// to the packet's length) or when 16 packets wait.
std::expected<void, Problem> queue_console_mic_packet(ControllerClient& client, std::uint32_t sid, Bytes packet);

// Clipboard text for the host on the bulk lane: dropped when empty or over
// 1 MiB, or when the lane is closed; a full lane drops it with a warning.
void send_clipboard_text(Channel<Frame>& bulk, std::string text);

// One file-manager request on the session's bulk lane.
std::expected<void, Problem> send_file_manager_request(ControllerClient& client, std::uint32_t sid,
                                                       proto::FsRequest request);

// The host's clipboard-files offer `clip`, while it is the host's latest.
std::expected<proto::file_msg::Offer, Problem> lookup_session_files(ControllerClient& client, std::uint32_t sid,
                                                                   std::uint32_t clip);

// The session's exchange for reading the host's clipboard-files offer
// `clip` (found as `lookup_session_files` finds it).
std::expected<files::SessionFiles, Problem> session_fetch_files(ControllerClient& client, std::uint32_t sid,
                                                                std::uint32_t clip);

// The console's own refusals of what the web UI sent.
Problem err_invalid_terminal_token();
Problem err_invalid_base64_chunk();

// How the session's files engine sends its messages to the host: offers and
// listings (which can be long) as ready frames on the bulk lane, at most
// 2 MiB each; everything else through the command queue. `send` answers
// whether the message was taken; after `close` nothing is. Safe from any
// thread; the lock covers only the handles.
class ControllerFileSink final : public files::FileMsgSink {
 public:
  ControllerFileSink(std::shared_ptr<CommandQueue> queue, std::shared_ptr<Channel<Frame>> bulk)
      : handles_(Handles{std::move(queue), std::move(bulk)}) {}

  bool send(proto::FileMsg msg) override;
  void close() override;

 private:
  struct Handles {
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<Channel<Frame>> bulk;
  };
  std::mutex mutex_;
  std::optional<Handles> handles_;
};

}  // namespace corvane::link::controller
