// ConferencePeerConnectionChannel: which statistics sources of the media
// engine belong to the channel (registered from its offer and answer), the
// SSRCs and codecs described to the end-to-end delay statistics, and the
// send-side records the client reads for its congestion reaction.
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/base/stream_params.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_stats_names.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "pc/session_description.h"
#include "rtc_base/checks.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"

namespace zuv::conference {

namespace {

namespace stats_modules = vela::media::stats_names::modules;

// Links a channel to the statistics sources that report on it, using the session id, ICE ufrag and
// SSRCs found in its session descriptions. An offer registers the connection's modules and starts
// the feed; send streams are then registered from a publishing channel's offer, receive streams
// from a subscribing channel's answer. The ids kept on the way are the keys GetBweIndex() later
// looks records up with, so registration and lookup must build them alike, SSRCs as decimal text.
// Separately, UpdateEndToEndDelayStreams() tells the delay statistics which SSRCs carry audio or
// video and which codecs are in use.
std::string StatsSsrcText(uint32_t ssrc) {
  return std::to_string(ssrc);
}

// First SSRC of the content's first stream, 0 without one.
uint32_t FirstContentSsrc(const cricket::MediaContentDescription& media) {
  // Further streams of the content are ignored. Callers treat 0 as "nothing to register".
  const cricket::StreamParamsVec& streams = media.streams();
  return streams.empty() ? 0 : streams.front().first_ssrc();
}

// Keyed by payload type. Audio and video sections fill the same map, so if a number occurs twice
// the codec added later replaces the earlier one.
template <class Codecs>
void AddDelayCodecs(const Codecs& codecs, std::map<int32_t, zuv::base::EndToEndDelayStats::CodecClockInfo>* out) {
  for (const auto& codec : codecs) {
    (*out)[codec.id] = zuv::base::EndToEndDelayStats::CodecClockInfo{codec.name, codec.clockrate};
  }
}

}  // namespace

// Files every module under stream_id_, whatever the source id, and does nothing for a channel made
// without statistics.
void ConferencePeerConnectionChannel::RegisterStatsModule(const std::string& module,
                                                          const std::string& source_id,
                                                          const std::string& address) {
  if (statistics_) statistics_->RegisterWebRTCStatsModule(stream_id_, module, source_id, address);
}

// Takes the two ids just registered for the peer connection and connection modules. It runs again
// for a later offer, which is why Ensure() gets the addresses of the feed members; stats_feed_ is
// tested for null before its sources are attached.
void ConferencePeerConnectionChannel::StartStatsFeed(const std::string& session_id, const std::string& ufrag) {
  if (!statistics_) return;
  // The feed asks from inside a statistics walk: the ask only posts.
  auto options = vela::media::PeerConnectionStatsFeed::ChannelOptions(session_id, ufrag, *mvx());
  options.connection_statistics = connection_statistics();
  if (factory()) options.routes = factory()->receive_stats_routes();
  vela::media::PeerConnectionStatsFeed::Ensure(
      statistics_->registry(), peer_connection().get(), std::move(options),
      vela::media::ChannelStatsRequest(weak_this_,
                                       [](zuv::base::SdkThread::Closure ask) {
                                         zuv::base::SdkThread::Post(RTC_FROM_HERE, std::move(ask));
                                       }),
      &stats_feed_, &stats_feed_pc_);
  if (stats_feed_) AttachPeerConnectionStats(stats_feed_->peer_connection_source());
  // The selected pair's switches, unless the connection's ICE statistics are on.
  if (stats_feed_ && !mvx()->GetStatsConfig().ice_stats) AttachConnectionStats(stats_feed_->connection_source());
}

// Any usable offer registers the connection's modules, whichever way media flows. Streams follow
// only for publisher plus offer or subscriber plus answer: an SSRC is announced by the side that
// sends it, so a subscriber finds the ones it receives in the answer. A publisher's answer
// therefore registers nothing.
void ConferencePeerConnectionChannel::UpdateStatisticsFromDescription(
    const std::string& type,
    const webrtc::SessionDescriptionInterface* description) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const cricket::SessionDescription* session = description ? description->description() : nullptr;
  if (!session) {
    VELA_LOG_T(ERROR) << "ConferenceStatistics desc error.";
    return;
  }
  if (type == "offer") {
    // front() on an empty vector is undefined, so this check has to come before the ufrag is read.
    if (session->transport_infos().empty()) {
      VELA_LOG_T(ERROR) << "ConferenceStatistics offer transport info error.";
      return;
    }
    const std::string session_id = description->session_id();
    const std::string& ufrag = session->transport_infos().front().description.ice_ufrag;
    // Leaves before anything is registered, so an offer without these ids doesn't get its streams
    // registered either.
    if (session_id.empty() || ufrag.empty()) {
      VELA_LOG_T(ERROR) << "ConferenceStatistics offer get session id or ice ufrag error.";
      return;
    }
    RegisterStatsModule(stats_modules::kPeerconnection, session_id);
    RegisterStatsModule(stats_modules::kConnection, ufrag);
    // Kept beyond this call: the bandwidth registration below, a later answer and GetBweIndex()
    // use it as a source id.
    offer_session_id_ = session_id;
    StartStatsFeed(session_id, ufrag);
  }

