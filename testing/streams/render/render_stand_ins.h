// Test stand-ins for the render side of the streams: a recording view
// (VideoRenderTarget), a window renderer (VideoRenderLinux) that records its
// settings and frames, and a video track and media stream that record their
// sink registrations and deliver frames to them on the caller's thread.
//
// Threads: every stand-in may be called from any thread; each guards its
// records with its own lock. Waits poll until a deadline.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media/base/video_broadcaster.h"
#include "pc/video_track_source.h"
#include "sdk/base/streams/video_render_linux.h"
#include "sdk/base/streams/video_render_target.h"

namespace zuv::base::testing {

// An I420 frame whose every luma byte is `value` (chroma 128).
webrtc::VideoFrame FlatFrame(int width, int height, uint8_t value, int64_t timestamp_us = 1000);
// The luma byte of the first pixel of an I420 buffer record.
std::optional<uint8_t> FirstLuma(const VideoRenderBuffer& buffer);

// A view that asks for I420 (or `buffer_type`) and records what it gets.
class RecordingRenderTarget : public VideoRenderTarget {
 public:
  explicit RecordingRenderTarget(int32_t buffer_type = kVideoRenderBufferI420) : buffer_type_(buffer_type) {}

  void RenderBuffer(std::unique_ptr<VideoRenderBuffer> buffer) override;
  int32_t BufferType(const webrtc::VideoFrame& frame) override { return buffer_type_; }
  void SetMirror(bool mirror) override;
  bool IsMirror() const override;

  int count() const;
  // The first luma byte of every I420 buffer, in arrival order.
  std::vector<int> lumas() const;
  std::unique_ptr<VideoRenderBuffer> TakeLast();
  bool WaitForCount(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int mirror_calls() const;

 private:
  const int32_t buffer_type_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
  bool mirror_ = false;
  int mirror_calls_ = 0;
  std::vector<int> lumas_;
  std::unique_ptr<VideoRenderBuffer> last_;
};

// A window renderer that draws nothing: Init succeeds unless told to fail.
class FakeWindowRenderer : public VideoRenderLinux {
 public:
  explicit FakeWindowRenderer(bool init_ok = true) : init_ok_(init_ok) {}

  bool Init(uintptr_t window) override;
  void SetMirror(bool mirror) override;
  void SetSourceMirror(bool mirror) override;
  void SetRenderMode(int32_t mode) override;
  void SetBackgroundColor(uint8_t red, uint8_t green, uint8_t blue) override;
  void SetVideoMuted(bool muted) override;
  void ClearPicture() override;
  void AddObserver(std::weak_ptr<StreamObserver> observer) override;
  uintptr_t window() const override;
  // Counted unless muted (the real renderer draws none then).
  void OnFrame(const webrtc::VideoFrame& frame) override;

  bool mirror() const;
  bool source_mirror() const;
  int32_t render_mode() const;
  // 0xRRGGBB; -1 until set.
  int32_t background() const;
  bool video_muted() const;
  // SetVideoMuted calls that changed the state, in order ("mute", "unmute")
  // and ClearPicture calls ("clear").
  std::vector<std::string> picture_changes() const;
  int frames() const;
  size_t observers() const;

 private:
  const bool init_ok_;
  mutable std::mutex mutex_;
  uintptr_t window_ = 0;
  bool mirror_ = false;
  bool source_mirror_ = false;
  int32_t render_mode_ = VideoRenderLinux::kRenderModeFill;
  int32_t background_ = -1;
  bool video_muted_ = false;
  std::vector<std::string> picture_changes_;
  int frames_ = 0;
  std::vector<std::weak_ptr<StreamObserver>> observers_;
};

// Installs a creator of FakeWindowRenderer for its lifetime and keeps every
// renderer it made, in creation order.
class FakeWindowRendererFactory {
 public:
  FakeWindowRendererFactory();
  ~FakeWindowRendererFactory();
  void set_init_ok(bool ok);
  std::vector<std::shared_ptr<FakeWindowRenderer>> made() const;

 private:
  mutable std::mutex mutex_;
  bool init_ok_ = true;
  std::vector<std::shared_ptr<FakeWindowRenderer>> made_;
};

// A track source that is local or remote and delivers nothing itself.
class FakeTrackSource : public webrtc::VideoTrackSource {
 public:
  explicit FakeTrackSource(bool remote) : webrtc::VideoTrackSource(remote) {}

 protected:
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &broadcaster_; }

 private:
  rtc::VideoBroadcaster broadcaster_;
};

// A video track that keeps its sinks in a broadcaster and records every
// registration. Deliver() hands a frame to the current sinks. Removing a
// sink that is not on the track is counted and otherwise ignored (the
// engine's own tracks end the process on it).
class FakeVideoTrack : public webrtc::VideoTrackInterface {
 public:
  // Without a source GetSource() answers null.
  static rtc::scoped_refptr<FakeVideoTrack> Create(std::string id,
                                                   rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source = nullptr);

  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;
  webrtc::VideoTrackSourceInterface* GetSource() const override { return source_.get(); }
  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return true; }
  bool set_enabled(bool enable) override { return true; }
  TrackState state() const override { return kLive; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}

  void Deliver(const webrtc::VideoFrame& frame) { broadcaster_.OnFrame(frame); }
  bool HasSink(const rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) const;
  size_t sink_count() const;
  int add_calls() const;
  int remove_calls() const;
  int unknown_removals() const;

  FakeVideoTrack(std::string id, rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source)
      : id_(std::move(id)), source_(std::move(source)) {}

 private:
  const std::string id_;
  const rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source_;
  rtc::VideoBroadcaster broadcaster_;
  mutable std::mutex mutex_;
  std::vector<const rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks_;
  int add_calls_ = 0;
  int remove_calls_ = 0;
  int unknown_removals_ = 0;
};

// A media stream holding the given video tracks and no audio track.
class FakeMediaStream : public webrtc::MediaStreamInterface {
 public:
  static rtc::scoped_refptr<FakeMediaStream> Create(std::string id, webrtc::VideoTrackVector video);

  std::string id() const override { return id_; }
  webrtc::AudioTrackVector GetAudioTracks() override { return {}; }
  webrtc::VideoTrackVector GetVideoTracks() override { return video_; }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> FindAudioTrack(const std::string&) override { return nullptr; }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> FindVideoTrack(const std::string&) override { return nullptr; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}

  FakeMediaStream(std::string id, webrtc::VideoTrackVector video) : id_(std::move(id)), video_(std::move(video)) {}

 private:
  const std::string id_;
  const webrtc::VideoTrackVector video_;
};

}  // namespace zuv::base::testing
