#include "src/host/encoder/encoder.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "platform/system.h"

namespace corvane::host::encoder {

std::string codec_text(Codec codec) { return proto::codec_name(codec); }

std::string codec_list_text(std::span<const Codec> codecs) {
  std::string text = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i > 0) text += ", ";
    text += codec_text(codecs[i]);
  }
  return text + "]";
}

std::uint32_t codec_subtype(Codec codec) {
  switch (codec) {
    case Codec::H265:
      return platform::mf::kSubtypeHevc;
    case Codec::AV1:
      return platform::mf::kSubtypeAv1;
    default:
      return platform::mf::kSubtypeH264;
  }
}

std::uint32_t bitrate_bps(std::uint32_t kbps) {
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, 4'294'967'295u));
}

LtrAction LtrAction::unpack(std::uint32_t packed) {
  return LtrAction{.mark = (packed & 0xff) != 0,
                   .mark_slot = static_cast<std::uint8_t>(packed >> 8),
                   .reference = ((packed >> 16) & 0xff) != 0,
                   .reference_slot = static_cast<std::uint8_t>(packed >> 24)};
}

std::uint32_t LtrAction::pack() const {
  return std::uint32_t{mark ? 1u : 0u} | std::uint32_t{mark_slot} << 8 | std::uint32_t{reference ? 1u : 0u} << 16 |
         std::uint32_t{reference_slot} << 24;
}

namespace detail {

std::vector<std::unique_ptr<platform::mf::Activate>> enumerate(platform::mf::MediaFoundation& mf, Codec codec) {
  if (!mf.startup()) return {};
  auto list = mf.enum_hardware_encoders(codec_subtype(codec));
  if (!list) return {};
  return std::move(*list);
}

std::vector<Codec> compute_codec_list(platform::mf::MediaFoundation& mf) {
  std::vector<Codec> codecs{Codec::H264};
  for (Codec hw : {Codec::H265, Codec::AV1}) {
    if (!enumerate(mf, hw).empty()) codecs.push_back(hw);  // released at once
  }
  log::get(kLogTarget)->info("available codecs list={}", codec_list_text(codecs));
  return codecs;
}

bool compute_windows_to_go(std::optional<std::uint32_t> portable_flag, platform::mf::MediaFoundation& mf) {
  if (!portable_flag || *portable_flag == 0) return false;
  if (!enumerate(mf, Codec::H264).empty()) return false;
  log::get(kLogTarget)->warn(
      "Windows is marked as Windows To Go (HKLM\\SYSTEM\\CurrentControlSet\\Control\\PortableOperatingSystem), "
      "so Media Foundation lists no hardware encoders: software encoding only");
  return true;
}

unsigned worker_count_for(unsigned logical_processors) { return std::clamp(logical_processors / 2, 1u, 4u); }

}  // namespace detail

const std::vector<Codec>& list_available_codecs() {
  static const std::vector<Codec> codecs = detail::compute_codec_list(platform::mf::media_foundation());
  return codecs;
}

bool is_windows_to_go() {
  static const bool answer =
      detail::compute_windows_to_go(platform::portable_operating_system(), platform::mf::media_foundation());
  return answer;
}

unsigned encoder_worker_count() {
  static const unsigned count = detail::worker_count_for(std::thread::hardware_concurrency());
  return count;
}

std::vector<std::unique_ptr<platform::mf::Activate>> enumerate_mf_encoders(Codec codec) {
  return detail::enumerate(platform::mf::media_foundation(), codec);
}

bool lists_no_hardware_encoder(const Error& error) {
  return error.message() == kNoHardwareEncoder && error.cause() == nullptr;
}

std::vector<Codec> hardware_candidates(Codec requested, std::span<const Codec> available) {
  std::vector<Codec> candidates;
  const bool listed = std::find(available.begin(), available.end(), requested) != available.end();
  if (requested == Codec::H264 || listed) candidates.push_back(requested);
  if (requested != Codec::H264) candidates.push_back(Codec::H264);
  return candidates;
}

Result<std::unique_ptr<VideoEncoder>> create_encoder(const EncoderRequest& request,
                                                     std::span<const Codec> available,
                                                     const HardwareFactory& hardware,
                                                     const SoftwareFactory& software) {
  if (!request.skip_hardware) {
    for (Codec codec : hardware_candidates(request.codec, available)) {
      auto made = hardware(codec, request.width, request.height, request.fps, request.kbps, request.gpu_frame);
      if (made) return made;
      // A system that lists no hardware encoder at all is no news; one whose
      // listed encoder fails is.
      log::get(kLogTarget)->log(lists_no_hardware_encoder(made.error()) ? log::Level::debug : log::Level::warn,
                                "hardware encoder unavailable: {:#} codec={}", made.error(), codec_text(codec));
    }
  }
  auto made = software(request.width, request.height, request.fps, request.kbps);
  if (!made) return fail(std::move(made.error()).context("can't initialize OpenH264"));
  return made;
}

}  // namespace corvane::host::encoder
