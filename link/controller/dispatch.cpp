/*
 * Turns each message the host sends into events for the session's sink, cursor frames on its media
 * channel, or calls on the optional helpers the context holds. dispatch() picks the branch by the
 * message's type and hands cursors, terminals, file system answers, the clipboard and files to
 * their own handlers. Between messages the dispatcher keeps the cursor images by slot, the cursor
 * last referred to, and the undecoded tail of each terminal's output, so messages have to pass
 * through in the order they arrived. An error result means that the sink refused something or that
 * the host said goodbye. Two small classes guarded by a mutex hold the peer's latest file offer
 * and the ids of opened terminals.
 */
#include "link/controller/dispatch.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "link/controller/terminal_text.h"
#include "link/file_tables.h"
#include "link/files/remote_clip.h"
#include "link/files/serve.h"
#include "link/paths.h"

namespace corvane::link::controller {

namespace hm = proto::host_msg;
namespace te = proto::term_event;
namespace fr = proto::fs_response;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvane_link::controller::session"); }

// The highest value of each state enumeration this version names.
template <class E>
bool within(E value, E last) {
  // Both sides are compared as unsigned numbers, so this fits enumerations whose values run up to
  // the last one without gaps. The last value itself passes and the one after it does not; callers
  // then put a fallback of their own in its place.
  return static_cast<std::uint32_t>(value) <= static_cast<std::uint32_t>(last);
}

std::vector<std::uint8_t> shown_or_current(const proto::cbor::U8List& shown, std::uint8_t current) {
  // The result is never empty: with nothing listed and display 2 current, it is {2}.
  if (shown.empty()) return {current};
  return std::vector<std::uint8_t>(shown.begin(), shown.end());
}

}  // namespace

// One offer is held at a time, so a new one makes find() fail for the clip number of the one
// before.
void PeerOfferSlot::replace(proto::file_msg::Offer offer) {
  std::lock_guard lock(mutex_);
  offer_ = std::move(offer);
}

std::optional<proto::file_msg::Offer> PeerOfferSlot::find(std::uint32_t clip) const {
  std::lock_guard lock(mutex_);
  if (!offer_ || offer_->clip != clip) return std::nullopt;
  // The copy is made while the lock is still held, so the caller can go on using it when replace()
  // swaps the stored offer.
  return offer_;
}

// Brings the host's greeting into ranges the rest of the controller can rely on. Values this
// version has no name for are dropped from lists or replaced, and never turn the greeting into an
// error.
event::Hello normalise_hello(const proto::HostHello& h) {
  event::Hello e;
  e.hostname = h.hostname;
  e.os = h.os;
  e.version = h.version;
  e.displays = h.displays;
  e.current = h.current_display;
  e.shown = shown_or_current(h.shown, h.current_display);
  // A host that reports 0 streams counts as having 1, and one that reports 9 counts as having 4.
  e.max_streams = std::clamp<std::uint8_t>(h.max_streams, 1, 4);
  // Unknown codecs are left out one by one; the known ones keep the host's order.
  std::copy_if(h.codecs.begin(), h.codecs.end(), std::back_inserter(e.codecs),
               [](proto::Codec c) { return proto::is_known(c); });
  std::copy_if(h.actions.begin(), h.actions.end(), std::back_inserter(e.actions),
               [](proto::SystemAction a) { return proto::system_action_name(a).has_value(); });
  e.platform = within(h.platform, proto::HostPlatform::Ios) ? h.platform : proto::HostPlatform::Linux;
  e.touch = h.touch;
  return e;
}

// For events whose loss has to reach the caller: a refusal by the sink becomes an error carrying
// the sink's own reason, which the handlers return up through dispatch().
Result<void> HostMessageDispatch::must_deliver(SessionEvent event) {
  if (!ctx_.sink.send_event(std::move(event))) return fail("{}", ctx_.sink.refusal());
  return {};
}

// For events the session can do without: a refusal is dropped and dispatch() still reports
// success.
void HostMessageDispatch::may_deliver(SessionEvent event) { (void)ctx_.sink.send_event(std::move(event)); }

