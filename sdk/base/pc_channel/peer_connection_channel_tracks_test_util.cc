/*
 * Drives Plan B channels through offer, answer and renegotiation from a blocking test thread, and
 * collects what they report on other threads. A step posts its work with OnSdk, then polls with
 * WaitFor until a callback has filled a mutex-guarded record. Negotiate chains these steps:
 * create, apply locally, gather, rewrite, apply on the other side, and the same way back. The
 * rewrites edit stream parameters between those steps, so that one side can see other ssrcs than
 * the other side described. Batch results, frame figures and RTP stats are then read to check what
 * media resulted.
 */
#include "sdk/base/pc_channel/peer_connection_channel_tracks_test_util.h"

#include <cstdio>
#include <utility>

#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "pc/session_description.h"

namespace zuv::base::tracks_test {

using pc_test::OnSdk;
using pc_test::WaitFor;

// ---- PlanBChannel -----------------------------------------------------------

std::shared_ptr<PlanBChannel> PlanBChannel::Create(std::shared_ptr<PeerConnectionDependencyFactory> factory,
                                                   std::shared_ptr<vela::media::MvxConfig> config) {
  PeerConnectionChannelConfiguration configuration(
      webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive);
  // Has to be set before the configuration is moved into the channel below.
  configuration.plan_b = true;
  // A null config gets a fresh one, so two channels created without an argument do not share a
  // config through this call.
  if (!config) config = vela::media::CreateNewMvxConfig();
  return std::make_shared<PlanBChannel>(std::move(configuration), std::move(factory),
                                        std::make_shared<MvxConfigHolder>(std::move(config)));
}

void PlanBChannel::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  // Holds a reference, so the stream object outlives its removal; OnRemoveStream does not erase it
  // here. added() therefore lists the streams that ever came, not those still present.
  added_.push_back(stream);
}

void PlanBChannel::OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  removed_.push_back(stream->id());
}

std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>> PlanBChannel::added() const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return added_;
}

rtc::scoped_refptr<webrtc::MediaStreamInterface> PlanBChannel::added(const std::string& id) const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  for (const auto& stream : added_) {
    // The first match wins: if an id was added, removed and added again, this returns the earlier
    // stream object. An unknown id gives null.
    if (stream->id() == id) return stream;
  }
  return nullptr;
}

std::vector<std::string> PlanBChannel::removed() const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return removed_;
}

// ---- BatchResults -----------------------------------------------------------

BatchResults::BatchResults(vela::media::TrackBatchLayer& layer) {
  // The observer captures the shared state and not `this`, so a result that arrives after the
  // BatchResults object is gone still writes to live memory.
  layer.SetBatchObserver([state = state_](const vela::media::TrackBatchResult& result) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->results.push_back(result);
  });
}

// `count` is a running total since construction, not a number of further results, and must be at
// least 1 because the result is read at count - 1. If three results are already there, Wait(2)
// returns the second at once.
std::optional<vela::media::TrackBatchResult> BatchResults::Wait(size_t count, int timeout_ms) const {
  if (!WaitFor([&] { return size() >= count; }, timeout_ms)) return std::nullopt;
  // The lock was released after the size check, which is harmless: results are only appended, so
  // index count - 1 stays valid.
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->results[count - 1];
}

size_t BatchResults::size() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->results.size();
}

// ---- Description steps ------------------------------------------------------

namespace {

// Result of one asynchronous description step. The callbacks and the waiting function share
// ownership, so a callback that fires after a time-out still finds it alive. `done` means that the
// step ended, `ok` that it succeeded; `error` is filled only by a failed apply.
struct Outcome {
  std::mutex mutex;
  bool done = false;
  bool ok = false;
  std::string error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description;
};

bool WaitDone(const std::shared_ptr<Outcome>& outcome) {
  return WaitFor([&] {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    return outcome->done;
  });
}

}  // namespace

