/*
 * Feeds literal JSON texts to the console request decoder and compares the records or error texts
 * that come back. Most cases pass through `decode_console_request`, whose result is then narrowed
 * in two steps, first to a call or a command and then to one record type. Shared records and input
 * events are instead parsed with `parse_json` and handed straight to their own decoders, so a
 * failure there is not hidden behind `kNoVariantText`. The tests share no state, and the tables of
 * refused texts record the limits of what is accepted as much as the positive cases do.
 */
#include "link/console/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::link::console {
namespace {

using ::testing::HasSubstr;
namespace ie = proto::input_event;

// Reports a failure with the text and the error chain but does not stop the test. The fallback
// `Request{}` holds the first alternative at both levels, a call of type `AppInfo`, so
// `as_call<call::AppInfo>` is not null even then; the recorded failure is what marks the test as
// failed.
Request decode_ok(std::string_view text) {
  auto r = decode_console_request(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().chain());
  return r ? std::move(*r) : Request{};
}

// Null when the body is a command or a different call. The pointer leads into `r`, so it must be
// fetched again after `r` is assigned, and with a temporary request it can be used only within the
// same full expression.
template <class T>
const T* as_call(const Request& r) {
  const auto* c = std::get_if<Call>(&r.body);
  return c != nullptr ? std::get_if<T>(c) : nullptr;
}
// The counterpart of `as_call` for the other half of the body, with the same lifetime rule.
// Several records have the same members, such as `Audio` and `Mic`, so the type asked for is what
// proves that the right command was chosen.
template <class T>
const T* as_command(const Request& r) {
  const auto* c = std::get_if<Command>(&r.body);
  return c != nullptr ? std::get_if<T>(c) : nullptr;
}

// Frames that fail as a whole, and a piece of the message each gives.
TEST(ConsoleRequest, RefusedFrames) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"id":-1,"cmd":"ping"})", "expected u32"},
      {R"({"id":4294967296,"cmd":"ping"})", "expected u32"},
      {R"({"id":1.0,"cmd":"ping"})", "expected u32"},
      {R"({"id":1e2,"cmd":"ping"})", "expected u32"},
      {R"({"id":"1","cmd":"ping"})", "expected u32"},
      {R"({"id":1,"id":2,"cmd":"ping"})", "duplicate field `id`"},
      {R"({"id":null,"id":null,"cmd":"ping"})", "duplicate field `id`"},
      {R"([{"cmd":"ping"}])", "expected a request object"},
      {R"("ping")", "expected a request object"},
      {R"(5)", "expected a request object"},
      {R"({"cmd":"ping"} x)", "trailing characters"},
      {R"({"cmd":"ping")", "EOF"},
      {R"({cmd:"ping"})", "key must be a string"},
      {R"({"cmd":"ping",})", "key must be a string"},
      {"{\"cmd\":\"pi\x01ng\"}", "control character"},
      {R"({"cmd":"\x"})", "invalid escape"},
      {R"({"cmd":"\ud800"})", "surrogate"},
      {R"({"cmd":01})", "invalid number"},
      {R"({"cmd":1.})", "invalid number"},
      {"{\"cmd\":\"\xff\"}", "invalid UTF-8"},
      {R"({"id":1,"cmd":"Ping"})", kNoVariantText},
      {R"({"id":1})", kNoVariantText},
      {R"({})", kNoVariantText},
      {R"({"cmd":"ping","cmd":"ping"})", kNoVariantText},
      {R"({"cmd":31,"sid":3})", kNoVariantText},
      {R"({"cmd":-1,"sid":3})", kNoVariantText},
      {R"({"cmd":2.0})", kNoVariantText},
      {R"({"cmd":null})", kNoVariantText},
  };
  for (const Case& c : cases) {
    auto r = decode_console_request(c.text);
    // Stops at the first text that is accepted, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().chain(), HasSubstr(std::string(c.message))) << c.text;
  }
}

