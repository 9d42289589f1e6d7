// The host's messages as the web UI gets them: the hello's normalisation,
// newer hosts' values, the goodbye's Problems, the pointer cache, terminal
// output decoded across chunks, the clipboard with and without a local
// bridge, and which refusals of the console end the session.
#include "link/controller/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/controller/session.h"
#include "link/controller/terminal_text.h"
#include "link/secure/controller_handshake.h"

namespace corvane::link::controller {
namespace {

namespace hm = proto::host_msg;
namespace te = proto::term_event;
namespace fr = proto::fs_response;
using Bytes = std::vector<std::uint8_t>;

// The console's side: what arrived, and whether it takes more.
struct Console {
  std::vector<SessionEvent> events;
  std::vector<Bytes> media;
  bool open = true;

  ConsoleSink sink() {
    ConsoleSink s;
    s.event = [this](SessionEvent e) {
      if (open) events.push_back(std::move(e));
      return open;
    };
    s.media = [this](Bytes p) {
      if (open) media.push_back(std::move(p));
      return open;
    };
    return s;
  }
  template <class T>
  std::vector<T> all() const {
    return events_of<T>(events);
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  Console console;
  OpenedTerminals terminals;
  HostMessageDispatch dispatch{[this] {
    DispatchContext c{7, console.sink()};
    c.terminals = &terminals;
    return c;
  }()};

  Result<void> send(proto::HostMsg m) { return dispatch.dispatch(std::move(m)); }
  void ok(proto::HostMsg m) { ASSERT_TRUE(send(std::move(m))); }
};

TEST(NormaliseHello, ShownMaxStreamsCodecsActionsAndPlatform) {
  proto::HostHello h;
  h.hostname = "pc";
  h.current_display = 2;
  h.max_streams = 0;
  h.codecs = {proto::Codec::H264, static_cast<proto::Codec>(7), proto::Codec::AV1};
  h.actions = {proto::SystemAction::Home, static_cast<proto::SystemAction>(40), proto::SystemAction::Back};
  h.platform = static_cast<proto::HostPlatform>(9);
  h.touch = true;
  auto e = normalise_hello(h);
  EXPECT_EQ(e.shown, std::vector<std::uint8_t>{2});
  EXPECT_EQ(e.max_streams, 1);
  EXPECT_EQ(e.codecs, (std::vector<proto::Codec>{proto::Codec::H264, proto::Codec::AV1}));
  EXPECT_EQ(e.actions, (std::vector<proto::SystemAction>{proto::SystemAction::Home, proto::SystemAction::Back}));
  EXPECT_EQ(e.platform, proto::HostPlatform::Linux);
  EXPECT_TRUE(e.touch);
  EXPECT_EQ(e.hostname, "pc");

  h.max_streams = 9;
  h.shown.assign({1, 0});
  h.platform = proto::HostPlatform::Mac;
  e = normalise_hello(h);
  EXPECT_EQ(e.max_streams, 4);
  EXPECT_EQ(e.shown, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(e.platform, proto::HostPlatform::Mac);
}

// The host's direct-path offers go to the session's direct path unchanged
// and never wait: with four waiting, or none taken any more, they are lost
// and the session goes on; a session without a direct path drops them.
TEST(DirectOfferDispatch, OffersReachTheDirectPathWithoutWaitingAndNoneEndsTheSession) {
  boost::asio::io_context io;
  Console console;
  Channel<proto::DirectOffer> offers(io.get_executor(), kDirectOffers);
  DispatchContext context{3, console.sink()};
  context.direct_offers = &offers;
  HostMessageDispatch with_path(std::move(context));
  const auto offer = [](std::uint32_t round) {
    proto::DirectOffer o;
    o.round = round;
    o.addrs = {proto::SocketAddr::from_endpoint({boost::asio::ip::make_address("192.0.2.7"), 4433})};
    o.cert.fill(static_cast<std::uint8_t>(round));
    return o;
  };
  for (std::uint32_t round = 1; round <= 5; ++round) EXPECT_TRUE(with_path.dispatch(hm::Direct{offer(round)}));
  for (std::uint32_t round = 1; round <= 4; ++round) {
    auto got = offers.try_receive();
    ASSERT_TRUE(got) << round;
    EXPECT_EQ(*got, offer(round));
  }
  EXPECT_FALSE(offers.try_receive());  // the fifth found no room
  offers.close();
  EXPECT_TRUE(with_path.dispatch(hm::Direct{offer(6)}));

  HostMessageDispatch without_path{DispatchContext{4, console.sink()}};
  EXPECT_TRUE(without_path.dispatch(hm::Direct{offer(1)}));
  EXPECT_TRUE(console.events.empty());
}

TEST_F(DispatchTest, TheGoodbyesReasonIsTheSessionsProblem) {
  struct Case {
    std::uint32_t reason;
    ProblemKind kind;
  };
  for (const Case& c : {Case{0, ProblemKind::kicked}, Case{1, ProblemKind::codeChanged}, Case{5, ProblemKind::hostEnded}}) {
    auto r = send(hm::Bye{static_cast<proto::ByeReason>(c.reason)});
    ASSERT_FALSE(r);
    EXPECT_EQ(secure::error_to_connect_problem(r.error()), Problem::of(c.kind)) << c.reason;
  }
  EXPECT_TRUE(console.events.empty());
}

TEST_F(DispatchTest, StatesFromANewerHostBecomeNamedOnesAndKeepTheirDetail) {
  ok(hm::Mic{static_cast<proto::MicState>(20), "why"});
  ok(hm::Privacy{static_cast<proto::PrivacyState>(20), std::nullopt});
  ok(hm::Gamepad{static_cast<proto::GamepadSupport>(20), "pad"});
  ok(hm::Extension{static_cast<proto::ExtensionState>(20)});
  ok(hm::Applications{static_cast<proto::ApplicationsState>(20), {}, 3});
  ok(hm::Mic{proto::MicState::Ready, std::nullopt});
  ok(hm::NoticeMsg{std::nullopt});  // a notice kind this version doesn't know
  ok(hm::Rumble{4, 1, 2});          // no such pad
  ok(hm::Rumble{3, 1, 2});
  EXPECT_EQ(console.events, (std::vector<SessionEvent>{
                                event::Mic{proto::MicState::Unsupported, "why"},
                                event::Privacy{proto::PrivacyState::Unavailable, std::nullopt},
                                event::Gamepad{proto::GamepadSupport::Unsupported, "pad"},
                                event::Extension{proto::ExtensionState::Unavailable},
                                event::Applications{proto::ApplicationsState::Failed, {}, 3},
                                event::Mic{proto::MicState::Ready, std::nullopt},
                                event::Rumble{3, 1, 2},
                            }));
}

TEST_F(DispatchTest, DisplaysWithoutShownListShowTheCurrentOne) {
  ok(hm::Displays{{proto::DisplayInfo{0, "a"}, proto::DisplayInfo{1, "b"}}, 1, {}});
  ASSERT_EQ(console.all<event::Displays>().size(), 1u);
  EXPECT_EQ(console.all<event::Displays>()[0].shown, std::vector<std::uint8_t>{1});
}

// The pointer: the cursor packet's flags (byte 1), slot (byte 2) and size.
struct CursorPacket {
  std::uint8_t flags;
  std::uint8_t slot;
  std::size_t size;
  bool operator==(const CursorPacket&) const = default;
};
CursorPacket cursor_packet(const Bytes& p) { return {p.at(1), p.at(2), p.size()}; }

hm::CursorImage image(std::uint8_t slot, std::uint64_t generation, std::uint16_t w = 2, std::uint16_t h = 2,
                      int rgba_delta = 0) {
  hm::CursorImage m;
  m.reference = {slot, generation};
  m.image.width = w;
  m.image.height = h;
  m.image.rgba.assign(std::size_t(w) * h * 4 + rgba_delta, 0x7F);
  return m;
}

TEST_F(DispatchTest, ThePointerImageFollowsItsCursorAndIsThenCached) {
  const hm::Cursor shown{proto::CursorVisibility::Visible, proto::CursorRef{3, 7}};
  ok(shown);            // the image isn't here yet: visibility only
  ok(image(3, 7));      // the awaited image: sent with it
  ok(shown);            // the web UI holds it now
  ok(image(3, 6));      // older: ignored
  ok(image(3, 8, 0));   // empty: ignored
  ok(image(3, 8, 2, 2, -1));  // short pixels: ignored
  ok(image(32, 8));     // no such slot: ignored
  ok(hm::Cursor{proto::CursorVisibility::InVideo, proto::CursorRef{3, 7}});
  ok(hm::Cursor{proto::CursorVisibility::Hidden, std::nullopt});
  ok(hm::Cursor{static_cast<proto::CursorVisibility>(9), proto::CursorRef{40, 1}});
  ok(image(5, 1));      // not asked for: cached, nothing sent
  ok(hm::Cursor{proto::CursorVisibility::Visible, proto::CursorRef{5, 1}});
  std::vector<CursorPacket> got;
  for (const auto& p : console.media) got.push_back(cursor_packet(p));
  EXPECT_EQ(got, (std::vector<CursorPacket>{
                     {1, 0, 24},          // visible
                     {1 | 2, 3, 24 + 16},  // visible + image, slot 3
                     {1 | 4, 3, 24},      // visible + cached
                     {1 | 8 | 4, 3, 24},  // in the video, cached
                     {0, 0, 24},          // hidden
                     {1, 0, 24},          // a newer host's kind shows it; slot 40 doesn't exist
                     {1 | 2, 5, 24 + 16},
                 }));
  EXPECT_TRUE(console.events.empty());
}

TEST_F(DispatchTest, ARefusedPacketOrMustHaveEventEndsTheSessionOthersAreLost) {
  console.open = false;
  struct Case {
    const char* name;
    proto::HostMsg message;
    bool ends;
  };
  const Case cases[] = {
      {"cursor", hm::Cursor{proto::CursorVisibility::Visible, std::nullopt}, true},
      {"chat", hm::Chat{"a", "b"}, true},
      {"terminal", hm::Terminal{te::Exited{1, 0}}, true},
      {"file manager", hm::Fs{fr::Ok{4}}, true},
      {"mic", hm::Mic{proto::MicState::Ready, std::nullopt}, false},
      {"clipboard", hm::Clipboard{"x"}, false},
      {"encoder", hm::Encoder{proto::EncoderInfo{}}, false},
  };
  for (const Case& c : cases) {
    auto r = send(c.message);
    EXPECT_EQ(!r, c.ends) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), kConsoleClosedText) << c.name;
    }
  }
}

TEST_F(DispatchTest, FileManagerAnswersAndUnknownTerminalErrors) {
  ok(hm::Fs{fr::DownloadChunk{9, 100, {'h', 'i', '!', '?'}, true}});
  ok(hm::Fs{fr::Error{std::nullopt, 9, static_cast<proto::FsErrorCode>(77), "x"}});
  ok(hm::Fs{std::nullopt});  // a newer host's answer
  ok(hm::Terminal{te::Failed{2, static_cast<proto::TermError>(50), "d"}});
  ok(hm::Terminal{te::Opened{2, {0xAB, 0x01}, 5, true}});
  EXPECT_EQ(console.events,
            (std::vector<SessionEvent>{
                event::FsDownloadChunk{9, 100, "aGkhPw==", true},
                event::FsError{std::nullopt, 9, static_cast<proto::FsErrorCode>(77), "x"},
                event::TerminalFailed{2, proto::TermError::Unavailable, "d"},
                event::TerminalOpened{2, "ab01" + std::string(28, '0'), 5, true},
            }));
}

// Terminal output as text: each chunk gives the text of its whole
// characters and the raw bytes it stands for.
TEST_F(DispatchTest, TerminalOutputIsDecodedAcrossChunks) {
  terminals.add(1);
  auto out = [&](std::string bytes) { ok(hm::Terminal{te::Output{1, Bytes(bytes.begin(), bytes.end())}}); };
  out("ab\xE2\x82");   // "€" cut after two of its three bytes
  out("\xAC!");
  out("\xFF" "a");      // one invalid byte
  out("\xF0\x9F");      // a cut 4-byte character...
  ok(hm::Terminal{te::Exited{1, -2}});  // ...that never completes
  EXPECT_EQ(console.all<event::TerminalOutput>(),
            (std::vector<event::TerminalOutput>{{1, "ab", 2},
                                                {1, "\xE2\x82\xAC!", 4},
                                                {1, "\xEF\xBF\xBD" "a", 2},
                                                {1, "\xEF\xBF\xBD", 2}}));
  EXPECT_EQ(console.all<event::TerminalExited>(), (std::vector<event::TerminalExited>{{1, -2}}));
  EXPECT_EQ(dispatch.pending_terminal_bytes(1), 0u);
}

// A host choosing terminal ids makes the controller keep nothing for them:
// output is taken only for terminals opened here, and an open terminal
// keeps at most the 3 bytes of a character still arriving.
TEST_F(DispatchTest, TerminalOutputIsTakenOnlyForOpenedTerminalsAndKeepsAtMostACharacter) {
  for (std::uint32_t id = 100; id < 2100; ++id) ok(hm::Terminal{te::Output{id, Bytes(30'000, 'a')}});
  EXPECT_EQ(dispatch.terminal_entries(), 0u);
  EXPECT_TRUE(console.events.empty());

  terminals.add(5);
  Bytes chunk(30'000, 'b');
  chunk.insert(chunk.end(), {0xF0, 0x9F, 0x98});  // the start of a 4-byte character
  ok(hm::Terminal{te::Output{5, chunk}});
  EXPECT_EQ(dispatch.pending_terminal_bytes(5), 3u);
  ok(hm::Terminal{te::Output{5, Bytes{0x80, 'c'}}});  // its end
  EXPECT_EQ(dispatch.terminal_entries(), 0u);
  EXPECT_EQ(console.all<event::TerminalOutput>().back(), (event::TerminalOutput{5, "\xF0\x9F\x98\x80" "c", 5}));

  // Its exit ends what the host may send for it.
  ok(hm::Terminal{te::Exited{5, 0}});
  const std::size_t events = console.events.size();
  ok(hm::Terminal{te::Output{5, Bytes{'d'}}});
  EXPECT_EQ(console.events.size(), events);
}

TEST(TerminalText, InvalidSequencesAndTails) {
  struct Case {
    std::string in;
    bool final;
    std::string text;
    std::size_t consumed;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", false, "plain", 5},
      {"\xE2\x82", false, "", 0},                 // waiting for the third byte
      {"\xE2\x82", true, r, 2},                   // one replacement for the cut sequence
      {"\xE0\x80" "a", false, r + r + "a", 3},     // overlong lead: each byte its own
      {"\xED\xA0\x80", false, r + r + r, 3},      // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r, 4},  // above U+10FFFF
      {"\xE2\x82x", false, r + "x", 3},           // a broken sequence is one replacement
      {"\xC0\xAF", false, r + r, 2},
      {"\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80", 4},
      {"a\xF0\x9F\x98", false, "a", 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> pending(c.in.begin(), c.in.end());
    auto d = decode_terminal_output(pending, c.final);
    EXPECT_EQ(d.text, c.text) << ::testing::PrintToString(c.in);
    EXPECT_EQ(d.consumed, c.consumed) << ::testing::PrintToString(c.in);
    EXPECT_EQ(pending.size(), c.in.size() - c.consumed);
  }
}

// A local clipboard that records what the host's clipboard brought.
struct Bridge : ClipboardBridge {
  bool sync = false;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> offers;
  bool sync_on() const override { return sync; }
  void apply_text(const std::string& text) override { texts.push_back(text); }
  void apply_files(files::PeerOffer offer) override {
    offers.push_back(offer.clip);
    placed.push_back(std::move(offer));
  }
  std::vector<files::PeerOffer> placed;
};

class ClipboardDispatchTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ManualClock clock;
  CommandQueue queue{io.get_executor(), clock};
  PeerOfferSlot slot;
  Console console;
  // The exchange a bridge fetches the host's offers through.
  files::SessionFiles exchange{std::make_shared<FilesEngine>(io.get_executor(), secure::Bytes32{}), nullptr, &clock};

  HostMessageDispatch make(ClipboardBridge* bridge) {
    DispatchContext c{7, console.sink()};
    c.queue = &queue;
    c.peer_offer = &slot;
    c.clipboard = bridge;
    c.exchange = exchange;
    return HostMessageDispatch(std::move(c));
  }
  // The clips of the Ready answers queued for the host.
  std::vector<std::uint32_t> readies() {
    std::vector<std::uint32_t> out;
    while (auto f = queue.take_next(clock.now()).frame) {
      auto m = proto::decode_controller_msg(std::span(**f).subspan(4));
      auto& file = std::get<proto::controller_msg::File>(*m->message);
      out.push_back(std::get<proto::file_msg::Ready>(*file.msg).clip);
    }
    return out;
  }
  static hm::File offer(std::uint32_t clip) {
    proto::FileEntry item;
    item.path = {"a.txt"};
    return hm::File{proto::FileMsg{proto::file_msg::Offer{clip, {item}, false}}};
  }
};

TEST_F(ClipboardDispatchTest, WithoutABridgeTheWebUiGetsTextAndOffersWhichAreConfirmed) {
  auto d = make(nullptr);
  ASSERT_TRUE(d.dispatch(hm::Clipboard{"hello"}));
  ASSERT_TRUE(d.dispatch(offer(4)));
  EXPECT_EQ(console.all<event::Clipboard>(), (std::vector<event::Clipboard>{{"hello"}}));
  ASSERT_EQ(console.all<event::ClipboardFiles>().size(), 1u);
  EXPECT_EQ(console.all<event::ClipboardFiles>()[0].clip, 4u);
  EXPECT_EQ(readies(), std::vector<std::uint32_t>{4});
  EXPECT_TRUE(slot.find(4));
  EXPECT_FALSE(slot.find(3));
}

// Only single plain names can be pasted: paths, "..", NUL, slashes and
// names over 1024 bytes never reach the web UI, the stored offer or the
// local clipboard, and of two items with one name the first stays.
TEST_F(ClipboardDispatchTest, OffersKeepOnlyTheFirstItemOfEachPlainName) {
  const auto item = [](std::vector<std::string> path, std::uint64_t size = 1) {
    return proto::FileEntry{std::move(path), proto::FileKind::File, size, std::nullopt, std::nullopt};
  };
  const std::vector<proto::FileEntry> sent{
      item({"../../etc/passwd"}), item({"/etc/passwd"}), item({"a/b"}), item({"a\\b"}),
      item({std::string("x\0y", 3)}), item({std::string(5000, 'n')}), item({"dir", "inner"}),
      item({".."}), item({"."}), item({""}), item({}), item({"ok.txt"}, 1), item({"ok.txt"}, 2),
      item({std::string(1024, 'k')}), item({"..."}),
  };
  const std::vector<proto::FileEntry> kept{item({"ok.txt"}, 1), item({std::string(1024, 'k')}), item({"..."})};
  const auto offer = [&](std::uint32_t clip) {
    return hm::File{proto::FileMsg{proto::file_msg::Offer{clip, sent, false}}};
  };

  auto web = make(nullptr);
  ASSERT_TRUE(web.dispatch(offer(4)));
  ASSERT_EQ(console.all<event::ClipboardFiles>().size(), 1u);
  EXPECT_EQ(console.all<event::ClipboardFiles>()[0].items, kept);
  ASSERT_TRUE(slot.find(4));
  EXPECT_EQ(slot.find(4)->items, kept);

  Bridge bridge;
  bridge.sync = true;
  auto local = make(&bridge);
  ASSERT_TRUE(local.dispatch(offer(5)));
  ASSERT_EQ(bridge.placed.size(), 1u);
  EXPECT_EQ(*bridge.placed[0].items, kept);
  EXPECT_EQ(slot.find(5)->items, kept);
}

// A picture is an offer of one item as the host sent it: one of two items
// left after the filter is placed as files, not as an image.
TEST_F(ClipboardDispatchTest, TheImageFlagHoldsOnlyForAnOfferOfOneItem) {
  const auto item = [](std::string name) {
    return proto::FileEntry{{std::move(name)}, proto::FileKind::File, 10, std::nullopt, std::nullopt};
  };
  struct Case {
    std::vector<proto::FileEntry> items;
    bool image;
    bool placed_as_image;
  };
  const Case cases[] = {
      {{item("clipboard.png")}, true, true},
      {{item("clipboard.png"), item("../x")}, true, false},
      {{item("a.png"), item("b.png")}, true, false},
      {{item("clipboard.png")}, false, false},
  };
  Bridge bridge;
  bridge.sync = true;
  auto d = make(&bridge);
  std::uint32_t clip = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(d.dispatch(hm::File{proto::FileMsg{proto::file_msg::Offer{clip++, c.items, c.image}}}));
    ASSERT_FALSE(bridge.placed.empty());
    EXPECT_EQ(bridge.placed.back().image, c.placed_as_image) << c.items.size() << " items";
  }
}

TEST_F(ClipboardDispatchTest, ABridgeTakesItWhenSyncIsOnAndDropsItWhenOff) {
  Bridge bridge;
  auto d = make(&bridge);
  ASSERT_TRUE(d.dispatch(hm::Clipboard{"dropped"}));
  ASSERT_TRUE(d.dispatch(offer(1)));
  EXPECT_TRUE(bridge.texts.empty());
  EXPECT_TRUE(bridge.offers.empty());
  EXPECT_EQ(readies(), std::vector<std::uint32_t>{1});  // confirmed, not placed

  bridge.sync = true;
  ASSERT_TRUE(d.dispatch(hm::Clipboard{"kept"}));
  ASSERT_TRUE(d.dispatch(offer(2)));
  EXPECT_EQ(bridge.texts, std::vector<std::string>{"kept"});
  EXPECT_EQ(bridge.offers, std::vector<std::uint32_t>{2});
  EXPECT_EQ(bridge.placed[0].engine.tables, exchange.tables);  // fetched through the session's exchange
  EXPECT_TRUE(readies().empty());  // the bridge confirms once it placed them
  EXPECT_TRUE(console.events.empty());
  EXPECT_TRUE(slot.find(2));
}

}  // namespace
}  // namespace corvane::link::controller
