// Loopback capture of the default output device in the shape of the calls
// the sound capture makes: a device enumerator that names the default render
// endpoint and its id, an audio client opened in shared loopback mode with a
// requested format (the system converting) or the device's mix format, a
// capture client that hands out packets of frames with the silent and
// timestamp-error flags and a position on the performance counter's clock,
// and the performance counter itself. Every call that can fail on Windows
// can fail here, with an HRESULT-shaped code (Error::code() in
// hresult_category(); `hresult_of` finds it along a chain).
//
// Back ends: the monitor of PulseAudio's default sink
// (platform/linux/loopback_pulse.cpp), which the program uses, and a
// scriptable synthetic source for the tests (platform/sim/loopback_sim.h).
// Objects of one back end are used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform::audio {

using HResult = std::uint32_t;
inline constexpr HResult kEFail = 0x80004005;
inline constexpr HResult kENotFound = 0x80070490;  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
inline constexpr HResult kEOutOfMemory = 0x8007000E;
inline constexpr HResult kAudclntEDeviceInvalidated = 0x88890004;
inline constexpr HResult kAudclntEUnsupportedFormat = 0x88890008;
inline constexpr HResult kAudclntEServiceNotRunning = 0x88890010;

// "<call>: <what happened> (0x...)", the code kept as Error::code().
Error call_error(std::string_view call, HResult hr, std::string_view what = {});
// The HRESULT along an error's chain, when it has one.
std::optional<HResult> hresult_of(const Error& error);

// WAVEFORMATEX's tags and KSDATAFORMAT sub-formats.
inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
inline constexpr std::string_view kSubtypePcm = "00000001-0000-0010-8000-00aa00389b71";
inline constexpr std::string_view kSubtypeIeeeFloat = "00000003-0000-0010-8000-00aa00389b71";
inline constexpr std::uint32_t kSpeakerFrontLeft = 0x1;
inline constexpr std::uint32_t kSpeakerFrontRight = 0x2;

// WAVEFORMATEXTENSIBLE; the extension fields mean something only for the
// extensible tag with an extension size of at least 22. The sub-format is
// the GUID's text, lower case, without braces.
struct WaveFormat {
  std::uint16_t tag = kWaveFormatPcm;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t extension_size = 0;
  std::uint16_t valid_bits = 0;
  std::uint32_t channel_mask = 0;
  std::string sub_format;
  bool operator==(const WaveFormat&) const = default;
};

// AUDCLNT_SHAREMODE_SHARED and the stream flags the capture uses.
inline constexpr std::uint32_t kStreamFlagsLoopback = 0x00020000;
inline constexpr std::uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;
inline constexpr std::uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;
// AUDCLNT_BUFFERFLAGS_*.
inline constexpr std::uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagsTimestampError = 0x4;

// One packet from IAudioCaptureClient::GetBuffer: `data` holds `frames`
// frames of the client's format (it may be empty or short for a silent
// packet) and stays valid until ReleaseBuffer.
struct CapturePacket {
  std::span<const std::uint8_t> data;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  // The performance counter's reading, in 100-ns units, when the packet's
  // first frame was played.
  std::uint64_t qpc_position = 0;
};

// IAudioCaptureClient.
class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet; 0 when none is ready.
  virtual Result<std::uint32_t> get_next_packet_size() = 0;
  virtual Result<CapturePacket> get_buffer() = 0;
  virtual Result<void> release_buffer(std::uint32_t frames) = 0;
};

// IAudioClient of one endpoint.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0, format, NULL);
  // `buffer_duration` in 100-ns units.
  virtual Result<void> initialize(std::uint32_t stream_flags, std::int64_t buffer_duration,
                                  const WaveFormat& format) = 0;
  virtual Result<WaveFormat> get_mix_format() = 0;
  // GetService(IID_IAudioCaptureClient), after a successful initialize.
  virtual Result<std::unique_ptr<CaptureClient>> get_capture_client() = 0;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
};

// IMMDevice.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Result<std::string> id() = 0;
  // Activate(IID_IAudioClient).
  virtual Result<std::unique_ptr<AudioClient>> activate() = 0;
};

// IMMDeviceEnumerator.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // GetDefaultAudioEndpoint(eRender, eConsole); kENotFound when there is none.
  virtual Result<std::unique_ptr<Endpoint>> default_render_endpoint() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // CoCreateInstance(CLSID_MMDeviceEnumerator).
  virtual Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() = 0;
  // QueryPerformanceFrequency and QueryPerformanceCounter.
  virtual std::int64_t performance_frequency() = 0;
  virtual std::int64_t performance_counter() = 0;
};

// The monitor of PulseAudio's default sink (the server that PULSE_SERVER or
// the user's runtime folder names; never one started for the purpose).
std::unique_ptr<AudioSystem> make_pulse_audio_system();

// The loopback capture of this process: the one a test installed, else
// PulseAudio's. Safe from any thread.
AudioSystem& audio_system();

}  // namespace corvane::platform::audio
