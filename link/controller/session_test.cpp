// A controller session against a scripted host through the test relay: the
// host's datagrams (probes, pongs), its sound with redundant copies, the
// microphone going the other way, messages of a newer host, the bulk lane,
// the gamepad refresh and the ways a session ends.
#include "link/controller/session.h"

#include <gtest/gtest.h>

#include "link/audio_redundancy.h"
#include "link/controller/requests.h"
#include "link/controller/scripted_host_test.h"
#include "link/fake_lane_conn.h"
#include "link/merge.h"
#include "link/paths.h"
#include "link/secure/seal.h"
#include "proto/datagram.h"

namespace corvane::link::controller {
namespace {

namespace hm = proto::host_msg;
namespace hd = proto::host_datagram;
namespace cd = proto::controller_datagram;
namespace cmsg = proto::controller_msg;
namespace ie = proto::input_event;
using namespace std::chrono_literals;

// An audio packet: kind 3, a 24-byte header, `seq`, capture time, payload.
Bytes audio_packet(std::uint32_t seq, std::uint8_t flags = 0) {
  Bytes p(24 + 20, static_cast<std::uint8_t>(seq));
  p[0] = 3;
  p[1] = flags;
  p[3] = 24;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  const std::uint64_t capture = 1000ull * seq;
  for (int i = 0; i < 8; ++i) p[16 + i] = static_cast<std::uint8_t>(capture >> (8 * i));
  return p;
}

class ScriptedSession : public testing::SessionThroughRelay {
 protected:
  void SetUp() override {
    SessionThroughRelay::SetUp();
    open_session();
    session_id = client->session(sid)->session_id;
    host_sealer.emplace(std::move(host->keys.control_datagram.seal), session_id);
  }

  void host_sends_datagram(const proto::HostDatagram& d) {
    auto sealed = seal_host_datagram(*host_sealer, d);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(host_conn->send_datagram(*sealed));
  }
  void host_sends_audio(const Bytes& payload) {
    auto sealed = secure::seal_audio_datagram(host->keys.audio.seal, session_id, payload);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(host_conn->send_datagram(*sealed));
  }
  // The next controller datagram the host opens and decodes.
  proto::ControllerDatagram host_datagram() {
    for (;;) {
      auto d = run(host_lanes.back()->control_datagrams.receive());
      EXPECT_TRUE(d);
      if (!d) return {};
      auto body = secure::open_datagram_body(host->keys.control_datagram.open, std::span(d->datagram));
      if (!body) continue;
      auto m = proto::decode_controller_datagram(*body);
      if (m && !m->is_newer()) return *m->message;
    }
  }
  // The payload of the next microphone datagram the host receives.
  Bytes host_audio() {
    auto d = run(host_lanes.back()->audio_datagrams.receive());
    EXPECT_TRUE(d);
    auto body = secure::open_datagram_body(host->keys.audio.open, std::span(*d));
    EXPECT_TRUE(body);
    return Bytes(body->begin(), body->end());
  }
  // A raw session message body on the host's control lane.
  void host_sends_body(Bytes body) {
    Bytes frame{0, 0, 0, 0};
    frame.insert(frame.end(), body.begin(), body.end());
    ASSERT_TRUE(secure::seal_frame(host->keys.control.seal, frame));
    ASSERT_TRUE(run(host->control_out->write_all(frame)));
  }
  template <class T>
  std::vector<T> events_of() const {
    return controller::events_of<T>(events);
  }