  uint32_t audio_ssrc = 0;
  uint32_t video_ssrc = 0;
  std::string address;
  // If several sections have the same media type, the last one decides the SSRC. Likewise the last
  // non-nil connection address is used for audio and video alike.
  for (const cricket::ContentInfo& content : session->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    if (media->type() == cricket::MEDIA_TYPE_AUDIO) {
      audio_ssrc = FirstContentSsrc(*media);
    } else if (media->type() == cricket::MEDIA_TYPE_VIDEO) {
      video_ssrc = FirstContentSsrc(*media);
    }
    if (!media->connection_address().IsNil()) address = media->connection_address().HostAsURIString();
  }

  std::shared_ptr<vela::media::MvxConfig> config = mvx();
  const vela::media::AudioTransportConfig transport = config->GetAudioTransportConfig();
  // Decides the id of the bandwidth module: the offer's session id when both settings are on,
  // otherwise the video SSRC.
  const bool audio_bwe = transport.send_side_bwe && config->GetStatsConfig().audio_bwe_stats;

  if (published_stream_ && type == "offer") {
    // Overwritten even with 0, so a new offer without audio or video also stops GetBweIndex() from
    // reporting that medium.
    audio_ssrc_ = audio_ssrc;
    video_ssrc_ = video_ssrc;
    if (audio_ssrc != 0) {
      RegisterStatsModule(stats_modules::kAudioSendStream, StatsSsrcText(audio_ssrc), address);
      if (transport.round_trip_rtt_enable) {
        RegisterStatsModule(stats_modules::kAudioEndToEnd, StatsSsrcText(audio_ssrc));
      }
    }
    if (video_ssrc != 0) {
      RegisterStatsModule(stats_modules::kVideoSendStream, StatsSsrcText(video_ssrc), address);
      // With session id "123" and video SSRC 4711 this is "123" if audio_bwe holds and "4711" if
      // not. GetBweIndex() has to arrive at the same id.
      const std::string bwe_id = audio_bwe ? offer_session_id_ : StatsSsrcText(video_ssrc);
      RegisterStatsModule(stats_modules::kBwe, bwe_id);
      if (statistics_) BindConnectionStatistics(statistics_->registry(), bwe_id);
    } else if (audio_ssrc != 0 && audio_bwe) {
      // Without video there is no video SSRC to use as an id, so an audio-only publisher gets a
      // bandwidth module only when audio_bwe holds. The session id can't be empty here, as the
      // offer was checked above.
      RegisterStatsModule(stats_modules::kBwe, offer_session_id_);
      if (statistics_) BindConnectionStatistics(statistics_->registry(), offer_session_id_);
    }
  } else if (subscribed_stream_ && type == "answer") {
    audio_ssrc_ = audio_ssrc;
    video_ssrc_ = video_ssrc;
    if (audio_ssrc != 0) {
      // With selective audio neither the receive stream nor the NetEq module is registered for the
      // SSRC in the answer; the transport module below doesn't depend on it.
      if (!support_audio_selective_) {
        RegisterStatsModule(stats_modules::kAudioRecvStream, StatsSsrcText(audio_ssrc), address);
        RegisterStatsModule(stats_modules::kAudioNeteq, StatsSsrcText(audio_ssrc));
      }
      // The id comes from the offer handled earlier; it is still empty if no usable offer preceded
      // this answer.
      if (!offer_session_id_.empty() && transport.send_side_bwe &&
          config->GetStatsTrialConfig().enable_recv_transport_lossrate_stats) {
        RegisterStatsModule(stats_modules::kRecvTransportSeq, offer_session_id_);
      }
    }
    if (video_ssrc != 0) {
      RegisterStatsModule(stats_modules::kVideoRecvStream, StatsSsrcText(video_ssrc), address);
      RegisterStatsModule(stats_modules::kVideoQuality, StatsSsrcText(video_ssrc));
    }
  }
}