Result<void> HostMessageDispatch::dispatch(proto::HostMsg message) {
  const std::uint32_t sid = ctx_.sid;
  // The visitor takes each alternative by mutable reference, so the branches can move strings and
  // lists out of the message, which this call owns. A moved-from field must not be read again
  // further down the same branch.
  return std::visit(
      [&](auto& m) -> Result<void> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, hm::Hello>) {
          may_deliver(normalise_hello(m.hello));
        } else if constexpr (std::is_same_v<T, hm::Displays>) {
          may_deliver(event::Displays{std::move(m.displays), m.current, shown_or_current(m.shown, m.current)});
        } else if constexpr (std::is_same_v<T, hm::NoticeMsg>) {
          if (!m.notice) {
            logger()->debug("skipping a notice from a newer host sid={}", sid);
          } else {
            may_deliver(event::Notice{std::move(*m.notice)});
          }
        } else if constexpr (std::is_same_v<T, hm::Encoder>) {
          may_deliver(event::Encoder{m.info.stream, m.info.codec, std::move(m.info.name), m.info.hardware,
                                     m.info.width, m.info.height});
        } else if constexpr (std::is_same_v<T, hm::Cursor>) {
          return on_cursor(m);
        } else if constexpr (std::is_same_v<T, hm::Clipboard>) {
          on_clipboard(std::move(m.text));
        } else if constexpr (std::is_same_v<T, hm::Bye>) {
          // There is no default case on purpose of the flow below: a reason outside the two named
          // ones leaves the switch, is logged with its number and ends as hostEnded. Every path
          // through this branch returns an error.
          switch (m.reason) {
            case proto::ByeReason::Kicked: return std::unexpected(Problem::of(ProblemKind::kicked).to_error());
            case proto::ByeReason::CodeChanged:
              return std::unexpected(Problem::of(ProblemKind::codeChanged).to_error());
          }
          logger()->info("the host ended the session for a reason this version doesn't know sid={} reason={}", sid,
                         static_cast<std::uint32_t>(m.reason));
          return std::unexpected(Problem::of(ProblemKind::hostEnded).to_error());
        } else if constexpr (std::is_same_v<T, hm::CursorImage>) {
          return on_cursor_image(std::move(m));
        } else if constexpr (std::is_same_v<T, hm::Direct>) {
          // The result of try_send is ignored, so an offer the channel doesn't take is lost
          // without ending the session.
          if (ctx_.direct_offers) {
            (void)ctx_.direct_offers->try_send(std::move(m.offer));
          } else {
            logger()->debug("dropping a direct-path offer sid={}", sid);
          }
        } else if constexpr (std::is_same_v<T, hm::Mic>) {
          const auto state = within(m.state, proto::MicState::NoDriver) ? m.state : proto::MicState::Unsupported;
          may_deliver(event::Mic{state, std::move(m.detail)});
        } else if constexpr (std::is_same_v<T, hm::File>) {
          // The inner message is optional. An empty one is passed over as a success, as are empty
          // terminal and file system messages further down.
          if (m.msg) on_file(std::move(*m.msg));
        } else if constexpr (std::is_same_v<T, hm::Privacy>) {
          const auto state =
              within(m.state, proto::PrivacyState::Failed) ? m.state : proto::PrivacyState::Unavailable;
          may_deliver(event::Privacy{state, std::move(m.detail)});
        } else if constexpr (std::is_same_v<T, hm::Gamepad>) {
          const auto state =
              within(m.state, proto::GamepadSupport::Failed) ? m.state : proto::GamepadSupport::Unsupported;
          may_deliver(event::Gamepad{state, std::move(m.detail)});
        } else if constexpr (std::is_same_v<T, hm::Rumble>) {
          // Pads are numbered 0 to 3; a rumble for pad 4 or above is logged and goes no further.
          if (m.pad < 4) {
            may_deliver(event::Rumble{m.pad, m.large, m.small});
          } else {
            logger()->debug("ignoring rumble for an unknown pad sid={} pad={}", sid, m.pad);
          }
        } else if constexpr (std::is_same_v<T, hm::Terminal>) {
          if (m.event) return on_terminal(std::move(*m.event));
        } else if constexpr (std::is_same_v<T, hm::Extension>) {
          const auto state =
              within(m.state, proto::ExtensionState::Failed) ? m.state : proto::ExtensionState::Unavailable;
          may_deliver(event::Extension{state});
        } else if constexpr (std::is_same_v<T, hm::Applications>) {
          // The fallback for an unknown state is the last known one, so a state from a newer host
          // is shown as a failure, while the window list is still passed on.
          const auto state =
              within(m.state, proto::ApplicationsState::Failed) ? m.state : proto::ApplicationsState::Failed;
          may_deliver(event::Applications{state, std::move(m.windows), m.first_seq});
        } else if constexpr (std::is_same_v<T, hm::MediaPath>) {
          logger()->debug("host selected the media path sid={} direct={}", sid, m.direct);
          if (ctx_.paths) ctx_.paths->on_host_media_path(m.direct);
        } else if constexpr (std::is_same_v<T, hm::Chat>) {
          return must_deliver(event::Chat{std::move(m.sender), std::move(m.text)});
        } else if constexpr (std::is_same_v<T, hm::Fs>) {
          if (m.response) return on_fs(std::move(*m.response));
        }
        // Reached by the branches that don't return by themselves, which includes those whose
        // event the sink may have refused.
        return {};
      },
      static_cast<proto::HostMsg::variant&>(message));
}

