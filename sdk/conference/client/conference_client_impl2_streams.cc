// ConferenceClientImpl2: the remote streams. Stream records are read by
// ParseOnePcStreamInfo (an ignored record changes nothing) and become remote
// or mixed streams with their track ids, labels, msid and SSRC groups;
// audio-SFU entries live in ssrc_registry_ under the stream that registered
// them, so that the stream's removal undoes exactly those. Also here: the
// removal and update rules, the ids handed to the consistency protector
// and the downlink weak-network filter. With the one-PC switch off every
// override is the multi-connection client's (the filter works either way).
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/client/onepc_stream_update.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;
using Node = sio::message::ptr;

namespace {

// The longest value, 4294967295, takes ten characters and a terminator, so 16 bytes are enough.
// ApplyStatus uses this text as the SSRC it hands to the statistics.
std::string SsrcText(uint32_t ssrc) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%u", ssrc);
  return buffer;
}

// The stream's form of a record's groups: the retransmission SSRC as the
// group SSRC and the FEC SSRC (0 when none) in the third field.
std::vector<zuv::base::StreamSsrcGroup> StreamGroups(const std::vector<SsrcGroup>& groups) {
  std::vector<zuv::base::StreamSsrcGroup> out;
  out.reserve(groups.size());
  for (const SsrcGroup& g : groups) out.push_back({g.ssrc, g.rtx_ssrc, g.fec_ssrc});
  return out;
}

// What the one-PC record adds to the multi-connection fields of a stream.
void FillOnePcProperties(RemoteStream& stream, const OnePcStreamInfo& info) {
  stream.SetAudioTrackId(info.audio.track_id);
  stream.SetVideoTrackId(info.video.track_id);
  stream.SetAudioTrackLabel(info.audio.track_label);
  stream.SetVideoTrackLabel(info.video.track_label);
  stream.SetSsrcGroups(StreamGroups(info.audio.ssrc_groups), StreamGroups(info.video.ssrc_groups));
  // An empty msid leaves the stream's present one alone. This counts when the stream is an object
  // already stored and a later record fills it again; the track ids, labels and groups above are
  // overwritten even by empty values.
  if (!info.msid.empty()) stream.SetMsid(info.msid);
}

// Both callers apply this to the newly made object before StoreRemoteStream sees it, so the store
// gets an object with its flags, sources, track status and SSRCs in place. An object already
// stored is not passed through here; it takes only FillOnePcProperties from this code.
void FillRecordFields(RemoteStream& stream, const OnePcStreamInfo& info) {
  stream.SetHasAudio(info.has_audio);
  stream.SetHasVideo(info.has_video);
  stream.SetAudioSourceInfo(info.audio.source_kind);
  stream.SetVideoSourceInfo(info.video.source_kind);
  stream.SetTrackStatus(kTrackAudio, info.audio.status);
  stream.SetTrackStatus(kTrackVideo, info.video.status);
  stream.SetSsrcs(info.audio.ssrcs, info.video.ssrcs);
}

}  // namespace

// ---- Downlink weak-network filter ---------------------------------------------------------

void ConferenceClientImpl2::ConfigureDownlinkWeakCheck() {
  const vela::media::SdkTrialConfig trial = Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig);
  // Both trial switches must be on for the filter to work; one alone leaves it off. They come from
  // one snapshot, so a config change in between cannot mix old and new values.
  downlink_weak_check_.Configure(trial.optimize_down_network_weak_check && trial.enable_smooth_level_poor_report,
                                 static_cast<int64_t>(trial.down_network_weak_check_interval_ms));
}

bool ConferenceClientImpl2::InterceptStatusEvent(const vela::media::StatsItem& event) {
  RTC_CHECK(sdk_thread::IsCurrent());
  return downlink_weak_check_.Intercept(event);
}

// ---- Ids handed to the protector -----------------------------------------------------------

