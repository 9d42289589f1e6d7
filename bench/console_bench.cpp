// The console's JSON beside nlohmann-json on the same documents: reading a
// typical input command and a connect call (ours decodes them fully, the
// library only builds its tree), and writing a "stats" and a "hello" event
// message (ours from the event values, the library dumping an ordered tree
// built beforehand).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "link/console/message.h"
#include "link/console/request.h"

namespace corvane::link::console {
namespace {

constexpr std::string_view kInput =
    R"({"cmd":"input","sid":1,"events":[{"type":"mouseMove","x":0.51234,"y":0.25},{"type":"mouseButton","button":"left","down":true},)"
    R"({"type":"mouseMove","x":0.5125,"y":0.2501},{"type":"key","code":"KeyA","down":true},{"type":"key","code":"KeyA","down":false},)"
    R"({"type":"wheel","dx":0,"dy":-120},{"type":"text","text":"hello"},{"type":"mouseButton","button":"left","down":false}]})";
constexpr std::string_view kConnect =
    R"({"id":12,"cmd":"connect","code":"123 456","ch":3,"clipboard":true,"hostKey":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("resume":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"settings":{"fps":60,"bitrateKbps":8000,"maxShort":1080,"adaptive":true,"codec":"h264"},)"
    R"("audio":true,"view":[{"display":0},{"display":1,"maxShort":720}]})";

void read_ours(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto r = decode_console_request(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
void read_nlohmann(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
void BM_ReadInput(benchmark::State& s) { read_ours(s, kInput); }
void BM_ReadInputNlohmann(benchmark::State& s) { read_nlohmann(s, kInput); }
void BM_ReadConnect(benchmark::State& s) { read_ours(s, kConnect); }
void BM_ReadConnectNlohmann(benchmark::State& s) { read_nlohmann(s, kConnect); }
BENCHMARK(BM_ReadInput);
BENCHMARK(BM_ReadInputNlohmann);
BENCHMARK(BM_ReadConnect);
BENCHMARK(BM_ReadConnectNlohmann);

ConsoleMessage stats_message() {
  return message::Event{3, event::Stats{59.94F, 7843.5F, 12.25F, 1.5F, 0.0F, 1920, 1080, 123456, false}};
}
nlohmann::ordered_json stats_tree() {
  nlohmann::ordered_json e;
  e["type"] = "stats";
  e["fps"] = 59.94F;
  e["kbps"] = 7843.5F;
  e["rttMs"] = 12.25F;
  e["jitterMs"] = 1.5F;
  e["stallPct"] = 0.0F;
  e["width"] = 1920;
  e["height"] = 1080;
  e["frames"] = 123456;
  e["direct"] = false;
  nlohmann::ordered_json m;
  m["type"] = "event";
  m["ch"] = 3;
  m["event"] = std::move(e);
  return m;
}
ConsoleMessage hello_message() {
  event::Hello h;
  h.hostname = "office-pc";
  h.os = "Windows 11 Pro 23H2";
  h.version = "0.4.4";
  h.displays = {proto::DisplayInfo{0, "\\\\.\\DISPLAY1", 0, 0, 2560, 1440, true},
                proto::DisplayInfo{1, "\\\\.\\DISPLAY2", 2560, 0, 1920, 1080, false}};
  h.shown = {0};
  h.max_streams = 4;
  h.codecs = {proto::Codec::H264, proto::Codec::H265};
  h.actions = {proto::SystemAction::LockScreen};
  return message::Event{3, std::move(h)};
}
nlohmann::ordered_json hello_tree() {
  auto display = [](int index, const char* name, int x, int w, int h, bool primary) {
    nlohmann::ordered_json d;
    d["index"] = index;
    d["name"] = name;
    d["x"] = x;
    d["y"] = 0;
    d["width"] = w;
    d["height"] = h;
    d["primary"] = primary;
    return d;
  };
  nlohmann::ordered_json e;
  e["type"] = "hello";
  e["hostname"] = "office-pc";
  e["os"] = "Windows 11 Pro 23H2";
  e["version"] = "0.4.4";
  e["displays"] = {display(0, "\\\\.\\DISPLAY1", 0, 2560, 1440, true),
                   display(1, "\\\\.\\DISPLAY2", 2560, 1920, 1080, false)};
  e["current"] = 0;
  e["shown"] = {0};
  e["maxStreams"] = 4;
  e["codecs"] = {"h264", "h265"};
  e["platform"] = "windows";
  e["touch"] = false;
  e["actions"] = {"lockScreen"};
  nlohmann::ordered_json m;
  m["type"] = "event";
  m["ch"] = 3;
  m["event"] = std::move(e);
  return m;
}

void BM_WriteStats(benchmark::State& state) {
  const auto m = stats_message();
  for (auto _ : state) benchmark::DoNotOptimize(console_message_json(m));
}
void BM_WriteStatsNlohmann(benchmark::State& state) {
  const auto tree = stats_tree();
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
void BM_WriteHello(benchmark::State& state) {
  const auto m = hello_message();
  for (auto _ : state) benchmark::DoNotOptimize(console_message_json(m));
}
void BM_WriteHelloNlohmann(benchmark::State& state) {
  const auto tree = hello_tree();
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(BM_WriteStats);
BENCHMARK(BM_WriteStatsNlohmann);
BENCHMARK(BM_WriteHello);
BENCHMARK(BM_WriteHelloNlohmann);

}  // namespace
}  // namespace corvane::link::console
