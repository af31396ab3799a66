// Stream and participant observer adapters: small objects the engine
// registers with each remote participant, remote stream and local video
// track. Each remembers whom it stands for, holds only a weak reference to
// the engine's event sink and forwards every event with that identity; once
// the engine is gone, events are dropped. The stream adapter also keeps the
// statistics of the frames rendered for its stream (last 5 s).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/base/streams/stream.h"
#include "sdk/conference/protector/participant.h"
#include "src/engine/engine_collaborators.h"

namespace vela::rtc {

// The engine's stream-event sink: what the stream adapters forward to.
class EngineStreamEventSink {
 public:
  virtual ~EngineStreamEventSink() = default;
  virtual void OnStreamEnd(const std::string& user_id, const std::string& stream_id) {}
  virtual void OnStreamMuteOrUnMute(const std::string& user_id, const std::string& stream_id, int32_t kind,
                                    const std::string& status) {}
  virtual void OnFirstRemoteVideoFrameDrawn(const std::string& user_id, const std::string& stream_id,
                                            int32_t source_type, int32_t width, int32_t height) {}
  virtual void OnRemoteVideoRenderBlockChanged(const std::string& user_id, int32_t track_id,
                                               const std::string& stream_id, int32_t source_type, int32_t value,
                                               bool blocked) {}
  virtual void OnFirstLocalVideoFrameDrawn(int32_t track_id, int32_t source_type, int32_t width, int32_t height,
                                           int64_t elapsed_ms) {}
  virtual void OnLocalVideoRenderBlockChanged(int32_t track_id, int32_t source_type, int32_t value, bool blocked) {}
  virtual void OnFirstVideoPacketSend(int32_t track_id, int32_t source_type, int64_t elapsed_ms) {}
  virtual void OnFirstVideoPacketReceived(const std::string& user_id, const std::string& stream_id,
                                          int32_t source_type, int64_t elapsed_ms) {}
  virtual void OnFirstVideoFrameReceived(const std::string& user_id, const std::string& stream_id,
                                         int32_t source_type, int64_t elapsed_ms) {}
  virtual void OnRemoteRenderStatsReport(const std::string& user_id, const std::string& stream_id,
                                         int32_t source_type, int64_t duration_ms, int32_t frames, int32_t width,
                                         int32_t height) {}
  virtual void OnLocalRenderStatsReport(int32_t source_type, int64_t duration_ms, int32_t frames, int32_t width,
                                        int32_t height) {}
  virtual void OnFirstAudioPacketSend(int32_t audio_source_type, int64_t elapsed_ms) {}
  virtual void OnFirstAudioPacketReceived(const std::string& user_id, const std::string& stream_id,
                                          int32_t audio_source_type, int64_t elapsed_ms) {}
  virtual void OnRenderLocalVideoSizeChanged(int32_t track_id, int32_t source_type, int32_t source_width,
                                             int32_t source_height, int32_t render_width, int32_t render_height) {}
  virtual void OnRenderRemoteVideoSizeChanged(const std::string& user_id, int32_t source_type,
                                              int32_t source_width, int32_t source_height, int32_t render_width,
                                              int32_t render_height) {}
  virtual void OnLocalStreamSourceMirrorChanged(int32_t track_id, int32_t source_type, bool mirror) {}
  virtual void OnRemoteStreamSourceMirrorChanged(const std::string& user_id, int32_t source_type, bool mirror) {}
};

// The engine's participant-event sink.
using EngineParticipantEventSink = EngineParticipantEvents;

class EngineParticipantObserver : public zuv::conference::ParticipantObserver {
 public:
  EngineParticipantObserver(std::string user_id, std::weak_ptr<EngineParticipantEventSink> engine)
      : user_id_(std::move(user_id)), engine_(std::move(engine)) {}

  void OnLeft() override;
  void OnPropertiesUpdated(const std::map<std::string, std::string>& properties) override;
  void OnPropertiesRemoved(const std::set<std::string>& keys) override;

