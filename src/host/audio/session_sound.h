// A host session's sound part: its subscription to the shared capture over
// the session's audio queue, and its use of the controller's microphone
// through the process's microphone control (its sink, starts, probes and
// the end of its use).
#pragma once

#include <memory>

#include "link/host/media_writer.h"
#include "src/host/audio/audio.h"
#include "src/host/host_msg_sender.h"
#include "src/host/mic/control.h"
#include "src/host/session_parts.h"

namespace corvane::host::audio {

// `queue`: the session's audio packet channel towards its media writer;
// `send`: the session's messages (the AudioFailed notice at subscription).
std::unique_ptr<SessionSound> make_session_sound(AudioRegistry& registry,
                                                 std::shared_ptr<link::host::MediaPacketChannel> queue,
                                                 HostMsgSender send, std::uint64_t session_id,
                                                 mic::MicControl& mic = mic::mic_control());

}  // namespace corvane::host::audio
