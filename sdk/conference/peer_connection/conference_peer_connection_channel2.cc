// Construction, teardown, settings, the callback wrappers, the look-ups over
// the channel's books, and the operations the base carries.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/helpers.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"

namespace zuv::conference {

using onepc_internal::kVideoSourceScreenCast;
using onepc_internal::MakeError;
using zuv::base::SdkThread;

// What the teardown answers: taken out of the channel by the destructor, so
// that a teardown posted from another thread never touches the channel.
struct ConferencePeerConnectionChannel2::Leftovers {
  // Weak references: the closures of a running request own its list. A list that cannot be locked
  // any more has no request left to answer for and is skipped by Run.
  std::vector<std::weak_ptr<StreamItemList>> stream_lists;
  std::vector<std::weak_ptr<TrackItemList>> track_lists;
  // Nothing in Run reads these records, nor the statistics, signalling and media references below.
  // They are carried along so that the channel's references to them are dropped where Run
  // executes, on the SDK thread, and not on whichever thread released the channel.
  std::map<std::string, StreamPublicationRecord> published_streams;
  std::map<std::string, TrackPublicationRecord> published_tracks;
  std::shared_ptr<ConferenceStatistics> statistics;
  std::shared_ptr<ConferenceSignalingChannelInterface> signaling;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> local_media_stream;
  // The parts' own answers (subscriptions, removals, controls).
  std::vector<std::function<void()>> answers;