std::vector<std::string> ConferenceClientImpl2::GetStreamIdsToSync() {
  // In one-PC mode the answer is the client's own published ids followed by the subscribed ids of
  // known, unmixed streams. With own-cam published and bob-cam and a mixed stream subscribed, it
  // is own-cam, bob-cam. A channel not yet created simply adds nothing.
  if (!IsOnePc()) return ConferenceClientImpl::GetStreamIdsToSync();
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::string> ids;
  if (uplink_pcc_) ids = uplink_pcc_->GetPublishedStreamIds();
  if (downlink_pcc_) {
    for (std::string& id : downlink_pcc_->GetSubscribedStreamIds()) {
      // A subscribed id without an entry in remote_stream_types_ is left out like a mixed one, so
      // a stream that RemoveOnePcStream has already dropped is not named again. The lookup must
      // come before the move, which may empty id.
      auto kind = remote_stream_types_.find(id);
      if (kind != remote_stream_types_.end() && kind->second != kRemoteStreamMixed) ids.push_back(std::move(id));
    }
  }
  return ids;
}

// True implies that downlink_pcc_ is set. ApplyStatus counts on this when it calls the downlink
// without a null check of its own.
bool ConferenceClientImpl2::IsStreamOnDownlink(const std::string& stream_id) {
  if (!downlink_pcc_) return false;
  const std::vector<std::string> ids = downlink_pcc_->GetSubscribedStreamIds();
  return std::find(ids.begin(), ids.end(), stream_id) != ids.end();
}

// ---- Stream records ------------------------------------------------------------------------

void ConferenceClientImpl2::ParseStreamInfoAndSsrcGroups(sio::message::ptr record, bool joining) {
  if (!IsOnePc()) {
    ConferenceClientImpl::ParseStreamInfoAndSsrcGroups(std::move(record), joining);
    return;
  }
  // The SSRC groups are taken in only with the audio SFU on. ParseStreamInfo below passes false
  // instead, so a record that arrives as an update of a stream leaves the registered groups as
  // they are.
  AddStreamRecord(record, joining, audio_sfu_enabled_);
}

void ConferenceClientImpl2::ParseStreamInfo(sio::message::ptr record, bool joining) {
  if (!IsOnePc()) {
    ConferenceClientImpl::ParseStreamInfo(std::move(record), joining);
    return;
  }
  AddStreamRecord(record, joining, false);
}

// Common path of both parse methods: read the record, add the stream, then optionally its audio
// groups. Both parser options are read through the one config pointer taken here.
void ConferenceClientImpl2::AddStreamRecord(const sio::message::ptr& record, bool joining, bool with_audio_groups) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::ParseStreamInfo", this);
  MvxConfigPtr config = Config();
  OnePcStreamInfoOptions options;
  options.enable_fec = config->GetVideoFecConfigV2().enable_fec;
  options.optimize_big_conference = config->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference;
  std::optional<OnePcStreamInfo> info = ParseOnePcStreamInfo(record, options);
  if (!info) return;
  AddParsedStream(*info, joining);
  // Must follow AddParsedStream: the audio part of ApplyAudioSsrcGroups looks the stream up in
  // remote_streams_, where it has only just been entered.
  if (with_audio_groups) ApplyAudioSsrcGroups(*info);
}

