// EncoderFrameDispatcher: the one owner of the video stream encoders' frame
// points (vela_video_encoder_frame_in and _image_out, patch 0017), handing
// each call to every consumer added (the video dump, the send statistics).
// The hooks are filled when the first consumer is added.
//
// Threads: the points are called on each encoder's queue; Add and Remove on
// any thread. A consumer is called under a shared lock, so once Remove
// returns it is not called again; it must not add or remove from a call.
#pragma once

#include <shared_mutex>
#include <vector>

namespace vela::media {

class EncoderFrameConsumer {
 public:
  virtual ~EncoderFrameConsumer() = default;
  // `frame`: a const webrtc::VideoFrame*, as it reached the encoder.
  virtual void OnEncoderFrameIn(const void* encoder, const void* frame, bool is_screen) = 0;
  // `image`: a const webrtc::EncodedImage*; `codec_info`: a const
  // webrtc::CodecSpecificInfo* or null.
  virtual void OnEncoderImageOut(const void* encoder, const void* image, const void* codec_info) = 0;
};

class EncoderFrameDispatcher {
 public:
  static EncoderFrameDispatcher& Instance();

  // Each consumer once; null ignored.
  void Add(EncoderFrameConsumer* consumer);
  void Remove(EncoderFrameConsumer* consumer);

  void FrameIn(const void* encoder, const void* frame, bool is_screen);
  void ImageOut(const void* encoder, const void* image, const void* codec_info);

 private:
  EncoderFrameDispatcher() = default;

  std::shared_mutex lock_;
  std::vector<EncoderFrameConsumer*> consumers_;  // guarded by lock_
};

}  // namespace vela::media
