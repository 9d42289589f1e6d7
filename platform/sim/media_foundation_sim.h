// A scripted Media Foundation for tests: hardware encoders registered per
// subtype, start-up and enumeration failures on demand, counts of the calls
// made and of the encoders still held, and transforms that really encode.
//
// A simulated transform takes NV12 input (memory buffers, or textures of the
// device its DXGI device manager was reset to) and encodes it with OpenH264,
// whatever subtype it was registered for. Its script says how it behaves as
// drivers' transforms differ: synchronous or asynchronous (events), with or
// without ICodecAPI, refusing a rate-control mode, accepting, honouring or
// ignoring long-term reference controls, changing its output format, keeping
// parameter sets out of band, never answering, or reporting an error event.
// Every call also consults the world's fault plan under its Windows name
// ("ActivateObject", "SetOutputType", "ProcessInput", "GetEvent", ICodecAPI
// property names, message names ...), so any step can fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_foundation.h"

namespace corvane::platform::sim {

struct SimTransformScript {
  bool async = false;
  bool codec_api = true;
  bool d3d11_aware = true;
  // CODECAPI_AVEncCommonRateControlMode refuses LowDelayVBR (4).
  bool refuse_low_delay_vbr = false;
  // CODECAPI_AVEncVideoLTRBufferControl is accepted.
  bool accept_ltr = true;
  // Output samples carry MFSampleExtension_LongTermReferenceFrameInfo.
  bool report_ltr = true;
  // The reports follow the mark and use controls (else nothing is marked or used).
  bool honour_ltr = true;
  // Keyframes hold their SPS and PPS; when false they are only in the output
  // type's MF_MT_MPEG_SEQUENCE_HEADER.
  bool in_band_parameter_sets = true;
  // Keyframes carry MFSampleExtension_CleanPoint.
  bool clean_point = true;
  // The transform allocates its output samples.
  bool provides_samples = false;
  // Format changes the transform signals before each output frame.
  int stream_changes_per_frame = 0;
  // Format changes signalled before the first output frame only.
  int stream_changes_at_start = 0;
  // Asynchronous: never signals METransformHaveOutput.
  bool never_answer = false;
  // Asynchronous: after the next input, an MEError event with this status.
  std::optional<std::uint32_t> error_event = std::nullopt;
  // The output stream's cbSize.
  std::uint32_t output_buffer_size = 0;
};

struct SimEncoderEntry {
  std::optional<std::u16string> friendly_name = std::nullopt;
  std::optional<std::uint64_t> adapter_luid = std::nullopt;
  SimTransformScript script = {};
};

// What one activated transform was told, for the tests to read.
struct SimTransformLog {
  std::u16string name;
  std::vector<std::pair<std::string, mf::Variant>> codec_api;  // in order
  std::vector<mf::TransformMessage> messages;
  std::optional<mf::MediaType> output_type, input_type;
  std::vector<std::int64_t> sample_times, sample_durations;
  std::vector<bool> inputs_from_textures;
  int outputs = 0;
  bool d3d_manager_set = false;
  bool shut_down = false;         // IMFShutdown::Shutdown
  bool object_shut_down = false;  // IMFActivate::ShutdownObject
  bool released = false;          // the transform object is gone

  // The last value set for an ICodecAPI property.
  std::optional<mf::Variant> codec_value(std::string_view property) const;
  // How often a property was set.
  int codec_sets(std::string_view property) const;
};

class SimMediaFoundation final : public mf::MediaFoundation {
 public:
  SimMediaFoundation();
  ~SimMediaFoundation() override;

  // Registers one more hardware encoder for `subtype`, listed after the earlier ones.
  void add_encoder(std::uint32_t subtype, SimEncoderEntry entry);
  // Every later startup() fails with `message` ("Media Foundation (mfplat.dll) is missing").
  void fail_startup(std::string message);
  // Every later enumeration fails with this HRESULT.
  void fail_enumeration(std::uint32_t hresult);

  Result<void> startup() override;
  Result<std::vector<std::unique_ptr<mf::Activate>>> enum_hardware_encoders(std::uint32_t subtype) override;
  std::shared_ptr<gfx::FaultPlan> faults() override;

  // How often enum_hardware_encoders was called for `subtype`.
  int enumerations(std::uint32_t subtype) const;
  // Activation objects handed out and not yet released.
  int held() const;
  // The logs of every transform activated so far, in order. Read them while
  // no encoder is working.
  std::vector<std::shared_ptr<SimTransformLog>> transforms() const;

  struct State;  // shared with the activation objects handed out

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform::sim
