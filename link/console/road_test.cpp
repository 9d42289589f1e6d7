// The console's road through the test relay: a page (Beast) drives the
// console service, whose controller client connects through the relay to a
// scripted host built from the host's own handshake and lanes. Connect by
// pairing code and then by the known key, the reply's values against the
// host's, commands reaching the host in order, the host's messages reaching
// the page as events of the session's channel, disconnect releasing
// everything, and each refused connect giving its Problem. Clipboard files
// both ways: the page lists and reads the host's offer, and the host reads
// the files the page offered, the bytes answered by the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.h"
#include "link/console/page_client.h"
#include "link/controller/scripted_host_test.h"
#include "link/files/fetch.h"
#include "link/files/stream.h"
#include "proto/host_msg.h"

namespace corvane::link::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Ws = PageSocket;

// Every test starts with a page already attached to a running endpoint, and the scripted host is
// started before it. The endpoint, its client and the relay run on the fixture's io and clock, so
// run() and wait() have to drive them for anything to move.
class ConsoleRoad : public controller::testing::ScriptedHostThroughRelay {
 protected:
  void SetUp() override {
    ScriptedHostThroughRelay::SetUp();
    start_host();
    ConsoleEnv env;
    env.clock = &clock;
    // The service times its own handshake by env.clock and the client has a separate clock field.
    // Both point at the fixture's clock so the two sides share one notion of time.
    env.client.clock = &clock;
    auto e = ConsoleEndpoint::start(io.get_executor(), std::make_shared<RelayConsoleApp>(relay_settings("CtlPC")), env);
    ASSERT_TRUE(e) << e.error().chain();
    endpoint = std::move(*e);
    page = run(open_page());
    // These two reads also take the state frames off the socket. Without them the first
    // read_page() of a test would return a state frame and not the answer to its own command.
    EXPECT_EQ(read_page(), R"({"type":"server","state":{"state":"connecting"}})");
    EXPECT_EQ(read_page(), R"({"type":"server","state":{"state":"connected"}})");
  }
  // The null checks matter because a failed ASSERT in SetUp leaves page or endpoint unset. The
  // endpoint is stopped before the base fixture is torn down, since stop() cancels its tasks and
  // posts the closing of the acceptor to the executor.
  void TearDown() override {
    if (page) {
      boost::system::error_code ignored;
      page->next_layer().close(ignored);
    }
    if (endpoint) endpoint->stop();
    ScriptedHostThroughRelay::TearDown();
  }

  awaitable<std::shared_ptr<Ws>> open_page() {
    return open_console_page(endpoint->port(), std::string(endpoint->token()));
  }
  std::string read_page() { return run(read_page_frame(page)).data; }
  void page_sends(std::string text) { run(write_page_frame(page, {false, std::move(text)})); }

  // One connect call answered while the host serves it.
  std::pair<std::string, Result<secure::HostHandshakeOutcome>> connect(std::string call) {
    // The host begins serving before the page sends its call, and the page's reply is read only
    // after the host's side has ended. A refused handshake therefore comes back as an error in the
    // second member, next to the Problem text in the first.
    auto hosted = start(serve_one(gate));
    page_sends(std::move(call));
    auto host_side = wait(hosted);
    // A session's first statistics may come before its reply.
    std::string text = read_page();
    while (text.starts_with(R"({"type":"event")")) text = read_page();
    return {std::move(text), std::move(host_side)};
  }

  // One gate serves both connects of a test, so the host shows the same identity the second time.
  // That lets a key taken from it before the first session be presented in the next one.
  std::shared_ptr<secure::FakeHostGate> gate = [] {
    auto g = std::make_shared<secure::FakeHostGate>();
    g->state->pairing_code = "246810";
    return g;
  }();
  std::shared_ptr<ConsoleEndpoint> endpoint;
  std::shared_ptr<Ws> page;
};

