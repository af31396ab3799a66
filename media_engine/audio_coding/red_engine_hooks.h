// Receiver-driven RED in the engine: fills the RED hooks of
// media_engine/hooks (the receive channels' state and feedback, the RTCP
// receivers' RED requests, the send streams' RED encoders).
//
// A receive channel gets a RedReceiveControl when its configuration has
// "red" on and "sendSideBwe" off; a send stream that negotiated RED gets our
// RedAudioEncoder (the default N 1, D 3) when "red" is on, else the
// release's. The configuration is the one bound to the hook's thread (a
// factory binds its worker thread), else the process's. Accepted feedback
// reaches the encoder of its SSRC through one process-wide router.
#pragma once

#include <memory>

#include "media_engine/audio_coding/red_encoder.h"

namespace vela::media {

class MvxConfig;

// Idempotent; any thread.
void InstallRedHooks();
RedRequestRouter& ProcessRedRequestRouter();

}  // namespace vela::media
