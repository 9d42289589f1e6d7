/*
 * Turns frames from the web UI into work on controller sessions, and builds the sink that carries
 * a session's output back. A text frame is decoded into a request holding either a call, which may
 * answer now, later or not at all, or a command, which a visitor runs and whose outcome becomes
 * the reply. Binary frames take a separate path and get no reply. Both paths find the session by
 * its number in the controller client's table. On the way out, media and events are charged to one
 * budget per session before they enter the outbox that the replies also use.
 */
#include "link/console/dispatch.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "link/console/message.h"
#include "link/controller/connect.h"
#include "link/controller/requests.h"
#include "link/merge.h"
#include "proto/controller_msg.h"

namespace corvane::link::console {

namespace asio = boost::asio;
namespace cm = proto::controller_msg;
using asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

using Outcome = std::expected<void, Problem>;

Problem failed(std::string_view detail) { return Problem::with_detail(ProblemKind::failed, std::string(detail)); }

controller::ControllerClient& client_of(ConsoleContext& c) { return *c.client->client(); }

// Gives null for an unknown session number, so a caller must check before using it. The shared
// pointer keeps the session alive for the rest of the command even if it leaves the table
// meanwhile.
std::shared_ptr<controller::ControllerSession> lookup(ConsoleContext& c, std::uint32_t sid) {
  return client_of(c).session(sid);
}

// Looks the session up and pushes one message onto its command queue.
Outcome queue_message(ConsoleContext& c, std::uint32_t sid, proto::ControllerMsg message) {
  auto session = lookup(c, sid);
  if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
  return controller::queue_controller_command(*session->queue, std::move(message));
}

std::uint64_t input_time(ConsoleContext& c) { return micros_since_origin(c.env.clock->now()); }

// Zero is raised to 1 and large values are cut, so a page asking for 0 columns by 9999 rows gets 1
// by 500.
proto::TermSize clamp_size(proto::TermSize size) {
  size.cols = std::clamp<std::uint16_t>(size.cols, 1, 1000);
  size.rows = std::clamp<std::uint16_t>(size.rows, 1, 500);
  return size;
}

// ---- calls ----

awaitable<void> run_console_connect(ClientHandle handle, ConsoleOutbox outbox, std::optional<std::uint32_t> id,
                                    call::Connect request, std::shared_ptr<controller::ClipboardBridge> clipboard) {
  // The outbox is copied into the sink here because it is needed again below for the reply. The
  // coroutine takes its parameters by value, so it holds nothing that dies when carry_out_call
  // returns.
  auto sink = make_console_sink(outbox, request.ch);
  auto reply = co_await controller::connect_controller_session(handle->client(), std::move(request.code),
                                                               std::move(request.options), std::move(sink),
                                                               std::move(clipboard));
  if (!reply) {
    send_console_reply(outbox, id, std::unexpected(std::move(reply.error())));
    co_return;
  }
  nlohmann::json ok;
  ok["sid"] = reply->sid;
  ok["code"] = reply->code;
  ok["hostName"] = reply->host_name;
  ok["hostOs"] = reply->host_os;
  // Made an array before the loop so that an empty value is sent as [] and not as null.
  ok["resume"] = nlohmann::json::array();
  for (std::uint8_t b : reply->resume) ok["resume"].push_back(b);
  ok["hostKey"] = reply->host_key;
  ok["safety"] = reply->safety;
  send_console_reply(outbox, id, std::move(ok));
}

// A returned value or error is the reply and goes out at once through carry_out. No value means
// that a spawned task or a later frame brings the answer, or that there is none, so each branch
// must pick exactly one of the two or the page would get two replies or wait for one.
std::optional<CallResult> carry_out_call(ConsoleContext& c, std::optional<std::uint32_t> id, Call call) {
  if (std::holds_alternative<call::AppInfo>(call)) return c.app_info;
  if (std::holds_alternative<call::Ping>(call)) return nlohmann::json(nullptr);
  if (auto* connect = std::get_if<call::Connect>(&call)) {
    // Finished tasks have already left the set.
    if (c.tasks.size() >= kMaxConsoleTasks) return std::unexpected(failed(kTooManyPending));
    // Remote read answers own that channel number.
    if (connect->ch == kRemoteReadChannel) {
      return std::unexpected(failed("channel 4294967295 is reserved for remote reads"));
    }
    // The page's choice is set on the bridge before the task starts, so the connect never runs
    // with another setting. It is read here because the request is moved into the task just below.
    std::shared_ptr<controller::ClipboardBridge> bridge = c.env.clipboard ? c.env.clipboard() : nullptr;
    if (bridge) bridge->set_sync(connect->clipboard);
    c.tasks.spawn("console connect",
                  run_console_connect(c.client, c.outbox, id, std::move(*connect), std::move(bridge)));
    return std::nullopt;
  }
  // Hands the page's listing, or its error, to the request of the file bridge that has this
  // number.
  if (auto* listed = std::get_if<call::FileListed>(&call)) {
    if (listed->error) c.files->deliver(listed->req, *listed->error);
    else c.files->deliver(listed->req, std::move(listed->entries));
    return std::nullopt;  // never answered, even with an id
  }
  if (auto* read = std::get_if<call::RemoteRead>(&call)) {
    // Without an open reader nor the session's offer, the task answers `expired`.
    std::shared_ptr<ConsoleRemoteFile> file;
    // An open reader is found by session and file number alone. When one exists, the clip, path,
    // size and mtime of this read are not used; they matter only for the read that opens the file.
    const auto key = std::make_pair(read->sid, read->file);
    if (auto open = c.remote_files.find(key); open != c.remote_files.end()) {
      file = open->second;
    } else if (auto session = controller::session_fetch_files(client_of(c), read->sid, read->clip)) {
      file = std::make_shared<ConsoleRemoteFile>(std::move(*session), read->clip, std::move(read->path), read->size,
                                                 read->mtime);
      c.remote_files.emplace(key, file);
    }
    c.tasks.spawn("console remote read",
                  run_console_remote_read(std::move(file), read->req, read->offset, read->len, c.outbox));
    return std::nullopt;  // answered by its frame only
  }
  if (auto* close = std::get_if<call::RemoteClose>(&call)) {
    // Drops the table's reference only. A read task already running holds its own, so it can
    // finish. A key that isn't open is no error and gets the same answer.
    c.remote_files.erase(std::make_pair(close->sid, close->file));
    return nlohmann::json(nullptr);
  }
  if (auto* list = std::get_if<call::RemoteList>(&call)) {
    // A missing offer is answered right here, while a found one passes the request id to the task,
    // which sends the reply itself.
    auto session = controller::session_fetch_files(client_of(c), list->sid, list->clip);
    if (!session) return std::unexpected(std::move(session.error()));
    c.tasks.spawn("console remote list", run_console_remote_list(std::move(*session), list->clip,
                                                                 std::move(list->path), list->recursive, id, c.outbox));
    return std::nullopt;
  }
  if (auto* offer = std::get_if<call::OfferFiles>(&call)) {
    // The source is given the same bridge that fileListed calls and file-data frames deliver to,
    // which is how the page's answers get back to whoever reads the offered files.
    auto source = std::make_shared<ConsoleOfferSource>(c.files, std::move(offer->items));
    auto session = lookup(c, offer->sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    (void)session->files->offer_clipboard_files(std::move(source), false);
    return nlohmann::json(nullptr);
  }
  return nlohmann::json(nullptr);
}

// ---- commands ----

struct CommandRunner {
  // The visitor std::visit uses in carry_out, with one overload for each command. The overloads
  // take the command by non-const reference so they can move strings and lists out of the request,
  // which is not read again afterwards.
  ConsoleContext& c;

  // Goes through its own queueing function, with the whole session and the clock, because input
  // may have to wait behind files the page has just offered. The time stamped on it is that of the
  // dispatch, not that of the sending.
  Outcome operator()(command::Input& x) {
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    return controller::queue_console_input(*session, cm::Input{input_time(c), std::move(x.events)},
                                           client_of(c).clock());
  }
  Outcome operator()(command::Settings& x) {
    return queue_message(c, x.sid, cm::Settings{proto::clamp_quality_settings(x.settings)});
  }
  Outcome operator()(command::Keyframe& x) {
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    // Checked after the session, so an unknown session is still reported, and before the lookup of
    // the newest frame, which needs a stream in range. A stream out of range is answered as done
    // and nothing is queued.
    if (x.stream >= controller::kVideoStreams) return {};
    // The newest frame that arrived on the stream, 0 before any.
    const std::uint32_t after = session->shared ? session->shared->arrivals.newest(x.stream) : 0;
    return controller::queue_controller_command(*session->queue, cm::RequestKeyframe{after, x.stream});
  }
  Outcome operator()(command::Application& x) { return queue_message(c, x.sid, cm::Application{x.window}); }
  Outcome operator()(command::Display& x) { return queue_message(c, x.sid, cm::SelectDisplay{x.index}); }
  Outcome operator()(command::View& x) {
    // The size test matters because resize would also lengthen a shorter list, adding default
    // streams the page never asked for.
    if (x.streams.size() > controller::kVideoStreams) x.streams.resize(controller::kVideoStreams);
    return queue_message(c, x.sid, cm::View{std::move(x.streams)});
  }
  Outcome operator()(command::Audio& x) { return queue_message(c, x.sid, cm::Audio{x.enabled}); }
  Outcome operator()(command::Mic& x) {
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    // Packets from the page pass to the session only while this is on.
    session->mic_on.store(x.enabled);
    return controller::queue_controller_command(*session->queue, cm::Mic{x.enabled});
  }
  Outcome operator()(command::Privacy& x) { return queue_message(c, x.sid, cm::Privacy{x.on}); }
  Outcome operator()(command::Extend& x) { return queue_message(c, x.sid, cm::Extend{x.on}); }
  Outcome operator()(command::Clipboard& x) {
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    // Runs before the text is looked at, so an empty text also lets go of input held behind a file
    // offer, although nothing is sent for it.
    controller::mark_transfer_stopped(*session);
    if (x.text.empty()) return {};
    if (x.text.size() > controller::kMaxClipboardText) {
      return std::unexpected(failed("the clipboard text is too large"));
    }
    // Text takes the bulk lane, not the command queue, so a large paste doesn't sit among the
    // input messages.
    controller::send_clipboard_text(*session->bulk, std::move(x.text));
    return {};
  }
  Outcome operator()(command::ClipboardSync& x) {
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    // Sharing off: the host's last offered files no longer stand for its clipboard.
    if (!x.enabled && session->fetches) session->fetches->withdraw_peer_offer();
    if (session->clipboard) session->clipboard->set_sync(x.enabled);
    return {};
  }
  // Makes an outstanding offer of files moot just as new text does, with nothing to send.
  Outcome operator()(command::ClipboardCleared& x) {
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    controller::mark_transfer_stopped(*session);
    return {};
  }
  Outcome operator()(command::Ack& x) { return controller::ack_console_frame(client_of(c), x.sid, x.stream, x.seq); }
  // Succeeds for an unknown session too, so the page may repeat it without getting an error.
  Outcome operator()(command::Disconnect& x) {
    controller::disconnect_session(client_of(c), x.sid);
    return {};
  }
  Outcome operator()(command::TerminalOpen& x) {
    std::optional<proto::Resume> resume;
    // The token is parsed before the session is looked up, so a malformed one is reported as such
    // even when the session is unknown.
    if (x.resume) {
      auto token = parse_terminal_token(x.resume->token);
      if (!token) return std::unexpected(controller::err_invalid_terminal_token());
      resume = proto::Resume{*token, x.resume->offset};
    }
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    const proto::term_request::Open open{x.term, clamp_size(x.size), resume};
    // The terminal is registered only once the open request is queued, so a refused open leaves no
    // entry behind.
    auto queued = controller::queue_controller_command(*session->queue, cm::Terminal{proto::TermRequest{open}});
    // Only the output of terminals opened here is taken from the host.
    if (queued) session->shared->terminals.add(x.term);
    return queued;
  }
  Outcome operator()(command::TerminalInput& x) {
    // The limit is tested on the whole text before anything is queued, so input that is too large
    // is refused entirely and not cut off.
    if (x.data.size() > kMaxTerminalInput) return std::unexpected(failed("the terminal input is too large"));
    auto session = lookup(c, x.sid);
    if (!session) return std::unexpected(Problem::of(ProblemKind::noSession));
    // With pieces of 16,384 bytes, 1,048,576 bytes become 64 messages, queued in order. The first
    // refusal ends the loop and is returned; pieces queued before it stay queued. Empty input
    // queues nothing and succeeds.
    for (std::size_t at = 0; at < x.data.size(); at += kTerminalInputPiece) {
      const std::string_view piece = std::string_view(x.data).substr(at, kTerminalInputPiece);
      proto::term_request::Input input;
      input.id = x.term;
      input.data.assign(piece.begin(), piece.end());
      auto pushed = controller::queue_controller_command(*session->queue, cm::Terminal{proto::TermRequest{input}});
      if (!pushed) return pushed;
    }
    return {};
  }
  Outcome operator()(command::TerminalResize& x) {
    return queue_message(
        c, x.sid, cm::Terminal{proto::TermRequest{proto::term_request::Resize{x.term, clamp_size(x.size)}}});
  }
  Outcome operator()(command::TerminalAck& x) {
    return queue_message(c, x.sid, cm::Terminal{proto::TermRequest{proto::term_request::Ack{x.term, x.offset}}});
  }
  Outcome operator()(command::TerminalClose& x) {
    return queue_message(c, x.sid, cm::Terminal{proto::TermRequest{proto::term_request::Close{x.term}}});
  }
  Outcome operator()(command::Chat& x) {
    // A view into the command's own string, which must stay untouched until the copy in the last
    // line. The limit counts trimmed bytes, so 4096 letters with a space at each end still pass.
    const std::string_view text = trim_ascii(x.text);
    if (!lookup(c, x.sid)) return std::unexpected(Problem::of(ProblemKind::noSession));
    if (text.empty()) return {};
    if (text.size() > kMaxChatBytes) return std::unexpected(failed("the chat message is too long"));
    return queue_message(c, x.sid, cm::Chat{std::string(text)});
  }
  Outcome operator()(command::Fs& x) {
    return controller::send_file_manager_request(client_of(c), x.sid, std::move(x.request));
  }
  Outcome operator()(command::FsUploadChunk& x) {
    auto data = decode_upload_chunk(x.data_base64);
    if (!data) return std::unexpected(controller::err_invalid_base64_chunk());
    // The limit applies to the decoded bytes, not to the base64 text: 349,528 characters decode to
    // 262,146 bytes, which is already too many.
    if (data->size() > proto::kFsMaxChunk) return std::unexpected(failed("file manager chunk too large"));
    proto::fs_request::UploadChunk chunk;
    chunk.transfer_id = x.transfer_id;
    chunk.offset = x.offset;
    chunk.data = std::move(*data);
    chunk.eof = x.eof;
    return controller::send_file_manager_request(client_of(c), x.sid, std::move(chunk));
  }
};

}  // namespace

void carry_out(ConsoleContext& context, Request request) {
  if (auto* call = std::get_if<Call>(&request.body)) {
    auto result = carry_out_call(context, request.id, std::move(*call));
    if (result) send_console_reply(context.outbox, request.id, std::move(*result));
    return;
  }
  // Unlike a call, a command has its outcome at once, so each one is answered here. The reply
  // function writes nothing when the request had no id.
  auto outcome = std::visit(CommandRunner{context}, std::get<Command>(request.body));
  if (outcome) {
    send_console_reply(context.outbox, request.id, nlohmann::json(nullptr));
  } else {
    send_console_reply(context.outbox, request.id, std::unexpected(std::move(outcome.error())));
  }
}

void dispatch_console_text(ConsoleContext& context, std::string_view text) {
  auto request = decode_console_request(text);
  if (!request) {
    const std::string message = request.error().chain();
    logger()->debug("bad message from the console: {}", message);
    // The request as a whole could not be decoded, so its id is read separately to let the page
    // match the failure to what it sent. The first test asks whether an id could be read, the
    // second whether there was one.
    auto id = decode_console_request_id(text);
    if (id && *id) send_console_reply(context.outbox, *id, std::unexpected(failed(message)));
    return;
  }
  carry_out(context, std::move(*request));
}

namespace {

// Reads four bytes, lowest first, so 7 0 0 0 gives 7. The caller must have checked that they are
// there. Each byte is widened before the shift, since a byte of 128 or more shifted by 24 would
// not fit a signed int.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

}  // namespace

void route_console_binary(ConsoleContext& context, std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  // An acknowledgement is recognised by its exact length as well as its first byte: 1, session,
  // frame number and, in the ten-byte form, the stream. An eleven-byte frame starting with 1 falls
  // through to the file-data parser. Results are dropped because a binary frame has no id to
  // answer.
  if ((n == 9 || n == 10) && frame[0] == 1) {
    const std::uint8_t stream = n == 10 ? frame[9] : 0;
    (void)controller::ack_console_frame(client_of(context), u32_at(frame, 1), stream, u32_at(frame, 5));
    return;
  }
  if (n >= 5 && frame[0] == 2) {
    (void)controller::queue_console_mic_packet(client_of(context), u32_at(frame, 1), Bytes(frame.begin() + 5, frame.end()));
    return;
  }
  if (auto answer = parse_console_file_data(frame)) context.files->deliver(answer->first, std::move(answer->second));
}

namespace {

// [u32 ch little-endian][packet].
BinaryMessage media_frame(std::uint32_t ch, std::span<const std::uint8_t> packet) {
  // Channel 0x01020304 with the packet 9 8 becomes 4 3 2 1 9 8. The bytes are reserved up front so
  // the copy needs one allocation.
  auto frame = std::make_shared<std::vector<std::uint8_t>>();
  frame->reserve(4 + packet.size());
  for (int b = 0; b < 4; ++b) frame->push_back(static_cast<std::uint8_t>(ch >> (8 * b)));
  frame->insert(frame->end(), packet.begin(), packet.end());
  return BinaryMessage{std::move(frame)};
}

// One session's share of the console's queue: what it has waiting there is
// charged to its own budget until written. Output beyond the share is
// refused without touching the console; the session loses it, or ends when
// it must be delivered.
class SessionShare {
 public:
  // A share of 4096 bytes spread over 512 messages gives a smallest charge of 8. The lower bound
  // of 1 keeps a tiny share from making messages free.
  SessionShare(std::uint32_t ch, std::uint64_t bytes)
      : ch_(ch),
        budget_(ByteBudget::create(bytes)),
        min_charge_(std::max<std::uint64_t>(bytes / kSessionShareMessages, 1)) {}