TEST(ConsoleRequest, NestingStopsAt127Levels) {
  auto nest = [](std::size_t levels) {
    // The top-level object is the first level; "x" holds the rest as arrays.
    std::string s = R"({"cmd":"ping","x":)";
    // One level is already used by the object, so `nest(127)` adds 126 arrays and `nest(128)` adds
    // 127. The member "x" is unknown to ping and is skipped, yet its depth still counts.
    s.append(levels - 1, '[');
    s.append(levels - 1, ']');
    s.push_back('}');
    return s;
  };
  // Both sides of the limit are checked, so a shift by one level in either direction fails the
  // test.
  EXPECT_TRUE(decode_console_request(nest(127)).has_value());
  auto deep = decode_console_request(nest(128));
  ASSERT_FALSE(deep.has_value());
  // The depth error is raised for the text as a whole and is not replaced by `kNoVariantText`,
  // although "cmd" by itself is valid.
  EXPECT_THAT(deep.error().message(), HasSubstr("recursion limit"));
}

// Calls are tried before commands, and both number their "cmd" from zero. A number that fits both
// therefore goes to the call whenever the members satisfy it.
TEST(ConsoleRequest, IdAndCallSelection) {
  Request r = decode_ok(R"({"id":5,"cmd":"ping"})");
  EXPECT_EQ(r.id, 5u);
  EXPECT_NE(as_call<call::Ping>(r), nullptr);

  // "cmd" may be the call's index instead of its name: `Ping` is third in the `Call` variant,
  // hence 2.
  r = decode_ok(R"({"cmd":2})");
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_NE(as_call<call::Ping>(r), nullptr);

  // A null id reads the same as a missing one and does not fail the frame.
  r = decode_ok(R"({"id":null,"cmd":"ping","x":[1]})");
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_NE(as_call<call::Ping>(r), nullptr);

  // 4294967295 is the largest u32; one more is refused in `RefusedFrames`.
  r = decode_ok(R"({"id":4294967295,"cmd":"appInfo","anything":{"a":[null]}})");
  EXPECT_EQ(r.id, 4294967295u);
  EXPECT_NE(as_call<call::AppInfo>(r), nullptr);

  // Calls 0 and 2 take any members, so those indexes never reach a command.
  EXPECT_NE(as_call<call::AppInfo>(decode_ok(R"({"cmd":0,"sid":1,"events":[]})")), nullptr);
  EXPECT_NE(as_call<call::Ping>(decode_ok(R"({"cmd":2,"sid":1})")), nullptr);

  // Not a valid offerFiles, so index 3 falls back to the command "application".
  r = decode_ok(R"({"cmd":3,"sid":1,"window":5})");
  // As a call, index 3 is `OfferFiles`, which needs "items"; as a command it is `Application`,
  // which takes "sid" and "window". The missing "items" is what lets the frame reach the command.
  const auto* app = as_command<command::Application>(r);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->window, 5u);

  // "cmd" may stand anywhere.
  r = decode_ok(R"({"sid":1,"file":2,"cmd":"remoteClose"})");
  const auto* close = as_call<call::RemoteClose>(r);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->file, 2u);
}