// Builds the stream object, fills it, enters it in the owner tables and the store, and at last
// tells the observers. A mixed record branches off to AddMixedStream at once; only that kind
// carries its label into the parameters.
void ConferenceClientImpl2::AddParsedStream(const OnePcStreamInfo& info, bool joining) {
  RemoteStreamParams params{info.id,           info.owner,   info.mixed ? info.label : std::string(),
                            info.capabilities, info.settings, VideoSourceInfoFromString(info.video.source),
                            info.version,      zuv_context_,  mvx_config_};
  if (info.mixed) {
    AddMixedStream(info, params, joining);
    return;
  }
  if (!services_.make_remote_stream) {
    VELA_LOG(ERROR) << "No remote stream can be made, stream " << info.id << " ignored";
    return;
  }
  std::shared_ptr<RemoteStream> stream = services_.make_remote_stream(params);
  // Up to here no table has been touched, so a factory that returns null leaves no half-entered
  // stream behind.
  if (!stream) return;
  const bool screen = info.stream_kind == kRemoteStreamScreenCast;
  if (screen) {
    VELA_LOG(INFO) << "OnStreamAdded: screen stream. owner_id:" << info.owner << ", stream_id:" << info.id;
  } else {
    VELA_LOG(INFO) << "OnStreamAdded, owner_id:" << info.owner << ", stream_id:" << info.id;
  }
  FillRecordFields(*stream, info);
  stream->SetAttributes(ParseStreamAttributes(info.info));
  VELA_LOG(INFO) << "ParseStreamInfo, audio_msid:" << info.audio.msid << ", video_msid:" << info.video.msid;
  FillOnePcProperties(*stream, info);
  remote_stream_types_[info.id] = info.stream_kind;
  if (screen) AddScreenCastStream(info.id);
  AssignStreamUserId(*stream);
  // The latest id is replaced by each record of this owner, while the set beside it gathers the
  // ids. RemoveFromOwnerTables takes a removed stream out of both, so the two must be filled
  // together.
  participant_latest_stream_ids_[info.owner] = info.id;
  participant_stream_ids_[info.owner].insert(info.id);
  bool updated = false;
  StoreRemoteStream(stream, &updated);
  // When the store reports an update, the object it already holds goes on being used, since the
  // application may have a pointer to it. The new object then only served to carry the record's
  // values. If the lookup or the cast yields null, the new object is used after all.
  std::shared_ptr<RemoteStream> canonical =
      updated ? std::dynamic_pointer_cast<RemoteStream>(conference_info_->FindRemoteStream(info.id)) : stream;
  if (!canonical) canonical = stream;
  // One object per stream id: the stored object also takes the one-PC fields.
  if (canonical != stream) FillOnePcProperties(*canonical, info);
  remote_streams_[info.id] = canonical;
  // A selective SSRC is registered only on the first appearance of another participant's audio
  // stream that is no screen cast. A repeated record sets updated and skips this block, so the
  // earlier registration stands.
  if (!screen && audio_sfu_enabled_ && !updated && info.has_audio && info.owner != local_participant_id_ &&
      info.has_audio_groups) {
    const uint32_t ssrc = info.first_audio_group_ssrc;
    if (ssrc != 0) {
      // The registry hands back the SSRC this stream had before, whose map entry goes first.
      // Erasing before writing matters: if the old and the new SSRC were both 1001, the reverse
      // order would delete the entry just made.
      if (std::optional<uint32_t> previous = ssrc_registry_.RegisterSelective(info.id, ssrc)) {
        sfu_audio_ssrc_streams_.erase(*previous);
      }
      sfu_audio_ssrc_streams_[ssrc] = canonical;
    }
    VELA_LOG(INFO) << "ParseStreamInfo, audio selective remote stream stream_id: " << info.id
                   << ", owner_id: " << info.owner << ", user_id: " << canonical->UserId() << ", ssrc: " << ssrc;
  }
  // While joining, the tables are filled without an event for each stream, and a record for a
  // stream already stored is not announced as new. Everything that must happen in those cases too
  // has to stand above this line.
  if (joining || updated) return;
  if (conference_statistics_) conference_statistics_->RecordStreamAdded(info.id, info.owner);
  // The lambda holds its own reference to the stream, so the object outlives a removal that comes
  // before the observers are told.
  NotifyObservers("ParseStreamInfo", "Call ConferenceClientObserver::OnStreamAdded, stream_id:" + info.id,
                  [canonical](ConferenceClientObserver& o) { o.OnStreamAdded(canonical); });
}

// Mixed counterpart of AddParsedStream. It takes no part in the screen-cast and selective-SSRC
// steps, uses the owner id itself as the user id, and is silent only while joining: the updated
// flag here selects the object but does not suppress the announcement.
void ConferenceClientImpl2::AddMixedStream(const OnePcStreamInfo& info, const RemoteStreamParams& params, bool joining) {
  if (!services_.make_mixed_stream) {
    VELA_LOG(ERROR) << "No mixed stream can be made, stream " << info.id << " ignored";
    return;
  }
  std::shared_ptr<RemoteMixedStream> stream = services_.make_mixed_stream(params);
  if (!stream) return;
  VELA_LOG(INFO) << "OnStreamAdded: mixed stream.  owner_id:" << info.owner << ", stream_id:" << info.id;
  FillRecordFields(*stream, info);
  VELA_LOG(INFO) << "ParseStreamInfo, audio_msid:" << info.audio.msid << ", video_msid:" << info.video.msid;
  FillOnePcProperties(*stream, info);
  remote_stream_types_[info.id] = kRemoteStreamMixed;
  stream->SetUserId(info.owner);
  participant_latest_stream_ids_[info.owner] = info.id;
  participant_stream_ids_[info.owner].insert(info.id);
  if (Config()->GetAudioGroupConfig().enable) {
    // The attributes are read, extended and written back whole, so that adding the label under
    // "view" keeps the entries already there.
    StreamAttributes attributes = stream->Attributes();
    attributes["view"] = info.label;
    stream->SetAttributes(attributes);
  }
  bool updated = false;
  StoreRemoteStream(stream, &updated);
  if (updated) {
    // The cast yields null when the store has no mixed stream under this id; the new object then
    // stays in use.
    if (auto stored = std::dynamic_pointer_cast<RemoteMixedStream>(conference_info_->FindRemoteStream(info.id))) {
      if (stored != stream) FillOnePcProperties(*stored, info);
      stream = stored;
    }
  }
  remote_streams_[info.id] = stream;
  if (joining) return;
  if (conference_statistics_) conference_statistics_->RecordMixedStreamAdded(info.id, info.owner);
  NotifyObservers("ParseStreamInfo", "Call ConferenceClientObserver::OnStreamAdded, stream_id:" + info.id,
                  [stream](ConferenceClientObserver& o) { o.OnStreamAdded(stream); });
}

