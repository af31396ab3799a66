// What the peer connection layer sees of the SDK's streams: a stream's id,
// its source kinds and its WebRTC media stream, and the first-packet events
// that the layer raises on it. The stream classes implement these faces; the
// channels, the RTP observers and the conference client hold streams through
// them.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"

namespace zuv::base {

// Kinds of the first-packet events: 1 audio, 2 any other media.
inline constexpr int32_t kFirstPacketKindAudio = 1;
inline constexpr int32_t kFirstPacketKindVideo = 2;

// A stream of the SDK: its id, its source kinds (audio first, video second:
// camera 1, screen-cast 2, file 3, mixed 4, unknown 5) and its media stream.
// Readers may call from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::string Id() const = 0;
  virtual std::pair<int32_t, int32_t> Source() const = 0;
  // May be empty.
  virtual rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const = 0;

  // SDK thread only. Each tells every observer of the stream, through the
  // application-observer queue, that the first RTP packet of `kind` (1 audio,
  // 2 video) arrived or left, or that the first complete video frame arrived;
  // observers gone by then are skipped. A stream without observers keeps the
  // empty bodies.
  virtual void TriggerOnStreamFirstPacketReceived(int32_t kind) {}
  virtual void TriggerOnStreamFirstPacketSent(int32_t kind) {}
  virtual void TriggerOnStreamFirstVideoFrameReceived() {}
};

// A stream captured here and published. The degradation preference is kept
// on the stream; the channel applies it when the stream is published.
class LocalStream : public Stream {
 public:
  virtual int32_t DegradationPreference() const = 0;
  virtual void SetDegradationPreference(int32_t preference) = 0;
};

}  // namespace zuv::base