  // Every unanswered item fails with 5008 once (its wrapper posts it).
  void Run() {
    // The parts' answers run first, in the order they were put into the vector, then the publish
    // items. Clearing the vector also frees what the closures captured.
    for (auto& answer : answers) answer();
    answers.clear();
    const auto cancel = [](const auto& lists) {
      for (const auto& weak : lists) {
        auto list = weak.lock();
        if (!list) continue;
        for (auto& item : *list) {
          // Both callbacks must end up empty, since that is what marks an item as answered. The
          // failure is moved out before it is called, so an acknowledgement or time-out closure
          // sharing the list finds nothing left to call. A moved-from function has no specified
          // state, hence the explicit reset after the call.
          item.on_success = nullptr;
          if (auto failure = std::move(item.on_failure)) failure(MakeError(kAckCancelled, kCancelledText));
          item.on_failure = nullptr;
        }
        // Emptied in place, not just released: a request closure may still own this same list, and
        // its check for unanswered items must then find none.
        list->clear();
      }
    };
    cancel(stream_lists);
    cancel(track_lists);
    published_streams.clear();
    published_tracks.clear();
    statistics.reset();
    signaling.reset();
    local_media_stream = nullptr;
  }
};

// ---- Construction and teardown ------------------------------------------------------------

std::shared_ptr<ConferencePeerConnectionChannel2> ConferencePeerConnectionChannel2::Create(
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<ConferenceStatistics> statistics,
    std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config) {
  // Many tracks per m-section need Plan B in this engine release.
  configuration.plan_b = true;
  auto channel = std::make_shared<ConferencePeerConnectionChannel2>(
      std::move(configuration), std::move(statistics), std::move(signaling_channel), 3, std::move(factory),
      std::move(mvx_config));
  // The base constructor cannot report a failure by return value, so the result is checked here.
  // Returning null destroys the new channel at once, with its destructor running over empty books.
  if (channel->IsPeerConnectionNull()) {
    VELA_LOG(ERROR) << "ConfPeerConnectionChannel2::Create: no peer connection";
    return nullptr;
  }
  // Set only now because no shared pointer owns the object while its constructor runs, so nothing
  // in the constructor may rely on weak_this_. It is weak so that the channel does not keep itself
  // alive.
  channel->weak_this_ = channel;
  return channel;
}

// Must run on the SDK thread with a signalling channel, otherwise the checks abort the process.
// The statistics may be null, as the maker at the end passes null when the client has none. The
// connection id is a fresh random UUID, so it exists before any negotiation starts.
ConferencePeerConnectionChannel2::ConferencePeerConnectionChannel2(
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<ConferenceStatistics> statistics,
    std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
    int32_t degradation_preference,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config)
    : PeerConnectionChannel(std::move(configuration), std::move(factory), std::move(mvx_config)),
      statistics_(std::move(statistics)),
      signaling_channel_(std::move(signaling_channel)),
      connection_id_(rtc::CreateRandomUuid()),
      degradation_preference_(degradation_preference) {
  end_to_end_delay_enabled_ = mvx()->GetEndToEndDelayConfig().enable;
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(signaling_channel_);
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::ctor";
  // The switch overrides the caller's preference: a channel constructed with 1 ends up with 3.
  // Through Create it changes nothing, because Create already passes 3.
  if (mvx()->GetSwitchValue("balanced_scale", false)) {
    degradation_preference_ = 3;
    VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2, degration:" << degradation_preference_;
  }
}

ConferencePeerConnectionChannel2::~ConferencePeerConnectionChannel2() {
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::dtor";
  // No task can hold the channel now (they lock a weak reference), so its
  // members may be taken on this thread, whichever it is.
  auto leftovers = std::make_shared<Leftovers>();
  // From here on statistics_, signaling_channel_ and local_media_stream_ are null, so the teardown
  // hooks called below must not use them. A member that has to be released on the SDK thread
  // belongs into this block and into Leftovers.
  leftovers->stream_lists = std::move(pending_stream_lists_);
  leftovers->track_lists = std::move(pending_track_lists_);
  leftovers->published_streams = std::move(published_streams_);
  leftovers->published_tracks = std::move(published_tracks_);
  leftovers->statistics = std::move(statistics_);
  leftovers->signaling = std::move(signaling_channel_);
  leftovers->local_media_stream = std::move(local_media_stream_);
  // The hooks run on the current thread, which may be an engine thread, so they may only collect
  // closures and must not call the client. The closures run later without a channel and therefore
  // must not capture this.
  TeardownSubscribe(leftovers->answers);
  TeardownRemoval(leftovers->answers);
  TeardownControls(leftovers->answers);
  TeardownFailover(leftovers->answers);
  TeardownAudioGroups(leftovers->answers);
  observers_.clear();
  // Whatever initialisation callbacks are still held here are dropped without being called.
  on_init_success_ = nullptr;
  on_init_failure_ = nullptr;
  // The source is reference-counted and may outlive the channel, so releasing the pointer alone
  // would not be sure to stop it.
  if (placeholder_source_) placeholder_source_->Stop();
  // Run executes on the SDK thread in both branches. The posted task captures the shared pointer
  // by value, which keeps the leftovers alive after this destructor has returned.
  if (SdkThread::IsCurrent()) {
    leftovers->Run();
  } else {
    // The SDK thread may be waiting for the thread that releases the
    // channel (an engine thread): the answers are posted, never waited for.
    SdkThread::Post(rtc::Location("~ConferencePeerConnectionChannel2", __FILE__), [leftovers] { leftovers->Run(); });
  }
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel::dtor done";
}

// Fetched anew at each call, not cached in the channel. The callers dereference the result without
// a check, so they rely on GetMvxConfig giving an object for a null config too.
std::shared_ptr<vela::media::MvxConfig> ConferencePeerConnectionChannel2::mvx() const {
  return vela::media::GetMvxConfig(mvx_config_ ? mvx_config_->config() : nullptr);
}

std::string ConferencePeerConnectionChannel2::Prefix() const {
  return vela::base::AddressText(this) + ": ";
}

// ---- Set-up ---------------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto wanted = observer.lock();
  for (const auto& entry : observers_) {
    // Comparing owners in both directions finds the same control block even when both observers
    // have expired, and treats two empty references as equal. The pointer comparison below adds
    // the case of one live object reached through different owners. An observer registered twice
    // is thus notified through one entry.
    if (!entry.owner_before(observer) && !observer.owner_before(entry)) return;
    if (wanted && entry.lock() == wanted) return;
  }
  observers_.push_back(std::move(observer));
}

void ConferencePeerConnectionChannel2::SetCustomerInfo(const std::string& key, const std::string& value) {
  // The qualified name is needed: a plain call would come straight back to this override. The same
  // holds for the forwarding setters further down.
  PeerConnectionChannel::SetCustomerInfo(key, value);
}

void ConferencePeerConnectionChannel2::SetEndToEndDelayStats(
    const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) {
  end_to_end_delay_stats_ = stats;
}

void ConferencePeerConnectionChannel2::SetSubSsrcPool(uint32_t base, uint32_t mask) {
  sub_ssrc_pool_.SetRange(base, mask);
}

void ConferencePeerConnectionChannel2::InsertSubscriptionForTesting(const std::string& stream_id,
                                                                    SubscriptionRecord record) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The groups are marked before the record is moved into the book, as the moved-from record could
  // no longer be relied on to list them.
  for (const auto& [label, group] : record.ssrc_groups) sub_ssrc_pool_.UseSubSsrcGroup(group);
  subscribed_streams_[stream_id] = std::move(record);
}

