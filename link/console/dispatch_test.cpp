// The dispatcher against a controller client whose session table holds one
// session made by hand: what each command queues for the host, what it
// answers, and the limits applied when a request is carried out.
#include "link/console/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "link/console/message.h"
#include "link/console/remote_files.h"
#include "link/console_outbox_test_support.h"
#include "link/controller/scripted_host_test.h"
#include "link/fake_lane_conn.h"
#include "link/file_tables.h"
#include "link/secure/seal.h"
#include "proto/controller_msg.h"
#include "proto/host_msg.h"

namespace corvane::link::console {
namespace {

namespace asio = boost::asio;
namespace cm = proto::controller_msg;
namespace ie = proto::input_event;

// Skips the four bytes that stand in front of the message in a queued frame. A message that fails
// to decode, or one of a newer kind, fails the test here.
proto::ControllerMsg decode(const controller::Frame& frame) {
  auto m = proto::decode_controller_msg(std::span(*frame).subspan(4));
  EXPECT_TRUE(m && !m->is_newer());
  return *m->message;
}

// Fixture for the tests that go through the dispatcher. The session is number 1 and its queues are
// read directly by the tests, which play both the page and the host's connection. No thread runs
// the io_context, so whatever a test sees after a send was done synchronously, unless the test
// polls it.
class ConsoleDispatch : public ::testing::Test {
 protected:
  ConsoleDispatch() {
    controller::ClientEnv env;
    env.clock = &clock_;
    // Parks any attempt to reach a relay on the manual clock. The tests advance that clock by far
    // less than 1000 hours, so the client never gets a relay and only the session made by hand
    // exists.
    env.connect_relay = [this](std::shared_ptr<const relay::RelaySettings>,
                               CertMismatchFlag) -> asio::awaitable<Result<relay::ConnectedRelay>> {
      co_await clock_.sleep_for(std::chrono::hours(1000));
      co_return fail("unreachable");
    };
    auto client = std::make_shared<controller::ControllerClient>(
        io_.get_executor(), std::make_shared<const relay::RelaySettings>(), secure::StaticKeypair{},
        [](std::uint32_t) {}, env);
    auto handle = std::make_shared<controller::ControllerClientHandle>(client, [](const controller::ServerState&) {});
    auto [outbox, receiver] = ConsoleOutbox::create(io_.get_executor());
    // The tests read the replies from this end, in place of the task that would write them to the
    // page.
    receiver_.emplace(std::move(receiver));
    ConsoleEnv console_env;
    console_env.clock = &clock_;
    context_.emplace(io_.get_executor(), nlohmann::json{{"hostname", "pc"}}, handle, outbox, console_env);

    auto [ours, theirs] = testing::make_fake_conn_pair(io_.get_executor());
    peer_ = theirs;
    session_ = std::make_shared<controller::ControllerSession>();
    session_->sid = 1;
    // Built on the manual clock, so waiting time in the queue passes only when a test advances it.
    session_->queue = std::make_shared<controller::CommandQueue>(io_.get_executor(), clock_);
    session_->bulk = std::make_shared<Channel<controller::Frame>>(io_.get_executor(), controller::kBulkFrames);
    session_->mic = std::make_shared<Channel<Bytes>>(io_.get_executor(), controller::kMicQueueDepth);
    session_->shared = std::make_shared<controller::SessionShared>(io_.get_executor(), clock_, ours,
                                                                   secure::SealKey(secure::AeadKey{}), 9);
    session_->task = std::make_unique<TaskSet>(io_.get_executor(), "test");
    // Puts the session in the table under the same number it carries. The fixture keeps its own
    // pointer, so the queues can still be read after a disconnect has taken the session out of the
    // table.
    client->insert_session(1, session_);
  }
  ~ConsoleDispatch() override {
    // The context goes first; the io_context then runs briefly so that what this leaves pending
    // can finish while the clock and the session still exist.
    context_.reset();
    io_.run_for(std::chrono::milliseconds(10));
  }

