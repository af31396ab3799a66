// Test support for the batched tracks of Plan B channels: a channel that
// records the remote streams it is told of, the description steps run
// synchronously from the test thread, a far side that takes a channel's
// offer as a media server does (each simulcast layer its own receive
// stream), and sinks that read the counter pattern back.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/jsep.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media/base/stream_params.h"
#include "media_engine/pc/track_batch_layer.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/pc_channel/track_info.h"

namespace zuv::base::tracks_test {

// A Plan B test channel; remote streams are recorded as they come and go
// (signalling thread).
class PlanBChannel : public pc_test::TestChannel {
 public:
  // SDK thread.
  static std::shared_ptr<PlanBChannel> Create(std::shared_ptr<PeerConnectionDependencyFactory> factory,
                                              std::shared_ptr<vela::media::MvxConfig> config = nullptr);
  using TestChannel::TestChannel;

  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>> added() const;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> added(const std::string& id) const;
  std::vector<std::string> removed() const;

 private:
  mutable std::mutex streams_mutex_;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>> added_;
  std::vector<std::string> removed_;
};

// Every batch result of a channel's layer, in order.
class BatchResults {
 public:
  explicit BatchResults(vela::media::TrackBatchLayer& layer);
  // Waits until `count` results came; the last one, or none on time-out.
  std::optional<vela::media::TrackBatchResult> Wait(size_t count, int timeout_ms = 10000) const;
  size_t size() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<vela::media::TrackBatchResult> results;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The description steps through the channel's own operations, waited for
// from the test thread (never the SDK thread).
std::unique_ptr<webrtc::SessionDescriptionInterface> CreateDescription(PlanBChannel& channel, bool offer);
bool ApplyDescription(PlanBChannel& channel, const webrtc::SessionDescriptionInterface& description, bool local);
// The local description once ICE gathering completed (with its candidates),
// parsed from its text.
std::unique_ptr<webrtc::SessionDescriptionInterface> GatheredLocal(PlanBChannel& channel);
std::string Text(const webrtc::SessionDescriptionInterface& description);

// The far side answers `offerer`'s current local description with
// `rewrite_offer` applied (as remote) and `rewrite_answer` applied to its
// own answer (as local); the offerer gets the far answer with
// `rewrite_reply` applied, through SetRemoteDescription. Any rewrite may be
// empty.
using Rewrite = std::function<void(webrtc::SessionDescriptionInterface&)>;
bool Negotiate(PlanBChannel& offerer,
               PlanBChannel& far,
               const Rewrite& rewrite_offer = nullptr,
               const Rewrite& rewrite_answer = nullptr,
               const Rewrite& rewrite_reply = nullptr);
// The far side takes the offerer's current local description again (as a
// media server learns new ssrcs from its messages), answering locally only.
bool FarRenegotiate(PlanBChannel& offerer, PlanBChannel& far, const Rewrite& rewrite_offer);

// Media-server view of an offer: every "SIM" stream becomes one stream per
// layer (with its "FID" and "FEC-FR" partners), track id and stream id
// suffixed with "#<layer>".
void SplitSimulcast(webrtc::SessionDescriptionInterface& description);
// Drops every stream of every m-section (the far side's ssrcs are told by
// messages, not by its description).
void DropStreams(webrtc::SessionDescriptionInterface& description);
// The streams of the first m-section of `type`.
std::vector<cricket::StreamParams> Streams(const webrtc::SessionDescriptionInterface& description,
                                           cricket::MediaType type);

// Send or receive parameters: `layers` primaries from `first` on, each with
// an rtx (and, with `fec`, an FEC) partner at +1 (+2), and a "SIM" group when
// there are several.
cricket::StreamParams LayerParams(const std::string& track_id, uint32_t first, int layers, bool fec, uint32_t step = 10);
std::shared_ptr<const TrackInfo> Info(webrtc::RtpTransceiverDirection direction,
                                      int32_t media_type,
                                      const std::string& stream_id,
                                      cricket::StreamParams params,
                                      rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = nullptr);

// Frames of a received track: their number, size, mean luma and whether the
// counter pattern reads back.
class PatternSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override;
  int frames() const { return frames_.load(); }
  int decoded() const { return decoded_.load(); }
  int width() const { return width_.load(); }
  double mean_luma() const;

 private:
  std::atomic<int> frames_{0};
  std::atomic<int> decoded_{0};
  std::atomic<int> width_{0};
  mutable std::mutex mutex_;
  double mean_luma_ = 0;
};

// Inbound and outbound RTP stream figures of one side, by ssrc.
struct RtpFigures {
  uint64_t bytes = 0;
  int width = 0;
};
std::map<uint32_t, RtpFigures> Inbound(pc_test::TestChannel& channel);
std::map<uint32_t, RtpFigures> Outbound(pc_test::TestChannel& channel);

}  // namespace zuv::base::tracks_test
