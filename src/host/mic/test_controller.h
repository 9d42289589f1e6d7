// The controller's side of the microphone for tests (test code only): a
// 48 kHz mono Opus encoder of a 1 kHz tone that wraps each packet in a media
// header, as the web UI sends it.
#pragma once

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::host::mic::testing {

class Controller {
 public:
  Controller() {
    int error = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
  }
  ~Controller() { opus_encoder_destroy(enc_); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The next `samples` of tone (120 ... 960) as one packet.
  std::vector<std::uint8_t> packet(std::uint32_t seq, std::uint8_t flags = 0, int samples = 960,
                                   std::uint8_t header = 24, std::uint8_t kind = 3) {
    std::vector<float> pcm(static_cast<std::size_t>(samples));
    for (auto& s : pcm) {
      s = 0.5f * static_cast<float>(std::sin(phase_));
      phase_ += 2 * std::numbers::pi * 1000 / 48000;
    }
    std::vector<std::uint8_t> opus(1500);
    const int n = opus_encode_float(enc_, pcm.data(), samples, opus.data(), static_cast<opus_int32>(opus.size()));
    EXPECT_GT(n, 0);
    std::vector<std::uint8_t> p(header, 0);
    if (header >= 8) {
      p[0] = kind;
      p[1] = flags;
      p[3] = header;
      for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    }
    p.insert(p.end(), opus.begin(), opus.begin() + n);
    return p;
  }

 private:
  OpusEncoder* enc_ = nullptr;
  double phase_ = 0;
};


}  // namespace corvane::host::mic::testing
