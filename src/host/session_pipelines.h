// The session's pipeline control over the real encoding pipelines: each
// stream's frame sender towards the media writer and the session's send
// queue are held here for the whole session and handed to every pipeline
// started for that stream, so replacing a stream's pipeline never closes
// its channel.
#pragma once

#include <array>
#include <memory>

#include "src/host/pipeline.h"
#include "src/host/pipeline_control.h"

namespace corvane::host {

class SessionPipelines final : public PipelineControl {
 public:
  SessionPipelines(std::array<VideoPacketSender, 4> senders, HostMsgSink messages,
                   PipelineEnvironment env = default_pipeline_environment())
      : senders_(std::move(senders)), messages_(std::move(messages)), env_(std::move(env)) {}

  std::unique_ptr<PipelineHandle> start_pipeline(StreamPipelineStart start) override;
  void update_pipeline_settings(PipelineHandle& pipeline, const proto::QualitySettings& settings) override;
  boost::asio::awaitable<void> stop_pipeline(std::unique_ptr<PipelineHandle> pipeline) override;

  // The running pipeline's control block, for keyframe requests.
  static PipelineShared& shared_of(PipelineHandle& pipeline);

 private:
  std::array<VideoPacketSender, 4> senders_;
  HostMsgSink messages_;
  PipelineEnvironment env_;
};

}  // namespace corvane::host
