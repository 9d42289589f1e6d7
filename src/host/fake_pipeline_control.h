// A PipelineControl that starts no threads and records every call, so that
// tests of the display and application logic can compare what ran.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "src/host/pipeline.h"
#include "src/host/pipeline_control.h"

namespace corvane::host::testing {

class RecordingPipelines final : public PipelineControl {
 public:
  struct Running final : PipelineHandle {
    int id = 0;
    StreamPipelineStart start;
    // A control block no thread reads: what the session asks of the pipeline.
    std::shared_ptr<PipelineShared> block;
    std::shared_ptr<PipelineShared> control_block() const override { return block; }
  };

  // "start 0 display=1 max_short=720 cursor=0", "start 0 window=17 ...",
  // "update 1 max_short=540 cursor=1", "stop 0".
  std::vector<std::string> calls;
  // Handles not yet stopped, by id.
  std::vector<const Running*> running;
  // The settings each pipeline holds now, by id (the start's, then updates).
  std::vector<proto::QualitySettings> settings;

  std::unique_ptr<PipelineHandle> start_pipeline(StreamPipelineStart start) override {
    auto p = std::make_unique<Running>();
    p->id = static_cast<int>(settings.size());
    p->start = std::move(start);
    p->block = std::make_shared<PipelineShared>(p->start.flow, p->start.cursor, p->start.settings);
    settings.push_back(p->start.settings);
    const std::string source =
        std::holds_alternative<std::uint8_t>(p->start.source)
            ? fmt::format("display={}", std::get<std::uint8_t>(p->start.source))
            : fmt::format("window={}", std::get<std::shared_ptr<capture::WindowTarget>>(p->start.source)->window);
    calls.push_back(fmt::format("start {} {} {}", p->start.stream, source, describe(p->start.settings)));
    running.push_back(p.get());
    return p;
  }
  void update_pipeline_settings(PipelineHandle& pipeline, const proto::QualitySettings& s) override {
    auto& p = static_cast<Running&>(pipeline);
    settings[static_cast<std::size_t>(p.id)] = s;
    calls.push_back(fmt::format("update {} {}", p.start.stream, describe(s)));
  }
  boost::asio::awaitable<void> stop_pipeline(std::unique_ptr<PipelineHandle> pipeline) override {
    auto& p = static_cast<Running&>(*pipeline);
    calls.push_back(fmt::format("stop {}", p.start.stream));
    std::erase(running, &p);
    co_return;
  }

  static std::string describe(const proto::QualitySettings& s) {
    return fmt::format("max_short={} cursor={}", s.max_short, s.draw_cursor ? 1 : 0);
  }
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
};

}  // namespace corvane::host::testing
