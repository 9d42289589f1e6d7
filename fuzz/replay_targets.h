// The fuzz targets the replay executable holds, each entry function under a
// name of its own (the build's generated fuzz_replay_targets.cpp defines the
// table).
#pragma once

#include <cstddef>
#include <cstdint>

struct ReplayTarget {
  const char* name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

extern const ReplayTarget kReplayTargets[];
extern const std::size_t kReplayTargetCount;