// Sends the current visibility, with the slot's pixels if with_image is set. In that case the slot
// must hold an image, since it is dereferenced without a check: on_cursor() tests for it first and
// on_cursor_image() has just stored it. Without an image the slot number isn't put into the
// update.
Result<void> HostMessageDispatch::send_cursor(std::uint8_t slot, bool with_image) {
  proto::CursorUpdate update;
  update.visibility = visibility_;
  auto& cached = cursors_[slot];
  if (with_image) {
    const auto& img = cached->image;
    update.slot = slot;
    update.image = proto::CursorUpdate::Image{
        img.rgba, proto::pack_cursor_shape(img.width, img.height, img.hot_x, img.hot_y)};
    // From now on on_cursor() refers to this slot by number instead of sending the pixels again,
    // until a newer image replaces the entry and starts with the flag cleared.
    cached->sent = true;
  }
  if (!ctx_.sink.forward_media(proto::build_console_media_frame(update))) return fail("{}", ctx_.sink.refusal());
  return {};
}

Result<void> HostMessageDispatch::on_cursor(const hm::Cursor& cursor) {
  // Stored before anything is sent, because send_cursor() reads it, also later when a missing
  // image arrives.
  visibility_ = cursor.visibility;
  // The range check has to come before the slot is used as an index. With no usable reference only
  // the visibility is sent, and clearing the pending one keeps a late image from bringing the old
  // cursor back.
  if (!cursor.reference || cursor.reference->slot >= proto::kCursorSlots) {
    pending_cursor_.reset();
    return send_cursor(0, false);
  }
  const std::uint8_t slot = cursor.reference->slot;
  pending_cursor_ = cursor.reference;
  auto& cached = cursors_[slot];
  // The image isn't here yet, so only the visibility goes out. Say slot 2 holds generation 4 and
  // the host refers to generation 5: the reference stays pending, and on_cursor_image() sends the
  // pixels as soon as generation 5 arrives.
  if (!cached || cached->generation != cursor.reference->generation) return send_cursor(slot, false);
  if (!cached->sent) return send_cursor(slot, true);
  proto::CursorUpdate update;
  update.visibility = visibility_;
  update.slot = slot;
  update.image = proto::CursorUpdate::AlreadySent{};
  if (!ctx_.sink.forward_media(proto::build_console_media_frame(update))) return fail("{}", ctx_.sink.refusal());
  return {};
}

Result<void> HostMessageDispatch::on_cursor_image(hm::CursorImage m) {
  // An unusable image is dropped as a success, so the session goes on and the slot keeps what it
  // had.
  if (!proto::is_usable_cursor_image(m.reference, m.image)) return {};
  const std::uint8_t slot = m.reference.slot;
  auto& cached = cursors_[slot];
  // With generation 7 cached, both 6 and a repeated 7 are dropped. Dropping the repeat also keeps
  // the sent flag, so the same pixels aren't sent twice.
  if (cached && cached->generation >= m.reference.generation) return {};  // images only move forward
  cached = CachedCursor{std::move(m.image), m.reference.generation, false};
  // An image that isn't the one being waited for just stays cached as unsent; on_cursor() sends it
  // when the host first refers to it.
  if (pending_cursor_ && *pending_cursor_ == m.reference) return send_cursor(slot, true);
  return {};
}