// Returns null on time-out. Only on_created sets `done`, so a creation that fails without reaching
// that hook is noticed when the wait runs out, and the channel's create_error() is printed then.
std::unique_ptr<webrtc::SessionDescriptionInterface> CreateDescription(PlanBChannel& channel, bool offer) {
  auto outcome = std::make_shared<Outcome>();
  OnSdk([&] {
    channel.on_created = [outcome](webrtc::SessionDescriptionInterface* description) {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      // The outcome keeps its own clone, which can be handed to the caller independently of the
      // pointer the hook was given.
      outcome->description = description->Clone();
      outcome->done = true;
    };
    auto observer = channel.MakeCreateSdpObserver(channel.weak_from_this());
    if (offer) {
      channel.CreateOffer(observer);
    } else {
      channel.CreateAnswer(observer);
    }
  });
  const bool done = WaitDone(outcome);
  // Cleared on success and on time-out alike, and on the SDK thread where it was set, so that a
  // later creation does not report into this call's outcome.
  OnSdk([&] { channel.on_created = nullptr; });
  if (!done) {
    std::fprintf(stderr, "no description created: %s\n", channel.create_error().c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(outcome->mutex);
  return std::move(outcome->description);
}

// Returns true only if the success callback ran. A reported error ends the wait early and is
// printed; silence until the time-out gives a separate message.
bool ApplyDescription(PlanBChannel& channel, const webrtc::SessionDescriptionInterface& description, bool local) {
  auto outcome = std::make_shared<Outcome>();
  OnSdk([&] {
    auto observer = channel.MakeSetSdpObserver(
        channel.weak_from_this(),
        [outcome] {
          std::lock_guard<std::mutex> lock(outcome->mutex);
          // Sets both flags; the failure callback sets only `done`, which leaves `ok` false.
          outcome->ok = outcome->done = true;
        },
        [outcome](const std::string& error) {
          std::lock_guard<std::mutex> lock(outcome->mutex);
          outcome->error = error;
          outcome->done = true;
        });
    if (local) {
      channel.SetLocalDescription(observer, &description);
    } else {
      channel.SetRemoteDescription(observer, &description);
    }
  });
  if (!WaitDone(outcome)) {
    std::fprintf(stderr, "%s description not applied in time\n", local ? "local" : "remote");
    return false;
  }
  std::lock_guard<std::mutex> lock(outcome->mutex);
  if (!outcome->ok) std::fprintf(stderr, "%s description failed: %s\n", local ? "local" : "remote", outcome->error.c_str());
  return outcome->ok;
}

std::unique_ptr<webrtc::SessionDescriptionInterface> GatheredLocal(PlanBChannel& channel) {
  // Each poll hops to the SDK thread to read the state. A channel without a peer connection counts
  // as not gathered yet, so it ends in the time-out and not in a crash.
  const bool gathered = WaitFor([&] {
    return OnSdk([&] {
      auto pc = channel.peer_connection();
      return pc && pc->ice_gathering_state() == webrtc::PeerConnectionInterface::kIceGatheringComplete;
    });
  });
  if (!gathered) {
    std::fprintf(stderr, "ICE gathering did not complete\n");
    return nullptr;
  }
  // Through its text, as a far side receives it: a copied candidate would
  // keep the local network's type, which the engine refuses on a remote one.
  auto local = OnSdk([&] { return channel.LocalDescription(); });
  if (!local) return nullptr;
  // Text that does not parse gives null as well, so callers have one check for every failure.
  return webrtc::CreateSessionDescription(local->GetType(), Text(*local));
}

std::string Text(const webrtc::SessionDescriptionInterface& description) {
  std::string sdp;
  description.ToString(&sdp);
  return sdp;
}

// Stops at the first failing step and returns false, leaving both channels in the state reached so
// far. Candidates travel inside the gathered descriptions, so no separate candidate exchange is
// needed.
bool Negotiate(PlanBChannel& offerer,
               PlanBChannel& far,
               const Rewrite& rewrite_offer,
               const Rewrite& rewrite_answer,
               const Rewrite& rewrite_reply) {
  auto offer = CreateDescription(offerer, true);
  if (!offer || !ApplyDescription(offerer, *offer, true)) return false;
  auto gathered = GatheredLocal(offerer);
  if (!gathered) return false;
  // Applied after the offerer has set its own description, so the edit changes what the far side
  // sees and not what the offerer holds.
  if (rewrite_offer) rewrite_offer(*gathered);
  if (!ApplyDescription(far, *gathered, false)) return false;
  auto answer = CreateDescription(far, false);
  if (!answer) return false;
  // Unlike the offer's rewrite, this comes before the local apply, so the far side itself runs
  // with the edited answer and the reply gathered from it is built on that.
  if (rewrite_answer) rewrite_answer(*answer);
  if (!ApplyDescription(far, *answer, true)) return false;
  auto reply = GatheredLocal(far);
  if (!reply) return false;
  if (rewrite_reply) rewrite_reply(*reply);
  return ApplyDescription(offerer, *reply, false);
}

// The offerer is only read: it gets no new offer and no new remote description. The far side's
// answer ends at its own local apply.
bool FarRenegotiate(PlanBChannel& offerer, PlanBChannel& far, const Rewrite& rewrite_offer) {
  auto offer = OnSdk([&] { return offerer.LocalDescription(); });
  if (!offer) return false;
  if (rewrite_offer) rewrite_offer(*offer);
  if (!ApplyDescription(far, *offer, false)) return false;
  auto answer = CreateDescription(far, false);
  return answer && ApplyDescription(far, *answer, true);
}

// ---- Description edits ------------------------------------------------------

void SplitSimulcast(webrtc::SessionDescriptionInterface& description) {
  for (cricket::ContentInfo& content : description.description()->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    cricket::StreamParamsVec split;
    for (const cricket::StreamParams& stream : media->streams()) {
      const cricket::SsrcGroup* sim = stream.get_ssrc_group(cricket::kSimSsrcGroupSemantics);
      // Streams without a "SIM" group pass through with their ids unsuffixed, so a single-layer
      // track "v" stays "v" and does not become "v#0".
      if (!sim) {
        split.push_back(stream);
        continue;
      }
      for (size_t i = 0; i < sim->ssrcs.size(); ++i) {
        cricket::StreamParams layer;
        const uint32_t primary = sim->ssrcs[i];
        layer.id = stream.id + "#" + std::to_string(i);
        layer.cname = stream.cname;
        layer.set_stream_ids({stream.first_stream_id() + "#" + std::to_string(i)});
        // The primary must be in `ssrcs` before its partners are added, since StreamParams refuses
        // a secondary ssrc for a primary it does not have. For a track "v" with "SIM" {100, 110}
        // and "FID" pairs 100/101 and 110/111, the results are "v#0" with 100 and 101, and "v#1"
        // with 110 and 111.
        layer.ssrcs.push_back(primary);
        uint32_t partner = 0;
        if (stream.GetFidSsrc(primary, &partner)) layer.AddFidSsrc(primary, partner);
        if (stream.GetFecFrSsrc(primary, &partner)) layer.AddFecFrSsrc(primary, partner);
        split.push_back(std::move(layer));
      }
    }
    // Swapped in only after the loop, because the loop iterates over the list being replaced.
    media->mutable_streams() = std::move(split);
  }
}

// Clears the stream lists only; the m-sections and their codecs stay, so the description can still
// be negotiated.
void DropStreams(webrtc::SessionDescriptionInterface& description) {
  for (cricket::ContentInfo& content : description.description()->contents()) {
    if (content.media_description()) content.media_description()->mutable_streams().clear();
  }
}

// Returns a copy, empty if no m-section has the type. Later sections of the same type are not
// looked at.
std::vector<cricket::StreamParams> Streams(const webrtc::SessionDescriptionInterface& description,
                                           cricket::MediaType type) {
  for (const cricket::ContentInfo& content : description.description()->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    if (media && media->type() == type) return media->streams();
  }
  return {};
}

// With first 1000, two layers, fec and step 10, the ssrcs are 1000, 1001, 1002, 1010, 1011 and
// 1012, and the "SIM" group is {1000, 1010}. To keep layers from sharing ssrcs, `step` must be at
// least 2, or 3 with `fec`.
cricket::StreamParams LayerParams(const std::string& track_id, uint32_t first, int layers, bool fec, uint32_t step) {
  cricket::StreamParams params;
  params.id = track_id;
  cricket::SsrcGroup sim(cricket::kSimSsrcGroupSemantics, {});
  for (int i = 0; i < layers; ++i) {
    const uint32_t primary = first + static_cast<uint32_t>(i) * step;
    params.ssrcs.push_back(primary);
    params.AddFidSsrc(primary, primary + 1);
    if (fec) params.AddFecFrSsrc(primary, primary + 2);
    sim.ssrcs.push_back(primary);
  }
  // One layer gets no group, so SplitSimulcast leaves such a stream as it is.
  if (layers > 1) params.ssrc_groups.push_back(sim);
  return params;
}

std::shared_ptr<const TrackInfo> Info(webrtc::RtpTransceiverDirection direction,
                                      int32_t media_type,
                                      const std::string& stream_id,
                                      cricket::StreamParams params,
                                      rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  auto info = std::make_shared<TrackInfo>();
  info->direction = direction;
  info->media_type = media_type;
  info->stream_id = stream_id;
  // Replaces any stream ids already in `params`, so that they agree with info->stream_id; it works
  // on the by-value copy, before that is moved.
  params.set_stream_ids({stream_id});
  info->stream_params = std::move(params);
  info->track = std::move(track);
  return info;
}

// ---- PatternSink --------------------------------------------------------------

void PatternSink::OnFrame(const webrtc::VideoFrame& frame) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> buffer = frame.video_frame_buffer()->ToI420();
  // A frame that cannot be converted is not counted in any figure.
  if (!buffer) return;
  uint64_t sum = 0;
  for (int y = 0; y < buffer->height(); ++y) {
    // Rows are stepped by the stride but summed over the width only, so padding bytes do not
    // distort the mean.
    const uint8_t* row = buffer->DataY() + y * buffer->StrideY();
    for (int x = 0; x < buffer->width(); ++x) sum += row[x];
  }
  const double mean = static_cast<double>(sum) / (static_cast<double>(buffer->width()) * buffer->height());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mean_luma_ = mean;
  }
  width_ = buffer->width();
  if (vela::media::SyntheticVideoSource::DecodeCounter(*buffer)) ++decoded_;
  // Incremented last, so a test that waits for frames() to reach a number then reads width, mean
  // and decoded count that include that frame or a later one.
  ++frames_;
}

