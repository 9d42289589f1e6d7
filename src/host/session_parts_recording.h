// Test support (test code only): session parts that record every call in
// one list, in order, and whose answers and watched values the test sets.
// Each part forwards to its `RecordingHost` and keeps it alive.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/host/session_parts.h"

namespace corvane::host::testing {

// Every part made here takes a strong reference through `shared_from_this()`, while the host holds
// none of the parts, so there is no ownership cycle. A test can therefore drop the session's parts
// and still read `calls`, including the lines written by the parts' destructors.
class RecordingHost : public std::enable_shared_from_this<RecordingHost> {
 public:
  // Made shared: the parts it makes hold it, so that it outlives them.
  static std::shared_ptr<RecordingHost> create(Clock& clock) { return std::make_shared<RecordingHost>(clock); }
  // Public only because `make_shared` needs it. A host built directly, outside a `shared_ptr`,
  // makes `make_parts` throw `std::bad_weak_ptr`, since the parts call `shared_from_this()` in
  // their constructors.
  explicit RecordingHost(Clock& clock) : clock(clock) {}

  // One line per call: "assign [0:0, 1:720]", "keep display", ...
  std::vector<std::string> calls;
  // Compares whole lines, not prefixes: after "privacy true" was recorded, `called("privacy
  // true")` holds but `called("privacy")` doesn't.
  bool called(std::string_view line) const { return std::ranges::find(calls, line) != calls.end(); }

  // Held by reference, so the clock must outlive the host and every part that keeps the host
  // alive.
  Clock& clock;
  // Desktop start.
  Result<DesktopStartInfo> start_info = DesktopStartInfo{};
  // Matters only when `start_info` brings no displays: the session then waits, and goes on with
  // `displays_after_wait`.
  bool virtual_displays_available = false;
  std::vector<proto::DisplayInfo> displays_after_wait;
  // Input.
  bool input_starts = true;
  // The session gets this very watch by reference, so a value set by the test counts as a change
  // the session can see. A successful probe overwrites it.
  Watch<GamepadReport> gamepads{GamepadReport{proto::GamepadSupport::Unsupported, std::nullopt}};
  // With none set, the session falls back on the current value of `gamepads`, which is Unsupported
  // unless the test changed it.
  std::optional<GamepadReport> gamepad_probe;  // none: the probe task fails
  // Sound.
  MicReport mic_probe{proto::MicState::Unsupported, std::nullopt};
  Watch<std::optional<std::uint64_t>> mic_owner{std::nullopt};
  // The microphone sink the session hands the host link.
  struct NoMicSink final : link::host::MicSink {
    // Packets are dropped and leave no line in `calls`.
    void push_packet(std::vector<std::uint8_t>) override {}
  };
  std::shared_ptr<link::host::MicSink> mic_sink = std::make_shared<NoMicSink>();
  // Null until the first `subscribe_audio()`. Each subscription gets a new watch, so a value set
  // here reaches only the latest one; an older `Audio` keeps its own.
  std::shared_ptr<Watch<std::optional<std::string>>> audio_status;  // of the current subscription
  // Null until the first `start_mic()`, and replaced by each later one. `probe_mic()` doesn't
  // touch it.
  std::shared_ptr<Watch<MicReport>> mic_state;                      // of the current passthrough
  // Clipboard: answered in order, then nothing.
  std::deque<ClipboardPoll> clipboard_polls;
  // Decides what the session does with copied files: with true it offers them, with false it
  // releases a ready source and ignores bare paths.
  bool files_engine = true;
  bool agent = false;
  // Looked at only when `agent` is true: the session then needs the tray to read copied paths, and
  // without it makes no offer.
  bool tray = false;
  // Virtual displays.
  Watch<PrivacyStateReport> privacy{PrivacyStateReport{proto::PrivacyState::Off, std::nullopt}};
  Watch<std::uint64_t> display_changes{0};
  std::optional<proto::ExtensionState> extension = proto::ExtensionState::Off;
  // Applications: whether the window stream runs.
  bool window_stream = false;
  // The flows the session made, and the pipelines of its streams.
  std::vector<std::shared_ptr<link::VideoFlow>> flows;
  // Indexed by stream number. The window pipeline of an application session is stream 0, so it
  // reads slot 0.
  std::array<std::uint32_t, kStreamSlots> last_keyframes{};