  // Dispatches the texts and returns every reply written meanwhile.
  std::vector<std::string> send(std::initializer_list<std::string_view> texts) {
    // All texts are dispatched before the first reply is read, so the replies come back in the
    // order they were written. A binary message among them would throw in std::get and fail the
    // test.
    for (std::string_view t : texts) dispatch_console_text(*context_, t);
    std::vector<std::string> out;
    while (auto p = receiver_->try_next()) out.push_back(std::get<TextMessage>(p->message).text);
    return out;
  }
  std::string send_one(std::string_view text) {
    auto out = send({text});
    EXPECT_EQ(out.size(), 1u) << text;
    // Gives an empty string when no reply came, so the caller's comparison fails cleanly instead
    // of reading from an empty list.
    return out.empty() ? std::string() : out.front();
  }
  // The messages queued for the host, oldest first, taken out.
  std::vector<proto::ControllerMsg> queued() {
    // Takes messages until the queue has none to give at the clock's present time, so each call
    // sees only what was queued since the last one.
    std::vector<proto::ControllerMsg> out;
    for (;;) {
      auto taken = session_->queue->take_next(clock_.now());
      if (!taken.frame) break;
      out.push_back(decode(*taken.frame));
    }
    return out;
  }
  // The counterpart of queued() for the bulk lane. The two are read separately so a test can tell
  // which lane a message took.
  std::vector<proto::ControllerMsg> bulk() {
    std::vector<proto::ControllerMsg> out;
    while (auto f = session_->bulk->try_receive()) out.push_back(decode(*f));
    return out;
  }

  ManualClock clock_;  // outlives the coroutines still parked in the context
  asio::io_context io_;
  std::optional<ConsoleOutboxReceiver> receiver_;
  std::optional<ConsoleContext> context_;
  std::shared_ptr<testing::FakeConn> peer_;
  std::shared_ptr<controller::ControllerSession> session_;
};

constexpr std::string_view kOk1 = R"({"type":"reply","id":1,"ok":null})";

std::string failed_reply(std::string_view detail) {
  // The doubled braces are fmt's escape for literal ones; only the detail is filled in.
  return fmt::format(R"({{"type":"reply","id":1,"err":{{"kind":"failed","detail":"{}"}}}})", detail);
}

// Covers commands that look the session up themselves and ones, such as ack and fsRoots, that
// leave it to the controller. Disconnect is the exception because it succeeds whether or not the
// session exists.
TEST_F(ConsoleDispatch, UnknownSessionsGetNoSessionExceptDisconnect) {
  for (std::string_view text : {
           R"({"id":1,"cmd":"input","sid":99,"events":[]})",
           R"({"id":1,"cmd":"keyframe","sid":99})",
           R"({"id":1,"cmd":"chat","sid":99,"text":"x"})",
           R"({"id":1,"cmd":"clipboard","sid":99,"text":"x"})",
           R"({"id":1,"cmd":"ack","sid":99,"seq":1})",
           R"({"id":1,"cmd":"fsRoots","sid":99,"reqId":1})",
           R"({"id":1,"cmd":"terminalClose","sid":99,"term":1})",
       }) {
    EXPECT_EQ(send_one(text), R"({"type":"reply","id":1,"err":{"kind":"noSession"}})") << text;
  }
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"disconnect","sid":99})"), kOk1);
  // Without an id nothing is written, whatever the result.
  EXPECT_TRUE(send({R"({"cmd":"chat","sid":99,"text":"x"})"}).empty());
  // The session that does exist must not have received any of these messages.
  EXPECT_TRUE(queued().empty());
}