// Both conditions are needed: a range alone does not turn the pool on while the setting is off,
// and the setting has no effect until SetSubSsrcPool has given a range.
bool ConferencePeerConnectionChannel2::UseSubSsrcGroups() const {
  return sub_ssrc_pool_.HasRange() && mvx()->GetOnePcConfig().fix_srtp;
}

bool ConferencePeerConnectionChannel2::IsSimulcastEnabled() const {
  if (!simulcast_enabled_) return false;
  // The bound is inclusive: a lowest version of 10 leaves simulcast on, 11 turns it off even
  // though the client's switch is on.
  return mvx()->GetSimulcastConfig().lowest_valid_version <= 10;
}

// The failure is called directly, inside this call. A caller that needs it posted must pass a
// callback that has been through WrapFailureCallback. With a valid pointer on_failure stays
// untouched and can still be used by the caller.
bool ConferencePeerConnectionChannel2::CheckNotNull(const void* pointer, const FailureCallback& on_failure) const {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (pointer) return true;
  if (on_failure) on_failure(MakeError(kOnePcNullStream, "Nullptr is not allowed."));
  return false;
}

// The wrappers are static and capture no channel, so a wrapped callback stays usable after the
// channel is gone. The teardown depends on this when it answers items from Leftovers.
TracksPublishedCallback ConferencePeerConnectionChannel2::WrapSuccessCallback(TracksPublishedCallback callback,
                                                                              const char* name) {
  return WrapCallback(std::move(callback), name);
}

TrackPublishedCallback ConferencePeerConnectionChannel2::WrapSuccessCallback(TrackPublishedCallback callback,
                                                                             const char* name) {
  return WrapCallback(std::move(callback), name);
}

FailureCallback ConferencePeerConnectionChannel2::WrapFailureCallback(FailureCallback callback, const char* name) {
  return WrapCallback(std::move(callback), name);
}

// ---- Look-ups ---------------------------------------------------------------------------------

namespace {

// The first ssrc a remote stream announced for one kind: its plain list,
// else its groups' primaries.
uint32_t FirstAnnounced(const std::vector<uint32_t>& ssrcs, const std::vector<zuv::base::StreamSsrcGroup>& groups) {
  // Zero stands for "no ssrc" here and in the look-ups below, so zero entries are passed over. A
  // plain list of 0, 42 gives 42; an empty list with group primaries 0, 77 gives 77; with nothing
  // usable the result is 0.
  for (uint32_t ssrc : ssrcs) {
    if (ssrc != 0) return ssrc;
  }
  for (const auto& group : groups) {
    if (group.ssrc != 0) return group.ssrc;
  }
  return 0;
}

}  // namespace

// One book decides: the subscriptions on a downlink, else the publication book that track_pub_api
// selects. Subscriptions set aside by a failover are in another map and do not count.
bool ConferencePeerConnectionChannel2::HasMediaStreams() const {
  if (!is_publish_) return !subscribed_streams_.empty();
  return mvx()->GetOnePcConfig().track_pub_api ? !published_tracks_.empty() : !published_streams_.empty();
}

std::vector<std::string> ConferencePeerConnectionChannel2::GetPublishedStreamIds() {
  std::vector<std::string> ids;
  if (mvx()->GetOnePcConfig().track_pub_api) {
    for (const auto& [id, record] : published_tracks_) {
      // The id comes from the stream itself and not from the map key, so a record without a stream
      // contributes nothing.
      if (record.stream) ids.push_back(record.stream->Id());
    }
  } else {
    for (const auto& [id, record] : published_streams_) {
      if (record.stream) ids.push_back(record.stream->Id());
    }
  }
  return ids;
}

std::shared_ptr<zuv::base::LocalStream> ConferencePeerConnectionChannel2::GetPublishedStream(
    const std::string& session_id) {
  // Refused up front so that an empty id cannot match a track or stream recorded with an empty
  // session. The search then covers both publication books whatever track_pub_api says, the track
  // book first.
  if (session_id.empty()) return nullptr;
  for (const auto& [id, record] : published_tracks_) {
    for (const PublishedTrack& track : record.tracks) {
      if (track.session_id == session_id) return record.stream;
    }
  }
  for (const auto& [id, record] : published_streams_) {
    for (const TrackSessionMap* sessions : {&record.audio_sessions, &record.video_sessions}) {
      for (const auto& [track, session] : *sessions) {
        if (session == session_id) return record.stream;
      }
    }
  }
  return nullptr;
}