// Groups are kept in three places that must agree: ssrc_registry_ by stream id, ssrc_groups_ by
// msid, and the downlink channel when there is one. A record without groups changes none of them
// but still reaches the audio source step at the end.
void ConferenceClientImpl2::ApplyAudioSsrcGroups(const OnePcStreamInfo& info) {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const auto& [ssrc, rtx] : info.audio_sfu_groups) {
    VELA_LOG(INFO) << "existed ssrcgroup, ssrc is " << ssrc << ", rtx ssrc is " << rtx;
  }
  if (!info.audio_sfu_groups.empty()) {
    const std::string& msid = info.audio_groups_msid;
    // Groups this stream registered earlier are withdrawn under their old msid before the new ones
    // are added. If both records carry the same msid, removing afterwards would take out the new
    // groups.
    if (std::optional<StreamSsrcRegistry::Groups> previous =
            ssrc_registry_.RegisterGroups(info.id, msid, info.audio_sfu_groups)) {
      if (downlink_pcc_) downlink_pcc_->RemoveSSRCGroups({{previous->msid, previous->groups}});
      ssrc_groups_.erase(previous->msid);
    }
    if (downlink_pcc_) downlink_pcc_->AddSSRCGroups({{msid, info.audio_sfu_groups}});
    // Written even without a downlink, so the groups are not lost: BatchSubscribe hands this whole
    // map to the channel through ResetSsrcGroups later.
    ssrc_groups_[msid] = info.audio_sfu_groups;
  }
  if (!Config()->GetArcRTCSdkConfig().enableAudioRSApi) return;
  auto stream = remote_streams_.find(info.id);
  if (stream != remote_streams_.end() && stream->second && stream->second->HasAudio()) {
    OnAudioRemoteStreamAdded(stream->second);
  }
}

// Takes back the audio source entries of every SSRC the stream lists. The stream must not be null,
// and the SSRCs are read from the object itself, so the caller has to keep it alive until this
// returns. The context's own entry goes even when there is no observer.
void ConferenceClientImpl2::OnAudioRemoteStreamRemoved(const std::shared_ptr<RemoteStream>& stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "OnAudioRemoteStreamRemoved, streamId: " << stream->Id();
  if (!Config()->GetArcRTCSdkConfig().enableAudioRSApi || !zuv_context_) return;
  std::shared_ptr<zuv::base::AudioDataObserver> observer = zuv_context_->GetAudioDataObserver();
  for (uint32_t ssrc : stream->AudioSsrcs()) {
    zuv_context_->RemoveRemoteAudioSourceConfig(ssrc);
    if (observer) observer->RemoveRemoteAudioSourceSsrcUid(ssrc);
  }
}

// ---- Removal ---------------------------------------------------------------------------------

void ConferenceClientImpl2::CleanupOnStreamRemoved(const std::string& stream_id) {
  if (!IsOnePc()) {
    ConferenceClientImpl::CleanupOnStreamRemoved(stream_id);
    return;
  }
  VELA_LOG(INFO) << "ConferenceClientImpl2::CleanupOnStreamRemoved, stream_id:" << stream_id;
  RTC_CHECK(sdk_thread::IsCurrent());
  // With from_event false the removal is quiet: the stream observers are not told, and the resync
  // id and the controller are left alone. In exchange the stream's event timestamp is erased,
  // which the event path keeps.
  RemoveOnePcStream(stream_id, false);
}

