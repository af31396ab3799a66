// How media travels through the media server. A StreamHub stands for one
// stream (a publication, or a scripted synthetic stream): it takes the
// stream's decoded video frames and audio blocks and hands them to the
// outlets of its subscriptions, each a pair of track sources (PushedVideo-
// Source, PushedAudioSource) whose tracks a subscriber's peer connection
// encodes again. Pausing a kind on the hub stops it for every subscriber, on
// an outlet for that subscriber only. Outgoing audio comes only from these
// sources: the server's audio device never records.
//
// Threads: frames and audio arrive on media threads (decoders, the audio
// device's playout thread, the synthetic sources' own threads); every
// operation may be called from any thread and is internally locked.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/scoped_refptr.h"
#include "media/base/adapted_video_track_source.h"
#include "testing/media_server/counter_watch.h"

namespace vela::media_server {

enum class MediaKind { kAudio, kVideo };

// A video track source fed frame by frame.
class PushedVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  static rtc::scoped_refptr<PushedVideoSource> Create();

  // Any thread. Scaled to what the encoder asks for; dropped while paused.
  void Push(const webrtc::VideoFrame& frame);
  void SetPaused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  int64_t pushed() const { return pushed_; }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> pushed_{0};
};

// An audio track source fed 10 ms block by block (16-bit PCM).
class PushedAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  static rtc::scoped_refptr<PushedAudioSource> Create();

  // Any thread, but one at a time: the encoder takes its blocks serially.
  void Push(const int16_t* samples, int sample_rate, size_t channels, size_t frames);
  void SetPaused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  int64_t pushed() const { return pushed_; }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

 private:
  std::mutex mutex_;
  std::set<webrtc::AudioTrackSinkInterface*> sinks_;
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> pushed_{0};
};

struct Outlet {
  rtc::scoped_refptr<PushedVideoSource> video;  // null: the subscription takes no video
  rtc::scoped_refptr<PushedAudioSource> audio;  // null: no audio
};

class StreamHub : public rtc::VideoSinkInterface<webrtc::VideoFrame>, public webrtc::AudioTrackSinkInterface {
 public:
  explicit StreamHub(std::string id) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  // Media of the stream.
  void OnFrame(const webrtc::VideoFrame& frame) override;
  void OnData(const void* audio_data,
              int bits_per_sample,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames) override;

  void Attach(const std::string& subscription, Outlet outlet);
  void Detach(const std::string& subscription);
  // Forwarding of one kind to every subscriber.
  void SetPaused(MediaKind kind, bool paused);
  bool paused(MediaKind kind) const;

  // What reached the hub (for a publication: what the server decoded).
  const CounterWatch& video_in() const { return video_in_; }
  CounterWatch& video_in() { return video_in_; }
  const AudioTail& audio_in() const { return audio_in_; }

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::map<std::string, Outlet> outlets_;
  bool audio_paused_ = false;
  bool video_paused_ = false;
  CounterWatch video_in_;
  AudioTail audio_in_;
};

// One size a layered stream offers.
struct LayerSize {
  int width = 0;
  int height = 0;
};

// The layer a request for `width`x`height` gets out of `layers` (ascending
// by pixel count, not empty): the one of that size; without a size (either
// <= 0) the largest; else the largest that is not bigger than the request,
// the smallest when all are.
size_t ChooseLayer(const std::vector<LayerSize>& layers, int width, int height);

// A sine tone in 10 ms blocks of 48 kHz mono, at real-time pace, on a thread
// of its own.
class ToneFeeder {
 public:
  ToneFeeder(webrtc::AudioTrackSinkInterface* sink, int tone_hz, double amplitude);
  ~ToneFeeder();

 private:
  void Run();

  webrtc::AudioTrackSinkInterface* const sink_;
  const int tone_hz_;
  const double amplitude_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace vela::media_server
