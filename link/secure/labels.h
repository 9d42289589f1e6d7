// The fixed texts that controller and host must agree on for the end-to-end
// handshake and the key schedule. Both roles include this one header, so a
// change here changes both sides at once; every value keeps the length that
// the wire format fixes (checked below). Changing any of them breaks
// interoperability with every released peer.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::link::secure::labels {

// Mixed into the Noise prologue in front of the pattern number.
inline constexpr std::string_view kPrologue = "Corvane E2E/1";

// The start of the SPAKE2 password, in front of the control code and the
// pairing code's digits.
inline constexpr std::string_view kPairingPassword = "Corvane pairing/1";

// SPAKE2 identities: side A is the controller, side B the host.
inline constexpr std::string_view kSpake2IdController = "Corvane controller";
inline constexpr std::string_view kSpake2IdHost = "Corvane host";

// HKDF info texts of the session key schedule; all distinct.
inline constexpr std::string_view kControlLane = "corvane control";
inline constexpr std::string_view kBulkLane = "corvane bulk";
// Video stream 0 uses the label alone; stream n = 1..3 appends " n".
inline constexpr std::string_view kVideo = "corvane video";
inline constexpr std::string_view kAudio = "corvane audio";
inline constexpr std::string_view kControlDatagram = "corvane control datagram";
inline constexpr std::string_view kFiles = "corvane files";
inline constexpr std::string_view kSafetyCode = "corvane safety code";
// Followed by the fetch number in decimal; ends with the separating space.
inline constexpr std::string_view kFileFetch = "corvane file fetch ";

static_assert(kPrologue.size() == 13);
static_assert(kPairingPassword.size() == 17);
static_assert(kSpake2IdController.size() == 18);
static_assert(kSpake2IdHost.size() == 12);
static_assert(kControlLane.size() == 15);
static_assert(kBulkLane.size() == 12);
static_assert(kVideo.size() == 13);
static_assert(kAudio.size() == 13);
static_assert(kControlDatagram.size() == 24);
static_assert(kFiles.size() == 13);
static_assert(kSafetyCode.size() == 19);
static_assert(kFileFetch.size() == 19 && kFileFetch.back() == ' ');

}  // namespace corvane::link::secure::labels
