// Key-frame requests to the video send streams of one connection's call.
// The release's senders offer no such request; the send streams register
// their encoders with the engine hook vela_video_request_key_frame under
// their call's send transport controller and media SSRCs, since two calls of
// one process (two engines, or offers that fix their SSRCs) may send the same
// SSRC. These functions find that controller for a connection.
//
// Threads: any thread but the connection's worker thread, which they block
// on.
#pragma once

#include <stdint.h>

#include "api/peer_connection_interface.h"

namespace vela::media {

// The send transport controller of `pc`'s call: the identity of its send
// streams among the calls of the process. Null when `pc` is not the
// engine's own connection (a test's fake), is closed or has no call.
const void* ConnectionSendTransport(webrtc::PeerConnectionInterface* pc);

enum class KeyFrameRequest {
  kSent,         // the send stream of the SSRC in `pc`'s call will send one
  kNoStream,     // `pc`'s call sends no video stream of that SSRC
  kNoTransport,  // `pc` has no call of its own (see ConnectionSendTransport)
  kNoHook,       // the engine's send streams did not fill the hook
};

// Asks the video send stream of media SSRC `ssrc` in `pc`'s own call for a
// key frame; the streams of other calls are never asked.
KeyFrameRequest RequestSentKeyFrame(webrtc::PeerConnectionInterface* pc, uint32_t ssrc);

}  // namespace vela::media