TEST_F(ConsoleRoad, PairingThenKnownKeyCommandsEventsAndDisconnect) {
  const std::string host_key = encode_hex(secure::public_key_of(gate->state->identity));
  // The code is typed with a space here and comes back in the reply in the same form. The second
  // connect of this test sends it without the space, so both spellings must reach the same host.
  // Channel 7 is the tag expected on this session's events.
  auto [text, host] = connect(R"({"id":1,"cmd":"connect","code":"135 790","ch":7,"pairing":"246810"})");
  ASSERT_TRUE(host) << host.error().chain();
  const auto reply = nlohmann::json::parse(text);
  ASSERT_TRUE(reply.contains("ok")) << text;
  const auto& ok = reply["ok"];
  EXPECT_EQ(ok["sid"], 1);
  EXPECT_EQ(ok["code"], "135 790");
  EXPECT_EQ(ok["hostName"], "HostPC");
  EXPECT_EQ(ok["hostOs"], "TestOS");
  EXPECT_EQ(ok["hostKey"], host_key);
  // The page's value is compared with the one from the host's own handshake outcome, so this fails
  // if the two ends of the relay did not arrive at the same keys.
  EXPECT_EQ(ok["safety"], host->keys.safety);
  ASSERT_EQ(ok["resume"].size(), 16u);
  // The parsed checks above can't see the order of keys. This one works on the raw text: type and
  // id come first, the fields of ok follow in this order, and nothing stands after sid.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"type":"reply","id":1,"ok":\{"code":.*,"hostKey":.*,"hostName":.*,"hostOs":.*,"resume":\[.*\],"safety":.*,"sid":1\}\})"));

  // Commands reach the host in order.
  page_sends(R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyA","down":true},{"type":"text","text":"hi"}]})");
  page_sends(R"({"id":2,"cmd":"chat","sid":1,"text":" hello host "})");
  // The input command carries no id and gets no reply, so the next frame must already be the
  // answer to id 2. An answer to the input would show up here and fail the test.
  EXPECT_EQ(read_page(), R"({"type":"reply","id":2,"ok":null})");
  auto input = host_reads(*host);
  ASSERT_TRUE(input);
  EXPECT_EQ(std::get<proto::controller_msg::Input>(*input).events,
            (std::vector<proto::InputEvent>{proto::input_event::Key{"KeyA", true}, proto::input_event::Text{"hi"}}));
  // The page sent the text with a space at each end, and the host must receive it trimmed.
  EXPECT_EQ(host_reads(*host), proto::ControllerMsg(proto::controller_msg::Chat{"hello host"}));

  // The host's messages reach the page as events of channel 7.
  proto::HostHello hello;
  hello.hostname = "HostPC";
  hello.os = "TestOS";
  hello.version = "0.4.4";
  hello.displays = {proto::DisplayInfo{0, "Main", 0, 0, 1920, 1080, true}};
  // The second codec has a number the page has no name for. It must be left out of the event, so
  // the expected text lists h264 alone.
  hello.codecs = {proto::Codec::H264, proto::Codec{9}};
  hello.platform = proto::HostPlatform::Windows;
  hello.max_streams = 2;
  host_sends(*host, proto::host_msg::Hello{hello});
  host_sends(*host, proto::host_msg::Chat{"alice", "hi there"});
  // The whole text is compared, so the fields this test never sets are covered too: current,
  // shown, touch and actions must appear with exactly these values.
  EXPECT_EQ(read_page(),
            R"({"type":"event","ch":7,"event":{"type":"hello","hostname":"HostPC","os":"TestOS","version":"0.4.4","displays":[{"index":0,"name":"Main","x":0,"y":0,"width":1920,"height":1080,"primary":true}],"current":0,"shown":[0],"maxStreams":2,"codecs":["h264"],"platform":"windows","touch":false,"actions":[]}})");
  EXPECT_EQ(read_page(), R"({"type":"event","ch":7,"event":{"type":"chat","sender":"alice","text":"hi there"}})");

  // Disconnect: the host hears a release of everything first.
  page_sends(R"({"id":3,"cmd":"disconnect","sid":1})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":3,"ok":null})");
  // KeyA was sent down and never up, so without this release it would stay held on the host. It
  // must be the next message the host reads after the chat.
  auto release = host_reads(*host);
  ASSERT_TRUE(release);
  EXPECT_EQ(std::get<proto::controller_msg::Input>(*release).events,
            std::vector<proto::InputEvent>{proto::input_event::ReleaseAll{}});

  // Known now: the saved key is enough.
  auto [again, known] =
      connect(fmt::format(R"({{"id":4,"cmd":"connect","code":"135790","ch":8,"hostKey":"{}"}})", host_key));
  ASSERT_TRUE(known) << known.error().chain();
  // Session numbers go on counting after a disconnect: the first session was 1 and this one is 2,
  // so a late command for the old number can't reach the new session.
  EXPECT_THAT(again, ::testing::HasSubstr(R"("sid":2})"));
  EXPECT_THAT(again, ::testing::HasSubstr(fmt::format(R"("safety":"{}")", known->keys.safety)));
}