// Frames 40 and 41 arrived on stream 1, so the request names 41. Stream 0 had no frame and gives
// 0.
TEST_F(ConsoleDispatch, KeyframeAsksAfterTheNewestArrivedFrameOfTheStream) {
  session_->shared->arrivals.append(1, 40, 1000);
  session_->shared->arrivals.append(1, 41, 1001);
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"keyframe","sid":1,"stream":1})"), kOk1);
  // The first text has no stream and so means stream 0. The second names stream 4, one past the
  // last of four, and must queue nothing, which is why only two messages are expected.
  send({R"({"cmd":"keyframe","sid":1})", R"({"cmd":"keyframe","sid":1,"stream":4})"});
  const auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::get<cm::RequestKeyframe>(q[0]), (cm::RequestKeyframe{41, 1}));
  EXPECT_EQ(std::get<cm::RequestKeyframe>(q[1]), (cm::RequestKeyframe{0, 0}));
}

TEST_F(ConsoleDispatch, SettingsAreClampedAndViewsCutToFourStreams) {
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"settings","sid":1,"settings":[0,50,720,true,9]})"), kOk1);
  // Reads the newest settings without taking them out, so the second check below sees the settings
  // that replaced these.
  auto latest = session_->queue->latest(0);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(std::get<cm::Settings>(decode(*latest)).settings,
            (proto::QualitySettings{1, 100, 720, true, proto::Codec::H264, false}));
  // The other end of the ranges: 200 is lowered to 120 and 500000 to 100000, where the first case
  // raised 0 to 1 and 50 to 100.
  send({R"({"cmd":"settings","sid":1,"settings":[200,500000,0,false,"h265"]})"});
  EXPECT_EQ(std::get<cm::Settings>(decode(*session_->queue->latest(0))).settings,
            (proto::QualitySettings{120, 100000, 0, false, proto::Codec::H265, false}));

  send({R"({"cmd":"view","sid":1,"streams":[[0],[1],[2],[3],[4],[5]]})"});
  auto q = queued();
  ASSERT_FALSE(q.empty());
  // Only the last message is examined because the settings sent above were never taken out and may
  // come before it.
  EXPECT_EQ(std::get<cm::View>(q.back()).streams.size(), 4u);
}

// Checks that removing the session queues a final release of all keys behind the input already
// there. Without it, the KeyA pressed here would stay down on the host.
TEST_F(ConsoleDispatch, InputIsQueuedInOrderAndDisconnectReleasesEverything) {
  send({R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyA","down":true},["text","hi"]]})"});
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"disconnect","sid":1})"), kOk1);
  EXPECT_EQ(context_->client->client()->session(1), nullptr);
  const auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::get<cm::Input>(q[0]).events,
            (std::vector<proto::InputEvent>{ie::Key{"KeyA", true}, ie::Text{"hi"}}));
  EXPECT_EQ(std::get<cm::Input>(q[1]).events, (std::vector<proto::InputEvent>{ie::ReleaseAll{}}));
  // A second disconnect finds no session and must still be answered as done.
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"disconnect","sid":1})"), kOk1);
}