  const std::string& user_id() const { return user_id_; }

 private:
  const std::string user_id_;
  const std::weak_ptr<EngineParticipantEventSink> engine_;
};

// One rendered frame.
struct RenderFrameSample {
  int64_t time_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool frame_flag = false;
  int32_t attribute = 0;
  int32_t black = -1;  // 1 black, 0 not black, -1 not measured
};

// Render statistics of the last 5 s. Rates travel as numerator and
// denominator: fps = frames_x1000 / window_ms; the standard deviation of the
// frame interval in ms = jitter / jitter_scale.
struct RenderStats {
  int32_t frames_x1000 = 0;
  int32_t window_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t attribute = 0;
  int32_t jitter = 0;
  int32_t jitter_scale = 1;
  int32_t black = -1;
};

// Black-frame test of a planar frame: nine random pixels, one per cell of a
// 3 x 3 grid; 1 when all are black (luma 0 or 16, chroma 128), 0 when one
// is not, -1 when the frame cannot be measured. `random` supplies the
// offsets.
int32_t DetectBlackFrame(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_u,
                         int32_t stride_v, int32_t width, int32_t height, const std::function<uint32_t()>& random);

// The engine's observer of one stream (a stream observer of the SDK).
class EngineStreamObserver : public zuv::base::StreamObserver {
 public:
  // Video source type whose statistics stay off.
  static constexpr int32_t kNoStatsSourceType = 5;
  static constexpr int64_t kWindowMs = 5000;

  struct Identity {
    std::string user_id;
    int32_t track_id = -1;
    std::string stream_id;
    bool local = false;
    int32_t video_source_type = 0;
    int32_t audio_source_type = 0;
  };

  EngineStreamObserver(Identity identity, std::weak_ptr<EngineStreamEventSink> engine);

  void OnStreamEnded() override;
  void OnStreamMuteOrUnmute(std::string stream_id, int32_t kind, std::string status) override;
  void OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) override;
  void OnRenderStatsReport(int64_t duration_ms, int32_t frames, int32_t width, int32_t height) override;
  void OnRenderBlockChanged(int64_t view, bool blocked) override;
  void OnStreamSourceMirrorChanged(bool mirror) override;
  void OnRenderedVideoSizeChanged(int32_t width, int32_t height, int32_t previous_width,
                                  int32_t previous_height) override;
  void OnFrameRendered(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_u,
                       int32_t stride_v, int32_t width, int32_t height, bool frame_flag, int32_t attribute,
                       uintptr_t frame_id) override;
  void OnFirstPacketSent(int32_t kind) override;
  void OnFirstPacketReceived(int32_t kind) override;
  void OnFirstRtpVideoFrameReceived() override;

  // Statistics switch; stays off for video source type 5.
  void SetRenderStatsEnabled(bool enabled);
  bool render_stats_enabled() const;
  // False (and `stats` untouched) while statistics are off.
  bool GetRenderStats(RenderStats* stats);

  void set_track_id(int32_t track_id);
  const Identity& identity() const { return identity_; }

  // Monotonic milliseconds; tests install their own clock.
  using Clock = std::function<int64_t()>;
  void SetClockForTesting(Clock clock);

 private:
  std::shared_ptr<EngineStreamEventSink> Engine() const;
  int64_t NowMs() const;
  // `mutex_` held.
  void DropOldSamples(int64_t now_ms);

  Identity identity_;
  const std::weak_ptr<EngineStreamEventSink> engine_;

  mutable std::mutex mutex_;  // the statistics fields below
  bool stats_enabled_ = false;
  int32_t last_width_ = 0;
  int32_t last_height_ = 0;
  int32_t last_attribute_ = 0;
  uintptr_t last_frame_id_ = 0;
  std::deque<RenderFrameSample> samples_;  // oldest first
  Clock clock_;
};

}  // namespace vela::rtc