// The first three calls are refused without any host being served, so they use page_sends(). Going
// through connect() would wait for a host side that has nothing to serve.
TEST_F(ConsoleRoad, EachRefusedConnectGivesItsProblem) {
  page_sends(R"({"id":1,"cmd":"connect","code":"12","ch":1})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":1,"err":{"kind":"invalidCode"}})");
  page_sends(R"({"id":2,"cmd":"connect","code":"999999","ch":1})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":2,"err":{"kind":"codeNotFound"}})");
  page_sends(R"({"id":3,"cmd":"connect","code":"135790","ch":1,"terminal":true,"viewOnly":true})");
  EXPECT_EQ(read_page(), R"({"type":"reply","id":3,"err":{"kind":"failed","detail":"conflicting session modes"}})");
  // The gate expects 246810, so this refusal needs the real handshake with the host. Both ends
  // must see it: the page gets the Problem, and the host's result is an error.
  auto [text, host] = connect(R"({"id":4,"cmd":"connect","code":"135790","ch":1,"pairing":"111111"})");
  EXPECT_EQ(text, R"({"type":"reply","id":4,"err":{"kind":"pairingFailed"}})");
  EXPECT_FALSE(host);
}

// ---- clipboard files ----

// A host file of `n` bytes.
std::vector<std::uint8_t> host_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The i / 251 term breaks the 256-byte period of i * 7. Byte 0 is 0, while byte 256 is 1792 + 1
  // = 1793, stored as 1, so data put back 256 bytes off would not compare equal.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

