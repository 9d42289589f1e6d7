/*
 * Pins the exact JSON text the console sends, since the web UI reads these key names and shapes.
 * The tests climb from single strings and numbers, through generic trees, whole messages and
 * session events, to replies and state reports passing through a real outbox. Most are tables of a
 * value and its wanted text, compared byte for byte, so a change of key order or number format
 * fails here.
 */
#include "link/console/message.h"

#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "link/console/json_writer.h"

namespace corvane::link::console {
namespace {

using controller::ServerState;

// Writes the event alone, without the "type":"event" wrapper and channel that console_message_json
// puts around it.
std::string event_json(const SessionEvent& e) {
  std::string out;
  write_session_event_json(out, e);
  return out;
}

TEST(ConsoleJsonWriter, StringsAndNumbers) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The row of control bytes gives its length explicitly, because its first byte is zero and would
  // otherwise end the string at once. Its last byte, 0x7f, is expected to pass through unescaped,
  // as are the slash and the UTF-8 sequences in the row below.
  const Case strings[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"/ \xc3\xa9 \xf0\x9f\x98\x80", "\"/ \xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : strings) {
    std::string out;
    write_json_string(out, c.text);
    EXPECT_EQ(out, c.want);
  }

  // One input with two wanted texts, because the fewest digits that read back differ by width: a
  // third needs 0.33333334 as a float but 0.3333333333333333 as a double.
  struct FloatCase {
    double value;
    std::string_view want32;
    std::string_view want64;
  };
  const FloatCase floats[] = {
      {30.0, "30.0", "30.0"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0.0", "0.0"},
      {1.0 / 3.0, "0.33333334", "0.3333333333333333"},
      // Plain decimal however large or small, never an exponent.
      {100000.0, "100000.0", "100000.0"},
      {2.5e6, "2500000.0", "2500000.0"},
      {1e-7, "0.0000001", "0.0000001"},
      {1e21, "1000000000000000000000.0", "1000000000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<double>::infinity(), "null", "null"},
      {-std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const FloatCase& c : floats) {
    std::string a;
    // Narrowing happens before writing, so 0.1 must print as the shortest text for the nearest
    // float, not as the longer digits of that float widened to a double.
    write_json_f32(a, static_cast<float>(c.value));
    EXPECT_EQ(a, c.want32) << c.value;
    std::string b;
    write_json_f64(b, c.value);
    EXPECT_EQ(b, c.want64) << c.value;
  }
  // Every float written reads back to itself.
  for (float f : {1e-30F, 3.4028235e38F, 123456.79F, 7e7F, 1.17549435e-38F}) {
    // These values sit near the ends of the float range, from the smallest normal 1.17549435e-38
    // to the largest finite 3.4028235e38, where plain decimal text gets long. The test checks the
    // round trip instead of spelling out the digits.
    std::string out;
    write_json_f32(out, f);
    EXPECT_EQ(std::strtof(out.c_str(), nullptr), f) << out;
    // Reading back would also succeed with an exponent, so its absence needs its own check.
    EXPECT_EQ(out.find_first_of("eE"), std::string::npos) << out;
  }
}

TEST(ConsoleJsonWriter, OkTreeSortsKeysByBytes) {
  // Keys are added out of order on purpose. Byte order puts "Zeta" before "code", since upper-case
  // Z is 0x5a and lower-case c is 0x63.
  nlohmann::json ok;
  ok["sid"] = 1;
  ok["code"] = "123 456";
  ok["hostName"] = "pc";
  // The integer -1 and the floating 2.0 keep their types in the tree, so one is written bare and
  // the other with ".0".
  ok["Zeta"] = nlohmann::json::array({-1, 2.0, nullptr, true});
  ok["x"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(console_message_json(message::Reply{7, ok, {}}),
            R"({"type":"reply","id":7,"ok":{"Zeta":[-1,2.0,null,true],"code":"123 456","hostName":"pc","sid":1,"x":null}})");

  // A list made up wholly of pairs that start with a string becomes an object in nlohmann::json,
  // not an array of arrays.
  nlohmann::json app{{"hostname", "h"}, {"version", "0.4.4"}, {"server", "r:443"},
                     {"pinned", false}, {"lang", "en"},        {"configPath", nullptr}};
  EXPECT_EQ(console_message_json(message::Reply{1, app, {}}),
            R"({"type":"reply","id":1,"ok":{"configPath":null,"hostname":"h","lang":"en","pinned":false,"server":"r:443","version":"0.4.4"}})");
}

TEST(ConsoleMessages, EachKind) {
  struct Case {
    ConsoleMessage message;
    std::string_view want;
  };
  // Covers all six alternatives of the variant, which also checks that the type names line up with
  // their indexes. The first row separates a successful null result from an unset one: "ok":null
  // must appear, while the rows with a Problem have no "ok" key at all.
  const Case cases[] = {
      {message::Reply{7, nlohmann::json(nullptr), {}}, R"({"type":"reply","id":7,"ok":null})"},
      {message::Reply{7, {}, Problem::of(ProblemKind::pairingFailed)},
       R"({"type":"reply","id":7,"err":{"kind":"pairingFailed"}})"},
      {message::Reply{1, {}, Problem::with_detail(ProblemKind::failed, "conflicting session modes")},
       R"({"type":"reply","id":1,"err":{"kind":"failed","detail":"conflicting session modes"}})"},
      {message::Reply{2, {}, Problem::incompatible_versions(3, 2)},
       R"({"type":"reply","id":2,"err":{"kind":"incompatible","server":3,"client":2}})"},
      {message::Reply{2, {}, Problem::peer_incompatible(9, 8)},
       R"({"type":"reply","id":2,"err":{"kind":"peerIncompatible","peer":9,"ours":8}})"},
      {message::Server{ServerState::connecting()}, R"({"type":"server","state":{"state":"connecting"}})"},
      {message::Server{ServerState::connected()}, R"({"type":"server","state":{"state":"connected"}})"},
      {message::Server{ServerState::disconnected(Problem::with_detail(ProblemKind::serverLost, "reset"))},
       R"({"type":"server","state":{"state":"disconnected","reason":{"kind":"serverLost","detail":"reset"}}})"},
      {message::HostOnline{123456}, R"({"type":"hostOnline","code":123456})"},
      {message::FileList{3, {"folder", "file"}}, R"({"type":"fileList","req":3,"path":["folder","file"]})"},
      {message::FileRead{4, {"a"}, 1048576, 5}, R"({"type":"fileRead","req":4,"path":["a"],"offset":1048576,"len":5})"},
      {message::Event{9, event::Closed{Problem::of(ProblemKind::kicked), false}},
       R"({"type":"event","ch":9,"event":{"type":"closed","reason":{"kind":"kicked"},"retry":false}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(console_message_json(c.message), c.want);
}

TEST(ConsoleEvents, EachShape) {
  // The negative x checks that display positions are written as signed numbers.
  proto::DisplayInfo d{0, "Main", -1920, 0, 1920, 1080, true};
  event::Hello hello{"pc", "Windows 11", "0.4.4", {d}, 0, {0}, 2, {proto::Codec::H264, proto::Codec::AV1},
                     proto::HostPlatform::Linux, false, {proto::SystemAction::Home}};
  // Kind 9 is expected back as the bare number 9, as a value without a name would be; the file
  // kind 4 below works the same way.
  proto::FsEntry fs{"a.txt", "/a.txt", proto::FsEntryKind{9}, 5, std::nullopt};
  proto::FileEntry fe;
  fe.path = {"dir", "f"};
  fe.kind = proto::FileKind{4};
  fe.size = 2;
  struct Case {
    SessionEvent event;
    std::string_view want;
  };
  // Besides the key order of each event, the rows pin two conventions. Enum values without a name
  // are written as numbers, such as codec 7 or file error 77, while named ones become strings such
  // as "h264". Empty optionals stay in the object as null instead of being left out, and the NaN
  // in the stats row ends up as null too.
  const Case cases[] = {
      {hello,
       R"({"type":"hello","hostname":"pc","os":"Windows 11","version":"0.4.4","displays":[{"index":0,"name":"Main","x":-1920,"y":0,"width":1920,"height":1080,"primary":true}],"current":0,"shown":[0],"maxStreams":2,"codecs":["h264","av1"],"platform":"linux","touch":false,"actions":["home"]})"},
      {event::Encoder{1, proto::Codec{7}, "openh264", false, 1280, 720},
       R"({"type":"encoder","stream":1,"codec":7,"name":"openh264","hardware":false,"width":1280,"height":720})"},
      {event::Stats{30, 4000.5F, std::nullopt, std::nullopt, std::numeric_limits<float>::quiet_NaN(), 1920, 1080, 42, true},
       R"({"type":"stats","fps":30.0,"kbps":4000.5,"rttMs":null,"jitterMs":null,"stallPct":null,"width":1920,"height":1080,"frames":42,"direct":true})"},
      {event::Notice{proto::notice::MissingPermissions{false, false}},
       R"({"type":"notice","notice":{"kind":"missingPermissions","screen":false,"input":false}})"},
      {event::Notice{proto::notice::CaptureFailed{"gone"}},
       R"({"type":"notice","notice":{"kind":"captureFailed","detail":"gone"}})"},
      {event::ClipboardFiles{3, {fe}},
       R"({"type":"clipboardFiles","clip":3,"items":[{"path":["dir","f"],"kind":4,"size":2,"mtime":null,"target":null}]})"},
      {event::FileError{"x", proto::FileError{77}}, R"({"type":"fileError","name":"x","error":77})"},
      {event::Mic{proto::MicState::Ready, std::nullopt}, R"({"type":"mic","state":"ready","detail":null})"},
      {event::Extension{proto::ExtensionState::On}, R"({"type":"extension","state":"on"})"},
      {event::Applications{proto::ApplicationsState::Active, {{5, "Editor", 800, 600}}, 11},
       R"({"type":"applications","state":"active","windows":[{"id":5,"title":"Editor","width":800,"height":600}],"firstSeq":11})"},
      {event::TerminalOpened{2, "ab000000000000000000000000000001", 7, true},
       R"({"type":"terminalOpened","term":2,"token":"ab000000000000000000000000000001","offset":7,"resumed":true})"},
      {event::TerminalExited{2, std::nullopt}, R"({"type":"terminalExited","term":2,"code":null})"},
      {event::TerminalExited{2, -1}, R"({"type":"terminalExited","term":2,"code":-1})"},
      {event::FsRoots{1, {fs}, std::nullopt},
       R"({"type":"fsRoots","reqId":1,"entries":[{"name":"a.txt","path":"/a.txt","kind":9,"size":5,"modified":null}],"home":null})"},
      {event::FsError{std::nullopt, 4, proto::FsErrorCode{40}, "m"},
       R"({"type":"fsError","reqId":null,"transferId":4,"code":40,"message":"m"})"},
      {event::FsDownloadChunk{4, 0, "YWJjZA==", true},
       R"({"type":"fsDownloadChunk","transferId":4,"offset":0,"dataBase64":"YWJjZA==","eof":true})"},
      {event::Chat{"host", "hi \"there\""}, R"({"type":"chat","sender":"host","text":"hi \"there\""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_json(c.event), c.want);
}

TEST(ConsoleMessages, RepliesAndServerStatesThroughTheOutbox) {
  boost::asio::io_context io;
  // The small capacity of 4 matters at the end of the test, where four messages must fill the
  // outbox.
  auto [outbox, receiver] = ConsoleOutbox::create(io.get_executor(), 4);
  // Empties the queue on each call, so every comparison sees only what was sent since the previous
  // one.
  auto texts = [&receiver] {
    std::vector<std::string> out;
    while (auto p = receiver.try_next()) out.push_back(std::get<TextMessage>(p->message).text);
    return out;
  };

  // Without an id nothing may be queued, even for an error; the comparison below therefore finds
  // only the reply with id 3.
  send_console_reply(outbox, std::nullopt, std::unexpected(Problem::of(ProblemKind::noSession)));
  send_console_reply(outbox, 3, nlohmann::json(nullptr));
  EXPECT_EQ(texts(), (std::vector<std::string>{R"({"type":"reply","id":3,"ok":null})"}));

  std::vector<ServerState> observed;
  ServerStateReporter reporter(outbox, [&](const ServerState& s) { observed.push_back(s); });
  const auto lost = [](std::string detail) {
    return ServerState::disconnected(Problem::with_detail(ProblemKind::serverLost, std::move(detail)));
  };
  // Six reports should give three messages. Both connecting states equal the reporter's starting
  // state and are held back, connected is sent, the first "a" is sent and its repeat held back,
  // and "b" is sent because its detail differs.
  for (const ServerState& s : {ServerState::connecting(), ServerState::connecting(), ServerState::connected(),
                               lost("a"), lost("a"), lost("b")}) {
    reporter.report(s);
  }
  // The observer is not filtered: it sees all six reports, including the three that produce no
  // message.
  EXPECT_EQ(observed.size(), 6u);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         R"({"type":"server","state":{"state":"connected"}})",
                         R"({"type":"server","state":{"state":"disconnected","reason":{"kind":"serverLost","detail":"a"}}})",
                         R"({"type":"server","state":{"state":"disconnected","reason":{"kind":"serverLost","detail":"b"}}})",
                     }));

  // A full outbox refuses without waiting.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(write_console_message_json(outbox, message::HostOnline{1}));
  // The queue was emptied by the comparison above, so the four sends just made fill it and this
  // fifth one is refused. True here means dropped.
  EXPECT_TRUE(write_console_message_json(outbox, message::HostOnline{2}));
}

}  // namespace
}  // namespace corvane::link::console
