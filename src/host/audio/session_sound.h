// A host session's sound part: its subscription to the shared capture over
// the session's audio queue, and the microphone questions, answered as
// "unsupported" while this host has no virtual microphone.
#pragma once

#include <memory>

#include "link/host/media_writer.h"
#include "src/host/audio/audio.h"
#include "src/host/host_msg_sender.h"
#include "src/host/session_parts.h"

namespace corvane::host::audio {

// `queue`: the session's audio packet channel towards its media writer;
// `send`: the session's messages (the AudioFailed notice at subscription).
std::unique_ptr<SessionSound> make_session_sound(AudioRegistry& registry,
                                                 std::shared_ptr<link::host::MediaPacketChannel> queue,
                                                 HostMsgSender send);

}  // namespace corvane::host::audio
