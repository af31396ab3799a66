#include "media_engine/pc/sent_key_frame.h"

#include "call/call.h"
#include "media_engine/hooks/engine_hooks.h"
#include "pc/peer_connection_internal.h"
#include "pc/peer_connection_proxy.h"

namespace vela::media {

const void* ConnectionSendTransport(webrtc::PeerConnectionInterface* pc) {
  if (!pc) return nullptr;
  using Proxy = webrtc::PeerConnectionProxyWithInternal<webrtc::PeerConnectionInterface>;
  auto* proxy = dynamic_cast<Proxy*>(pc);
  auto* internal = proxy ? dynamic_cast<webrtc::PeerConnectionInternal*>(proxy->internal()) : nullptr;
  if (!internal || !internal->signaling_thread() || !internal->worker_thread()) return nullptr;
  // The close (on the signalling thread) destroys the call on the worker
  // thread and leaves the connection's pointer to it dangling: the
  // signalling thread waits here while the worker thread reads it.
  const void* transport = nullptr;
  auto read = [&] {
    if (internal->IsClosed()) return;
    internal->worker_thread()->BlockingCall([&] {
      if (webrtc::Call* call = internal->call_ptr()) transport = call->GetTransportControllerSend();
    });
  };
  // A thread may refuse blocking calls to itself (the SDK's invoke policy).
  if (internal->signaling_thread()->IsCurrent()) {
    read();
  } else {
    internal->signaling_thread()->BlockingCall(read);
  }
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
