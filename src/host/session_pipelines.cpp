/*
 * Connects the session's pipeline calls to the free functions in `host`, wrapping each running
 * pipeline in a `RunningPipeline`. The casts back are unchecked, so each handle passed in must
 * come from `start_pipeline` here.
 */
#include "src/host/session_pipelines.h"

namespace corvane::host {
namespace {

struct RunningPipeline final : PipelineHandle {
  explicit RunningPipeline(Pipeline p) : pipeline(std::move(p)) {}
  std::shared_ptr<PipelineShared> control_block() const override { return pipeline.shared(); }
  Pipeline pipeline;
};

}  // namespace

std::unique_ptr<PipelineHandle> SessionPipelines::start_pipeline(StreamPipelineStart start) {
  // The stream number comes from the session's own assignment (0..3).
  const auto& sender = senders_.at(start.stream);
  return std::make_unique<RunningPipeline>(host::start_pipeline(
      PipelineStart{start.source, start.settings, sender, start.flow, start.cursor, messages_, start.stream}, env_));
}

void SessionPipelines::update_pipeline_settings(PipelineHandle& pipeline, const proto::QualitySettings& settings) {
  host::update_pipeline_settings(shared_of(pipeline), settings);
}

boost::asio::awaitable<void> SessionPipelines::stop_pipeline(std::unique_ptr<PipelineHandle> pipeline) {
  // The coroutine's frame owns the handle, so the pipeline stays alive until the stop has finished
  // and is destroyed only afterwards.
  co_await host::stop_pipeline(static_cast<RunningPipeline&>(*pipeline).pipeline);
}

PipelineShared& SessionPipelines::shared_of(PipelineHandle& pipeline) {
  return *static_cast<RunningPipeline&>(pipeline).pipeline.shared();
}

}  // namespace corvane::host