Result<void> HostMessageDispatch::on_terminal(proto::TermEvent event) {
  return std::visit(
      [&](auto& e) -> Result<void> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, te::Opened>) {
          // Bytes kept under this id from before would otherwise be put in front of the first new
          // output. This holds for a resumed terminal too.
          terminals_.erase(e.id);
          return must_deliver(event::TerminalOpened{e.id, encode_hex(e.token), e.offset, e.resumed});
        } else if constexpr (std::is_same_v<T, te::Output>) {
          // Without a list of opened terminals all output is ignored. The warning is given once
          // per dispatcher, not once per terminal, so a host that keeps sending can't fill the
          // log.
          if (!ctx_.terminals || !ctx_.terminals->contains(e.id)) {
            if (!warned_unopened_) {
              logger()->warn("ignoring output of terminals this controller didn't open sid={} term={}", ctx_.sid, e.id);
              warned_unopened_ = true;
            }
            return {};
          }
          std::vector<std::uint8_t> pending;
          auto tail = terminals_.find(e.id);
          // The kept bytes go in front of the new ones, so a character split over two messages is
          // decoded whole: with 2 bytes kept and 5 arriving, the decoder sees 7.
          if (tail != terminals_.end()) {
            pending.reserve(tail->second.size + e.data.size());
            pending.assign(tail->second.bytes.begin(), tail->second.bytes.begin() + tail->second.size);
            pending.insert(pending.end(), e.data.begin(), e.data.end());
          } else {
            pending = std::move(e.data);
          }
          // The decoder takes what it could decode out of the buffer; whatever is left in it
          // afterwards has to wait for the next message.
          auto decoded = decode_terminal_output(pending, false);
          // What stays is the start of one character: at most 3 bytes.
          if (pending.empty()) {
            // Entries exist only while bytes are waiting, which is why the terminal is removed
            // from the map here and not kept with size 0.
            if (tail != terminals_.end()) terminals_.erase(tail);
          } else {
            auto& kept = terminals_[e.id];
            kept.size = static_cast<std::uint8_t>(std::min(pending.size(), kept.bytes.size()));
            std::copy_n(pending.begin(), kept.size, kept.bytes.begin());
          }
          // The message only lengthened an unfinished character. No event goes out, and these
          // bytes are counted in consumed once the character can be decoded.
          if (decoded.consumed == 0) return {};
          return must_deliver(event::TerminalOutput{e.id, std::move(decoded.text),
                                                    static_cast<std::uint32_t>(decoded.consumed)});
        } else if constexpr (std::is_same_v<T, te::Exited>) {
          // Taken off the list first, so output that arrives for this id after its exit is
          // ignored.
          if (ctx_.terminals) ctx_.terminals->remove(e.id);
          if (auto it = terminals_.find(e.id); it != terminals_.end()) {
            // The bytes are copied before the erase, which invalidates the iterator they are read
            // through.
            std::vector<std::uint8_t> pending(it->second.bytes.begin(), it->second.bytes.begin() + it->second.size);
            terminals_.erase(it);
            if (!pending.empty()) {
              // Nothing more will follow, so the decoder is told this is the end and the waiting
              // bytes go out as output ahead of the exit event. If the sink refuses them, the exit
              // event isn't sent either.
              auto decoded = decode_terminal_output(pending, true);
              if (auto r = must_deliver(event::TerminalOutput{e.id, std::move(decoded.text),
                                                              static_cast<std::uint32_t>(decoded.consumed)});
                  !r) {
                return r;
              }
            }
          }
          return must_deliver(event::TerminalExited{e.id, e.code});
        } else {
          const auto error = proto::term_error_name(e.error) ? e.error : proto::TermError::Unavailable;
          return must_deliver(event::TerminalFailed{e.id, error, std::move(e.detail)});
        }
      },
      static_cast<proto::TermEvent::variant&>(event));
}

// Each response becomes one event under its own request or transfer number, and a refusal by the
// sink is returned as an error.
Result<void> HostMessageDispatch::on_fs(proto::FsResponse response) {
  return std::visit(
      [&](auto& r) -> Result<void> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, fr::Roots>) {
          return must_deliver(event::FsRoots{r.req_id, std::move(r.entries), std::move(r.home)});
        } else if constexpr (std::is_same_v<T, fr::Listed>) {
          return must_deliver(event::FsListed{r.req_id, std::move(r.path), std::move(r.parent),
                                              std::move(r.entries), r.truncated});
        } else if constexpr (std::is_same_v<T, fr::Ok>) {
          return must_deliver(event::FsOk{r.req_id});
        } else if constexpr (std::is_same_v<T, fr::Error>) {
          return must_deliver(event::FsError{r.req_id, r.transfer_id, r.code, std::move(r.message)});
        } else if constexpr (std::is_same_v<T, fr::DownloadMeta>) {
          return must_deliver(event::FsDownloadMeta{r.transfer_id, std::move(r.name), r.size});
        } else if constexpr (std::is_same_v<T, fr::DownloadChunk>) {
          // The data travels as base64 text, but the offset is passed on as the host gave it and
          // isn't scaled to the longer encoded form.
          return must_deliver(
              event::FsDownloadChunk{r.transfer_id, r.offset, proto::encode_base64_standard(r.data), r.eof});
        } else {
          return must_deliver(event::FsUploadAck{r.transfer_id, r.offset, r.done});
        }
      },
      static_cast<proto::FsResponse::variant&>(response));
}