// When several screen streams are published, the first in the book's key order is returned.
std::shared_ptr<zuv::base::LocalStream> ConferencePeerConnectionChannel2::GetPublishedScreenStream() {
  if (mvx()->GetOnePcConfig().track_pub_api) {
    for (const auto& [id, record] : published_tracks_) {
      if (record.stream && record.stream->Source().second == kVideoSourceScreenCast) return record.stream;
    }
  } else {
    for (const auto& [id, record] : published_streams_) {
      if (record.stream && record.stream->Source().second == kVideoSourceScreenCast) return record.stream;
    }
  }
  return nullptr;
}

std::string ConferencePeerConnectionChannel2::GetStreamIdBySessionId(const std::string& session_id) {
  auto stream = GetPublishedStream(session_id);
  return stream ? stream->Id() : std::string();
}

// Tries up to three places in turn: the track book when track_pub_api is on, the stream book
// regardless of that setting, then the subscriptions. A place that yields no ssrc lets the search
// go on, and 0 means that none did.
uint32_t ConferencePeerConnectionChannel2::GetAudioSsrc(const std::string& stream_id) {
  if (mvx()->GetOnePcConfig().track_pub_api) {
    auto it = published_tracks_.find(stream_id);
    if (it != published_tracks_.end()) {
      for (const PublishedTrack& track : it->second.tracks) {
        if (track.track_kind == kPublishedTrackAudio && !track.ssrcs.empty()) return track.ssrcs.front().ssrc;
      }
    }
  }
  auto it = published_streams_.find(stream_id);
  if (it != published_streams_.end() && !it->second.audio_sessions.empty()) {
    // Two steps: the first audio session gives a track id, and that id is the key into
    // track_ssrcs. Further audio tracks of the record are not tried when this one has no ssrcs.
    auto ssrcs = it->second.track_ssrcs.find(it->second.audio_sessions.begin()->first);
    if (ssrcs != it->second.track_ssrcs.end() && !ssrcs->second.empty()) return ssrcs->second.front().ssrc;
  }
  for (const auto& [id, record] : subscribed_streams_) {
    // Compared by the stream's own id, not the map key. A match that announced only zeros does not
    // end the loop.
    if (!record.stream || record.stream->Id() != stream_id) continue;
    if (uint32_t ssrc = FirstAnnounced(record.stream->AudioSsrcs(), record.stream->AudioSsrcGroups())) return ssrc;
  }
  return 0;
}

uint32_t ConferencePeerConnectionChannel2::GetVideoSsrc(const std::string& stream_id) {
  if (mvx()->GetOnePcConfig().track_pub_api) {
    auto it = published_tracks_.find(stream_id);
    if (it != published_tracks_.end()) {
      for (const PublishedTrack& track : it->second.tracks) {
        if (track.track_kind == kPublishedTrackVideo && !track.ssrcs.empty()) return track.ssrcs.front().ssrc;
      }
    }
  }
  // Unlike the audio look-up, this takes the track id from the media stream's first video track
  // and not from the recorded sessions, so it needs no video session to find the ssrc.
  for (const auto& [id, record] : published_streams_) {
    if (!record.stream || record.stream->Id() != stream_id) continue;
    auto media = record.stream->MediaStream();
    if (!media || media->GetVideoTracks().empty()) continue;
    auto ssrcs = record.track_ssrcs.find(media->GetVideoTracks().front()->id());
    if (ssrcs != record.track_ssrcs.end() && !ssrcs->second.empty()) return ssrcs->second.front().ssrc;
  }
  // Downlink: the pool's group of the stream's video track, else what the
  // stream announced.
  for (const auto& [id, record] : subscribed_streams_) {
    if (!record.stream || record.stream->Id() != stream_id) continue;
    auto group = record.ssrc_groups.find(record.stream->VideoTrackLabel());
    // A group whose primary is 0 counts as absent. With a group primary of 500 the result is 500;
    // with 0 and announced ssrcs 0, 42 it is 42.
    if (group != record.ssrc_groups.end() && group->second.ssrc != 0) return group->second.ssrc;
    if (uint32_t ssrc = FirstAnnounced(record.stream->VideoSsrcs(), record.stream->VideoSsrcGroups())) return ssrc;
  }
  return 0;
}

