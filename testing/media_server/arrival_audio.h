// A publication's audio decoded as its packets arrive, for a server that
// measures latency: the receive stream's jitter buffer decides when the
// server's playout device hears a packet, and where it settles (a level of
// its own each call, 30 or 35 ms for a clean 20 ms stream) moves a burst's
// way through the server from call to call by more than the peers differ.
// Decoded on arrival, each packet reaches the hub (and the subscribers'
// encoders) a fixed time after it came, alike for every publisher.
//
// ArrivalAudio sits on a remote audio track's receiver as its frame
// transformer: each Opus frame (by payload type) is decoded into 10 ms
// blocks of 48 kHz mono for the hub at once, and every frame goes on to the
// receive stream unchanged (its jitter buffer, statistics and track stay as
// they were; the track's own audio just does not feed the hub). A frame
// whose RTP timestamp skips ahead (a lost packet, a DTX pause) is preceded
// by that much silence, up to kMostSilenceMs, so that the encoders fed from
// the hub keep time; an old or repeated frame is not decoded.
//
// Threads: Tap on the receiver's signalling thread; Transform on the
// receive stream's (the factory's worker thread), one frame at a time;
// SetHub and the figures on any.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/audio_codecs/audio_decoder.h"
#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/frame_transformer_interface.h"
#include "api/rtp_receiver_interface.h"
#include "api/scoped_refptr.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {

class ArrivalAudio : public webrtc::FrameTransformerInterface {
 public:
  static constexpr int kRate = 48000;
  static constexpr size_t kBlock = kRate / 100;
  static constexpr int kMostSilenceMs = 200;

  // Decodes the frames of payload types `opus_types` into `hub` (null:
  // none yet); null when no Opus decoder can be made.
  static rtc::scoped_refptr<ArrivalAudio> Create(std::shared_ptr<StreamHub> hub, std::set<int> opus_types,
                                                 const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoders);
  // Create set as `receiver`'s transformer (which a receive stream takes
  // once), for `opus_types` or, with none, the receiver's Opus payload types
  // (a receiver of Unified Plan knows none yet when its track is announced);
  // null (the receiver unchanged) when there are none.
  static rtc::scoped_refptr<ArrivalAudio> Tap(webrtc::RtpReceiverInterface* receiver, std::shared_ptr<StreamHub> hub,
                                              const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoders,
                                              std::set<int> opus_types = {});
  // The payload types `sdp` maps to Opus ("a=rtpmap:<pt> opus/...").
  static std::set<int> OpusPayloadTypes(const std::string& sdp);

  // The hub decoded frames go to from now on, its stream's time counted
  // anew from the next frame; null: none (frames still go on).
  void SetHub(std::shared_ptr<StreamHub> hub);
  int64_t decoded() const { return decoded_; }
  int64_t silence_samples() const { return silence_samples_; }

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void UnregisterTransformedFrameCallback() override;

 protected:
  ArrivalAudio(std::shared_ptr<StreamHub> hub, std::set<int> opus_types, std::unique_ptr<webrtc::AudioDecoder> decoder);

 private:
  // Into the hub in whole blocks; a part block waits for the next samples.
  void Deliver(StreamHub* hub, const int16_t* samples, size_t count);

  const std::set<int> opus_types_;
  std::mutex mutex_;
  std::shared_ptr<StreamHub> hub_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  bool restart_ = false;  // the next frame starts the stream's time anew
  // The transform thread's.
  std::unique_ptr<webrtc::AudioDecoder> decoder_;
  std::optional<uint32_t> next_timestamp_;
  std::vector<int16_t> decoded_samples_;
  std::vector<int16_t> pending_;
  std::atomic<int64_t> decoded_{0};
  std::atomic<int64_t> silence_samples_{0};
};

}  // namespace vela::media_server
