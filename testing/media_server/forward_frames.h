// Forwarding in the media server: a subscriber whose sender uses the
// publisher's codec gets the publisher's own encoded frames, unchanged,
// instead of frames the server decoded and encoded again.
//
// The pieces:
//  - ForwardTap, on a publication's hub: takes the encoded frames of the
//    publication's remote video track (its source's encoded output) and pairs
//    each with the frame the server decoded from it (same render time). The
//    pair travels through the hub as one frame whose buffer is a
//    ForwardedFrameBuffer: a native buffer holding both.
//  - ForwardedFrameBuffer: to every consumer that reads pixels it is the
//    decoded frame (ToI420), so counters, scaling and ordinary encoders work
//    as before; a forwarding encoder finds the encoded frame in it.
//  - ForwardingEncoderFactory: the encoders of a forwarding sender. Given a
//    forwarded frame of its own codec at its own size, an encoder emits the
//    publisher's bytes; given anything else it encodes the decoded copy with
//    the base factory's encoder (codecs differ, or the frame was scaled).
//    A keyframe asked of it (the subscriber's PLI/FIR, a new stream) goes to
//    the publisher's source as GenerateKeyFrame, and delta frames are held
//    back until that keyframe arrives.
//
// Why an encoder and not a sender frame transformer: a transformer can swap
// the payload, but the RTP header's frame type, codec descriptors and
// dependency information are still those of the frame the server encoded;
// a forwarded keyframe inside a delta frame's packets breaks the receiver.
// The encoder states the forwarded frame's own type and codec information,
// and the server encodes nothing while it forwards.
//
// Threads: ForwardTap's Start/Stop on the publisher's signalling thread;
// its encoded frames arrive on the publisher's decoding thread, Wrap is
// called on the thread that delivers decoded frames (it may wait up to
// kPairWaitMs for the encoded form); everything is locked.
// Encoders run on their send stream's encoder queue. Figures are atomics.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video/recordable_encoded_frame.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "pc/session_description.h"

namespace vela::media_server {

// What a sender did with the frames of a forwarding publication.
struct ForwardTally {
  std::atomic<int64_t> forwarded{0};     // sent as the publisher encoded them
  std::atomic<int64_t> reencoded{0};     // encoded anew from the decoded copy
  std::atomic<int64_t> held{0};          // delta frames held back while a keyframe was awaited
  std::atomic<int64_t> key_requests{0};  // keyframes asked of the publisher
  // The codec the sender sends in (webrtc::VideoCodecType), once it had a
  // forwarded frame.
  std::atomic<int> codec{webrtc::kVideoCodecGeneric};
};

// The tallies of a publication's senders added up.
struct ForwardSum {
  int64_t forwarded = 0;
  int64_t reencoded = 0;
  std::set<std::string> codecs;  // "VP8", "H264", ... the senders send in
  void Add(const ForwardTally& tally);
};

// The keyframe requests of a publication's subscribers, passed to its video
// source at most once per `min_interval_ms`; nothing once detached.
class KeyFrameSource : public std::enable_shared_from_this<KeyFrameSource> {
 public:
  KeyFrameSource(rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source, int min_interval_ms);
  // Any thread. True when a request goes to the source (on a thread of its
  // own: the caller, an encoder queue, must not wait for the publisher's
  // worker thread, which may be waiting for that queue).
  bool Request();
  // The source is released; later requests do nothing. Waits for a request
  // in progress.
  void Detach();

 private:
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source_;
  const int min_interval_ms_;
  int64_t last_ms_ = -1;
};

// A frame the server decoded together with the publisher's encoded form.
class ForwardedFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  struct Encoded {
    rtc::scoped_refptr<const webrtc::EncodedImageBufferInterface> data;
    webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
    bool key = false;
    // Counts the publication's tapped frames: a gap means a frame the
    // subscriber did not get, whose successors it cannot decode.
    uint64_t sequence = 0;
  };

  static rtc::scoped_refptr<ForwardedFrameBuffer> Create(rtc::scoped_refptr<webrtc::VideoFrameBuffer> decoded,
                                                         Encoded encoded,
                                                         std::shared_ptr<KeyFrameSource> keys);
  // The forwarded frame in `buffer`; null when it is an ordinary one.
  static const ForwardedFrameBuffer* Of(const webrtc::VideoFrameBuffer* buffer);
  // `buffer` counted for one sender (its tally). An ordinary buffer (a frame
  // that came unpaired, or was scaled) is wrapped too, without an encoded
  // form, so that the sender's encoder counts it when it encodes it anew.
  static rtc::scoped_refptr<webrtc::VideoFrameBuffer> ForSender(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                                                                std::shared_ptr<ForwardTally> tally);