// A paste typed right after the page offered files must reach the host
// after them: while the host hasn't confirmed the offer, input waits, in
// order, until the host confirms, new clipboard text or an emptied clipboard
// makes the offer moot, or a second has passed.
TEST_F(ConsoleDispatch, InputWaitsBehindAnUnconfirmedOfferOfFiles) {
  const auto key = [](const cm::Input& input) { return std::get<ie::Key>(input.events.at(0)).code; };
  struct Case {
    const char* name;
    std::function<void()> release;
  };
  // Each case is a different way to end the wait. The reference captures let them act on the
  // fixture's session, clock and dispatcher.
  const Case cases[] = {
      {"the host confirmed", [&] { session_->shared->unconfirmed_offer.set(std::nullopt); }},
      {"clipboard", [&] { send({R"({"cmd":"clipboard","sid":1,"text":"t"})"}); }},
      {"clipboardCleared", [&] { send({R"({"cmd":"clipboardCleared","sid":1})"}); }},
      {"a second passed", [&] { clock_.advance(controller::kHoldBackLimit); }},
  };
  for (const Case& c : cases) {
    // Puts the offer back to unconfirmed at the start of each round, since the previous case has
    // just released it.
    session_->shared->unconfirmed_offer.set(9);
    send({R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyV","down":true}]})",
          R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyW","down":true}]})"});
    // An io_context that has run out of work is stopped, and poll does nothing until restart is
    // called. Polling here gives the held input every chance to slip out before the test claims
    // that it is still waiting.
    io_.restart();
    io_.poll();
    EXPECT_TRUE(queued().empty()) << c.name;
    c.release();
    // The release only makes the waiting input ready; the io_context has to run again before it
    // reaches the queue.
    io_.restart();
    io_.poll();
    const auto q = queued();
    // Both messages must come out, in the order typed, so the second may not overtake the first
    // when the wait ends.
    ASSERT_EQ(q.size(), 2u) << c.name;
    EXPECT_EQ(key(std::get<cm::Input>(q[0])), "KeyV") << c.name;
    EXPECT_EQ(key(std::get<cm::Input>(q[1])), "KeyW") << c.name;
    (void)bulk();
  }
  // With nothing waiting for the host, input goes at once.
  session_->shared->unconfirmed_offer.set(std::nullopt);
  // No polling this time: input that has nothing to wait for must be in the queue before the
  // dispatch returns.
  send({R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyX","down":true}]})"});
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(ConsoleDispatch, TurningClipboardSharingOffRetiresTheHostsOffer) {
  session_->fetches = std::make_shared<FilesEngine>(io_.get_executor(), secure::Bytes32{});
  session_->fetches->on_peer_offer(4);
  // Turning sharing on must leave the offer alone, so the change seen after the next command comes
  // from turning it off.
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"clipboardSync","sid":1,"enabled":true})"), kOk1);
  EXPECT_TRUE(session_->fetches->is_peer_offer_current(4));
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"clipboardSync","sid":1,"enabled":false})"), kOk1);
  EXPECT_FALSE(session_->fetches->is_peer_offer_current(4));
  EXPECT_TRUE(session_->fetches->has_peer_offer(4));  // still listed and read
}

// Four texts are sent but two arrive: the blank one is answered as done without being sent, and
// the one of 4097 bytes is refused.
TEST_F(ConsoleDispatch, ChatIsTrimmedAndLimitedTo4096Bytes) {
  const std::string at_limit(4096, 'a');
  const std::string over_limit(4097, 'a');
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"chat","sid":1,"text":"  hello \n"})"), kOk1);
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"chat","sid":1,"text":"   "})"), kOk1);
  // The padded text is 4098 bytes long and passes, which shows that the limit is applied after
  // trimming.
  EXPECT_EQ(send_one(fmt::format(R"({{"id":1,"cmd":"chat","sid":1,"text":" {} "}})", at_limit)), kOk1);
  EXPECT_EQ(send_one(fmt::format(R"({{"id":1,"cmd":"chat","sid":1,"text":"{}"}})", over_limit)),
            failed_reply("the chat message is too long"));
  const auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::get<cm::Chat>(q[0]).text, "hello");
  EXPECT_EQ(std::get<cm::Chat>(q[1]).text, at_limit);
}

