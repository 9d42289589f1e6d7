// A desktop session's displays and streams as the session loop sees them:
// the session's DisplayAssignment, over the pipeline control that starts
// its encoding pipelines, kept in step with the session's DesktopView after
// every change (the view, the display list, the extension display and a
// handle on each running pipeline for settings and keyframe requests).
//
// The assignment reports the extension state itself; here that report is
// held back and handed to the session, which keeps the one record of what
// was sent.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "link/flow.h"
#include "src/host/assignment.h"
#include "src/host/host_msg_sender.h"
#include "src/host/pipeline_control.h"
#include "src/host/session_parts.h"

namespace corvane::host {

struct DesktopStreamsEnv {
  std::uint64_t session_id = 0;
  // The session's send queue (Displays).
  HostMsgSender send;
  // One per stream, four.
  std::vector<std::shared_ptr<link::VideoFlow>> flows;
  std::unique_ptr<PipelineControl> pipelines;
  std::unique_ptr<SessionDisplaySource> source;
  // The codecs the hello offers; read on the blocking pool.
  std::function<std::vector<proto::Codec>()> codecs;
  std::function<bool()> virtual_displays_available;
  Clock* clock = &Clock::system();
};

std::unique_ptr<DesktopStreams> make_desktop_streams(DesktopStreamsEnv env);

// A running pipeline's control block as the session's handlers use it.
std::shared_ptr<StreamPipeline> make_stream_pipeline(std::shared_ptr<PipelineShared> shared);

}  // namespace corvane::host