  // Stands for one running stream. The session's view may hold it longer than the part that made
  // it, hence its own reference to the host.
  struct Pipeline final : StreamPipeline {
    Pipeline(RecordingHost& host, std::size_t stream) : keep(host.shared_from_this()), host(host), stream(stream) {}
    void update_settings(const proto::QualitySettings& s) override {
      // Stream 1 at 60 fps and 8000 kbps, limited to 720 and with the cursor drawn, gives
      // "settings 1 fps=60 kbps=8000 max_short=720 cursor=true".
      host.calls.push_back(fmt::format("settings {} fps={} kbps={} max_short={} cursor={}", stream, s.fps,
                                       s.bitrate_kbps, s.max_short, s.draw_cursor));
    }
    void want_keyframe() override { host.calls.push_back(fmt::format("keyframe {}", stream)); }
    // Read from the host at each call, so a test can change the number while the stream runs. The
    // query itself isn't recorded.
    std::uint32_t last_keyframe() const override { return host.last_keyframes[stream]; }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& host;
    std::size_t stream;
  };

  // The displays and the virtual display record only for the desktop
  // kinds, the window stream only for an application session.
  SessionParts make_parts(const std::vector<std::shared_ptr<link::VideoFlow>>& session_flows,
                          proto::SessionMode kind = proto::SessionMode::Desktop) {
    // Replaces the flows of an earlier call, whereas `calls` and the watched values carry over, so
    // sessions made from one host share one list.
    flows = session_flows;
    // Chosen by exclusion: every kind other than Application and Terminal gets the desktop parts.
    // Parts not made stay null, and the session has to test for that.
    const bool desktop = kind != proto::SessionMode::Application && kind != proto::SessionMode::Terminal;
    SessionParts parts;
    if (desktop) parts.streams = std::make_unique<Streams>(*this);
    parts.power = std::make_unique<Power>(*this);
    parts.input = std::make_unique<Input>(*this);
    parts.sound = std::make_unique<Sound>(*this);
    parts.clipboard = std::make_unique<Clipboard>(*this);
    parts.files = std::make_unique<Files>(*this);
    if (desktop) parts.virtual_displays = std::make_unique<VirtualDisplays>(*this);
    if (kind == proto::SessionMode::Application) parts.applications = std::make_unique<Applications>(*this);
    return parts;
  }

 private:
  // Gives "[0:0, 1:720]" for two views and "[]" for none. The separator depends on whether
  // anything was written before this entry, so the first gets none.
  static std::string view_text(const std::vector<proto::StreamView>& view) {
    std::string text;
    for (const auto& v : view) text += fmt::format("{}{}:{}", text.empty() ? "" : ", ", v.display, v.max_short);
    return "[" + text + "]";
  }