TEST_F(ConsoleDispatch, TerminalInputIsCutIntoPiecesAndTokensAreChecked) {
  const std::string mib(1'048'576, 'x');
  EXPECT_EQ(send_one(fmt::format(R"({{"id":1,"cmd":"terminalInput","sid":1,"term":3,"data":"{}"}})", mib)), kOk1);
  auto q = queued();
  // 1,048,576 bytes in pieces of 16,384 make exactly 64, with no shorter piece at the end.
  ASSERT_EQ(q.size(), 64u);
  for (const auto& m : q) {
    const auto& input = std::get<proto::term_request::Input>(*std::get<cm::Terminal>(m).request);
    EXPECT_EQ(input.id, 3u);
    EXPECT_EQ(input.data.size(), 16'384u);
  }
  // One byte more than the limit. The next look at the queue finds a single message, the terminal
  // open, so no piece of this input was queued.
  EXPECT_EQ(send_one(fmt::format(R"({{"id":1,"cmd":"terminalInput","sid":1,"term":3,"data":"{}x"}})", mib)),
            failed_reply("the terminal input is too large"));

  // Upper and lower case digits are mixed on purpose, and the request adds a space on both sides,
  // so one token checks both the trimming and the decoding.
  const std::string token = "00112233445566778899aabbccddEEFF";
  EXPECT_EQ(send_one(fmt::format(
                R"({{"id":1,"cmd":"terminalOpen","sid":1,"term":2,"size":[0,9999],"resume":{{"token":" {} ","offset":5}}}})",
                token)),
            kOk1);
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  const auto& open = std::get<proto::term_request::Open>(*std::get<cm::Terminal>(q[0]).request);
  // Each bound is hit once: 0 columns become 1 and 9999 rows become 500.
  EXPECT_EQ(open.size, (proto::TermSize{1, 500}));
  ASSERT_TRUE(open.resume.has_value());
  // The last two digits, FF, end up in the last of the 16 bytes, so the whole token was copied.
  EXPECT_EQ(open.resume->token[15], 0xFF);
  EXPECT_EQ(open.resume->offset, 5u);
  // In turn 33 digits, 31 digits, and 32 characters of which the last is not a hex digit.
  for (std::string_view bad : {"0011223344556677889900aabbccddee0", "0011223344556677889900aabbccdde",
                               "0011223344556677889900aabbccddeg"}) {
    EXPECT_EQ(send_one(fmt::format(
                  R"({{"id":1,"cmd":"terminalOpen","sid":1,"term":2,"size":[80,24],"resume":{{"token":"{}","offset":0}}}})",
                  bad)),
              failed_reply("invalid terminal token"))
        << bad;
  }
}

TEST_F(ConsoleDispatch, UploadChunksAndClipboardGoOnTheBulkLane) {
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"fsUploadChunk","sid":1,"transferId":4,"offset":0,"dataBase64":"YWJj","eof":true})"),
            kOk1);
  // In this raw string the backslashes reach the JSON parser, which turns them into real line
  // breaks, and the chunk decoder then has to skip those.
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"fsUploadChunk","sid":1,"transferId":4,"offset":3,"dataBase64":"YW\nJj\r\n","eof":false})"),
            kOk1);
  // Three characters without padding are not valid base64, so the strict decoder refuses them.
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"fsUploadChunk","sid":1,"transferId":4,"offset":0,"dataBase64":"YWJ","eof":true})"),
            failed_reply("invalid base64 chunk in fsUploadChunk"));
  const std::string big(349'528, 'A');  // 262,146 bytes once decoded
  EXPECT_EQ(send_one(fmt::format(
                R"({{"id":1,"cmd":"fsUploadChunk","sid":1,"transferId":4,"offset":0,"dataBase64":"{}","eof":true}})",
                big)),
            failed_reply("file manager chunk too large"));
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"clipboard","sid":1,"text":"copied"})"), kOk1);
  // One byte over 1 MiB, the smallest text that is refused.
  EXPECT_EQ(send_one(fmt::format(R"({{"id":1,"cmd":"clipboard","sid":1,"text":"{}"}})", std::string(1'048'577, 'c'))),
            failed_reply("the clipboard text is too large"));
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"fsList","sid":1,"reqId":6,"path":"/home"})"), kOk1);

  const auto b = bulk();
  // The two good chunks, the short clipboard text and the file listing, in the order sent. The
  // three refused requests left nothing on the lane.
  ASSERT_EQ(b.size(), 4u);
  const auto& first = std::get<proto::fs_request::UploadChunk>(*std::get<cm::Fs>(b[0]).request);
  EXPECT_EQ(first.data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(first.eof);
  EXPECT_EQ(std::get<proto::fs_request::UploadChunk>(*std::get<cm::Fs>(b[1]).request).offset, 3u);
  EXPECT_EQ(std::get<cm::Clipboard>(b[2]).text, "copied");
  EXPECT_EQ(*std::get<cm::Fs>(b[3]).request, proto::FsRequest(proto::fs_request::List{6, "/home"}));
  // None of this may go through the command queue, where it would stand between the user's input
  // and the host.
  EXPECT_TRUE(queued().empty());
}

