// Test support of the encoded path: application encoders (the release's
// OpenH264 encoder drawing numbered pattern frames, and libavcodec's H.265
// encoder when it has one). Far ends decode H.265 with
// testing/codecs/av_decoder.
//
// Threads: an encoder is called on the media engine's encoder thread; its
// counters and records may be read from any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_encoder.h"
#include "sdk/base/encoded_video/customized_frames_capturer.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace zuv::base::testing {

// Counts the calls and key-frame requests, keeps every non-empty output.
class RecordingAppEncoder : public ExternalVideoEncoder {
 public:
  int calls() const { return calls_.load(); }
  int key_requests() const { return key_requests_.load(); }
  std::vector<std::vector<uint8_t>> outputs() const;
  // Outputs padded with a filler NAL unit to at least `bytes` (0: none);
  // padded outputs are not kept.
  void set_pad_to(size_t bytes) { pad_to_ = bytes; }

  bool EncodeOneFrame(std::vector<uint8_t>& output,
                      bool key_frame,
                      webrtc::CodecSpecificInfo* info,
                      FragmentationHeader* fragmentation,
                      webrtc::VideoFrameType* frame_type) final;

 protected:
  // One frame numbered `index` into `output`; sets `key` when it is one.
  virtual bool EncodeFrame(int index, bool key_frame, std::vector<uint8_t>& output, bool& key) = 0;

 private:
  std::atomic<int> calls_{0};
  std::atomic<int> key_requests_{0};
  std::atomic<size_t> pad_to_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> outputs_;
};

class AppH264Encoder : public RecordingAppEncoder {
 public:
  AppH264Encoder(int width, int height);
  ~AppH264Encoder() override;

 protected:
  bool EncodeFrame(int index, bool key_frame, std::vector<uint8_t>& output, bool& key) override;

 private:
  class Collect;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  std::unique_ptr<Collect> collect_;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer_;
};

class AppHevcEncoder : public RecordingAppEncoder {
 public:
  AppHevcEncoder(int width, int height);
  ~AppHevcEncoder() override;
  bool ok() const { return context_ != nullptr; }

 protected:
  bool EncodeFrame(int index, bool key_frame, std::vector<uint8_t>& output, bool& key) override;

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer_;
};

}  // namespace zuv::base::testing
