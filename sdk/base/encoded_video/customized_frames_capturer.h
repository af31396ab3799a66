// The video source of a local stream whose frames come from the application
// rather than from a device.
//
// - ExternalVideoEncoder: the application's own encoder. Its output must be
//   an Annex-B stream (the release's packetizers find the NAL units by their
//   start codes); the fragmentation argument is kept for the application and
//   ignored. Held by shared ownership: a frame in flight keeps it alive.
// - EncoderFrameHandle: what an encoded-mode frame carries instead of
//   pixels: the encoder and the stream's size, frame rate and bit rate.
// - EncodedFrameBuffer: the native frame buffer carrying one handle, with a
//   project tag so the encoder proxy never mistakes another native buffer
//   for one (From()).
// - CustomizedFramesCapturer: a capturer with a thread of its own,
//   "CustomizedVideoCapturerThread", taking one frame step per waiting time
//   (half the frame interval, at least 10 ms). Frame-generator mode pulls raw
//   I420 frames from a FrameGenerator (checked: sizes, strides and byte
//   counts; delivered frames come from a buffer pool, so a frame a sink
//   still holds never changes); encoded mode delivers EncodedFrameBuffer
//   frames at the stream's frame rate, never scaled or adapted (they hold no
//   pixels).
//
// Threads: Start, Stop and destruction on the stream owner's thread; the
// frame steps on the capturer's own thread, each under the frame lock; the
// handle and buffer are immutable and may cross threads.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media/base/video_broadcaster.h"
#include "media_engine/api/mvx_config.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "sdk/base/encoded_video/encoded_image_relay.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/factory/video_capturer_base.h"
#include "sdk/base/media_helpers/video_frame_generator.h"

namespace zuv::base {

class ExternalVideoEncoder : public std::enable_shared_from_this<ExternalVideoEncoder> {
 public:
  virtual ~ExternalVideoEncoder() = default;
  // One encoded frame into `output` (Annex-B), a key frame when `key_frame`.
  // Fills `frame_type` (delta by default) and may fill `info`; false on
  // failure. Called on the media engine's encoder thread.
  virtual bool EncodeOneFrame(std::vector<uint8_t>& output,
                              bool key_frame,
                              webrtc::CodecSpecificInfo* info,
                              FragmentationHeader* fragmentation,
                              webrtc::VideoFrameType* frame_type) = 0;
};

struct EncoderFrameHandle {
  uint64_t reserved = 0;
  std::shared_ptr<ExternalVideoEncoder> encoder;
  int64_t width = 0;
  int64_t height = 0;
  int32_t fps = 0;
  int32_t bitrate_kbps = 0;
};

class EncodedFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  static rtc::scoped_refptr<EncodedFrameBuffer> Create(EncoderFrameHandle handle);
  // The buffer when `buffer` is one of ours (tag checked), else null.
  static const EncodedFrameBuffer* From(const webrtc::VideoFrameBuffer* buffer);

  Type type() const override { return Type::kNative; }
  int width() const override { return static_cast<int>(handle_.width); }
  int height() const override { return static_cast<int>(handle_.height); }
  // No pixels.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

  const EncoderFrameHandle& handle() const { return handle_; }

 protected:
  explicit EncodedFrameBuffer(EncoderFrameHandle handle);
  ~EncodedFrameBuffer() override;

 private:
  static constexpr uint64_t kTag = 0x56454c41454e4346;  // "VELAENCF"
  const uint64_t tag_ = kTag;
  const EncoderFrameHandle handle_;
};

// Results of a frame step.
inline constexpr int32_t kFrameDelivered = 0;
inline constexpr int32_t kFrameNone = 1;   // the generator had no frame
inline constexpr int32_t kFrameError = -1;  // refused; one error line

// The largest width or height a generator may announce.
inline constexpr int32_t kMaxGeneratorDimension = 8192;