std::vector<std::string> ConferencePeerConnectionChannel2::GetTrackIds(const std::string& stream_id,
                                                                       const std::string& kind) {
  std::vector<std::string> ids;
  if (!is_publish_) {
    for (const auto& [id, record] : subscribed_streams_) {
      if (!record.stream || record.stream->Id() != stream_id) continue;
      if (kind == "audio") ids.push_back(record.stream->AudioTrackLabel());
      if (kind == "video") ids.push_back(record.stream->VideoTrackLabel());
    }
    return ids;
  }
  // With track_pub_api on, the track book has the last word: a stream missing there gives an empty
  // list, without the fallback to the stream book that the ssrc look-ups have.
  if (mvx()->GetOnePcConfig().track_pub_api) {
    auto it = published_tracks_.find(stream_id);
    if (it == published_tracks_.end()) return ids;
    const int32_t wanted = kind == "audio" ? kPublishedTrackAudio : kPublishedTrackVideo;
    for (const PublishedTrack& track : it->second.tracks) {
      if (track.track_kind == wanted) ids.push_back(track.track_id);
    }
    return ids;
  }
  auto it = published_streams_.find(stream_id);
  if (it == published_streams_.end()) return ids;
  // A kind other than "audio" or "video" leaves the pointer null, and the list stays empty.
  const TrackSessionMap* sessions =
      kind == "audio" ? &it->second.audio_sessions : kind == "video" ? &it->second.video_sessions : nullptr;
  if (sessions) {
    for (const auto& [track, session] : *sessions) ids.push_back(track);
  }
  return ids;
}

// ---- Operations of the base -------------------------------------------------------------------

void ConferencePeerConnectionChannel2::SetDegradationPreference(int32_t preference, const std::string& stream_id) {
  // The client calls this through its uplink member, and the base waits on
  // the signalling thread while this thread serves synchronous calls: one
  // may reset the uplink. The channel stays alive until the call returns.
  const std::shared_ptr<ConferencePeerConnectionChannel2> keep = weak_this_.lock();
  // Only the base receives the new preference; the channel's own degradation_preference_ is not
  // changed here.
  PeerConnectionChannel::SetDegradationPreference(preference, stream_id, false);
}

void ConferencePeerConnectionChannel2::SetVideoRuntimeMaxBitrate(const int32_t* max_kbps,
                                                                 int32_t count,
                                                                 const std::string& stream_id) {
  PeerConnectionChannel::SetVideoRuntimeMaxBitrate(max_kbps, count, stream_id);
}

void ConferencePeerConnectionChannel2::SetConfig(const std::string& key, bool enable) {
  PeerConnectionChannel::SetConfig(key, enable);
}

void ConferencePeerConnectionChannel2::RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) {
  PeerConnectionChannel::RequestKeyFrame(std::move(media_stream));
}

void ConferencePeerConnectionChannel2::SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings,
                                                                     const std::string& stream_id,
                                                                     const std::vector<std::string>&) {
  // One half of the settings is used and the other ignored: with is_screen set, a disabled screen
  // part disables the feature even if the camera part is enabled. The track ids are not used, so
  // the setting is handed on for the stream as a whole.
  const SuperResolutionSettings::Part& part = settings.is_screen ? settings.screen : settings.camera;
  zuv::base::SuperResolutionConfig config;
  config.enable = part.enable;
  config.model = part.model;
  config.not_degraded = part.not_degraded;
  PeerConnectionChannel::SetVideoSuperResolutionConfig(config, stream_id, 0);
}

void ConferencePeerConnectionChannel2::SetEncodedFrameObserver(
    rtc::scoped_refptr<webrtc::MediaStreamInterface>, zuv::base::EncodedFrameObserver*) {
  VELA_LOG_T(WARNING) << "SetEncodedFrameObserver: not carried by this channel yet";
}

// ---- Maker --------------------------------------------------------------------------------------

ConferencePcChannel2Ptr MakeConferencePeerConnectionChannel2(
    const PeerConnectionChannelConfiguration& configuration,
    const std::shared_ptr<ConferenceClientStatistics>& statistics,
    const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
    const MvxConfigPtr& config) {
  // Missing client statistics are allowed and give a channel without conference statistics. A null
  // signalling channel is not, as the constructor checks it.
  std::shared_ptr<ConferenceStatistics> conference_statistics =
      statistics ? statistics->conference_statistics() : nullptr;
  // Create takes the configuration by value, so the plan_b it sets stays in the channel's copy and
  // the caller's configuration is unchanged. Each channel gets a config holder of its own, even
  // when the config inside is null.
  return ConferencePeerConnectionChannel2::Create(configuration, std::move(conference_statistics), signaling, context,
                                                  std::make_shared<zuv::base::MvxConfigHolder>(config));
}

}  // namespace zuv::conference