// Only "code" and "ch" are required; the first frame shows what each left-out member becomes, and
// the second sets many of them, mixing object and array forms.
TEST(ConsoleRequest, ConnectDefaultsAndOptions) {
  Request r = decode_ok(R"({"id":1,"cmd":"connect","code":"123456","ch":7})");
  const auto* c = as_call<call::Connect>(r);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "123456");
  EXPECT_EQ(c->ch, 7u);
  EXPECT_FALSE(c->clipboard);
  EXPECT_EQ(c->options.resume, std::nullopt);
  EXPECT_EQ(c->options.host_key, std::nullopt);
  EXPECT_EQ(c->options.pairing, std::nullopt);
  // The expected defaults are written out instead of being taken from
  // `default_quality_settings()`, so a changed default shows up here.
  EXPECT_EQ(c->options.settings, (proto::QualitySettings{30, 4000, 1080, true, proto::Codec::H264, false}));
  EXPECT_FALSE(c->options.audio);
  EXPECT_TRUE(c->options.view.empty());
  EXPECT_FALSE(c->options.privacy || c->options.terminal || c->options.application || c->options.view_only);

  // "settings" is given as an array in member order, and "view" mixes both forms: `{"display":1}`
  // leaves the second member at 0, while `[2,480]` sets it. The unknown "foo" is skipped.
  r = decode_ok(
      R"({"cmd":"connect","code":"1","ch":0,"clipboard":true,"resume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],)"
      R"("hostKey":"ab","pairing":null,"settings":[60,8000,720,false,"av1",true],"audio":true,)"
      R"("view":[{"display":1},[2,480]],"foo":{"bar":1},"viewOnly":true})");
  // Assigning `r` replaced the request that the earlier pointer led into, so it has to be looked
  // up again.
  c = as_call<call::Connect>(r);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->clipboard);
  ASSERT_TRUE(c->options.resume.has_value());
  // The resume value has exactly 16 elements, each a byte. The last one here is 255, the top of
  // the range; the refused list below has 15 elements, 17 elements and a value of 256.
  EXPECT_EQ((*c->options.resume)[15], 255);
  EXPECT_EQ(c->options.host_key, "ab");
  EXPECT_EQ(c->options.pairing, std::nullopt);
  EXPECT_EQ(c->options.settings, (proto::QualitySettings{60, 8000, 720, false, proto::Codec::AV1, true}));
  EXPECT_EQ(c->options.view, (std::vector<proto::StreamView>{{1, 0}, {2, 480}}));
  EXPECT_TRUE(c->options.view_only);

  // Not a call (and no command either): the whole frame fails.
  const std::string_view refused[] = {
      R"({"cmd":"connect","code":"123456"})",
      R"({"cmd":"connect","ch":1})",
      R"({"cmd":"connect","code":"1","ch":1,"resume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]})",
      R"({"cmd":"connect","code":"1","ch":1,"resume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})",
      R"({"cmd":"connect","code":"1","ch":1,"resume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]})",
      R"({"cmd":"connect","code":"1","ch":1,"view":[],"view":[]})",
      R"({"cmd":"connect","code":"1","ch":1,"audio":null})",
      R"({"cmd":"connect","code":"1","ch":1,"clipboard":null})",
      R"({"cmd":"connect","code":1,"ch":1})",
      R"({"cmd":"connect","code":"1","ch":1,"ch":2})",
  };
  // Null is accepted for optional values such as "pairing" but not for "audio" or "clipboard",
  // which have a default only when they are absent.
  for (std::string_view text : refused) {
    auto bad = decode_console_request(text);
    ASSERT_FALSE(bad.has_value()) << text;
    // Compared for equality, not as a substring: the outer message does not say which member was
    // wrong.
    EXPECT_EQ(bad.error().message(), kNoVariantText) << text;
  }
}

// Covers the file calls' optional members, and the difference between a member that is absent and
// one that is null.
TEST(ConsoleRequest, FileCalls) {
  Request r = decode_ok(R"({"cmd":"fileListed","req":3})");
  const auto* listed = as_call<call::FileListed>(r);
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(listed->entries.empty());
  EXPECT_EQ(listed->error, std::nullopt);

  // An error may be given by name or by number; the number becomes the enum's value directly, so
  // 12 arrives as `FileError{12}`.
  r = decode_ok(R"({"cmd":"fileListed","req":3,"error":"tooMany"})");
  EXPECT_EQ(as_call<call::FileListed>(r)->error, proto::FileError::TooMany);
  r = decode_ok(R"({"cmd":"fileListed","req":3,"error":12})");
  EXPECT_EQ(as_call<call::FileListed>(r)->error, proto::FileError{12});

  r = decode_ok(R"({"cmd":"remoteRead","sid":1,"clip":2,"file":3,"req":4,"path":["a","b"],"size":10,"offset":0,"len":5})");
  const auto* read = as_call<call::RemoteRead>(r);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read->mtime, std::nullopt);
  EXPECT_EQ(read->len, 5u);

  // An empty path is a valid value, but the member itself must be present.
  r = decode_ok(R"({"cmd":"remoteList","sid":1,"clip":2,"path":[]})");
  const auto* list = as_call<call::RemoteList>(r);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->path.empty());
  EXPECT_FALSE(list->recursive);

  // The first text lacks "len" and the second lacks "file". In the third "entries" is null, which
  // is refused although leaving it out gives an empty list.
  for (std::string_view text : {
           R"({"cmd":"remoteRead","sid":1,"clip":2,"file":3,"req":4,"path":[],"size":10,"offset":0})",
           R"({"cmd":"remoteClose","sid":1})",
           R"({"cmd":"fileListed","req":3,"entries":null})",
       }) {
    EXPECT_FALSE(decode_console_request(text).has_value()) << text;
  }
}