  std::uint64_t session_id = 0;
  std::optional<ControlDatagramSealer> host_sealer;
};

TEST_F(ScriptedSession, AProbeIsEchoedAndAPongIsARoundTrip) {
  // The first tick's ping goes out at once.
  EXPECT_TRUE(std::holds_alternative<cd::Ping>(host_datagram()));
  ASSERT_FALSE(events_of<event::Stats>().empty());
  EXPECT_EQ(events_of<event::Stats>()[0], (event::Stats{0, 0, std::nullopt, std::nullopt, 0, 0, 0, 0, false}));
  // A pong 10 ms old, then a probe: its echo says the pong was taken.
  host_sends_datagram(hd::Pong{micros_since_origin(clock.now()) - 10'000});
  host_sends_datagram(hd::Probe{123});
  for (;;) {
    auto d = host_datagram();
    if (auto* echo = std::get_if<cd::Echo>(&d)) {
      EXPECT_EQ(echo->t, 123u);
      break;
    }
  }
  const std::size_t before = events_of<event::Stats>().size();
  clock.advance(1s);
  run_until([&] { return events_of<event::Stats>().size() > before; });
  EXPECT_EQ(events_of<event::Stats>().back().rtt_ms, 10.0f);
  EXPECT_EQ(events_of<event::Stats>().back().jitter_ms, std::nullopt);
}

// The host measures each path with its own probes: the echo goes back on
// the path the probe came by, never on the other, and not at all when the
// direct connection it came on has gone.
TEST_F(ScriptedSession, AProbeIsEchoedOnThePathItCameBy) {
  auto [direct, host_direct] = link::testing::make_fake_conn_pair(io.get_executor());
  auto& paths = client->session(sid)->shared->paths;
  paths.set_direct(direct, {});
  ASSERT_TRUE(session_senders);
  const auto probe_over_direct = [&](std::uint64_t t) {
    auto sealed = seal_host_datagram(*host_sealer, hd::Probe{t});
    ASSERT_TRUE(sealed);
    deliver_datagram(*session_senders, std::move(*sealed), true);
  };
  // The echoes (by their t) the host got on the direct connection; each
  // datagram is opened once (the key refuses a replay).
  std::vector<std::uint64_t> echoes_over_direct;
  std::size_t opened = 0;
  const auto direct_echoes = [&] {
    auto sent = direct->sent_datagrams();
    for (; opened < sent.size(); ++opened) {
      auto body = secure::open_datagram_body(host->keys.control_datagram.open, std::span(sent[opened]));
      if (!body) continue;
      auto m = proto::decode_controller_datagram(*body);
      if (m && !m->is_newer()) {
        if (auto* echo = std::get_if<cd::Echo>(&*m->message)) echoes_over_direct.push_back(echo->t);
      }
    }
    return echoes_over_direct;
  };
  // The next echo the host gets over the relay.
  const auto relay_echo = [&] {
    for (;;) {
      auto d = host_datagram();
      if (auto* echo = std::get_if<cd::Echo>(&d)) return echo->t;
    }
  };

  probe_over_direct(1);
  run_until([&] { return !direct_echoes().empty(); });
  host_sends_datagram(hd::Probe{2});
  EXPECT_EQ(relay_echo(), 2u);  // the direct probe's echo didn't come this way
  EXPECT_EQ(direct_echoes(), std::vector<std::uint64_t>{1});

  paths.set_direct(nullptr, {});
  probe_over_direct(3);  // its connection is gone: no echo anywhere
  host_sends_datagram(hd::Probe{4});
  EXPECT_EQ(relay_echo(), 4u);
  EXPECT_EQ(direct_echoes(), std::vector<std::uint64_t>{1});
}

TEST_F(ScriptedSession, AMediaPathSwitchIsReportedAtOnceWithoutWaitingForTheTick) {
  run_until([&] { return !events_of<event::Stats>().empty() && clock.sleepers() > 0; });
  const std::size_t before = events_of<event::Stats>().size();
  auto [direct, peer] = link::testing::make_fake_conn_pair(io.get_executor());
  auto& paths = client->session(sid)->shared->paths;
  paths.set_direct(direct, {});
  ASSERT_TRUE(paths.set_direct_active(true));
  run_until([&] { return events_of<event::Stats>().size() > before; });
  EXPECT_TRUE(events_of<event::Stats>().back().direct);
  EXPECT_FALSE(paths.set_direct_active(false));
  run_until([&] { return events_of<event::Stats>().size() > before + 1; });
  EXPECT_FALSE(events_of<event::Stats>().back().direct);
  EXPECT_TRUE(closed_events().empty());
}

TEST_F(ScriptedSession, HostSoundIsDeliveredInOrderWithLostPacketsRecoveredFromLaterDatagrams) {
  AudioHistory history;
  std::vector<Bytes> payloads;
  for (std::uint32_t seq = 1; seq <= 4; ++seq) payloads.push_back(*build_redundant_audio_datagram(history, audio_packet(seq)));
  host_sends_audio(payloads[0]);
  host_sends_audio(Bytes(3, 0));  // malformed: nothing
  // The datagrams of 2 and 3 are lost; 4 carries 2 and 3 along.
  host_sends_audio(payloads[3]);
  host_sends_audio(payloads[3]);  // a duplicate delivers nothing
  host_sends_audio(payloads[1]);  // late: older than what was delivered
  run_until([&] { return media.size() >= 4; });
  settle();
  ASSERT_EQ(media.size(), 4u);
  for (std::uint32_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(media[seq - 1], audio_packet(seq)) << seq;
}

TEST_F(ScriptedSession, MicrophonePacketsReachTheHostWithTheirRedundantCopies) {
  ASSERT_TRUE(queue_console_mic_packet(*client, sid, audio_packet(1, 1)));  // off: dropped
  client->session(sid)->mic_on = true;
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(queue_console_mic_packet(*client, sid, audio_packet(seq, seq == 1 ? 1 : 0)));
  }
  AudioDeliveryState state;
  std::deque<std::vector<std::uint8_t>> out;
  EXPECT_EQ(unpack_redundant_audio_datagram(state, host_audio(), out), 0u);
  // The host lost the second datagram: the third brings its packet.
  (void)host_audio();
  EXPECT_EQ(unpack_redundant_audio_datagram(state, host_audio(), out), 1u);
  ASSERT_EQ(out.size(), 3u);
  for (std::uint32_t seq = 1; seq <= 3; ++seq) EXPECT_EQ(out[seq - 1], audio_packet(seq, seq == 1 ? 1 : 0));
}

TEST_F(ScriptedSession, ANewerHostsMessageIsSkippedAndItsUnknownGoodbyeEndsTheSessionForRetry) {
  host_sends_body({0x82, 0x18, 0x63, 0x80});  // [99, []]: a message this version doesn't know
  host_sends(hm::NoticeMsg{std::nullopt});
  host_sends(hm::Chat{"host", "hi"});
  run_until([&] { return !events_of<event::Chat>().empty(); });
  EXPECT_EQ(events_of<event::Chat>()[0], (event::Chat{"host", "hi"}));
  EXPECT_TRUE(events_of<event::Notice>().empty());
  host_sends(hm::Bye{static_cast<proto::ByeReason>(5)});
  run_until([&] { return client->session(sid) == nullptr; });
  ASSERT_EQ(closed_events().size(), 1u);
  EXPECT_EQ(closed_events()[0], (event::Closed{Problem::of(ProblemKind::hostEnded), true}));
}

TEST_F(ScriptedSession, TheBulkLaneCarriesHostMessagesAndItsEndLeavesTheSessionRunning) {
  auto lane = run(open_session_lane(*host_conn, clock, session_id, LaneKind::bulk()));
  ASSERT_TRUE(lane) << lane.error().chain();
  auto queued = proto::encode_host_msg_frame(hm::Fs{proto::FsResponse{proto::fs_response::Ok{9}}});
  Bytes frame(*queued.frame);
  ASSERT_TRUE(secure::seal_frame(host->keys.bulk.seal, frame));
  ASSERT_TRUE(run((*lane)->write_all(frame)));
  ASSERT_TRUE((*lane)->finish());
  run_until([&] { return !events_of<event::FsOk>().empty(); });
  host_sends(hm::Chat{"host", "still here"});
  run_until([&] { return !events_of<event::Chat>().empty(); });
  EXPECT_TRUE(closed_events().empty());
}

TEST_F(ScriptedSession, AVideoPacketNamingAnotherStreamEndsTheSession) {
  Bytes plain(24, 0);
  plain[0] = 1;
  plain[1] = 1;
  plain[3] = 24;
  plain[12] = 1;  // says stream 1
  auto lane = run(open_session_lane(*host_conn, clock, session_id, LaneKind::video(0)));
  ASSERT_TRUE(lane);
  Bytes frame{0, 0, 0, 0};
  frame.insert(frame.end(), plain.begin(), plain.end());
  ASSERT_TRUE(secure::seal_frame(host->keys.video[0].seal, frame));
  ASSERT_TRUE(run((*lane)->write_all(frame)));
  run_until([&] { return client->session(sid) == nullptr; });
  ASSERT_EQ(closed_events().size(), 1u);
  EXPECT_EQ(closed_events()[0].reason,
            Problem::with_detail(ProblemKind::failed, "a video packet of stream 1 came on stream 0"));
  EXPECT_TRUE(media.empty());
}

TEST_F(ScriptedSession, AHeldPadIsRestatedEveryHalfSecondUntilItRests) {
  auto queue = client->session(sid)->queue;
  const ie::Gamepad held{0, 0, 0, 0, 1200, 0, 0, 0};
  ASSERT_TRUE(queue_controller_command(*queue, cmsg::Input{5, {held}}));
  EXPECT_EQ(host_reads(), (proto::ControllerMsg{cmsg::Input{5, {held}}}));
  clock.advance(kGamepadRefreshTick);
  auto refresh = host_reads();
  ASSERT_TRUE(refresh);
  const auto& input = std::get<cmsg::Input>(*refresh);
  EXPECT_EQ(input.events, std::vector<proto::InputEvent>{held});
  EXPECT_NE(input.t, 5u);
  const ie::Gamepad rest{0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(queue_controller_command(*queue, cmsg::Input{6, {rest}}));
  EXPECT_EQ(host_reads(), (proto::ControllerMsg{cmsg::Input{6, {rest}}}));
  clock.advance(kGamepadRefreshTick);
  settle();
  ASSERT_TRUE(queue_controller_command(*queue, cmsg::Chat{"next"}));
  EXPECT_EQ(host_reads(), (proto::ControllerMsg{cmsg::Chat{"next"}}));
}

TEST_F(ScriptedSession, TheHostsRequestsForTheControllersOwnFilesAreAnsweredAndFailedFilesReachTheConsole) {
  auto session = client->session(sid);
  auto clip = session->files->offer_clipboard_image(std::make_shared<std::vector<std::uint8_t>>(32, 7));
  ASSERT_EQ(clip, 1u);
  EXPECT_EQ(*session->shared->unconfirmed_offer.get(), 1u);
  // Fetch 2 of a name the offer doesn't hold, then fetch 1 (not above 2).
  host_sends(hm::File{proto::FileMsg{proto::file_msg::Fetch{2, 1, {"other.png"}, 0, 32, std::nullopt, 32}}});
  host_sends(hm::File{proto::FileMsg{proto::file_msg::Fetch{1, 1, {"clipboard.png"}, 0, 32, std::nullopt, 32}}});
  EXPECT_EQ(host_reads(), (proto::ControllerMsg{cmsg::File{
                              proto::FileMsg{proto::file_msg::Failed{2, proto::FileError::NotFound}}}}));
  EXPECT_EQ(host_reads(), (proto::ControllerMsg{cmsg::File{
                              proto::FileMsg{proto::file_msg::Failed{1, proto::FileError::Invalid}}}}));
  host_sends(hm::File{proto::FileMsg{proto::file_msg::Ready{1}}});
  run_until([&] { return !*session->shared->unconfirmed_offer.get(); });

  session->files->send_file_event("report.pdf", proto::FileError::Denied);
  run_until([&] { return !events_of<event::FileError>().empty(); });
  EXPECT_EQ(events_of<event::FileError>()[0], (event::FileError{"report.pdf", proto::FileError::Denied}));

  host_sends(hm::Bye{proto::ByeReason::Kicked});
  run_until([&] { return client->session(sid) == nullptr; });
  EXPECT_TRUE(session->files->closed());
}

}  // namespace
}  // namespace corvane::link::controller
