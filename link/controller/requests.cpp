/*
 * Turns calls from the web UI and the files engine into entries on a session's channels, from
 * which the session's own loops seal and write them. A call finds its session by sid, checks the
 * input, encodes it if it travels as a frame, and offers it with try_send. Refused file requests
 * come back as a Problem, while dropped microphone packets and clipboard texts are at most logged.
 * The file lookups send nothing and only hand out what the session holds.
 */
#include "link/controller/requests.h"

#include "base/log.h"
#include "proto/controller_msg.h"
#include "proto/media.h"

namespace corvane::link::controller {

namespace cmsg = proto::controller_msg;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

// The frame starts with a 4-byte length placeholder that counts towards its size; the lane's
// writer copies the shared bytes before sealing them.
Frame frame_of(const proto::ControllerMsg& message) {
  return std::make_shared<const std::vector<std::uint8_t>>(proto::encode_controller_msg_frame(message));
}

// The size test comes first because bytes 0 and 3 are read after it. A 30-byte packet passes with
// a header length of 24 to 30, and a packet that is all header passes too.
bool is_mic_packet(const Bytes& p) {
  return p.size() >= 4 && p.size() <= kMaxMicPacket && p[0] == static_cast<std::uint8_t>(proto::MediaKind::Audio) &&
         p[3] >= proto::kMediaHeaderLen && p[3] <= p.size();
}

}  // namespace

std::expected<void, Problem> queue_console_mic_packet(ControllerClient& client, std::uint32_t sid, Bytes packet) {
  auto session = client.session(sid);
  if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
  if (!session->mic_on.load()) return {};
  if (!is_mic_packet(packet)) {
    log::get("corvane_link::audio")->debug("ignoring a malformed microphone packet sid={} len={}", sid, packet.size());
    return {};
  }
  // Only a full queue is logged; a closed one drops the packet silently.
  if (session->mic->try_send(std::move(packet)) == Channel<Bytes>::TrySend::full) {
    log::get("corvane_link::audio")->debug("the microphone queue is full, dropping a packet sid={}", sid);
  }
  return {};
}

void send_clipboard_text(Channel<Frame>& bulk, std::string text) {
  if (text.empty() || text.size() > kMaxClipboardText) return;
  if (bulk.try_send(frame_of(cmsg::Clipboard{std::move(text)})) == Channel<Frame>::TrySend::full) {
    logger()->warn("the clipboard lane is busy (slow network), dropped this clipboard update");
  }
}

std::expected<void, Problem> send_file_manager_request(ControllerClient& client, std::uint32_t sid,
                                                       proto::FsRequest request) {
  auto session = client.session(sid);
  if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
  Frame frame = frame_of(cmsg::Fs{std::move(request)});
  // The size is known only after encoding. A frame of exactly 2,097,152 bytes still passes.
  if (frame->size() > kMaxBulkFrame) {
    return std::unexpected(Problem::with_detail(ProblemKind::failed, std::string(kFsRequestTooLarge)));
  }
  // A closed lane gives the same answer as a full one.
  if (session->bulk->try_send(std::move(frame)) != Channel<Frame>::TrySend::sent) {
    return std::unexpected(Problem::with_detail(ProblemKind::failed, std::string(kBulkLaneBusy)));
  }
  return {};
}

std::expected<proto::file_msg::Offer, Problem> lookup_session_files(ControllerClient& client, std::uint32_t sid,
                                                                   std::uint32_t clip) {
  auto session = client.session(sid);
  if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
  auto offer = session->shared->peer_offer.find(clip);
  if (!offer) return std::unexpected(Problem::with_detail(ProblemKind::failed, std::string(kClipFilesGone)));
  return std::move(*offer);
}

std::expected<files::SessionFiles, Problem> session_fetch_files(ControllerClient& client, std::uint32_t sid,
                                                                std::uint32_t clip) {
  // Only checks that the offer is still there; its contents aren't used.
  auto offer = lookup_session_files(client, sid, clip);
  if (!offer) return std::unexpected(std::move(offer.error()));
  // The lookup returned no session, so it is fetched again and may be gone by now.
  auto session = client.session(sid);
  if (!session || !session->fetches || !session->files) {
    return std::unexpected(Problem::with_detail(ProblemKind::failed, std::string(kClipFilesGone)));
  }
  return files::SessionFiles{session->fetches, session->files, &client.clock()};
}

Problem err_invalid_terminal_token() { return Problem::with_detail(ProblemKind::failed, "invalid terminal token"); }

Problem err_invalid_base64_chunk() {
  return Problem::with_detail(ProblemKind::failed, "invalid base64 chunk in fsUploadChunk");
}

bool ControllerFileSink::send(proto::FileMsg msg) {
  // The copied handles keep the queue and the lane alive for this call even if `close` runs
  // meanwhile, and no send happens under the lock.
  std::optional<Handles> handles;
  {
    std::lock_guard lock(mutex_);
    handles = handles_;
  }
  if (!handles) return false;
  const bool large = std::holds_alternative<proto::file_msg::Offer>(msg) ||
                     std::holds_alternative<proto::file_msg::Listing>(msg);
  if (!large) return queue_controller_command(*handles->queue, cmsg::File{std::move(msg)}).has_value();
  Frame frame = frame_of(cmsg::File{std::move(msg)});
  // False stands for too large, full and closed alike.
  if (frame->size() > kMaxBulkFrame) return false;
  return handles->bulk->try_send(std::move(frame)) == Channel<Frame>::TrySend::sent;
}

// Gives up this sink's shares without closing the queue or the lane, which the session goes on
// using.
void ControllerFileSink::close() {
  std::lock_guard lock(mutex_);
  handles_.reset();
}

}  // namespace corvane::link::controller