  // Takes the share first and then tries the outbox. The permits travel with the message, so the
  // share gets its bytes back when the message is written and let go.
  bool offer(const ConsoleOutbox& outbox, OutboundMessage message) {
    auto share = budget_->try_take(std::max(message_cost(message), min_charge_));
    if (!share) {
      behind_->store(true);
      // Logged once for the life of the sink, since the flag is never reset; a flooding host would
      // otherwise fill the log.
      if (!warned_.exchange(true)) {
        logger()->warn("the console can't keep up with a session, dropping its output ch={}", ch_);
      }
      return false;
    }
    // Cleared before the outbox is tried, so if that refuses, the flag tells the sink's owner that
    // the share was not the cause.
    behind_->store(false);
    return outbox.try_send_with_byte_permits(std::move(message), std::move(*share)) == OutboxSend::Queued;
  }
  std::shared_ptr<const std::atomic<bool>> behind() const { return behind_; }

 private:
  std::uint32_t ch_;
  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t min_charge_;
  // Shared, so the sink can read the flag through its own pointer; it is the reason for the last
  // refusal, not a permanent state.
  std::shared_ptr<std::atomic<bool>> behind_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> warned_{false};
};

}  // namespace

OutboxSend forward_media_to_console(const ConsoleOutbox& outbox, std::uint32_t ch, std::span<const std::uint8_t> packet) {
  return outbox.try_send_with_byte_permits(media_frame(ch, packet));
}

OutboxSend send_session_event_to_console(const ConsoleOutbox& outbox, std::uint32_t ch, SessionEvent event) {
  // The writer returns true when the message was refused, hence the swapped look of the two
  // results.
  return write_console_message_json(outbox, message::Event{ch, std::move(event)}) ? OutboxSend::Refused
                                                                                   : OutboxSend::Queued;
}

controller::ConsoleSink make_console_sink(ConsoleOutbox outbox, std::uint32_t ch, std::uint64_t share_bytes) {
  // Both lambdas below hold this one share, so media and events draw on the same budget and the
  // share lives as long as either of them.
  auto share = std::make_shared<SessionShare>(ch, share_bytes);
  controller::ConsoleSink sink;
  sink.behind = share->behind();
  sink.media = [outbox, ch, share](std::vector<std::uint8_t> packet) {
    return share->offer(outbox, media_frame(ch, packet));
  };
  // This lambda moves the outbox out of the parameter, so the media lambda, which copies it, has
  // to be built first.
  sink.event = [outbox = std::move(outbox), ch, share](SessionEvent e) {
    // The session's last word reaches the page even past its share.
    if (std::holds_alternative<event::Closed>(e)) {
      return send_session_event_to_console(outbox, ch, std::move(e)) == OutboxSend::Queued;
    }
    return share->offer(outbox, TextMessage{console_message_json(message::Event{ch, std::move(e)})});
  };
  return sink;
}

std::optional<proto::ResumeToken> parse_terminal_token(std::string_view text) {
  text = trim_ascii(text);
  // Exactly 32 digits decode to 16 bytes; the copy below relies on this test not to run past the
  // token.
  if (text.size() != 32) return std::nullopt;
  auto bytes = decode_hex(text);
  if (!bytes) return std::nullopt;
  proto::ResumeToken token{};
  std::copy(bytes->begin(), bytes->end(), token.begin());
  return token;
}

std::optional<std::vector<std::uint8_t>> decode_upload_chunk(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char ch : text) {
    // Line breaks inside the data are dropped before the strict decoder sees them: "YW\nJj\r\n" is
    // decoded as "YWJj". Other characters are kept, so a stray one makes the decoder refuse the
    // chunk.
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') continue;
    compact.push_back(ch);
  }
  auto bytes = decode_base64(compact);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace corvane::link::console