double PatternSink::mean_luma() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mean_luma_;
}

// ---- Stats --------------------------------------------------------------------

namespace {

// Bytes (received or sent, read by `bytes`) and frame width per ssrc of the
// RTP streams of type `Stats`.
template <class Stats>
std::map<uint32_t, RtpFigures> Figures(pc_test::TestChannel& channel,
                                       webrtc::RTCStatsMember<uint64_t> Stats::*bytes) {
  // Filled by reference from the callback and returned right after ReadStats, so the callback has
  // to have run by then.
  std::map<uint32_t, RtpFigures> figures;
  pc_test::ChannelCall::ReadStats(channel, [&](const webrtc::RTCStatsReport& report) {
    for (const Stats* stream : report.GetStatsOfType<Stats>()) {
      // Without an ssrc there is no key to file the stream under. Undefined bytes or width, such
      // as the width of an audio stream, leave the figure at 0, so 0 can also mean "not reported".
      if (!stream->ssrc.is_defined()) continue;
      RtpFigures& f = figures[*stream->ssrc];
      if ((stream->*bytes).is_defined()) f.bytes = *(stream->*bytes);
      if (stream->frame_width.is_defined()) f.width = static_cast<int>(*stream->frame_width);
    }
  });
  return figures;
}

}  // namespace

std::map<uint32_t, RtpFigures> Inbound(pc_test::TestChannel& channel) {
  return Figures(channel, &webrtc::RTCInboundRTPStreamStats::bytes_received);
}

std::map<uint32_t, RtpFigures> Outbound(pc_test::TestChannel& channel) {
  return Figures(channel, &webrtc::RTCOutboundRTPStreamStats::bytes_sent);
}

}  // namespace zuv::base::tracks_test
