// How media travels through the media server. A StreamHub stands for one
// stream (a publication, or a scripted synthetic stream): it takes the
// stream's decoded video frames and audio blocks and hands them to the
// outlets of its subscriptions, each a pair of track sources (PushedVideo-
// Source, PushedAudioSource) whose tracks a subscriber's peer connection
// encodes again; a forwarding server's video frames also carry the
// publisher's encoded form, which a forwarding sender sends instead
// (forward_frames.h). Pausing a kind on the hub stops it for every subscriber, on
// an outlet for that subscriber only. Outgoing audio comes only from these
// sources: the server's audio device never records.
//
// Threads: frames and audio arrive on media threads (decoders, the audio
// device's playout thread, the synthetic sources' own threads); every
// operation may be called from any thread and is internally locked.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/scoped_refptr.h"
#include "media/base/adapted_video_track_source.h"
#include "testing/media_server/counter_watch.h"
#include "testing/media_server/forward_frames.h"

namespace vela::media_server {

enum class MediaKind { kAudio, kVideo };

// A video track source fed frame by frame.
class PushedVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  static rtc::scoped_refptr<PushedVideoSource> Create();

  // Any thread. Scaled to what the encoder asks for; dropped while paused.
  // `counter`: the synthetic camera's frame counter the picture carries, if
  // readable (CounterWatch).
  void Push(const webrtc::VideoFrame& frame, std::optional<int> counter = std::nullopt);
  // After a move to another hub (another layer of the same camera): until a
  // picture's counter rises over the last one handed on, pictures whose
  // counter does not are that camera's same or older captures at the other
  // layer's size, which the receiver already had, and are dropped.
  void ExpectRisingCounter();
  int64_t repeats_dropped() const { return repeats_dropped_; }
  void SetPaused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  int64_t pushed() const { return pushed_; }
  // What its sender did with forwarded frames (forward_frames.h).
  const ForwardTally& forward_tally() const { return *tally_; }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> pushed_{0};
  std::atomic<int64_t> repeats_dropped_{0};
  std::mutex counter_mutex_;
  std::optional<int> last_counter_;
  bool rising_after_move_ = false;
  const std::shared_ptr<ForwardTally> tally_ = std::make_shared<ForwardTally>();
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

  // With a `resume_key` (what stays of a subscriber across its senders: the
  // ssrc it receives on), a new sender starts from the stream's latest
  // picture at once, unless that key was handed it (or a later one) before:
  // a sender made again for the same receiver never repeats a picture. A
  // picture older than kLatestPictureMs is not sent again. Without
  // `from_latest` (a sender moved here from another hub, whose latest
  // picture may be older than what it sent) the next picture is its first,
  // the key's pictures counted from then on.
  void Attach(const std::string& subscription, Outlet outlet, const std::string& resume_key = "",
              bool from_latest = true);
  void Detach(const std::string& subscription);
  static constexpr int64_t kLatestPictureMs = 1000;
  // Resume keys kept beyond those attached, at most.
  static constexpr size_t kMaxHandedKeys = 1024;
  // Forwarding of one kind to every subscriber.
  void SetPaused(MediaKind kind, bool paused);
  bool paused(MediaKind kind) const;

  // What reached the hub (for a publication: what the server decoded).
  const CounterWatch& video_in() const { return video_in_; }
  CounterWatch& video_in() { return video_in_; }
  const AudioTail& audio_in() const { return audio_in_; }
  // The publication's encoded frames, for subscribers that forward them.
  ForwardTap& forward() { return forward_; }
  const ForwardTap& forward() const { return forward_; }
  // Frames of this stream that its subscribers' senders forwarded and
  // encoded anew, summed over the subscriptions attached now.
  ForwardSum ForwardFigures() const;

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::map<std::string, Outlet> outlets_;
  // The latest picture handed on, its number and when it came; the resume
  // key of each subscription that has one, and the number of the last
  // picture handed to each key.
  std::optional<webrtc::VideoFrame> latest_;
  std::optional<int> latest_counter_;
  int64_t latest_number_ = 0;
  int64_t latest_at_ms_ = 0;
  std::map<std::string, std::string> resume_keys_;
  std::map<std::string, int64_t> handed_;
  bool audio_paused_ = false;
  bool video_paused_ = false;
  CounterWatch video_in_;
  ForwardTap forward_;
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