class CustomizedFramesCapturer : public VideoCapturerBase {
 public:
  // Frame-generator mode: size, rate and type read from the generator.
  CustomizedFramesCapturer(std::unique_ptr<FrameGenerator> generator, MvxConfigPtr config);
  // Encoded mode.
  CustomizedFramesCapturer(int32_t width,
                           int32_t height,
                           int32_t fps,
                           int32_t bitrate_kbps,
                           std::shared_ptr<ExternalVideoEncoder> encoder,
                           MvxConfigPtr config);
  ~CustomizedFramesCapturer() override;

  // 1000 / (2 x fps) ms, at least 10 (fps 0 or less: 10).
  static int32_t WaitingTimeMs(int32_t fps);

  // The one format width x height, 100 000 ns interval, I420.
  void SetDefaultSupportedFormat();

  // False ("Yuv Frame Generator is already running") while running.
  bool Start(const cricket::VideoFormat& format) override;
  void Stop() override;
  bool IsRunning() const override;
  // False for a null vector; else the first supported format's fourcc.
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) const;

  // One frame step (the capturer's thread calls it; tests may too).
  int32_t ReadFrame();
  // Sizes the generator copy buffer for `size` bytes; kFrameError (with the
  // error line) when `size` is above what the generator's layout needs.
  int32_t PrepareFrameBuffer(uint32_t size);

  bool encoded_mode() const { return encoder_ != nullptr; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t fps() const { return fps_; }
  int32_t bitrate_kbps() const { return bitrate_kbps_; }
  uint32_t frame_buffer_size() const { return frame_buffer_size_; }
  int32_t waiting_time_ms() const { return waiting_time_ms_; }

  // Encoded frames hold no pixels: their sinks get them as they are, never
  // adapted or scaled. Generator frames go through the base.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;

 private:
  void Run();
  int32_t ReadGeneratorFrame();
  int32_t ReadEncodedFrame();

  std::unique_ptr<FrameGenerator> generator_;
  std::shared_ptr<ExternalVideoEncoder> encoder_;
  const MvxConfigPtr config_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t fps_ = 0;
  int32_t bitrate_kbps_ = 0;
  int32_t type_ = 0;
  int32_t waiting_time_ms_ = 10;

  // Frame step state (frame lock).
  std::mutex frame_mutex_;
  uint32_t frame_buffer_size_ = 0;
  int32_t buffer_stride_ = 0;
  int32_t buffer_height_ = 0;
  std::vector<uint8_t> frame_buffer_;
  webrtc::VideoFrameBufferPool pool_{false, 4};
  int64_t last_encoded_ms_ = -1;

  // The frame thread.
  mutable std::mutex thread_mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool quit_ = false;                   // guarded by thread_mutex_
  std::atomic<bool> thread_finished_{true};
  bool has_thread_ = false;             // guarded by thread_mutex_

  rtc::VideoBroadcaster encoded_sinks_;
};

// The makers the local capturer factory forwards to. Null (error line) for
// a null generator or encoder, or a size or rate out of range. The raw
// encoder form needs an encoder owned by a std::shared_ptr.
std::unique_ptr<VideoCapturerBase> CreateCustomizedFramesCapturer(std::unique_ptr<FrameGenerator> generator,
                                                                  const MvxConfigPtr& config);
std::unique_ptr<VideoCapturerBase> CreateEncodedFramesCapturer(int32_t width,
                                                               int32_t height,
                                                               int32_t fps,
                                                               int32_t bitrate_kbps,
                                                               std::shared_ptr<ExternalVideoEncoder> encoder,
                                                               const MvxConfigPtr& config);
std::unique_ptr<VideoCapturerBase> CreateEncodedFramesCapturer(int32_t width,
                                                               int32_t height,
                                                               int32_t fps,
                                                               int32_t bitrate_kbps,
                                                               ExternalVideoEncoder* encoder,
                                                               const MvxConfigPtr& config);

}  // namespace zuv::base