  struct Streams final : DesktopStreams {
    explicit Streams(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    // Dropping the part signals its pipelines without waiting for them.
    ~Streams() override { h.calls.push_back("drop pipelines"); }
    // As with the other coroutines here, the body runs when the result is awaited, so the line is
    // recorded then and not when the function is called.
    boost::asio::awaitable<Result<DesktopStartInfo>> read_start_info() override {
      h.calls.push_back("read displays");
      co_return h.start_info;
    }
    bool virtual_displays_available() override { return h.virtual_displays_available; }
    boost::asio::awaitable<std::vector<proto::DisplayInfo>> wait_for_displays(Clock::duration limit) override {
      h.calls.push_back("wait for displays");
      // Sleeps for the full limit even if `displays_after_wait` is already filled, so a test has
      // to let its clock get past the limit.
      co_await h.clock.sleep_for(limit);
      co_return h.displays_after_wait;
    }
    boost::asio::awaitable<Result<bool>> assign_displays_to_streams(DesktopView& desktop,
                                                                    std::vector<proto::StreamView> view,
                                                                    const proto::QualitySettings& s) override {
      h.calls.push_back(fmt::format("assign {} cursor={}", view_text(view), s.draw_cursor));
      // Compared before the move below overwrites the old view; afterwards the two could no longer
      // be told apart.
      const bool changed = desktop.view != view;
      desktop.view = std::move(view);
      // Going from two views to one keeps the pipeline in slot 0 and drops the one in slot 1. A
      // slot that is already filled keeps its pipeline even if it now shows another display. Views
      // beyond `kStreamSlots` are stored but get no pipeline.
      for (std::size_t n = 0; n < kStreamSlots; ++n) {
        if (n < desktop.view.size()) {
          if (!desktop.streams[n]) desktop.streams[n] = std::make_shared<Pipeline>(h, n);
        } else {
          desktop.streams[n].reset();
        }
      }
      co_return changed;
    }
    boost::asio::awaitable<Result<std::optional<proto::ExtensionState>>> handle_displays_changed(
        DesktopView& desktop, const proto::QualitySettings&) override {
      // The view refers to the input thread weakly, so this records whether the thread is still
      // alive at the moment of the change.
      h.calls.push_back(fmt::format("displays changed input={}", !desktop.input.expired()));
      // An empty `extension` is a success with nothing to report, and the session then sends no
      // extension message.
      co_return h.extension;
    }
    boost::asio::awaitable<void> stop_all(DesktopView& desktop) override {
      h.calls.push_back("stop pipelines");
      // Only the pipelines go; `desktop.view` stays. Assigning the same view again makes new
      // pipelines but answers false, as the view didn't change.
      desktop.streams = {};
      co_return;
    }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct Power final : SessionPower {
    explicit Power(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    void keep_display_awake() override { h.calls.push_back("keep display awake"); }
    void release_display_awake() override { h.calls.push_back("release display awake"); }
    void reset_display_idle() override { h.calls.push_back("reset display idle"); }
    std::shared_ptr<void> keep_system_awake_for_terminal() override {
      h.calls.push_back("keep system awake");
      // The pointer is null but still owns a deleter, which `shared_ptr` runs when the last copy
      // goes; that is what records the release. The result therefore tests as false although it is
      // held. The deleter has a plain reference to the host, so the host must still exist at that
      // point.
      return std::shared_ptr<void>(nullptr, [&h = h](void*) { h.calls.push_back("system may sleep"); });
    }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct InputThreadRecord final : InputThread {
    explicit InputThreadRecord(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    void send_command(Command c) override {
      // Every command other than `Prepare` is recorded as "input release all".
      h.calls.push_back(c == Command::Prepare ? "input prepare" : "input release all");
    }
    void queue_batch(std::vector<proto::InputEvent> events, std::vector<proto::DisplayInfo> shown) override {
      // Keeps the counts only: three events with two displays shown give "input batch 3 shown 2".
      h.calls.push_back(fmt::format("input batch {} shown {}", events.size(), shown.size()));
    }
    void stop() override { h.calls.push_back("input stop"); }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct Input final : SessionInput {
    explicit Input(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    std::shared_ptr<InputThread> start_input_thread() override {
      h.calls.push_back("start input");
      // The attempt is recorded before the answer, so "start input" appears even when
      // `input_starts` is false and the session gets null.
      return h.input_starts ? std::make_shared<InputThreadRecord>(h) : nullptr;
    }
    void handle_gamepad_events(const std::vector<proto::InputEvent>& batch) override {
      h.calls.push_back(fmt::format("gamepad events {}", batch.size()));
    }
    void attach_to_gamepads() override { h.calls.push_back("attach gamepads"); }
    void leave_gamepads() override { h.calls.push_back("leave gamepads"); }
    void unplug_departed_pads() override { h.calls.push_back("unplug departed pads"); }
    Watch<GamepadReport>& gamepad_support() override { return h.gamepads; }
    boost::asio::awaitable<std::optional<GamepadReport>> probe_gamepads() override {
      h.calls.push_back("probe gamepads");
      // Set before answering, so the watch and the returned report agree. A failing probe leaves
      // the watch as it was.
      if (h.gamepad_probe) h.gamepads.set(*h.gamepad_probe);
      co_return h.gamepad_probe;
    }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct Audio final : AudioSubscription {
    Audio(RecordingHost& h, std::shared_ptr<Watch<std::optional<std::string>>> w)
        : keep(h.shared_from_this()), h(h), w(std::move(w)) {}
    // The session ends a subscription by dropping it, so the destructor is where the end can be
    // recorded.
    ~Audio() override { h.calls.push_back("unsubscribe audio"); }
    Watch<std::optional<std::string>>& status() override { return *w; }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
    std::shared_ptr<Watch<std::optional<std::string>>> w;
  };
  struct Mic final : MicPassthrough {
    Mic(RecordingHost& h, std::shared_ptr<Watch<MicReport>> w) : keep(h.shared_from_this()), h(h), w(std::move(w)) {}
    // Recorded when the session lets go of the passthrough; there is no separate stop call.
    ~Mic() override { h.calls.push_back("stop mic"); }
    Watch<MicReport>& state() override { return *w; }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
    std::shared_ptr<Watch<MicReport>> w;
  };

  struct Sound final : SessionSound {
    explicit Sound(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    Result<std::shared_ptr<AudioSubscription>> subscribe_audio() override {
      h.calls.push_back("subscribe audio");
      // Starts with no value, which the session takes as working sound. Setting a text makes it
      // report a failure, and clearing it a recovery.
      h.audio_status = std::make_shared<Watch<std::optional<std::string>>>(std::nullopt);
      return std::make_shared<Audio>(h, h.audio_status);
    }
    boost::asio::awaitable<MicReport> probe_mic() override {
      h.calls.push_back("probe mic");
      co_return h.mic_probe;
    }
    Result<MicStart> start_mic() override {
      h.calls.push_back("start mic");
      // One report serves as both the watch's first value and the answer, so the session doesn't
      // see a change right after the start. The test moves the state on through `mic_state`.
      const MicReport preparing{proto::MicState::Preparing, std::nullopt};
      h.mic_state = std::make_shared<Watch<MicReport>>(preparing);
      return MicStart{std::make_shared<Mic>(h, h.mic_state), preparing};
    }
    Watch<std::optional<std::uint64_t>>& mic_owner() override { return h.mic_owner; }
    void leave_virtual_mic() override { h.calls.push_back("leave mic"); }
    void end_virtual_mic_use() override { h.calls.push_back("end mic use"); }
    std::shared_ptr<link::host::MicSink> mic_sink() override { return h.mic_sink; }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct Clipboard final : SessionClipboard {
    explicit Clipboard(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    void restart_watch() override { h.calls.push_back("restart clipboard watch"); }
    boost::asio::awaitable<ClipboardPoll> poll() override {
      // Not recorded, so repeated polling doesn't fill the list. Once the queue is used up, each
      // further poll finds nothing.
      if (h.clipboard_polls.empty()) co_return clipboard_poll::Nothing{};
      auto next = std::move(h.clipboard_polls.front());
      h.clipboard_polls.pop_front();
      co_return next;
    }
    void apply_text(std::string text) override { h.calls.push_back(fmt::format("apply text {}", text)); }
    void apply_files(link::host::session_event::RemoteFiles offer) override {
      // Files are recorded by their clip number only, while `apply_text` records the text itself.
      h.calls.push_back(fmt::format("apply files {}", offer.clip));
    }
    void release_offer_source() override { h.calls.push_back("release offer source"); }
    void clear_unconfirmed_offer() override { h.calls.push_back("clear unconfirmed offer"); }
    bool has_files_engine() override { return h.files_engine; }
    void offer(ClipFileSource source) override { h.calls.push_back(fmt::format("offer {}", source.items)); }
    void release(ClipFileSource source) override { h.calls.push_back(fmt::format("release {}", source.items)); }
    bool agent_mode() override { return h.agent; }
    bool tray_connected() override { return h.tray; }
    boost::asio::awaitable<ClipFileSource> read_through_tray(std::vector<std::string> paths) override {
      h.calls.push_back("read through tray");
      // The source carries the number of paths and no content: three paths read this way are then
      // offered as "offer 3".
      co_return ClipFileSource{paths.size(), nullptr};
    }
    boost::asio::awaitable<ClipFileSource> read_here(std::vector<std::string> paths) override {
      h.calls.push_back("read here");
      // An empty list gives a source of zero items, which the session releases instead of
      // offering: "read here", then "release 0".
      co_return ClipFileSource{paths.size(), nullptr};
    }
    void release_link() override { h.calls.push_back("release clipboard"); }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct Files final : FilesDecline {
    explicit Files(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    void decline(link::host::session_event::RemoteFiles offer) override {
      h.calls.push_back(fmt::format("decline files {}", offer.clip));
    }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct VirtualDisplays final : SessionVirtualDisplays {
    explicit VirtualDisplays(RecordingHost& h) : keep(h.shared_from_this()), h(h) {}
    // Only recorded: the `privacy` watch doesn't follow, so a test that wants the state to change
    // must set it itself.
    void set_privacy(bool on) override { h.calls.push_back(fmt::format("privacy {}", on)); }
    void set_extension(bool on) override { h.calls.push_back(fmt::format("extension {}", on)); }
    // The same value that `handle_displays_changed` answers with, so both ways of learning the
    // state agree.
    std::optional<proto::ExtensionState> track_extension() override { return h.extension; }
    Watch<PrivacyStateReport>& privacy() override { return h.privacy; }
    Watch<std::uint64_t>& changes() override { return h.display_changes; }
    void leave() override { h.calls.push_back("leave virtual displays"); }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
  };

  struct Applications final : SessionApplications {
    // `window` records as stream 0 and holds its own reference to the host.
    explicit Applications(RecordingHost& h) : keep(h.shared_from_this()), h(h), window(h, 0) {}
    boost::asio::awaitable<std::vector<proto::Codec>> read_codecs() override {
      co_return std::vector<proto::Codec>{proto::Codec::H264};
    }
    boost::asio::awaitable<Result<void>> refresh() override {
      h.calls.push_back("refresh applications");
      co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> pick(std::optional<std::uint32_t> id,
                                              const proto::QualitySettings&) override {
      // Gives "pick 7" for id 7 and "pick none" without one. `window_stream` isn't changed, so the
      // test decides whether the pick led to a running stream.
      h.calls.push_back(fmt::format("pick {}", id ? fmt::format("{}", *id) : "none"));
      co_return Result<void>{};
    }
    bool running() override { return h.window_stream; }
    // Goes through the window's pipeline and is thus recorded as "settings 0 ...", just like a
    // desktop stream.
    void update_settings(const proto::QualitySettings& s) override { window.update_settings(s); }
    void set_max_short(std::uint16_t max_short) override {
      h.calls.push_back(fmt::format("window max_short {}", max_short));
    }
    // Never null, even while `running()` is false. It points into this part and is valid only as
    // long as the part is.
    StreamPipeline* pipeline() override { return &window; }
    boost::asio::awaitable<void> stop() override {
      h.calls.push_back("stop window stream");
      co_return;
    }
    std::shared_ptr<RecordingHost> keep;
    RecordingHost& h;
    Pipeline window;
  };
};

}  // namespace corvane::host::testing
