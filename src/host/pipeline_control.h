// The control side of a session's encoding pipelines as the session's
// display and application logic uses it: start a pipeline for a stream,
// hand a running one new settings, stop one and wait for its thread.
//
// The pipelines themselves (their control block and thread) belong to the
// encoding pipeline; until they are joined here, `RecordingPipelines`
// (fake_pipeline_control.h) stands in. The implementation owns what is per
// session and never replaced: each stream's frame sender towards the media
// writer and the session's send queue, which it passes to every pipeline it
// starts for that stream.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "link/flow.h"
#include "proto/controller_msg.h"
#include "src/host/capture/capture.h"
#include "src/host/cursor.h"

namespace corvane::host {

// The session's handle on one running pipeline.
struct PipelineShared;

class PipelineHandle {
 public:
  virtual ~PipelineHandle() = default;
  // The running pipeline's control block (settings, keyframe requests);
  // none for a handle that runs no pipeline.
  virtual std::shared_ptr<PipelineShared> control_block() const { return nullptr; }
};

// What the session gives for a stream's pipeline; the control adds what it
// owns per stream (the frame sender and the send queue) to make the
// pipeline's own `PipelineStart`.
struct StreamPipelineStart {
  capture::CaptureTarget source;  // a display index or an application window
  proto::QualitySettings settings;  // already adjusted for this stream
  std::shared_ptr<link::VideoFlow> flow;
  std::shared_ptr<CursorOwner> cursor;
  std::uint8_t stream = 0;  // 0..3
};

// Called on the session task only.
class PipelineControl {
 public:
  virtual ~PipelineControl() = default;
  // Starts the stream's pipeline thread; returns at once.
  virtual std::unique_ptr<PipelineHandle> start_pipeline(StreamPipelineStart start) = 0;
  // The running pipeline picks the settings up at its next frame.
  virtual void update_pipeline_settings(PipelineHandle& pipeline, const proto::QualitySettings& settings) = 0;
  // Stops the thread and completes once it has ended (the join runs on a
  // blocking pool).
  virtual boost::asio::awaitable<void> stop_pipeline(std::unique_ptr<PipelineHandle> pipeline) = 0;
};

}  // namespace corvane::host
