// Frame taps of the peer connection channel: one pass-through frame
// transformer per RTP sender or receiver, installed when a reader first needs
// that sender's or receiver's frames. Every frame is shown to the readers and
// handed back to the engine unchanged.
//
// Readers, one slot per purpose: the application's encoded-frame observer
// (EncodedFrameObserverAdapter) and its encoded-image observer
// (EncodedImageRelayReader), the first-packet-sent and first-video-frame
// events of the RTP observers, the end-to-end delay statistics' per-frame
// calls, and the video dump's remote encoded point. A transformer stays on its sender or receiver once installed (the
// release cannot take a receiver's transformer off, and replacing a video
// sender's recreates its send stream); with no reader left it only passes
// frames on.
//
// Threads: Transform runs on the engine's encoder or receive threads;
// readers are set and cleared from any thread. The readers of one frame are
// taken under a lock and called outside it, so a reader cleared during a call
// may see that one frame more.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "api/frame_transformer_interface.h"
#include "api/media_types.h"
#include "api/video/video_codec_type.h"
#include "api/scoped_refptr.h"
#include "sdk/base/encoded_video/encoded_image_relay.h"
#include "sdk/base/pc_channel/peer_connection_channel_observers.h"

namespace cricket {
class SessionDescription;
}

namespace zuv::base {

class EndToEndDelayObserver;
class EndToEndDelaySendTap;
class RtpReceiverObserver;
class RtpSenderObserver;

// Sees each frame of one sender or receiver.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual void OnFrame(const webrtc::TransformableFrameInterface& frame) = 0;
};

enum class FrameReaderSlot { kEncodedFrames = 0, kFirstFrame = 1, kDelay = 2, kEncodedImages = 3, kVideoDump = 4 };

class FrameTapTransformer : public webrtc::FrameTransformerInterface {
 public:
  explicit FrameTapTransformer(cricket::MediaType media_type);
  ~FrameTapTransformer() override;

  cricket::MediaType media_type() const { return media_type_; }
  // Null clears the slot.
  void SetReader(FrameReaderSlot slot, std::shared_ptr<FrameReader> reader);
  std::shared_ptr<FrameReader> reader(FrameReaderSlot slot) const;
  void ClearReaders();
  // Frames passed on so far.
  int64_t frames() const { return frames_.load(std::memory_order_relaxed); }

  // webrtc::FrameTransformerInterface. The engine registers one callback per
  // transformer or one per SSRC; a frame goes to its SSRC's callback, else
  // to the transformer's. A frame with neither is dropped.
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

 private:
  static constexpr size_t kSlots = 5;
  const cricket::MediaType media_type_;
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<FrameReader>, kSlots> readers_;                       // guarded by mutex_
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;                  // guarded by mutex_
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;  // guarded by mutex_
  std::atomic<int64_t> frames_{0};
};

// Copies the video frames of one SSRC to the application's observer while
// the observer lives; nothing is copied once it is gone.
class EncodedFrameObserverAdapter : public FrameReader {
 public:
  EncodedFrameObserverAdapter(uint32_t ssrc, std::weak_ptr<EncodedFrameObserver> observer);
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override;
  // 0 while the sender had no SSRC yet (no local description).
  uint32_t ssrc() const { return ssrc_; }
  const std::weak_ptr<EncodedFrameObserver>& observer() const { return observer_; }

 private:
  const uint32_t ssrc_;
  const std::weak_ptr<EncodedFrameObserver> observer_;
};

// Hands every frame of a video sender to an EncodedImageRelay (the
// application's encoded-image observer, held weakly by the relay).
class EncodedImageRelayReader : public FrameReader {
 public:
  explicit EncodedImageRelayReader(std::unique_ptr<EncodedImageRelay> relay) : relay_(std::move(relay)) {}
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override;

 private:
  const std::unique_ptr<EncodedImageRelay> relay_;
};

// The sender's first frame: the observer's OnFirstPacketSent, once.
class FirstPacketSentReader : public FrameReader {
 public:
  FirstPacketSentReader(cricket::MediaType media_type, std::weak_ptr<RtpSenderObserver> observer);
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override;

 private:
  const cricket::MediaType media_type_;
  const std::weak_ptr<RtpSenderObserver> observer_;
  std::atomic<bool> done_{false};
};

// A video receiver's first complete frame: the observer's
// OnFirstVideoFrameReceived, once.
class FirstVideoFrameReader : public FrameReader {
 public:
  explicit FirstVideoFrameReader(std::weak_ptr<RtpReceiverObserver> observer);
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override;

 private:
  const std::weak_ptr<RtpReceiverObserver> observer_;
  std::atomic<bool> done_{false};
};

// Sent frames: the send reports of the end-to-end delay statistics.
class DelaySendReader : public FrameReader {
 public:
  explicit DelaySendReader(std::shared_ptr<EndToEndDelaySendTap> tap);
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override;

 private:
  const std::shared_ptr<EndToEndDelaySendTap> tap_;
};

// Received frames: timestamps and delays of the end-to-end delay statistics.
class DelayReceiveReader : public FrameReader {
 public:
  explicit DelayReceiveReader(std::weak_ptr<EndToEndDelayObserver> observer);
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override;

 private:
  const std::weak_ptr<EndToEndDelayObserver> observer_;
};

// A video receiver's frames before decoding: the video dump's remote
// encoded point. The codec is the one negotiated for the frame's payload
// type; frames of other payload types are not dumped. Each frame's SSRC goes
// into `stream_ssrc` (when given), the name of the receiver's decoded frames
// at its dump sink.
class VideoDumpReceiveReader : public FrameReader {
 public:
  // `request_key_frame` asks the receiver's sender for a key frame; it is
  // called from the frame's thread, at most once a `key_frame_interval_ms`,
  // while the dump's file of the stream waits for its first key frame.
  explicit VideoDumpReceiveReader(std::map<uint8_t, webrtc::VideoCodecType> codecs,
                                  std::shared_ptr<std::atomic<uint32_t>> stream_ssrc = nullptr,
                                  std::function<void()> request_key_frame = nullptr,
                                  int64_t key_frame_interval_ms = 1000)
      : codecs_(std::move(codecs)),
        stream_ssrc_(std::move(stream_ssrc)),
        request_key_frame_(std::move(request_key_frame)),
        key_frame_interval_ms_(key_frame_interval_ms) {}
  // The payload types of the video codecs of `description`'s contents.
  static std::map<uint8_t, webrtc::VideoCodecType> CodecsOf(const cricket::SessionDescription& description);
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override;

 private:
  const std::map<uint8_t, webrtc::VideoCodecType> codecs_;
  const std::shared_ptr<std::atomic<uint32_t>> stream_ssrc_;
  const std::function<void()> request_key_frame_;
  const int64_t key_frame_interval_ms_;
  std::atomic<int64_t> last_request_ms_{-1};
};

}  // namespace zuv::base
