/*
 * Finds a connection's send transport controller and passes it with an SSRC to the engine hook.
 * The hook is tested first, so that without one nothing waits on the worker thread.
 */
#include "media_engine/pc/sent_key_frame.h"

#include "call/call.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/connection_reading.h"

namespace vela::media {

const void* ConnectionSendTransport(webrtc::PeerConnectionInterface* pc) {
  const void* transport = nullptr;
  // The pointer leaves the callback only as an identity to compare; nothing here dereferences it.
  ReadConnectionCall(pc, [&](webrtc::Call& call) { transport = call.GetTransportControllerSend(); });
  return transport;
}

KeyFrameRequest RequestSentKeyFrame(webrtc::PeerConnectionInterface* pc, uint32_t ssrc) {
  auto request = vela_video_request_key_frame;
  if (!request) return KeyFrameRequest::kNoHook;
  const void* transport = ConnectionSendTransport(pc);
  if (!transport) return KeyFrameRequest::kNoTransport;
  return request(transport, ssrc) != 0 ? KeyFrameRequest::kSent : KeyFrameRequest::kNoStream;
}

}  // namespace vela::media