void HostMessageDispatch::on_clipboard(std::string text) {
  // The host's clipboard moved on: its last offer of files is gone.
  if (ctx_.files) ctx_.files->withdraw_peer_offer();
  // Without a clipboard object the text goes to the sink as an event. With one, it is applied
  // while sync is on and dropped while sync is off.
  if (!ctx_.clipboard) {
    may_deliver(event::Clipboard{std::move(text)});
  } else if (ctx_.clipboard->sync_on()) {
    ctx_.clipboard->apply_text(text);
  }
}

namespace {

// Of the host's offer, only what a paste may place: single names that are
// plain file names, and of several items with one name the first; the image
// flag only for an offer of one item.
void keep_plain_items(proto::file_msg::Offer& offer) {
  // An image is one item as sent: a filtered-down selection is no picture.
  offer.image = offer.image && offer.items.size() == 1;
  offer.items = files::keep_plain_offer_items(offer.items);
  log::get("corvane_link::files::fetch")->debug("the peer offered clipboard files clip={} items={}", offer.clip,
                                                offer.items.size());
}

}  // namespace

void HostMessageDispatch::on_file(proto::FileMsg msg) {
  // Filtering happens in place before anyone else sees the message, so the file handlers, the
  // stored offer, the clipboard and the event all work from the same reduced list.
  if (auto* offer = std::get_if<proto::file_msg::Offer>(&msg)) keep_plain_items(*offer);
  if (ctx_.files) (void)ctx_.files->handle_file_message(msg);
  if (ctx_.own_files) (void)ctx_.own_files->handle_file_message(msg);
  if (auto* ready = std::get_if<proto::file_msg::Ready>(&msg); ready && ctx_.unconfirmed_offer) {
    (void)ctx_.unconfirmed_offer->update(
        [&](const std::optional<std::uint32_t>& clip) -> std::optional<std::optional<std::uint32_t>> {
          // The outer optional says whether to change anything, the inner one is the new value.
          // While clip 8 is waiting, a Ready for clip 7 leaves it alone and a Ready for clip 8
          // clears it.
          if (clip != ready->clip) return std::nullopt;  // another offer: still waiting
          return std::optional<std::uint32_t>{};
        });
  }
  auto* offer = std::get_if<proto::file_msg::Offer>(&msg);
  if (!offer) return;
  // Done before the sync check, so the latest offer can be looked up by its clip number whichever
  // way it is handled below.
  if (ctx_.peer_offer) ctx_.peer_offer->replace(*offer);
  // With sync on the clipboard takes over the offer, and this method neither raises an event nor
  // queues a Ready for it.
  if (ctx_.clipboard && ctx_.clipboard->sync_on()) {
    ctx_.clipboard->apply_files(
        files::PeerOffer{ctx_.exchange, std::make_shared<const files::Entries>(offer->items), offer->clip, offer->image});
    return;
  }
  // With a clipboard object whose sync is off, no event is raised, yet the Ready with the offer's
  // clip number is still queued below.
  if (!ctx_.clipboard) may_deliver(event::ClipboardFiles{offer->clip, offer->items});
  if (ctx_.queue) {
    (void)queue_controller_command(
        *ctx_.queue, proto::controller_msg::File{proto::FileMsg{proto::file_msg::Ready{offer->clip}}});
  }
}

std::size_t HostMessageDispatch::pending_terminal_bytes(std::uint32_t term) const {
  auto it = terminals_.find(term);
  return it == terminals_.end() ? 0 : it->second.size;
}

// Counts the terminals with an unfinished character waiting, not the open ones.
std::size_t HostMessageDispatch::terminal_entries() const { return terminals_.size(); }

void OpenedTerminals::add(std::uint32_t term) {
  std::lock_guard lock(mutex_);
  terms_.insert(term);
}

void OpenedTerminals::remove(std::uint32_t term) {
  std::lock_guard lock(mutex_);
  // Removing an id that isn't in the set does nothing, so an exit can be reported for a terminal
  // that was never added.
  terms_.erase(term);
}

bool OpenedTerminals::contains(std::uint32_t term) const {
  std::lock_guard lock(mutex_);
  return terms_.contains(term);
}

}  // namespace corvane::link::controller
