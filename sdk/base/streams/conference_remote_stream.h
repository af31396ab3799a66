// What the conference client uses of remote streams: the streams' own
// records and RemoteStream interface (sdk/base/streams/stream.h) under the client's
// names, the source-kind words, what a remote stream is made from, and the
// interface of a mixed stream. The client makes streams through
// ConferenceClientServices.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/base/streams/conference_info.h"
#include "sdk/base/streams/stream.h"

namespace zuv::base {
class PeerConnectionDependencyFactory;
}  // namespace zuv::base

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {

// The stream records and the remote stream interface are the streams'
// own (sdk/base/streams/stream.h); the client names them here.
using zuv::base::AudioCodecSpec;
using zuv::base::kAudioCodecUnknown;
using zuv::base::kTrackAudio;
using zuv::base::kTrackVideo;
using zuv::base::kVideoCodecUnknown;
using zuv::base::PublishedMediaSettings;
using zuv::base::StreamAttributes;
using zuv::base::SubscribableMediaOptions;
using zuv::base::VideoCodecSpec;
using zuv::base::VideoResolution;
using RemoteStream = zuv::base::RemoteStream;

// Source kinds of the audio and video source words ("mic"/"camera" 1,
// "screen-cast" 2, "raw-file"/"encoded-file" 3, "mcu" 4, anything else 5).
inline constexpr int32_t kSourceKindUnknown = 5;
inline constexpr int32_t kSourceKindScreenCast = 2;
inline constexpr int32_t kSourceKindMixed = 4;

int32_t AudioSourceKindFromName(const std::string& word);
int32_t VideoSourceKindFromName(const std::string& word);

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
// (SDK thread only), delivered to each observer of the stream.
class RemoteMixedStream : public virtual RemoteStream {
 public:
  virtual std::string View() const = 0;
  virtual void OnVideoLayoutChanged() = 0;
  virtual void OnActiveAudioInputChange(const std::vector<std::string>& stream_ids) = 0;
};

}  // namespace zuv::conference