// Collects SSRCs and codecs over all sections first and hands them over once per description;
// `local` selects which side's tables are updated.
void ConferencePeerConnectionChannel::UpdateEndToEndDelayStreams(
    const webrtc::SessionDescriptionInterface* description,
    bool local) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const cricket::SessionDescription* session = description ? description->description() : nullptr;
  if (!session) return;
  std::map<uint32_t, int32_t> kinds;
  std::map<int32_t, zuv::base::EndToEndDelayStats::CodecClockInfo> codecs;
  for (const cricket::ContentInfo& content : session->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    // A section without streams is skipped whole, so its codecs don't reach the map either.
    if (!media || media->streams().empty()) continue;
    if (const cricket::AudioContentDescription* audio = media->as_audio()) {
      for (const cricket::StreamParams& stream : audio->streams()) {
        kinds[stream.first_ssrc()] = zuv::base::kDelayMediaAudio;
      }
      AddDelayCodecs(audio->codecs(), &codecs);
    } else if (const cricket::VideoContentDescription* video = media->as_video()) {
      for (const cricket::StreamParams& stream : video->streams()) {
        // Whether the last "SIM" group met listed any SSRC.
        bool simulcast = false;
        // A stream with a "SIM" group of 1001, 1002 and 1003 adds all three as video. Groups of
        // other semantics, such as FID for retransmission, are passed over: with 1001 and its FID
        // partner 2001 only 1001 is added, as the first SSRC.
        for (const cricket::SsrcGroup& group : stream.ssrc_groups) {
          if (group.semantics != cricket::kSimSsrcGroupSemantics) continue;
          for (uint32_t ssrc : group.ssrcs) kinds[ssrc] = zuv::base::kDelayMediaVideo;
          simulcast = !group.ssrcs.empty();
        }
        if (!simulcast) kinds[stream.first_ssrc()] = zuv::base::kDelayMediaVideo;
      }
      AddDelayCodecs(video->codecs(), &codecs);
    }
  }
  if (!end_to_end_delay_stats_) return;
  // Payload types and streams are passed on even when the maps are empty.
  end_to_end_delay_stats_->UpdatePayloadTypes(codecs, local);
  if (local) {
    end_to_end_delay_stats_->UpdateLocalStreamInfo(session_id_, kinds);
  } else {
    end_to_end_delay_stats_->UpdateRemoteStreamInfo(session_id_, kinds);
  }
  // The frame taps of the senders and receivers feed the same statistics;
  // the streams are described first, so that a sender's first frame counts.
  AttachEndToEndDelay(end_to_end_delay_stats_);
}

// Appends to `items` without clearing it, in the order audio, video, bandwidth. With microphone
// and camera active that is three records, with the audio paused two, with a screen cast and audio
// only the audio one. A subscribing channel adds none.
void ConferencePeerConnectionChannel::GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>* items) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!items || !published_stream_) return;
  // Each record is filled by the sources registered under its module and id;
  // without a registry, or without such a source, it stays null.
  auto fill = [this](const std::string& module, const std::string& source_id) {
    auto record = std::make_unique<vela::media::StatsAttr>(module);
    if (statistics_sources_) statistics_sources_(record.get(), module, source_id);
    return record;
  };
  if (audio_ssrc_ != 0 && !audio_paused_) {
    items->push_back(fill(stats_modules::kAudioSendStream, StatsSsrcText(audio_ssrc_)));
  }
  // The "screen-cast" match is a substring search in the description, and it leaves out the
  // bandwidth record along with the video one.
  if (video_ssrc_ != 0 && !video_paused_ && stream_description_.find("screen-cast") == std::string::npos) {
    std::shared_ptr<vela::media::MvxConfig> config = mvx();
    const bool audio_bwe = config->GetAudioTransportConfig().send_side_bwe && config->GetStatsConfig().audio_bwe_stats;
    // Only logs: the lookup goes on with the video SSRC as id.
    if (audio_bwe && offer_session_id_.empty()) {
      VELA_LOG_T(WARNING) << "Get bwe index error, offer session id is null"
                          << ", channel_id:" << stream_id_;
    }
    // Mirrors the choice made at registration. If the two differed, the lookup would ask for an id
    // under which no source was registered and the bandwidth record would stay null.
    const std::string bwe_source =
        audio_bwe && !offer_session_id_.empty() ? offer_session_id_ : StatsSsrcText(video_ssrc_);
    std::unique_ptr<vela::media::StatsAttr> video = fill(stats_modules::kVideoSendStream, StatsSsrcText(video_ssrc_));
    std::unique_ptr<vela::media::StatsAttr> bwe = fill(stats_modules::kBwe, bwe_source);
    items->push_back(std::move(video));
    items->push_back(std::move(bwe));
  }
}

}  // namespace zuv::conference