// Each accepted command is read back through its own type, then the refused list shows that one
// wrong member leaves no command at all.
TEST(ConsoleRequest, Commands) {
  EXPECT_TRUE(as_command<command::Input>(decode_ok(R"({"cmd":"input","sid":1,"events":[]})"))->events.empty());
  // A missing "stream" means 0, but an explicit null is refused further down.
  EXPECT_EQ(as_command<command::Keyframe>(decode_ok(R"({"cmd":"keyframe","sid":2})"))->stream, 0);
  EXPECT_EQ(as_command<command::Keyframe>(decode_ok(R"({"cmd":"keyframe","sid":2,"stream":1})"))->stream, 1);
  EXPECT_EQ(as_command<command::Application>(decode_ok(R"({"cmd":"application","sid":1,"window":null})"))->window,
            std::nullopt);
  // 8 lies past the last call index, 7 for `RemoteClose`, so this number can only mean a command.
  EXPECT_TRUE(as_command<command::Privacy>(decode_ok(R"({"cmd":8,"sid":3,"on":true})"))->on);
  EXPECT_EQ(as_command<command::Disconnect>(decode_ok(R"({"sid":4,"cmd":"disconnect"})"))->sid, 4u);
  // "id2" is unknown and may even repeat: only members that the record knows are checked for
  // duplicates.
  EXPECT_EQ(as_command<command::Chat>(decode_ok(R"({"cmd":"chat","sid":1,"text":"hi","id2":5,"id2":6})"))->text,
            "hi");
  // The largest u64 must come through exactly. A detour through a double would round it, and the
  // next integer up is in the refused list.
  EXPECT_EQ(as_command<command::TerminalAck>(
                decode_ok(R"({"cmd":"terminalAck","sid":1,"term":2,"offset":18446744073709551615})"))
                ->offset,
            18446744073709551615u);

  // The number is not an index into the `Command` variant, which ends at 22: one `Fs` alternative
  // serves many command names, each with a number of its own. This one is the cancel request.
  Request r = decode_ok(R"({"cmd":30,"sid":3,"transferId":9})");
  ASSERT_NE(as_command<command::Fs>(r), nullptr);
  EXPECT_EQ(as_command<command::Fs>(r)->request, proto::FsRequest(proto::fs_request::Cancel{9}));

  // The raw literal carries the JSON escape `\\`, so the decoded path has a single backslash. The
  // flag left out of the frame comes back as false.
  r = decode_ok(R"({"cmd":"fsDelete","sid":1,"reqId":2,"path":"C:\\x"})");
  EXPECT_EQ(as_command<command::Fs>(r)->request, proto::FsRequest(proto::fs_request::Delete{2, "C:\\x", false}));
  // The offset is not in the frame and starts at 0.
  r = decode_ok(R"({"cmd":"fsDownloadStart","sid":1,"transferId":2,"path":"/a"})");
  EXPECT_EQ(as_command<command::Fs>(r)->request, proto::FsRequest(proto::fs_request::DownloadStart{2, "/a", 0}));
  r = decode_ok(R"({"cmd":"fsUploadStart","sid":1,"transferId":2,"path":"/a","size":3})");
  EXPECT_EQ(as_command<command::Fs>(r)->request,
            proto::FsRequest(proto::fs_request::UploadStart{2, "/a", 3, false}));
  // The base64 text is only checked when the chunk is sent.
  r = decode_ok(R"({"cmd":"fsUploadChunk","sid":1,"transferId":2,"offset":0,"dataBase64":"!!","eof":false})");
  EXPECT_EQ(as_command<command::FsUploadChunk>(r)->data_base64, "!!");

  r = decode_ok(R"({"cmd":"terminalOpen","sid":1,"term":2,"size":{"cols":80,"rows":24},"resume":null})");
  EXPECT_EQ(as_command<command::TerminalOpen>(r)->resume.has_value(), false);
  EXPECT_EQ(as_command<command::TerminalOpen>(r)->size, (proto::TermSize{80, 24}));
  // The size as `[80,24]` gives the same record as the object form above, columns first.
  r = decode_ok(R"({"cmd":"terminalOpen","sid":1,"term":2,"size":[80,24],"resume":{"token":"ab","offset":7}})");
  ASSERT_TRUE(as_command<command::TerminalOpen>(r)->resume.has_value());
  EXPECT_EQ(as_command<command::TerminalOpen>(r)->resume->offset, 7u);

  // Besides wrong types and ranges, this has "fsUploadChunk" without "eof", and a "path" given as
  // an array where "fsList" wants a string. In the last text the first event is valid, but a
  // single bad event refuses the whole batch.
  for (std::string_view text : {
           R"({"cmd":"input","sid":1})",
           R"({"cmd":"input","sid":1,"events":null})",
           R"({"cmd":"keyframe","sid":2,"stream":null})",
           R"({"cmd":"keyframe","sid":2,"stream":256})",
           R"({"cmd":"settings","sid":1})",
           R"({"cmd":"audio","sid":1,"enabled":1})",
           R"({"cmd":"audio","sid":1,"enabled":true,"enabled":false})",
           R"({"cmd":"Input","sid":1,"events":[]})",
           R"({"cmd":"input","sid":-1,"events":[]})",
           R"({"cmd":"input","sid":4294967296,"events":[]})",
           R"({"cmd":"terminalOpen","sid":1,"term":2})",
           R"({"cmd":"fsUploadStart","sid":1,"transferId":2,"path":"/a"})",
           R"({"cmd":"fsUploadChunk","sid":1,"transferId":2,"offset":0,"dataBase64":""})",
           R"({"cmd":"fsList","sid":1,"reqId":2,"path":["a"]})",
           R"({"cmd":"terminalAck","sid":1,"term":2,"offset":18446744073709551616})",
           R"({"cmd":"input","sid":1,"events":[{"type":"releaseAll"},{"type":"nothing"}]})",
       }) {
    auto bad = decode_console_request(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().message(), kNoVariantText) << text;
  }
}

