// Test helpers for the encoding pipeline: an encoder that records what it is
// given and answers from a script, and memory pictures of numbered pixels.
// For tests only.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/host/capture/frame.h"
#include "src/host/encoder/encoder.h"

namespace corvane::host::testing {

// What the test sees of a FakeEncoder, also after the pipeline dropped it.
struct FakeEncoderLog {
  struct Input {
    const std::uint8_t* data = nullptr;  // where the pixels came from
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;
    bool texture = false;
  };
  std::mutex mutex;
  std::vector<Input> inputs;
  std::vector<std::uint32_t> bitrates;
  std::vector<encoder::LtrAction> ltr_actions;
  bool dropped = false;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return inputs.size();
  }
  std::optional<Input> input(std::size_t i) {
    std::lock_guard lock(mutex);
    if (i >= inputs.size()) return std::nullopt;
    return inputs[i];
  }
  bool was_dropped() {
    std::lock_guard lock(mutex);
    return dropped;
  }
};

class FakeEncoder final : public encoder::VideoEncoder {
 public:
  // Each encode takes the next scripted answer; with none left it answers a
  // frame of `frame_bytes` bytes that is a keyframe when one was asked for,
  // and (with long-term reference slots) reports the action it was given.
  FakeEncoder(encoder::EncoderInfo info, std::shared_ptr<FakeEncoderLog> log, bool takes_textures = false,
              std::uint8_t ltr_slots = 0)
      : info_(std::move(info)), log_(std::move(log)), textures_(takes_textures), ltr_slots_(ltr_slots) {}
  ~FakeEncoder() override {
    std::lock_guard lock(log_->mutex);
    log_->dropped = true;
  }

  std::deque<encoder::EncodeResult> script;
  std::size_t frame_bytes = 1000;

  const encoder::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override {
    std::lock_guard lock(log_->mutex);
    log_->bitrates.push_back(kbps);
  }
  std::uint8_t ltr_slots() const override { return ltr_slots_; }
  void set_ltr_action(encoder::LtrAction action) override {
    std::lock_guard lock(log_->mutex);
    log_->ltr_actions.push_back(action);
    pending_ = action;
  }
  encoder::EncodeResult encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->inputs.push_back({bgra.data(), std::vector<std::uint8_t>(bgra.begin(), bgra.end()), keyframe, false});
    }
    return answer(keyframe);
  }
  bool takes_textures() const override { return textures_; }
  encoder::EncodeResult encode_texture(const capture::CapturedFrame&, bool keyframe) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->inputs.push_back({nullptr, {}, keyframe, true});
    }
    return answer(keyframe);
  }

 private:
  encoder::EncodeResult answer(bool keyframe) {
    if (!script.empty()) {
      auto r = std::move(script.front());
      script.pop_front();
      return r;
    }
    encoder::EncodedFrame frame{std::vector<std::uint8_t>(frame_bytes, 0xab), std::nullopt, keyframe};
    if (ltr_slots_ > 0) {
      encoder::LtrReport report;
      if (pending_ && pending_->mark) report.marked = pending_->mark_slot;
      if (pending_ && pending_->reference) report.used = static_cast<std::uint16_t>(1u << pending_->reference_slot);
      frame.ltr = report;
    }
    pending_.reset();
    return frame;
  }

  encoder::EncoderInfo info_;
  std::shared_ptr<FakeEncoderLog> log_;
  bool textures_;
  std::uint8_t ltr_slots_;
  std::optional<encoder::LtrAction> pending_;
};

// A memory picture whose pixel i holds the number i (little-endian BGRA).
inline capture::FramePtr numbered_picture(std::uint32_t width, std::uint32_t height, Clock::time_point at = {}) {
  capture::FramePool pool;
  auto frame = capture::take_cpu_frame(pool, width, height, at);
  auto px = capture::frame_pixels_mut(*frame);
  for (std::size_t i = 0; i < px.size() / 4; ++i) {
    const auto v = static_cast<std::uint32_t>(i);
    px[4 * i] = static_cast<std::uint8_t>(v), px[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    px[4 * i + 2] = static_cast<std::uint8_t>(v >> 16), px[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  return frame;
}

}  // namespace corvane::host::testing