void ConferenceClientImpl2::TriggerOnStreamRemoved(const std::string& stream_id) {
  if (!IsOnePc()) {
    ConferenceClientImpl::TriggerOnStreamRemoved(stream_id);
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  // The marker counts anywhere in the id, so an id such as a-group-1 is dropped here before any
  // table is looked at. CleanupOnStreamRemoved has no such test.
  if (stream_id.find("-group-") != std::string::npos) {
    VELA_LOG(WARNING) << "TriggerOnStreamRemoved, is group ,return" << stream_id;
    return;
  }
  RemoveOnePcStream(stream_id, true);
}

void ConferenceClientImpl2::ReportVadLogic(bool muted, const char* log_text, bool log_flag) {
  if (!downlink_pcc_) return;
  // A local reference keeps the channel alive through the call and makes the ids and the video
  // SSRCs come from the same channel, even if the member is replaced meanwhile.
  ConferencePcChannel2Ptr downlink = downlink_pcc_;
  const std::vector<VadLogicReport> reports = VadLogicReports(
      downlink->GetSubscribedStreamIds(), [&](const std::string& id) { return downlink->GetVideoSsrc(id); }, muted,
      log_text, log_flag);
  // Tested only after VadLogicReports has run, because that call also receives the log text and
  // flag; without statistics just the reports are dropped.
  if (!conference_statistics_) return;
  for (const VadLogicReport& r : reports) conference_statistics_->OnSourceMuteOrUnmute(r.ssrc, r.track_kind, r.muted);
}

// Undoes what AddParsedStream, AddMixedStream and ApplyAudioSsrcGroups entered, in an order that
// lets each step still find what it reads. from_event separates a removal announced by the room
// from a cleanup by the client.
void ConferenceClientImpl2::RemoveOnePcStream(const std::string& stream_id, bool from_event) {
  auto stream_it = remote_streams_.find(stream_id);
  auto kind_it = remote_stream_types_.find(stream_id);
  // Both tables must know the stream. Since both entries are erased below, a second removal of the
  // same id ends here and repeats no callback or statistic.
  if (stream_it == remote_streams_.end() || !stream_it->second || kind_it == remote_stream_types_.end()) {
    VELA_LOG(WARNING) << "Invalid stream or type. stream_id:" << stream_id;
    return;
  }
  // This copy holds the object after its table entry is erased below; a reference into the map
  // would dangle from that point on.
  const std::shared_ptr<RemoteStream> stream = stream_it->second;
  if (kind_it->second == kRemoteStreamScreenCast) RemoveScreenCastStream(stream_id);
  if (from_event) RemoveResyncStream(stream_id);
  if (audio_sfu_enabled_ && stream->HasAudio()) {
    VELA_LOG(INFO) << "Deregister sfu audio channelstatistics for unsubscribed stream.";
    // The audio channel is named by the stream id plus a suffix: bob-cam is stopped as
    // bob-cam-audio.
    if (conference_statistics_) conference_statistics_->OnChannelStop(stream_id + "-audio");
    OnAudioRemoteStreamRemoved(stream);
  }
  // Has to come before the downlink is told of the removal, because ReportVadLogic asks it for the
  // subscribed ids and their video SSRCs.
  if (stream_id == vad_active_stream_id_) ReportVadLogic(true, "vad active stream removed", false);
  const std::string owner = stream->OwnerId();
  if (from_event && RemoteControlEnabled()) {
    const int32_t video_kind = stream->Source().second;
    if (video_kind != kSourceKindUnknown) StopController(owner, video_kind);
  }
  remote_streams_.erase(stream_id);
  remote_stream_types_.erase(stream_id);
  if (!from_event) stream_event_timestamps_.erase(stream_id);
  RemoveFromOwnerTables(participant_latest_stream_ids_, participant_stream_ids_, owner, stream_id);
  TriggerOnStreamEnded(stream_id);
  if (downlink_pcc_) downlink_pcc_->OnStreamRemoved(stream_id);

  // Out of the store only after the application callbacks queued before
  // have run, so that they still find the stream.
  SdkThread::Post2App(from_event ? "TriggerOnStreamRemoved" : "CleanupOnStreamRemoved",
                      [weak = WeakSelf(), stream_id]() {
                        // The step goes through the application thread only to queue behind
                        // earlier callbacks, then returns to the SDK thread, where the store is
                        // changed. The inner lambda captures by reference, which relies on Invoke
                        // not returning before it has run. The client may have ended by then,
                        // hence the weak pointer.
                        SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [&] {
                          std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
                          if (self && self->conference_info_) self->conference_info_->RemoveStream(stream_id);
                        });
                      });
  if (conference_statistics_) conference_statistics_->RecordStreamEnded(stream_id);
  if (from_event) {
    VELA_LOG(INFO) << "App::ConferenceClient::OnStreamRemoved, stream_id:" << stream_id;
    // A copy: an observer may add or remove observers while it is told.
    const std::vector<std::weak_ptr<ConferenceStreamObserver>> observers = stream_observers_;
    for (const std::weak_ptr<ConferenceStreamObserver>& ref : observers) {
      VELA_CONF_TRACE("App::ConferenceClient::OnStreamRemoved, stream_id:" + stream_id, this);
      if (std::shared_ptr<ConferenceStreamObserver> observer = ref.lock()) observer->OnStreamRemoved(stream_id);
    }
  }
  // The registry answers with exactly what this stream had registered. If it held selective SSRC
  // 1001, only that map entry goes; groups are withdrawn from the channel and from ssrc_groups_
  // under the msid they were registered with. A stream without entries releases nothing.
  const StreamSsrcRegistry::Released released = ssrc_registry_.Remove(stream_id);
  if (released.selective_ssrc) sfu_audio_ssrc_streams_.erase(*released.selective_ssrc);
  if (released.groups) {
    if (downlink_pcc_) downlink_pcc_->RemoveSSRCGroups({{released.groups->msid, released.groups->groups}});
    ssrc_groups_.erase(released.groups->msid);
  }
}