TEST_F(ConsoleDispatch, BinaryFramesAreRoutedByTheirFirstByte) {
  session_->shared->arrivals.append(2, 7, 500);
  // 01 sid seq stream: acknowledges frame 7 of stream 2, which leaves the arrival queue.
  const std::vector<std::uint8_t> ack{1, 1, 0, 0, 0, 7, 0, 0, 0, 2};
  route_console_binary(*context_, ack);
  EXPECT_EQ(session_->shared->arrivals.size(2), 0u);
  // 11 bytes starting with 1 is no acknowledgement.
  session_->shared->arrivals.append(0, 8, 501);
  // It names frame 8 of stream 0, which is waiting, so if the length were not checked the arrival
  // queue would be emptied.
  std::vector<std::uint8_t> eleven{1, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0};
  route_console_binary(*context_, eleven);
  EXPECT_EQ(session_->shared->arrivals.size(0), 1u);
  // The 9-byte form acknowledges stream 0.
  eleven.resize(9);
  route_console_binary(*context_, eleven);
  EXPECT_EQ(session_->shared->arrivals.size(0), 0u);
}

TEST_F(ConsoleDispatch, MicrophonePacketsPassOnlyWhileTheMicrophoneIsOn) {
  Bytes packet(30, 0);
  packet[0] = 3;   // audio
  packet[3] = 24;  // header length
  // Type 2 and session 1, followed by the packet as it is. The session must receive the packet
  // without these five bytes.
  Bytes frame{2, 1, 0, 0, 0};
  frame.insert(frame.end(), packet.begin(), packet.end());
  route_console_binary(*context_, frame);
  // The microphone starts off, so a packet sent before the first mic command is dropped.
  EXPECT_FALSE(session_->mic->try_receive());
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"mic","sid":1,"enabled":true})"), kOk1);
  EXPECT_EQ(queued(), std::vector<proto::ControllerMsg>{cm::Mic{true}});
  route_console_binary(*context_, frame);
  EXPECT_EQ(session_->mic->try_receive(), packet);
  EXPECT_EQ(send_one(R"({"id":1,"cmd":"mic","sid":1,"enabled":false})"), kOk1);
  // The same frame that passed a moment ago is dropped again, so the flag is looked at for each
  // packet.
  route_console_binary(*context_, frame);
  EXPECT_FALSE(session_->mic->try_receive());
}

// The page's answers reach the request of the file bridge that waits for
// them: a listing by the call (never answered), a read by its data frame.
TEST_F(ConsoleDispatch, FileAnswersReachTheWaitingBridgeRequest) {
  // Both requests block until an answer arrives, so each gets its own thread and the test thread
  // plays the page.
  auto listing = std::async(std::launch::async, [this] { return context_->files->ask_list({"docs"}); });
  auto reading = std::async(std::launch::async, [this] { return context_->files->ask_read({"a"}, 0, 2); });
  std::map<std::string, std::uint32_t> reqs;
  // The two threads may write their requests in either order, so the numbers are filed under the
  // message type instead of being taken by position.
  while (reqs.size() < 2) {
    if (auto m = receiver_->try_next()) {
      auto j = nlohmann::json::parse(std::get<TextMessage>(m->message).text);
      reqs[j["type"].get<std::string>()] = j["req"].get<std::uint32_t>();
    }
  }
  while (context_->files->pending() < 2) std::this_thread::yield();
  // The call carries an id, yet no reply may be written for it. Its answer goes to the waiting
  // listing instead.
  EXPECT_TRUE(send({fmt::format(R"({{"id":7,"cmd":"fileListed","req":{},"entries":[]}})", reqs["fileList"])}).empty());
  const std::uint32_t r = reqs["fileRead"];
  // Type 3, then the request number with its lowest byte first, then four more bytes before the
  // data. Two bytes of the number are enough for the small numbers used here.
  route_console_binary(*context_, Bytes{3, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8), 0, 0,
                                        0xFF, 0xFF, 0xFF, 0xFF, 'o', 'k'});
  EXPECT_EQ(listing.get(), FileAnswer{std::vector<proto::FileEntry>{}});
  EXPECT_EQ(reading.get(), (FileAnswer{Bytes{'o', 'k'}}));
}