  Type type() const override { return Type::kNative; }
  int width() const override { return decoded_->width(); }
  int height() const override { return decoded_->height(); }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return decoded_->ToI420(); }

  // False for an ordinary frame wrapped for its sender's tally.
  bool paired() const { return encoded_.data != nullptr; }
  const Encoded& encoded() const { return encoded_; }
  KeyFrameSource* keys() const { return keys_.get(); }
  ForwardTally* tally() const { return tally_.get(); }

 protected:
  ForwardedFrameBuffer(rtc::scoped_refptr<webrtc::VideoFrameBuffer> decoded,
                       Encoded encoded,
                       std::shared_ptr<KeyFrameSource> keys,
                       std::shared_ptr<ForwardTally> tally);

 private:
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> decoded_;
  const Encoded encoded_;
  const std::shared_ptr<KeyFrameSource> keys_;
  const std::shared_ptr<ForwardTally> tally_;
};

// The encoded side of one publication's video (see above).
class ForwardTap : public rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame> {
 public:
  // Keyframe requests reach the publisher at most this often.
  static constexpr int kKeyFrameIntervalMs = 200;
  // Encoded frames waiting for their decoded pair; older ones go.
  static constexpr size_t kMaxPending = 64;
  // How long a decoded frame waits for its encoded form: on a loaded host
  // the decoding thread's hand-over comes tens of milliseconds late (a wait
  // of 30 ms left one frame of 825 unpaired and encoded anew). The wait ends
  // as soon as a newer frame is tapped, so a frame without one costs no
  // more than the next frame's interval.
  static constexpr int kPairWaitMs = 250;

  ForwardTap() = default;
  ~ForwardTap() override;
  ForwardTap(const ForwardTap&) = delete;
  ForwardTap& operator=(const ForwardTap&) = delete;

  // Taps `track` (a remote video track) when its source has encoded output;
  // false otherwise. One track at a time: a new one replaces the old.
  bool Start(webrtc::VideoTrackInterface* track);
  // Untaps `track` if it is the tapped one.
  void Stop(webrtc::VideoTrackInterface* track);

  // `decoded` as it goes on to the subscribers: carrying its encoded form
  // when the tap has it, else unchanged.
  webrtc::VideoFrame Wrap(const webrtc::VideoFrame& decoded);

  // "VP8", "H264", ... of the tapped frames; "" before the first.
  std::string codec() const;
  int64_t tapped() const { return tapped_; }
  int64_t paired() const { return paired_; }

  void OnFrame(const webrtc::RecordableEncodedFrame& frame) override;

 private:
  struct Pending {
    int64_t render_ms;
    ForwardedFrameBuffer::Encoded encoded;
  };
  void StopLocked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a frame tapped, or the tap stopped
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source_;
  const void* track_ = nullptr;
  std::shared_ptr<KeyFrameSource> keys_;
  std::deque<Pending> pending_;
  webrtc::VideoCodecType codec_ = webrtc::kVideoCodecGeneric;
  uint64_t sequence_ = 0;
  std::thread::id tap_thread_;  // delivers the tapped frames
  std::atomic<int64_t> tapped_{0};
  std::atomic<int64_t> paired_{0};
};

// Encoders that forward where they can, from `base`'s formats and encoders.
std::unique_ptr<webrtc::VideoEncoderFactory> CreateForwardingEncoderFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> base);

// A client's offer for a connection that sends it streams: its video codecs
// named `codec` ("VP8", "H264", ...) go first, the others keep their order
// behind them. An answerer sends in the offer's first codec: this one lets
// the server forward a publication in `codec` to that client. Nothing
// changes when the offer has no such codec. Pure, any thread.
void PreferVideoCodec(cricket::SessionDescription* offer, const std::string& codec);

// The video codecs a forwarding server sends its subscribers in, in its
// order of preference: H.264 first, the engine's own.
inline constexpr const char* kServerVideoCodecs[] = {"H264", "VP8", "VP9", "AV1"};
// The codec a forwarding server sends a subscriber in: the first of
// kServerVideoCodecs that the subscriber's `offer` has, whatever order the
// offer gives them; "" when it has none. Pure, any thread.
std::string ServerVideoCodecFor(const cricket::SessionDescription* offer);

// The video codecs of `description`'s first video section that is not
// rejected, in its order, each once: "H264", "VP8", ... (retransmission,
// RED and FEC left out). Pure, any thread.
std::vector<std::string> VideoCodecsOf(const cricket::SessionDescription* description);

// The codec a peer sends its video in under `answer` (the answer to its
// offer): the first media codec of the first video section that is not
// rejected, "VP8", "H264", ...; "" when there is none. Pure, any thread.
std::string AnsweredVideoCodec(const cricket::SessionDescription* answer);

}  // namespace vela::media_server
