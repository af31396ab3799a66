// A remote stream as the conference client fills it from a stream record:
// the media-format records, the source kinds, track states, SSRCs and the
// identity of the publisher. The stream classes implement this interface;
// the conference client makes them through ConferenceClientServices.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/conference/client/conference_info.h"

namespace zuv::base {
class PeerConnectionDependencyFactory;
}  // namespace zuv::base

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {

// Codec numbers of unknown names (zuv::base::StreamAudioCodec and
// StreamVideoCodec give the others).
inline constexpr int32_t kAudioCodecUnknown = 10;
inline constexpr int32_t kVideoCodecUnknown = 6;
// Source kinds of the audio and video source words ("mic"/"camera" 1,
// "screen-cast" 2, "raw-file"/"encoded-file" 3, "mcu" 4, anything else 5).
inline constexpr int32_t kSourceKindUnknown = 5;
inline constexpr int32_t kSourceKindScreenCast = 2;
inline constexpr int32_t kSourceKindMixed = 4;

int32_t AudioSourceKindFromName(const std::string& word);
int32_t VideoSourceKindFromName(const std::string& word);

struct AudioCodecSpec {
  int32_t codec = kAudioCodecUnknown;
  uint64_t channel_count = 0;
  uint64_t clock_rate = 0;
  bool operator==(const AudioCodecSpec&) const = default;
};

struct VideoCodecSpec {
  int32_t codec = kVideoCodecUnknown;
  std::string profile;
  bool operator==(const VideoCodecSpec&) const = default;
};

struct VideoResolution {
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const VideoResolution&) const = default;
};

// What the publisher sends.
struct PublishedMediaSettings {
  AudioCodecSpec audio;
  VideoCodecSpec video;
  VideoResolution resolution;
  double frame_rate = 0;
  uint64_t bitrate = 0;
  uint64_t keyframe_interval = 0;
  bool operator==(const PublishedMediaSettings&) const = default;
};

// What a subscriber may ask for.
struct SubscribableMediaOptions {
  std::vector<AudioCodecSpec> audio_codecs;
  std::vector<VideoCodecSpec> video_codecs;
  std::vector<VideoResolution> resolutions;
  std::vector<double> frame_rates;
  std::vector<double> bitrate_multipliers;
  std::vector<uint64_t> keyframe_intervals;
  bool operator==(const SubscribableMediaOptions&) const = default;
};

// Track numbers of SetTrackStatus.
inline constexpr int32_t kTrackAudio = 1;
inline constexpr int32_t kTrackVideo = 2;

class RemoteStream : public VersionedRemoteStream {
 public:
  using Attributes = std::unordered_map<std::string, std::string>;

  // The publishing participant ("mcu" or "mcu_live" for mixed streams).
  virtual std::string OwnerId() const = 0;
  virtual std::string UserId() const = 0;
  virtual void SetUserId(const std::string& user_id) = 0;
  virtual Attributes GetAttributes() const = 0;
  virtual void SetAttributes(const Attributes& attributes) = 0;
  // Audio kind first, video kind second.
  virtual std::pair<int32_t, int32_t> Source() const = 0;
  virtual void SetAudioSourceInfo(int32_t kind) = 0;
  virtual void SetVideoSourceInfo(int32_t kind) = 0;
  // Track 1 audio, 2 video; other tracks are ignored.
  virtual void SetTrackStatus(int32_t track, const std::string& status) = 0;
  virtual std::string GetAudioStatus() const = 0;
  virtual std::string GetVideoStatus() const = 0;
  virtual void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) = 0;
  virtual std::vector<uint32_t> AudioSsrcs() const = 0;
  virtual std::vector<uint32_t> VideoSsrcs() const = 0;
  virtual SubscribableMediaOptions GetSubscribableMediaOptions() const = 0;
  virtual void SetSubscribableMediaOptions(const SubscribableMediaOptions& options) = 0;
  virtual PublishedMediaSettings GetPublishedMediaSettings() const = 0;
  virtual void SetPublishedMediaSettings(const PublishedMediaSettings& settings) = 0;
  virtual bool HasAudio() const = 0;
  virtual bool HasVideo() const = 0;
  virtual void SetHasAudio(bool has_audio) = 0;
  virtual void SetHasVideo(bool has_video) = 0;
  // SDK thread: tells the stream's observers that the stream was updated.
  virtual void TriggerOnStreamUpdated() = 0;
  // SDK thread: tells the stream's observers of a track mute change (kind 1
  // audio, 2 video; status "active" or "inactive") and of the stream's end;
  // a stream without observers or renderers keeps the empty bodies.
  virtual void TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status) {}
  virtual void TriggerOnStreamEnded() {}
  virtual void DetachAllVideoRenderer() {}
  virtual void SetStreamMirror(bool mirror, bool second) {}
};

// What a remote stream is made from.
struct RemoteStreamParams {
  std::string id;
  std::string owner;
  std::string label;  // mixed streams: the view label
  SubscribableMediaOptions options;
  PublishedMediaSettings settings;
  int32_t video_source_type = 3;  // VideoSourceInfoFromString
  int64_t version = 0;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> context;
  std::shared_ptr<vela::media::MvxConfig> config;
};

// A stream that the media server composes from several publishers: a
// remote stream with the label of the mixer view and two events of its own
// (SDK thread), delivered to the stream's observers.
class RemoteMixedStream : public RemoteStream {
 public:
  virtual std::string View() const = 0;
  virtual void OnVideoLayoutChanged() = 0;
  virtual void OnActiveAudioInputChange(const std::vector<std::string>& stream_ids) = 0;
};

}  // namespace zuv::conference
