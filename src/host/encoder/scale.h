// Scaling of BGRA frames to the encoding size, in horizontal bands of
// destination rows that run in parallel, one scaler per band.
//
// The filter is separable Catmull-Rom (support 2, widened by the ratio when
// shrinking so that it averages instead of skipping pixels), with edge
// pixels repeated. A band's crop window in the source starts at
// first_row × ratio and may start and end at fractional rows; each
// destination row's filter depends only on its row number in the whole
// frame, so any split into bands gives the same bytes as one band.
//
// Weights have 14 fractional bits and the vertical pass keeps 4 fractional
// bits; the vector path (AVX2, chosen at run time) and the portable path
// give the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace corvane::host::encoder {

struct SourceImage {
  std::span<const std::uint8_t> pixels;  // rows width × pixel_bytes apart
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_bytes = 4;
};

// What every band of one frame shares.
struct ScaleInputs {
  SourceImage source;
  std::uint32_t dst_width = 0;
  double ratio = 1.0;         // source height / destination height
  double window_width = 0.0;  // the crop windows' width: the source width
};

// The shared inputs for scaling `source` to dst_width × dst_height.
ScaleInputs scale_inputs(const SourceImage& source, std::uint32_t dst_width, std::uint32_t dst_height);

// One band's scaler. Keeps its filter tables and working rows between
// frames; used by one thread at a time.
class FrameScaler {
 private:
  friend Result<void> scale_frame(const ScaleInputs&, FrameScaler&, std::uint32_t, std::span<std::uint8_t>);
  std::uint32_t h_src_ = 0, h_dst_ = 0;
  std::uint32_t h_taps_ = 0;                  // per destination column, even
  std::vector<std::uint32_t> h_start_;        // per destination column
  std::vector<std::int16_t> h_weights_;       // h_taps_ per destination column
  std::vector<std::int16_t> h_pairs_;         // the same laid out for the vector path
  std::vector<std::int16_t> row_;             // one vertically filtered row, 4 fractional bits
  std::vector<const std::uint8_t*> v_rows_;   // source rows of one destination row
  std::vector<std::int16_t> v_weights_;
};

// Scales the rows of one band: `band` holds whole destination rows of
// dst_width × 4 bytes, starting at destination row `first_row`. Fails with
// "invalid target image: " when the band isn't whole rows, and with
// "scaling failed" when the source isn't 4 bytes per pixel or the band's
// window lies outside the source.
Result<void> scale_frame(const ScaleInputs& inputs, FrameScaler& scaler, std::uint32_t first_row,
                         std::span<std::uint8_t> band);

// How a destination of `dst_height` rows is split among `scalers` scalers:
// bands of at least 128 rows, at most one per scaler, at least one.
struct BandSplit {
  std::uint32_t bands = 1;
  std::uint32_t rows_per_band = 0;  // the last band may be shorter
};
BandSplit split_bands(std::uint32_t dst_height, std::size_t scalers);

// Attached to the error of a frame whose band thread couldn't be started
// (Error::find_detail): the caller's pipeline can't go on scaling.
struct ScalingThreadNotStarted {};

// Scales a whole frame into `dst` (dst_width × dst_height × 4 bytes): the
// first band on the calling thread, every further band on a thread of its
// own that lives for this frame; all are joined before it returns. An error
// of any band fails the frame.
Result<void> scale_in_bands(const SourceImage& source, std::uint32_t dst_width, std::uint32_t dst_height,
                            std::span<FrameScaler> scalers, std::span<std::uint8_t> dst);

// The Catmull-Rom kernel (support 2).
double catmull_rom(double x);

namespace detail {
// Forces the portable path for this thread's calls while it lives (tests).
class ScopedPortableScaling {
 public:
  ScopedPortableScaling();
  ~ScopedPortableScaling();
  ScopedPortableScaling(const ScopedPortableScaling&) = delete;
  ScopedPortableScaling& operator=(const ScopedPortableScaling&) = delete;
};
}  // namespace detail

}  // namespace corvane::host::encoder