TEST(ConsoleSink, MediaAndEventsCarryTheChannel) {
  asio::io_context io;
  auto [outbox, receiver] = ConsoleOutbox::create(io.get_executor());
  // Each byte of this channel is different, so a wrong byte order would show. In the JSON below
  // the same number reads 16909060.
  auto sink = make_console_sink(outbox, 0x01020304);
  EXPECT_TRUE(sink.forward_media(Bytes{9, 8}));
  EXPECT_TRUE(sink.send_event(event::Closed{Problem::of(ProblemKind::hostEnded), false}));
  // The closed event skips the share but not the outbox, so the three messages are read in the
  // order they were sent.
  EXPECT_TRUE(sink.send_event(event::Chat{"host", "hi"}));
  auto media = receiver.try_next();
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(*std::get<BinaryMessage>(media->message).bytes, (Bytes{4, 3, 2, 1, 9, 8}));
  EXPECT_EQ(std::get<TextMessage>(receiver.try_next()->message).text,
            R"({"type":"event","ch":16909060,"event":{"type":"closed","reason":{"kind":"hostEnded"},"retry":false}})");
  EXPECT_EQ(std::get<TextMessage>(receiver.try_next()->message).text,
            R"({"type":"event","ch":16909060,"event":{"type":"chat","sender":"host","text":"hi"}})");
}

using testing::overflow_raised;

// A session's output fills at most its share of the console's queue: past
// it the session is refused (and says why) while the console, its other
// sessions and its last word ("closed") still get through.
TEST(ConsoleSink, ASessionPastItsShareIsRefusedAndTheConsoleGoesOn) {
  asio::io_context io;
  auto [outbox, receiver] = ConsoleOutbox::create(io.get_executor());
  auto sink = make_console_sink(outbox, 3, 4096);
  int taken = 0;
  while (sink.send_event(event::Chat{"host", "spam"})) ++taken;
  // Loose bounds, because the charge for one chat depends on the length of its JSON. What matters
  // is that the share of 4096 bytes takes several and then runs out.
  EXPECT_GT(taken, 10);
  EXPECT_LT(taken, 100);
  // Media is refused as well, since it draws on the budget the chat events have used up.
  EXPECT_FALSE(sink.forward_media(Bytes(100, 1)));
  EXPECT_EQ(sink.refusal(), controller::kConsoleBehindText);
  EXPECT_FALSE(overflow_raised(io, receiver));
  // A second sink has a share of its own, so it is not affected by the first one being full.
  EXPECT_TRUE(make_console_sink(outbox, 4, 4096).send_event(event::Chat{"other", "hi"}));
  EXPECT_TRUE(sink.send_event(event::Closed{Problem::of(ProblemKind::hostEnded), true}));
  // What the page took gives the share back.
  ASSERT_TRUE(receiver.try_next());
  // One chat was taken out, which frees enough of the share for another. That success also clears
  // the flag, so the refusal text no longer blames a slow console.
  EXPECT_TRUE(sink.send_event(event::Chat{"host", "again"}));
  EXPECT_EQ(sink.refusal(), controller::kConsoleClosedText);
}

