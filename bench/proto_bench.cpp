// The message codec on the paths that run most often: an input batch of 64
// events (controller to host, many times a second), a 64 KiB video packet and
// a 64 KiB file-manager chunk (host to controller), the host's hello, and
// frame reading with its one reused body buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "proto/controller_msg.h"
#include "proto/frame.h"
#include "proto/frame_read.h"
#include "proto/host_lanes.h"
#include "proto/media.h"

namespace corvane::proto {
namespace {

ControllerMsg input_batch() {
  controller_msg::Input batch;
  batch.t = 1'234'567'890;
  for (int i = 0; i < 64; ++i) {
    switch (i % 4) {
      case 0: batch.events.push_back(input_event::MouseMove{0.25f + i * 0.001f, 0.75f, 0}); break;
      case 1: batch.events.push_back(input_event::MouseDelta{i - 32, 32 - i}); break;
      case 2: batch.events.push_back(input_event::Key{"KeyA", (i & 8) != 0}); break;
      default: batch.events.push_back(input_event::Wheel{0, -120}); break;
    }
  }
  return batch;
}

HostMsg host_hello() {
  HostHello h;
  h.hostname = "WORKSTATION-17";
  h.os = "Windows 11 Pro 23H2 (build 22631)";
  h.version = "1.4.2";
  h.displays = {DisplayInfo{0, "\\\\.\\DISPLAY1", 0, 0, 2560, 1440, true},
                DisplayInfo{1, "\\\\.\\DISPLAY2", 2560, 0, 1920, 1080, false}};
  h.codecs = {Codec::H264, Codec::H265, Codec::AV1};
  h.platform = HostPlatform::Windows;
  h.shown = {0};
  h.max_streams = 4;
  return host_msg::Hello{h};
}

void BM_EncodeInputBatch64(benchmark::State& state) {
  const auto msg = input_batch();
  for (auto _ : state) {
    auto frame = encode_controller_msg_frame(msg);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_EncodeInputBatch64);

// The same into one buffer the sender keeps: no allocation after the first.
void BM_EncodeInputBatch64ReusedBuffer(benchmark::State& state) {
  const auto msg = input_batch();
  std::vector<std::uint8_t> buffer;
  for (auto _ : state) {
    buffer.clear();
    encode_frame(buffer, msg);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_EncodeInputBatch64ReusedBuffer);

void BM_DecodeInputBatch64(benchmark::State& state) {
  std::vector<std::uint8_t> body;
  encode_controller_msg(body, input_batch());
  for (auto _ : state) {
    auto msg = decode_controller_msg(body);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeInputBatch64);

// A video packet: the 24-byte media header and 64 KiB of encoded picture in
// one session frame with room to seal it in place.
void BM_BuildVideoPacket64K(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(64 * 1024, 0x5a);
  MediaHeader header;
  header.kind = MediaKind::Video;
  header.flags = kVideoKeyframe;
  header.width = 1920;
  header.height = 1080;
  for (auto _ : state) {
    header.seq += 1;
    const auto head = header.to_bytes();
    auto frame = prefix_u32_length(head, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_BuildVideoPacket64K);

void BM_ParseVideoPacket64K(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(64 * 1024, 0x5a);
  MediaHeader header;
  header.width = 1920;
  header.height = 1080;
  const auto frame = prefix_u32_length(header.to_bytes(), payload);
  const std::span<const std::uint8_t> body = std::span(frame).subspan(4);
  for (auto _ : state) {
    auto parsed = MediaHeader::parse(body);
    benchmark::DoNotOptimize(parsed);
    // The payload is used where it lies.
    auto picture = body.subspan(kMediaHeaderLen);
    benchmark::DoNotOptimize(picture.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_ParseVideoPacket64K);

// A HostMsg carrying 64 KiB of bytes in its CBOR (a file-manager download chunk).
void BM_EncodeHostMsgChunk64K(benchmark::State& state) {
  const HostMsg msg = host_msg::Fs{FsResponse{fs_response::DownloadChunk{7, 0, cbor::Bytes(64 * 1024, 0x33), false}}};
  for (auto _ : state) {
    auto queued = encode_host_msg_frame(msg);
    benchmark::DoNotOptimize(queued.frame->data());
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}
BENCHMARK(BM_EncodeHostMsgChunk64K);

// The same CBOR into a buffer the caller keeps: the cost of the copy alone.
void BM_EncodeHostMsgChunk64KReusedBuffer(benchmark::State& state) {
  const HostMsg msg = host_msg::Fs{FsResponse{fs_response::DownloadChunk{7, 0, cbor::Bytes(64 * 1024, 0x33), false}}};
  std::vector<std::uint8_t> buffer;
  for (auto _ : state) {
    buffer.clear();
    encode_frame(buffer, msg);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}
BENCHMARK(BM_EncodeHostMsgChunk64KReusedBuffer);

void BM_DecodeHostMsgChunk64K(benchmark::State& state) {
  const HostMsg msg = host_msg::Fs{FsResponse{fs_response::DownloadChunk{7, 0, cbor::Bytes(64 * 1024, 0x33), false}}};
  std::vector<std::uint8_t> body;
  encode_host_msg(body, msg);
  for (auto _ : state) {
    auto back = decode_host_msg(body);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}
BENCHMARK(BM_DecodeHostMsgChunk64K);

void BM_EncodeHostHello(benchmark::State& state) {
  const auto msg = host_hello();
  for (auto _ : state) {
    auto queued = encode_host_msg_frame(msg);
    benchmark::DoNotOptimize(queued.frame->data());
  }
}
BENCHMARK(BM_EncodeHostHello);

void BM_DecodeHostHello(benchmark::State& state) {
  std::vector<std::uint8_t> body;
  encode_host_msg(body, host_hello());
  for (auto _ : state) {
    auto back = decode_host_msg(body);
    benchmark::DoNotOptimize(back);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeHostHello);

// Frames of 64 KiB read from memory in 16 KiB pieces into one body buffer.
void BM_ReadFrames64K(benchmark::State& state) {
  constexpr std::size_t kFrames = 16;
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::uint32_t n = 64 * 1024;
    stream.insert(stream.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
    stream.resize(stream.size() + n, static_cast<std::uint8_t>(i));
  }
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    FrameReader reader(1 << 20);
    std::size_t at = 0, frames = 0;
    while (at < stream.size()) {
      auto room = reader.space(body);
      const std::size_t n = std::min({room->size(), stream.size() - at, std::size_t{16 * 1024}});
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room->begin());
      at += n;
      if (*reader.advance(n, body)) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReadFrames64K);

}  // namespace
}  // namespace corvane::proto