class HostFileReader final : public files::FileReader {
 public:
  HostFileReader(std::shared_ptr<const std::vector<std::uint8_t>> b, std::size_t at) : b_(std::move(b)), at_(at) {}
  std::expected<std::size_t, proto::FileError> read(std::span<std::uint8_t> out) override {
    // at_ must not exceed the size, because the subtraction is unsigned. Starting at 299990 of
    // 300000 bytes, a larger buffer gets 10 bytes and the next call returns 0, which marks the
    // end.
    const std::size_t n = std::min(out.size(), b_->size() - at_);
    std::copy_n(b_->begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> b_;
  std::size_t at_;
};

// The host's copied files: "notes.txt" and a folder "dir" of three files.
class HostSource final : public files::ClipFileSource {
 public:
  // Shared with each reader that open() makes, so a read in progress keeps the bytes even if the
  // source is dropped.
  std::shared_ptr<const std::vector<std::uint8_t>> notes =
      std::make_shared<const std::vector<std::uint8_t>>(host_bytes(300'000));
  files::Entries items() const override {
    return {proto::FileEntry{{"notes.txt"}, proto::FileKind::File, notes->size(), 5, std::nullopt},
            proto::FileEntry{{"dir"}, proto::FileKind::Dir, 0, std::nullopt, std::nullopt}};
  }
  std::expected<files::Entries, proto::FileError> list(const files::FilePath& path) const override {
    // Only "dir" can be listed. Its entry "c" is a folder as well, but asking for what is inside
    // it gives NotFound.
    if (path != files::FilePath{"dir"}) return std::unexpected(proto::FileError::NotFound);
    return files::Entries{proto::FileEntry{{"a"}, proto::FileKind::File, 1, std::nullopt, std::nullopt},
                          proto::FileEntry{{"b"}, proto::FileKind::File, 2, std::nullopt, std::nullopt},
                          proto::FileEntry{{"c"}, proto::FileKind::Dir, 0, std::nullopt, std::nullopt}};
  }
  std::expected<Opened, proto::FileError> open(const files::FilePath& path, std::uint64_t offset) const override {
    if (path != files::FilePath{"notes.txt"}) return std::unexpected(proto::FileError::NotFound);
    // The entry returned with the reader carries the file's present size and time. They have to
    // agree with items(), because a read that names other values is answered as changed.
    return Opened{std::make_unique<HostFileReader>(notes, offset),
                  proto::FileEntry{{"notes.txt"}, proto::FileKind::File, notes->size(), 5, std::nullopt}};
  }
};

// Sends the host's file messages in order: offers and listings on its bulk
// lane, the rest on its control lane.
class HostFileSink final : public files::FileMsgSink {
 public:
  HostFileSink(secure::HostHandshakeOutcome& host, std::shared_ptr<Channel<Bytes>> control,
               std::shared_ptr<Channel<Bytes>> bulk)
      : host_(host), control_(std::move(control)), bulk_(std::move(bulk)) {}
  // Each lane has its own sealing key, so the same choice must pick both the key and the queue.
  // The frame is copied out first because sealing rewrites it in place. False means that sealing
  // failed or the queue did not take the frame.
  bool send(proto::FileMsg msg) override {
    const bool on_bulk = std::holds_alternative<proto::file_msg::Offer>(msg) ||
                         std::holds_alternative<proto::file_msg::Listing>(msg);
    auto queued = proto::encode_host_msg_frame(proto::host_msg::File{std::move(msg)});
    Bytes frame(*queued.frame);
    if (!secure::seal_frame(on_bulk ? host_.keys.bulk.seal : host_.keys.control.seal, frame)) return false;
    return (on_bulk ? bulk_ : control_)->try_send(std::move(frame)) == Channel<Bytes>::TrySend::sent;
  }
  void close() override {
    control_->close();
    bulk_->close();
  }

 private:
  // A reference into the fixture's host member, which must stay in place for as long as this sink
  // can send.
  secure::HostHandshakeOutcome& host_;
  std::shared_ptr<Channel<Bytes>> control_;
  std::shared_ptr<Channel<Bytes>> bulk_;
};

class ConsoleRoadFiles : public ConsoleRoad {
 protected:
  void TearDown() override {
    // The order matters. The sessions end first, then the tasks go, as they hold references to the
    // host's lanes and keys and to bulk_in, and only then the streamer and the base fixture. The
    // checks cover a test whose session never opened.
    if (host_files) host_files->end_session();
    if (host_fetches) host_fetches->end_session();
    tasks.reset();
    streamer.reset();
    ConsoleRoad::TearDown();
  }

  // A session on channel 7 whose host serves and fetches clipboard files.
  void open_files_session() {
    auto [text, hosted] = connect(R"({"id":1,"cmd":"connect","code":"135790","ch":7,"pairing":"246810"})");
    ASSERT_TRUE(hosted) << hosted.error().chain();
    // Moved into the fixture before anything refers to it: the sink and the lane tasks below keep
    // references into this object, not into the local result.
    host.emplace(std::move(*hosted));
    auto& h = *host;
    LaneSet& lanes = *host_lanes.back();
    auto out = std::make_shared<Channel<Bytes>>(io.get_executor(), 64);
    auto bulk_out = std::make_shared<Channel<Bytes>>(io.get_executor(), 64);
    host_files = std::make_shared<files::FilesServer>(
        io.get_executor(), clock, std::make_unique<HostFileSink>(h, out, bulk_out),
        std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt), io.get_executor());
    // The engine takes in bytes the host fetches, so it gets the receive secret. The streamer
    // below sends the host's own files out and gets the send secret.
    host_fetches = std::make_shared<FilesEngine>(io.get_executor(), h.keys.files_receive_secret);
    auto conn = host_conn;
    const std::uint64_t session_id = lanes.session_id();
    streamer = std::make_shared<files::FetchStreamer>(
        io.get_executor(), clock, session_id, [conn] { return files::FileLaneConns{nullptr, conn}; },
        h.keys.files_send_secret, io.get_executor());
    files::attach_fetch_streamer(*host_files, streamer);
    tasks = std::make_unique<TaskSet>(io.get_executor(), "test host files");
    // The lambda captures nothing and takes what it needs as parameters. The closure is gone once
    // this statement ends, while the parameters live on in the coroutine's frame.
    tasks->spawn("writer", [](std::shared_ptr<Channel<Bytes>> out, SendStreamPtr& lane) -> awaitable<void> {
      while (auto frame = co_await out->receive()) (void)co_await lane->write_all(*frame);
    }(out, h.control_out));
    tasks->spawn("bulk writer", [](std::shared_ptr<Channel<Bytes>> out, ConnPtr conn, Clock& clock,
                                   std::uint64_t id) -> awaitable<void> {
      // The control lane comes ready from the handshake, but the host has to open its own bulk
      // lane before it can write there. Frames queued meanwhile wait in the channel.
      auto lane = co_await open_session_lane(*conn, clock, id, LaneKind::bulk());
      if (!lane) co_return;
      while (auto frame = co_await out->receive()) (void)co_await (*lane)->write_all(*frame);
    }(bulk_out, host_conn, clock, session_id));
    tasks->spawn("control", read_lane(*h.control_in, h.keys.control.open));
    tasks->spawn("bulk", read_bulk(lanes));
    tasks->spawn("file lanes", files::accept_file_lanes(host_fetches, std::move(lanes.file), clock));
  }
  // The controller's messages on one of its lanes: file messages go to the
  // host's files, the rest are kept.
  awaitable<void> read_lane(LaneRecvStream& lane, secure::OpenKey& key) {
    // A failed or ended read, or a frame that doesn't open with the lane's key, ends the loop. A
    // message that opens but can't be decoded, or is newer than this build knows, is skipped and
    // reading goes on.
    for (;;) {
      auto frame = co_await read_frame(lane, 2'097'152);
      if (!frame || !*frame) co_return;
      auto plain = key.open_in_place(**frame);
      if (!plain) co_return;
      auto m = proto::decode_controller_msg(*plain);
      if (!m || m->is_newer()) continue;
      if (auto* file = std::get_if<proto::controller_msg::File>(&*m->message); file && file->msg) {
        // The fetching side is asked first and returns false for a message that isn't its own,
        // which then goes to the serving side. Either way the file message is recorded; messages
        // of other kinds are dropped.
        if (!host_fetches->handle_file_message(*file->msg)) (void)host_files->handle_file_message(*file->msg);
        file_messages.push_back(*file->msg);
      }
    }
  }
  awaitable<void> read_bulk(LaneSet& lanes) {
    auto lane = co_await wait_for_peer_lane(lanes.bulk, clock, std::chrono::seconds(5));
    if (!lane) co_return;
    // Kept in the fixture because read_lane() holds only a reference to the lane while it waits
    // for frames.
    bulk_in = std::move(*lane);
    co_await read_lane(*bulk_in, host->keys.bulk.open);
  }
  // Text frames met on the way are set aside for read_text(), so a test may wait for file bytes
  // without losing a reply or an event that came earlier.
  std::vector<std::uint8_t> read_binary() {
    for (;;) {
      auto frame = run(read_page_frame(page));
      if (frame.binary) return {frame.data.begin(), frame.data.end()};
      texts.push_back(nlohmann::json::parse(frame.data));
    }
  }
  // Looks through the frames set aside first, oldest first, then reads on. The type may be the
  // frame's own, as with "reply", or that of the event inside it, as with "clipboardFiles". The
  // whole frame is returned, so callers still go through ["event"].
  nlohmann::json read_text(std::string_view type) {
    for (;;) {
      for (auto it = texts.begin(); it != texts.end(); ++it) {
        if ((*it)["type"] == type || ((*it)["type"] == "event" && (*it)["event"]["type"] == type)) {
          auto m = *it;
          texts.erase(it);
          return m;
        }
      }
      auto frame = run(read_page_frame(page));
      if (frame.binary) binaries.emplace_back(frame.data.begin(), frame.data.end());
      else texts.push_back(nlohmann::json::parse(frame.data));
    }
  }

  std::optional<secure::HostHandshakeOutcome> host;
  std::shared_ptr<files::FilesServer> host_files;
  std::shared_ptr<FilesEngine> host_fetches;
  std::shared_ptr<files::FetchStreamer> streamer;
  RecvStreamPtr bulk_in;
  std::vector<proto::FileMsg> file_messages;
  std::deque<nlohmann::json> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
  std::unique_ptr<TaskSet> tasks;
};

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Least significant byte first: 09 00 00 00 gives 9. The top byte is widened to unsigned before
  // its shift so that a value of 0x80 or more doesn't run into the sign bit of an int. Four bytes
  // must exist from at on.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST_F(ConsoleRoadFiles, ThePageListsAndReadsTheHostsOffer) {
  open_files_session();
  auto source = std::make_shared<HostSource>();
  const auto clip = host_files->offer_clipboard_files(source, false);
  ASSERT_EQ(clip, 1u);
  const auto offered = read_text("clipboardFiles");
  EXPECT_EQ(offered["event"]["clip"], 1);
  EXPECT_EQ(offered["event"]["items"][0]["path"][0], "notes.txt");

  page_sends(R"({"id":5,"cmd":"remoteList","sid":1,"clip":1,"path":["dir"]})");
  // dump() writes an object's keys in sorted order, so this compares the content exactly without
  // depending on the order in which the service wrote them.
  EXPECT_EQ(read_text("reply").dump(),
            R"({"id":5,"ok":{"entries":[{"kind":"file","mtime":null,"path":["a"],"size":1,"target":null},)"
            R"({"kind":"file","mtime":null,"path":["b"],"size":2,"target":null},)"
            R"({"kind":"dir","mtime":null,"path":["c"],"size":0,"target":null}]},"type":"reply"})");

  // The whole file in one read, then its last ten bytes.
  page_sends(R"({"cmd":"remoteRead","sid":1,"clip":1,"file":3,"req":9,"path":["notes.txt"],"size":300000,"mtime":5,"offset":0,"len":1048576})");
  // The answer is a 12-byte header and then the data. The request number stands at offset 4, and
  // offset 8 holds all ones on success or the error's number. The length asked for, 1048576, is
  // more than the file has, so 300000 bytes follow.
  auto whole = read_binary();
  ASSERT_GE(whole.size(), 12u);
  EXPECT_EQ(u32_at(whole, 0), 0xFFFF'FFFFu);
  EXPECT_EQ(u32_at(whole, 4), 9u);
  EXPECT_EQ(u32_at(whole, 8), 0xFFFF'FFFFu);
  EXPECT_TRUE(std::equal(whole.begin() + 12, whole.end(), source->notes->begin(), source->notes->end()));
  page_sends(R"({"cmd":"remoteRead","sid":1,"clip":1,"file":3,"req":10,"path":["notes.txt"],"size":300000,"mtime":5,"offset":299990,"len":100})");
  auto tail = read_binary();
  EXPECT_EQ(u32_at(tail, 4), 10u);
  // From offset 299990 only 10 of the 100 bytes asked for exist, and the short answer counts as a
  // success.
  EXPECT_EQ(tail.size(), 12u + 10u);

  // The host's file is not what the page was told: the read fails and the
  // page hears which file.
  page_sends(R"({"cmd":"remoteRead","sid":1,"clip":1,"file":4,"req":11,"path":["notes.txt"],"size":5,"mtime":5,"offset":0,"len":5})");
  // The request claims 5 bytes where the host has 300000. The failure is reported twice: as a bare
  // header under the same request number, and as an event naming the file.
  auto changed = read_binary();
  EXPECT_EQ(u32_at(changed, 4), 11u);
  EXPECT_EQ(u32_at(changed, 8), static_cast<std::uint32_t>(proto::FileError::Changed));
  EXPECT_EQ(changed.size(), 12u);
  EXPECT_EQ(read_text("fileError")["event"].dump(), R"({"error":"changed","name":"notes.txt","type":"fileError"})");

  // An offer the host never made, and a session that doesn't exist.
  page_sends(R"({"id":6,"cmd":"remoteList","sid":1,"clip":8,"path":["dir"]})");
  EXPECT_EQ(read_text("reply")["err"]["detail"], "these clipboard files are no longer available");
  page_sends(R"({"cmd":"remoteRead","sid":5,"clip":1,"file":1,"req":12,"path":["notes.txt"],"size":300000,"offset":0,"len":5})");
  // remoteRead carries no id, so even an unknown session is answered by a binary frame and not by
  // a reply with a Problem.
  auto expired = read_binary();
  EXPECT_EQ(u32_at(expired, 8), static_cast<std::uint32_t>(proto::FileError::Expired));
  page_sends(R"({"id":7,"cmd":"remoteClose","sid":1,"file":3})");
  EXPECT_EQ(read_text("reply")["ok"], nullptr);
}

TEST_F(ConsoleRoadFiles, TheHostReadsThePagesOfferedFileThroughThePage) {
  open_files_session();
  page_sends(R"({"id":5,"cmd":"offerFiles","sid":1,"items":[{"path":["hello.txt"],"kind":"file","size":11,"mtime":null,"target":null}]})");
  EXPECT_EQ(read_text("reply")["ok"], nullptr);
  // The page's reply doesn't show that the offer has reached the host, so the test waits for it to
  // arrive before reading from it.
  run_until([&] { return host_fetches->has_peer_offer(1); });
  page_sends(R"({"id":6,"cmd":"offerFiles","sid":9,"items":[]})");
  EXPECT_EQ(read_text("reply")["err"]["kind"], "noSession");

  // The outer optional tells whether the read has finished, the inner value whether it worked.
  std::optional<std::expected<std::vector<std::uint8_t>, proto::FileError>> got;
  // The closure is kept in a named variable because the coroutine reaches its captures through it;
  // it must live until the read is done.
  auto reading = [&]() -> awaitable<void> {
    files::RemoteFileReader reader(files::SessionFiles{host_fetches, host_files, &clock}, 1, {"hello.txt"}, 11,
                                   std::nullopt);
    std::vector<std::uint8_t> all(11);
    std::size_t filled = 0;
    // One read may return fewer bytes than asked for, so the loop goes on from where the last one
    // stopped. Zero means the file ended early, and the resize below then keeps the missing bytes
    // from passing as zeros.
    while (filled < all.size()) {
      auto n = co_await reader.read(std::span(all).subspan(filled));
      if (!n) {
        got = std::unexpected(n.error());
        co_return;
      }
      if (*n == 0) break;
      filled += *n;
    }
    all.resize(filled);
    got = std::move(all);
  };
  // Run as a task of its own, since the read can't finish until the page answers it further down
  // in this same test.
  tasks->spawn("host reads", reading());
  // The console asks the page for the bytes; the page answers with a file
  // data frame.
  const auto ask = read_text("fileRead");
  EXPECT_EQ(ask["path"], nlohmann::json::parse(R"(["hello.txt"])"));
  EXPECT_EQ(ask["offset"], 0);
  const std::uint32_t req = ask["req"];
  // The request number goes out least significant byte first, so 1 becomes 01 00 00 00. It has to
  // be the one from the ask, which ties the bytes to the waiting read.
  std::string answer{3, char(req), char(req >> 8), char(req >> 16), char(req >> 24), '\xff', '\xff', '\xff', '\xff'};
  answer += "hello world";
  run(write_page_frame(page, {true, answer}));
  run_until([&] { return got.has_value(); });
  ASSERT_TRUE(got->has_value()) << static_cast<int>(got->error());
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "hello world");
}

}  // namespace
}  // namespace corvane::link::console