// ---- Updates ---------------------------------------------------------------------------------

void ConferenceClientImpl2::TriggerOnStreamUpdated(const std::string& stream_id, sio::message::ptr update) {
  if (!IsOnePc()) {
    ConferenceClientImpl::TriggerOnStreamUpdated(stream_id, std::move(update));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  auto stream_it = remote_streams_.find(stream_id);
  auto kind_it = remote_stream_types_.find(stream_id);
  // Stays empty unless both tables know the stream. ReadStreamUpdate therefore has to answer kNone
  // for an empty kind, as the code after the check dereferences stream_it.
  std::optional<int32_t> kind;
  if (stream_it != remote_streams_.end() && stream_it->second && kind_it != remote_stream_types_.end()) {
    kind = kind_it->second;
  }
  const StreamUpdate u = ReadStreamUpdate(kind, update);
  if (u.action == StreamUpdateAction::kNone) return;
  const std::shared_ptr<RemoteStream> stream = stream_it->second;
  switch (u.action) {
    case StreamUpdateAction::kVideoLayout:
      if (auto mixed = std::dynamic_pointer_cast<RemoteMixedStream>(stream)) mixed->OnVideoLayoutChanged();
      return;
    case StreamUpdateAction::kActiveInput:
      ApplyActiveInput(stream, u);
      return;
    case StreamUpdateAction::kStatus:
      ApplyStatus(stream_id, stream, u);
      return;
    case StreamUpdateAction::kReplace:
      // The record must describe this stream; another id would add a
      // stream no event announced.
      if (SioText(u.record, "id") != stream_id) {
        VELA_LOG(ERROR) << "Invalid VideoInfo update value, record of another stream for " << stream_id;
        return;
      }
      // The record goes through the same path as a new stream; because the id is compared first,
      // it can only affect this one. The groups registered for its audio are not touched on this
      // path.
      ParseStreamInfo(u.record, false);
      return;
    case StreamUpdateAction::kMirror:
      // The optional tells a missing value from false: an update that carries false still reaches
      // SetStreamMirror and turns mirroring off.
      if (u.mirror) {
        if (std::shared_ptr<RemoteStream> stored = StoredRemoteStream(stream_id)) {
          stored->SetStreamMirror(*u.mirror, false);
        } else {
          VELA_LOG(WARNING) << "Remote stream not exist " << stream_id;
        }
      }
      return;
    case StreamUpdateAction::kHighestLevel:
      if (std::shared_ptr<RemoteStream> stored = StoredRemoteStream(stream_id)) {
        // The new capabilities are derived from the stored ones with the level worked in, then set
        // as a whole before the observers are told, so they read the changed values.
        stored->SetCapabilities(CapabilitiesWithLevel(stored->Capabilities(), u.level));
        NotifyObservers("TriggerOnStreamUpdated", "Call ConferenceClientObserver::OnStreamUpdated, stream_id:" + stream_id,
                        [stored](ConferenceClientObserver& o) { o.OnStreamUpdated(stored); });
      }
      return;
    // Already handled before the switch; the case remains so that the switch names this enumerator
    // too.
    case StreamUpdateAction::kNone:
      return;
  }
}

// Null when there is no conference info, when the lookup yields nothing, or when the entry is not
// a RemoteStream. Callers must test the result.
std::shared_ptr<RemoteStream> ConferenceClientImpl2::StoredRemoteStream(const std::string& stream_id) {
  return conference_info_ ? std::dynamic_pointer_cast<RemoteStream>(conference_info_->FindRemoteStream(stream_id))
                          : nullptr;
}

void ConferenceClientImpl2::ApplyActiveInput(const std::shared_ptr<RemoteStream>& stream, const StreamUpdate& u) {
  if (!u.active_input.empty()) {
    // Remembered even without a downlink, since ApplyStatus and RemoveOnePcStream later compare
    // stream ids with it. An update with an empty active input keeps the previous one.
    vad_active_stream_id_ = u.active_input;
    if (downlink_pcc_) {
      // An active input that is not among the remote streams is reported as muted. For a known one
      // only the status text "inactive" means muted; any other text counts as unmuted.
      bool muted = true;
      auto active = remote_streams_.find(u.active_input);
      if (active != remote_streams_.end() && active->second) {
        muted = active->second->VideoStatus() == "inactive";
      } else {
        VELA_LOG(WARNING) << "activeInput not find stream " << u.active_input;
      }
      ReportVadLogic(muted, "activeInput find vad muted:", true);
    }
  }
  if (auto mixed = std::dynamic_pointer_cast<RemoteMixedStream>(stream)) mixed->OnActiveAudioInputChange(u.active_inputs);
}

void ConferenceClientImpl2::ApplyStatus(const std::string& stream_id,
                                        const std::shared_ptr<RemoteStream>& stream,
                                        const StreamUpdate& u) {
  // The stream takes its new status first, so observers called further down read the same state
  // they are being told about.
  stream->SetTrackStatus(u.track_kind, u.status);
  if (conference_statistics_) conference_statistics_->RecordMuteEvent(stream_id, u.track_kind, u.muted);
  if (IsStreamOnDownlink(stream_id)) {
    VELA_LOG(INFO) << "source stream:" << stream_id << ",muted" << (u.muted ? 1 : 0) << "," << u.track_kind
                   << ", active_stream " << vad_active_stream_id_;
    if (conference_statistics_) {
      conference_statistics_->OnStreamActiveChange(stream_id, u.track_kind, u.muted);
      // Only reached when the stream is on the downlink, which guarantees the channel pointer and
      // gives the video SSRC lookup a subscribed stream. The video SSRC is used for an audio
      // change as well; the track kind beside it tells them apart.
      conference_statistics_->OnSourceMuteOrUnmute(SsrcText(downlink_pcc_->GetVideoSsrc(stream_id)), u.track_kind,
                                                   u.muted);
    }
  }
  // A status change of the active speaker's stream is also reported through the VAD logic for the
  // subscribed streams; other streams stop at the statistics above.
  if (u.vad_logic && stream_id == vad_active_stream_id_) ReportVadLogic(u.muted, "video.status find vad muted:", true);
  const std::vector<std::weak_ptr<ConferenceStreamObserver>> observers = stream_observers_;
  for (const std::weak_ptr<ConferenceStreamObserver>& ref : observers) {
    if (std::shared_ptr<ConferenceStreamObserver> observer = ref.lock()) {
      observer->OnStreamMuteOrUnmute(stream_id, static_cast<TrackKind>(u.track_kind), u.muted);
    }
  }
  NotifyStreamMuteOrUnmute(stream_id, u.track_kind, u.status);
}

}  // namespace zuv::conference