// A listing larger than the queue's room is answered `failed` without
// ending the connection.
TEST(ConsoleListing, AListingTooLargeForTheQueueFailsAlone) {
  asio::io_context io;
  auto [outbox, receiver] = ConsoleOutbox::create(io.get_executor(), 16, 4096);
  nlohmann::json entries = nlohmann::json::array();
  // The shortest entry is 26 characters of JSON, so 200 of them need at least 5200 bytes and can't
  // fit in the 4096 of this outbox.
  for (int i = 0; i < 200; ++i) entries.push_back(nlohmann::json{{"path", {"file"}}, {"size", i}});
  send_listing_reply(outbox, 6, nlohmann::json{{"entries", entries}});
  EXPECT_FALSE(overflow_raised(io, receiver));
  auto reply = receiver.try_next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<TextMessage>(reply->message).text,
            R"({"type":"reply","id":6,"err":{"kind":"failed","detail":"the listing is too large to send"}})");
  // A listing that fits is still sent afterwards, so the failure above used up nothing.
  send_listing_reply(outbox, 7, nlohmann::json{{"entries", nlohmann::json::array()}});
  EXPECT_EQ(std::get<TextMessage>(receiver.try_next()->message).text, R"({"type":"reply","id":7,"ok":{"entries":[]}})");
}

// A host flooding the page through the real session ends its own session,
// with a reason, and leaves the console up: its notices are shed, the chat
// that can't be delivered ends it.
class FloodingHost : public controller::testing::SessionThroughRelay {};

TEST_F(FloodingHost, EndsItsOwnSessionAndNotTheConsole) {
  // Nobody writes to the page meanwhile: the page reads nothing.
  auto [outbox, receiver] = ConsoleOutbox::create(io.get_executor(), 1024, 1 << 20);
  // A share of 16,384 bytes charges at least 32 for each message. With nobody reading, at most 512
  // messages fit, far fewer than the host sends.
  sink = make_console_sink(outbox, 7, 16 << 10);
  open_session();
  Bytes frames;
  // Seals each message with the host's control key and appends it, so the frames must be written
  // in the same order in which they were sealed.
  const auto add = [&](const proto::HostMsg& m) {
    auto queued = proto::encode_host_msg_frame(m);
    Bytes frame(*queued.frame);
    ASSERT_TRUE(secure::seal_frame(host->keys.control.seal, frame));
    frames.insert(frames.end(), frame.begin(), frame.end());
  };
  for (int i = 0; i < 1000; ++i) add(proto::host_msg::NoticeMsg{proto::Notice{proto::notice::NoDisplays{}}});
  // The chats come after the notices, when the share is already full. Notices may be lost, but a
  // chat may not, so the first one refused ends the session.
  for (int i = 0; i < 1000; ++i) add(proto::host_msg::Chat{"host", "spam"});
  // The session may end before all of it was taken.
  (void)run(host->control_out->write_all(frames));
  // Leaving the client's table is the sign that the session has ended by itself; the test never
  // disconnects it.
  run_until([&] { return client->session(sid) == nullptr; });

  EXPECT_FALSE(overflow_raised(io, receiver));
  std::size_t notices = 0;
  std::optional<std::string> closed;
  // Reads everything the page would have received. Only the notices are counted, and the closed
  // event is kept for comparison.
  while (auto m = receiver.try_next()) {
    if (auto* text = std::get_if<TextMessage>(&m->message)) {
      if (text->text.find(R"("type":"notice")") != std::string::npos) ++notices;
      if (text->text.find(R"("type":"closed")") != std::string::npos) closed = text->text;
    }
  }
  EXPECT_LT(notices, 1000u);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed,
            R"({"type":"event","ch":7,"event":{"type":"closed","reason":{"kind":"failed",)"
            R"("detail":"the host sent more than the console could take"},"retry":true}})");
  // The console still takes what it has to say.
  EXPECT_FALSE(write_console_message_json(outbox, message::HostOnline{123456}));
}

}  // namespace
}  // namespace corvane::link::console