// Calls the record decoders directly, where each result shows whether that one record was
// accepted.
TEST(ConsoleRecords, QualitySettingsStreamViewFileEntry) {
  // The text must parse first: `doc` is dereferenced without a further check, so this helper is
  // only for valid JSON.
  auto settings = [](std::string_view text) {
    auto doc = parse_json(text);
    EXPECT_TRUE(doc.has_value());
    return decode_quality_settings(*doc);
  };
  auto s = settings(R"({"fps":30,"bitrateKbps":4000,"maxShort":1080,"adaptive":true,"codec":"h264"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->draw_cursor);
  // Five elements are enough because the sixth, `draw_cursor`, has a default. Four elements leave
  // out the codec and seven are too many; both are refused below.
  EXPECT_EQ(settings(R"([30,4000,1080,true,"h265"])")->codec, proto::Codec::H265);
  EXPECT_EQ(settings(R"([30,4000,1080,true,1])")->codec, proto::Codec::H265);
  // A codec number without a console name is still kept as given, while an unknown name such as
  // "H264" is refused.
  EXPECT_EQ(settings(R"([30,4000,1080,true,7])")->codec, proto::Codec{7});
  // 256 does not fit the frame rate's type and 4294967296 does not fit the codec's. 30.5 and "30"
  // fail on type, since nothing is rounded or converted.
  for (std::string_view text : {
           R"({"fps":30,"bitrateKbps":4000,"maxShort":1080,"adaptive":true})",
           R"({"fps":256,"bitrateKbps":4000,"maxShort":1080,"adaptive":true,"codec":"h264"})",
           R"({"fps":-1,"bitrateKbps":4000,"maxShort":1080,"adaptive":true,"codec":"h264"})",
           R"({"fps":30.5,"bitrateKbps":4000,"maxShort":1080,"adaptive":true,"codec":"h264"})",
           R"({"fps":"30","bitrateKbps":4000,"maxShort":1080,"adaptive":true,"codec":"h264"})",
           R"({"fps":30,"bitrateKbps":4000,"maxShort":1080,"adaptive":true,"codec":"H264"})",
           R"({"fps":30,"bitrateKbps":4000,"maxShort":1080,"adaptive":true,"codec":4294967296})",
           R"([30,4000,1080,true])",
           R"([30,4000,1080,true,"h264",false,1])",
       }) {
    EXPECT_FALSE(settings(text).has_value()) << text;
  }

  auto view = [](std::string_view text) { return decode_stream_view(*parse_json(text)); };
  EXPECT_EQ(*view(R"({"display":1})"), (proto::StreamView{1, 0}));
  // A one-element array works because only the display is required.
  EXPECT_EQ(*view("[2]"), (proto::StreamView{2, 0}));
  EXPECT_FALSE(view(R"({"display":256,"maxShort":0})").has_value());

  EXPECT_FALSE(decode_term_size(*parse_json(R"({"cols":80})")).has_value());

  auto entry = [](std::string_view text) { return decode_file_entry(*parse_json(text)); };
  auto e = entry(R"({"path":["a"],"kind":"dir","size":0,"mtime":null,"extra":[1]})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, proto::FileKind::Dir);
  EXPECT_EQ(e->mtime, std::nullopt);
  EXPECT_EQ(e->target, std::nullopt);
  EXPECT_EQ(entry(R"({"path":["a"],"kind":5,"size":0})")->kind, proto::FileKind{5});
  // The array order is path, kind, size, modification time, target; the last two may be left out,
  // but not the size, as the last check shows.
  EXPECT_EQ(entry(R"([["a","b"],"link",3,9,"t"])")->target, "t");
  EXPECT_FALSE(entry(R"({"path":["a"],"kind":"folder","size":0})").has_value());
  EXPECT_FALSE(entry(R"({"path":"a","kind":"file","size":1})").has_value());
  EXPECT_FALSE(entry(R"([["a"],"file"])").has_value());
}

// One table for every event type, in object and array form, with the limits of each numeric field.
TEST(ConsoleInputEvents, Table) {
  struct Case {
    std::string_view text;
    std::optional<proto::InputEvent> want;  // none: refused
  };
  // Members that are not set here keep the struct's defaults, which is also what the decoder must
  // give for members left out of the JSON.
  ie::Gamepad pad_all;
  pad_all.pad = 0;
  pad_all.buttons = 4096;
  pad_all.left_x = -32768;
  pad_all.left_y = 32767;
  ie::Gamepad pad1;
  pad1.pad = 1;
  // Float members accept integers such as 1, but integer members refuse 2.0. 1e39 is beyond the
  // largest float (about 3.4e38) and is refused instead of becoming infinity. In array form the
  // type comes first, by name or number: `[6]` is releaseAll and `[9,1]` is a gamepad with pad 1.
  // releaseAll has no members of its own, so a repeated "x" is merely skipped, while an extra
  // array element is refused.
  const Case cases[] = {
      {R"({"type":"mouseMove","x":0.5,"y":0.25})", ie::MouseMove{0.5F, 0.25F, 0}},
      {R"({"type":"mouseMove","x":1,"y":0})", ie::MouseMove{1.0F, 0.0F, 0}},
      {R"({"type":"mouseMove","x":1e-1,"y":2.5E0,"stream":3})", ie::MouseMove{0.1F, 2.5F, 3}},
      {R"({"type":"mouseMove","x":0.5})", std::nullopt},
      {R"({"type":"mouseMove","x":0.5,"y":0,"stream":null})", std::nullopt},
      {R"({"type":"mouseMove","x":1e39,"y":0})", std::nullopt},
      {R"({"type":"mouseDelta","dx":-3,"dy":2})", ie::MouseDelta{-3, 2}},
      {R"({"type":"mouseDelta","dx":-3,"dy":2.0})", std::nullopt},
      {R"({"type":"mouseDelta","dx":2147483648,"dy":0})", std::nullopt},
      {R"({"type":"mouseDelta","dx":-2147483648,"dy":0})", ie::MouseDelta{-2147483647 - 1, 0}},
      {R"({"type":"wheel","dx":0,"dy":-120})", ie::Wheel{0, -120}},
      {R"({"type":"wheel","dx":0,"dy":40000})", std::nullopt},
      {R"({"type":"mouseButton","button":"middle","down":true})", ie::MouseButton{proto::MouseButton::Middle, true}},
      {R"({"type":"mouseButton","button":1,"down":false})", ie::MouseButton{proto::MouseButton::Right, false}},
      {R"({"type":"mouseButton","button":9,"down":false})", ie::MouseButton{proto::MouseButton{9}, false}},
      {R"({"type":"mouseButton","button":"Middle","down":true})", std::nullopt},
      {R"({"type":"mouseButton","button":-1,"down":true})", std::nullopt},
      {R"({"type":"key","code":"KeyA","down":false})", ie::Key{"KeyA", false}},
      {R"({"type":"key","code":"KeyA"})", std::nullopt},
      {R"({"type":"text","text":"h\u00e9\n"})", ie::Text{"h\xc3\xa9\n"}},
      {R"({"type":"releaseAll"})", ie::ReleaseAll{}},
      {R"({"type":"releaseAll","x":1,"x":2})", ie::ReleaseAll{}},
      {R"(["releaseAll"])", ie::ReleaseAll{}},
      {R"([6])", ie::ReleaseAll{}},
      {R"(["releaseAll",1])", std::nullopt},
      {R"({"type":"touch","id":1,"phase":"move","x":0.1,"y":0.9})",
       ie::Touch{1, proto::TouchPhase::Move, 0.1F, 0.9F}},
      {R"({"type":"touch","phase":"move","x":0.1,"y":0.9})", std::nullopt},
      {R"({"type":"touch","id":1,"phase":4,"x":0,"y":0})", ie::Touch{1, proto::TouchPhase{4}, 0, 0}},
      {R"({"type":"system","action":"lockScreen"})", ie::System{proto::SystemAction::LockScreen}},
      {R"({"type":"system","action":12})", ie::System{proto::SystemAction{12}}},
      {R"({"type":"system","action":"lock"})", std::nullopt},
      {R"({"type":"gamepad","pad":0,"leftX":-32768,"leftY":32767,"buttons":4096})", pad_all},
      {R"({"type":"gamepad","pad":0,"leftX":32768})", std::nullopt},
      {R"({"type":"gamepad","pad":0,"buttons":65536})", std::nullopt},
      {R"({"type":"gamepad","buttons":1})", std::nullopt},
      {R"({"type":"gamepad","pad":0,"buttons":null})", std::nullopt},
      {R"([9,1])", pad1},
      {R"({"type":"gamepadRemoved","pad":3})", ie::GamepadRemoved{3}},
      {R"(["mouseMove",0.5,0.5])", ie::MouseMove{0.5F, 0.5F, 0}},
      {R"(["mouseMove",0.5])", std::nullopt},
      {R"(["mouseMove",0.5,0.5,1,2])", std::nullopt},
      {R"({"type":11})", std::nullopt},
      {R"({"type":"MouseMove","x":0,"y":0})", std::nullopt},
      {R"({"x":0,"y":0})", std::nullopt},
      {R"({"type":"mouseMove","type":"mouseMove","x":0,"y":0})", std::nullopt},
      {R"({"type":"key","code":"KeyA","down":true,"extra":{"deep":[1,2]}})", ie::Key{"KeyA", true}},
      {R"([])", std::nullopt},
      {R"("mouseMove")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = parse_json(c.text);
    // Each text here is valid JSON, so a refusal can only come from `decode_input_event`.
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto got = decode_input_event(*doc);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      // A refused case has neither an event nor an expected value to dereference below.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().chain();
    EXPECT_EQ(*got, *c.want) << c.text;
  }
}

// The id must survive a body that cannot be decoded, so that the reply can be matched to its
// request.
TEST(ConsoleRequest, IdOfAFailedFrame) {
  EXPECT_EQ(decode_console_request_id(R"({"id":4,"cmd":"nothing"})").value(), 4u);
  // A missing id is a success holding no value, which is different from the failures below, where
  // no id can be determined.
  EXPECT_EQ(decode_console_request_id(R"({"cmd":"nothing"})").value(), std::nullopt);
  // Equal values do not excuse the repetition; the second "id" alone fails the read.
  EXPECT_FALSE(decode_console_request_id(R"({"id":4,"id":4})").has_value());
  EXPECT_FALSE(decode_console_request_id("not json").has_value());
}

}  // namespace
}  // namespace corvane::link::console
