// The batch publish of whole streams: the request, its acknowledgement,
// failure and time-out; and what the track publish shares with it (the
// builders' context, the simulcast block, bitrate settings, track changes,
// statistics modules).
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/video_codecs/scalability_mode.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "rtc_base/checks.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

using onepc_internal::kScreenBitratePriority;
using onepc_internal::kVideoSourceScreenCast;
using onepc_internal::MakeError;
using onepc_internal::SsrcText;
using zuv::base::SdkThread;

namespace {

// Feeds the "simulcast" flag of the request: one track with a SIM group among those to add is
// enough to set it.
bool HasSimGroup(const zuv::base::TrackInfo& info) {
  return info.stream_params.get_ssrc_group(cricket::kSimSsrcGroupSemantics) != nullptr;
}

// Copies each entry, so the shared list does not depend on the caller's vector, which may be a
// local that is gone before AddTracks finishes.
std::vector<std::shared_ptr<const zuv::base::TrackInfo>> SharedTrackInfos(
    const std::vector<zuv::base::TrackInfo>& infos) {
  std::vector<std::shared_ptr<const zuv::base::TrackInfo>> list;
  list.reserve(infos.size());
  for (const auto& info : infos) list.push_back(std::make_shared<const zuv::base::TrackInfo>(info));
  return list;
}

}  // namespace

// ---- Shared by the stream and track publish ------------------------------------------------

PublishBuildContext ConferencePeerConnectionChannel2::BuildContext() {
  // Most of the context is raw pointers into this channel, not copies: what a builder reads or
  // changes through them is the channel's live state, and the context must not outlive the
  // channel.
  PublishBuildContext context;
  // Owned by the channel's holder (or the process-wide one), so it outlives the context.
  context.config = mvx().get();
  context.used_uplink_ssrcs = &used_uplink_ssrcs_;
  context.remote_video_codecs = &remote_video_codecs_;
  context.remote_audio_codecs = &remote_audio_codecs_;
  context.published_streams = &published_streams_;
  context.support_temporal_layer = SupportsTemporalLayer();
  context.simulcast_enabled = IsSimulcastEnabled();
  context.encoder_parameters = configuration().video;
  context.owner = this;
  return context;
}

// Only VP8 and VP9 count; modes listed by other codecs are passed over. The digit after the first
// 'T' decides: "L1T3" has 'T' at index 2 and '3' after it, so the answer is true, while "L1T1"
// fails the '2' to '9' test and the search goes on.
bool ConferencePeerConnectionChannel2::HasTemporalLayers(const webrtc::RtpCapabilities& capabilities) {
  for (const webrtc::RtpCodecCapability& codec : capabilities.codecs) {
    if (codec.name != cricket::kVp8CodecName && codec.name != cricket::kVp9CodecName) continue;
    for (const webrtc::ScalabilityMode mode : codec.scalability_modes) {
      // "L<spatial>T<temporal>" with an optional suffix ("_KEY", "h").
      const absl::string_view name = webrtc::ScalabilityModeToString(mode);
      const size_t t = name.find('T');
      // The length test comes before the index, so a name that ends in 'T' is not read past its
      // end.
      if (t != absl::string_view::npos && t + 1 < name.size() && name[t + 1] >= '2' && name[t + 1] <= '9') {
        return true;
      }
    }
  }
  return false;
}

// The first answer is kept in the optional and reused, true or false; with no factory or engine
// the answer is false. Both BuildContext and AppendSimulcastBlock ask, so one publish may call
// this twice but pays for the blocking query at most once.
bool ConferencePeerConnectionChannel2::SupportsTemporalLayer() {
  if (!temporal_layer_support_) {
    // A blocking call onto the signalling thread, once per channel.
    auto engine = factory() ? factory()->PeerConnectionFactory() : nullptr;
    temporal_layer_support_ =
        engine && HasTemporalLayers(engine->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO));
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2 temporal layers supported: " << *temporal_layer_support_;
  }
  return *temporal_layer_support_;
}

// Leaves the request untouched unless simulcast is on and the configuration has at least one
// enabled layer, so the server then sees none of these keys.
void ConferencePeerConnectionChannel2::AppendSimulcastBlock(const sio::message::ptr& request,
                                                            bool has_sim_group) {
  auto config = mvx();
  if (!IsSimulcastEnabled() || !HasEnabledSimulcastLayers(*config)) return;
  auto& map = request->get_map();
  // The flag can be true without any SIM group in the request, when allowNonRequest is set;
  // without either, the block is still written, with the flag false.
  map["simulcast"] = sio::bool_message::create(has_sim_group || config->GetGeneralSimulcastConfig().allowNonRequest);
  map["simulcastVersion"] = sio::string_message::create("1.0");
  map["supportTemporalLayer"] = sio::bool_message::create(SupportsTemporalLayer());
  const zuv::base::SysInfo info = zuv::base::GetSysInfo();
  map["clientType"] = sio::string_message::create(info.os.first);
  map["clientVersion"] = sio::string_message::create(info.os.second);
}

// Turns the publish parameters into the settings for one track. Both lists are filled whatever the
// kind of the track, and their order is kept, because AddTrackInfosWithBitrates looks at the first
// audio entry.
zuv::base::TrackBitrateSettings ConferencePeerConnectionChannel2::BitrateSettings(
    const std::string& track_id, const PublishParameters& parameters) {
  zuv::base::TrackBitrateSettings settings;
  settings.track_id = track_id;
  for (const AudioEncodingSpec& encoding : parameters.audio) {
    zuv::base::AudioCodecPreference preference;
    // A plain cast between two enums, here and for video below: their numeric values have to stay
    // aligned, or a codec would silently turn into another.
    preference.codec.name = static_cast<zuv::base::AudioCodecType>(encoding.codec.codec);
    preference.codec.channel_count = encoding.codec.channel_count;
    preference.codec.clock_rate = encoding.codec.clock_rate;
    preference.max_bitrate = encoding.max_bitrate;
    settings.audio.push_back(preference);
  }
  for (const VideoEncodingSpec& encoding : parameters.video) {
    zuv::base::VideoCodecPreference preference;
    preference.codec.name = static_cast<zuv::base::VideoCodecType>(encoding.codec.codec);
    preference.codec.profile = encoding.codec.profile;
    preference.max_bitrate = encoding.max_bitrate;
    preference.hardware_accelerated = encoding.hardware_accelerated;
    settings.video.push_back(preference);
  }
  return settings;
}

bool ConferencePeerConnectionChannel2::AddTrackInfos(const std::vector<zuv::base::TrackInfo>& infos) {
  return AddTracks(SharedTrackInfos(infos));
}

// Runs `then` after the tracks were dealt with, whether negotiation succeeded or not, since the
// callback ignores its bool. If AddTracks does not take the work, `then` runs synchronously,
// before this method returns, so callers must be ready for both.
void ConferencePeerConnectionChannel2::AddTrackInfosThen(const std::vector<zuv::base::TrackInfo>& infos,
                                                         std::function<void()> then) {
  auto weak = weak_this_;
  const bool handed = AddTracks(SharedTrackInfos(infos), [weak, then](bool) {
    // The weak pointer is locked inside the posted task, not before posting, so a channel
    // destroyed in between drops the call and is not kept alive by it.
    SdkThread::Post(rtc::Location("AddTrackInfosThen", __FILE__), [weak, then] {
      if (auto self = weak.lock(); self && then) then();
    });
  });
  if (!handed && then) then();
}

// Adds the tracks first and applies encoder settings only after negotiation succeeded. `bitrates`
// and `screen_stream_id` are taken by value because they travel into a callback that runs after
// the caller has returned.
void ConferencePeerConnectionChannel2::AddTrackInfosWithBitrates(const std::vector<zuv::base::TrackInfo>& infos,
                                                                 std::vector<zuv::base::TrackBitrateSettings> bitrates,
                                                                 std::string screen_stream_id) {
  // An audio sender takes a first audio cap that is not 0 and nothing else:
  // an audio track without one is left out, sparing the blocking read of its
  // sender's parameters on the worker thread (a video sender is always
  // written: layers, temporal layers, degradation).
  std::set<std::string> audio_ids, video_ids;
  // Media type 0 is audio, anything else goes to the video set. Entries without a track have no id
  // to match and are skipped.
  for (const auto& info : infos) {
    if (info.track) (info.media_type == 0 ? audio_ids : video_ids).insert(info.track->id());
  }
  // Only the first audio preference is looked at: caps of {0, 64000} drop the entry, {64000, 0}
  // keep it. An id found in both sets, or in neither, is kept.
  bitrates.erase(std::remove_if(bitrates.begin(), bitrates.end(),
                                [&](const zuv::base::TrackBitrateSettings& entry) {
                                  return audio_ids.count(entry.track_id) && !video_ids.count(entry.track_id) &&
                                         (entry.audio.empty() || entry.audio.front().max_bitrate == 0);
                                }),
                 bitrates.end());
  // With nothing to apply afterwards, the tracks are added without a completion callback and
  // without the extra task.
  if (bitrates.empty() && screen_stream_id.empty()) {
    AddTrackInfos(infos);
    return;
  }
  auto weak = weak_this_;
  AddTracks(SharedTrackInfos(infos), [weak, bitrates = std::move(bitrates),
                                      screen = std::move(screen_stream_id)](bool negotiated) {
    if (!negotiated) return;
    SdkThread::Post(rtc::Location("AddTrackInfosWithBitrates", __FILE__), [weak, bitrates, screen] {
      auto self = weak.lock();
      // The task runs later than the negotiation result, so both the channel and its peer
      // connection are tested again here.
      if (!self || !self->peer_connection()) return;
      self->ApplyBitrateSettings(bitrates);
      if (!screen.empty()) self->UpdateVideoStramBitratePriority(screen, kScreenBitratePriority);
    });
  });
}

// The guard lets callers pass whatever they collected; an empty list starts no removal.
void ConferencePeerConnectionChannel2::RemoveTrackInfos(const std::vector<zuv::base::TrackInfo>& infos) {
  if (infos.empty()) return;
  RemoveTracks(SharedTrackInfos(infos));
}

// Registers the statistics modules of one track. The return value tells the caller that the
// connection-wide "bwe" module is wanted; the caller gathers it over all tracks and registers
// once. With `connection_bwe` on, an audio and a video track both return true, yet
// RegisterConnectionBwe runs a single time.
bool ConferencePeerConnectionChannel2::RegisterTrackModules(const std::string& stream_id,
                                                            bool audio,
                                                            const std::vector<SsrcTriple>& ssrcs,
                                                            bool connection_bwe) {
  if (!statistics_) return false;
  if (audio) {
    const bool round_rtt = mvx()->GetAudioTransportConfig().round_trip_rtt_enable;
    // Audio registers a module for each SSRC of the track, whereas video below uses only the first
    // one.
    for (const SsrcTriple& triple : ssrcs) {
      statistics_->RegisterWebRTCStatsModule(stream_id, "audio_send_stream", SsrcText(triple.ssrc),
                                             media_connection_host_);
      if (round_rtt) statistics_->RegisterWebRTCStatsModule(stream_id, "audio_end_to_end", SsrcText(triple.ssrc), "");
    }
    return connection_bwe && !ssrcs.empty();
  }
  // Without an SSRC there is no key to register a video module under, so nothing is registered and
  // the connection module is not asked for either.
  if (ssrcs.empty()) return false;
  const std::string ssrc = SsrcText(ssrcs.front().ssrc);
  statistics_->RegisterWebRTCStatsModule(stream_id, "video_send_stream", ssrc, media_connection_host_);
  if (connection_bwe) return true;
  // With no connection-wide estimate, the video stream carries its own "bwe" module, and the
  // connection statistics are bound to the same SSRC that keys it.
  statistics_->RegisterWebRTCStatsModule(stream_id, "bwe", ssrc, "");
  BindConnectionStatistics(statistics_->registry(), ssrc);
  return false;
}

// Both switches have to be on; otherwise "bwe" is registered per video stream in
// RegisterTrackModules.
bool ConferencePeerConnectionChannel2::ConnectionBweStats() const {
  auto config = mvx();
  return config->GetAudioTransportConfig().send_side_bwe && config->GetStatsConfig().audio_bwe_stats;
}

// Registers the estimate under the connection id and the offer's session id instead of a stream
// and its SSRC. The session id must be known by then: with an empty one a warning is logged and
// nothing is registered.
void ConferencePeerConnectionChannel2::RegisterConnectionBwe() {
  if (offer_session_id_.empty()) {
    VELA_LOG_T(WARNING) << "RegisterWebRTCStatsModule error, offer session id is null"
                        << ", connection_id:" << connection_id_ << ", module: " << "bwe";
    return;
  }
  if (!statistics_) return;
  statistics_->RegisterWebRTCStatsModule(connection_id_, "bwe", offer_session_id_, "");
  BindConnectionStatistics(statistics_->registry(), offer_session_id_);
}

// ---- Stream publish -------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::BatchPublish(std::vector<StreamPublishItem>& items) {
  // Bad items are answered one by one and skipped, and the rest go out in a single request. The
  // maps and lists used here are touched without a lock, so the call is bound to the SDK thread
  // and the check aborts elsewhere.
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__,
                         "ConfPeerConnectionChannel2::BatchPublish, size:" + std::to_string(items.size()), this);
  // One list shared by the acknowledgement, failure and time-out handlers. Whichever comes first
  // answers the items and empties it, which leaves nothing for the others to answer.
  auto unanswered = std::make_shared<StreamItemList>();
  PublishRequest pending;
  pending.message = sio::object_message::create();
  pending.add_sender_observers = true;
  PublishBuildContext context = BuildContext();
  for (StreamPublishItem& item : items) {
    // Callbacks are moved out of the caller's items, which are left with null ones on every path,
    // rejected or accepted. From here on the callback lives in exactly one place.
    TracksPublishedCallback on_success =
        WrapSuccessCallback(std::move(item.on_success), "ConfPeerConnectionChannel2::BatchPublish->OnSuccess");
    FailureCallback on_failure =
        WrapFailureCallback(std::move(item.on_failure), "ConfPeerConnectionChannel2::BatchPublish->OnFailure");
    item.on_success = nullptr;
    item.on_failure = nullptr;
    if (!item.stream || !item.stream->MediaStream()) {
      if (on_failure) on_failure(MakeError(kOnePcNullStream, "Nullptr is not allowed."));
      VELA_LOG_T(WARNING) << "Local stream cannot be nullptr.";
      continue;
    }
    const std::string stream_id = item.stream->Id();
    if (stream_id.empty()) {
      if (on_failure) on_failure(MakeError(kOnePcEmptyStreamId, "Local Stream id cannot be empty."));
      continue;
    }
    // Records are inserted further down in this same loop, so a second item with the same stream
    // id in one batch is turned away here too, as is a stream whose earlier request is still
    // unanswered.
    if (published_streams_.count(stream_id)) {
      if (on_failure) on_failure(MakeError(kOnePcAlreadyPublished, "Local Stream is already published."));
      continue;
    }
    auto media = item.stream->MediaStream();
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::BatchPublish streamId:" << media->id()
                     << ", video type:" << item.stream->Source().second;
    // One kind with a live track is enough; the stream is refused only if neither its audio nor
    // its video passes.
    if (!onepc_internal::AnyTrackLive(media->GetAudioTracks()) &&
        !onepc_internal::AnyTrackLive(media->GetVideoTracks())) {
      VELA_LOG_T(WARNING) << "MediaStream is ended.";
      if (on_failure) on_failure(MakeError(kAckItemFailed, "Cannot publish ended stream."));
      continue;
    }
    PeerConnectionChannel::SetDegradationPreference(item.stream->DegradationPreference(), stream_id, true);
    StreamPublishItem accepted;
    accepted.stream = item.stream;
    accepted.parameters = item.parameters;
    // The same request id goes into the item here and the record below. The handlers compare the
    // two to notice a stream that was withdrawn or published anew while the request ran.
    accepted.request_id = item.request_id;
    accepted.on_success = std::move(on_success);
    accepted.on_failure = std::move(on_failure);
    unanswered->push_back(std::move(accepted));
    StreamPublicationRecord record;
    record.stream = item.stream;
    record.parameters = item.parameters;
    record.request_id = item.request_id;
    // Inserted before AppendStreamMedia, whose context points at this very map, and before the
    // request is sent, so that the acknowledgement can find the record.
    published_streams_[stream_id] = std::move(record);
    std::vector<zuv::base::TrackInfo> infos;
    std::ostringstream summary;
    AppendStreamMedia(context, pending.message, infos, item.stream, summary, item.parameters);
    for (zuv::base::TrackInfo& info : infos) {
      // The settings are built before `info` is moved on the next line. An entry without a track
      // is still added but gets no bitrate settings, as these are keyed by track id.
      if (info.track) pending.bitrates.push_back(BitrateSettings(info.track->id(), item.parameters));
      pending.to_add.push_back(std::move(info));
    }
    if (item.stream->Source().second == kVideoSourceScreenCast) pending.screen_stream_id = stream_id;
    // The whole batch shares one timer, so the longest wish wins: items asking for 5000 and 10000
    // ms both wait at least 10000 ms.
    pending.timeout_ms = std::max(pending.timeout_ms, item.parameters.timeout_ms);
    if (statistics_) statistics_->OnChannelStart(stats_module_, stream_id, "", "", "", summary.str(), false);
  }
  // Every rejected item has had its failure callback by now, so returning without a request leaves
  // no caller waiting.
  if (unanswered->empty()) {
    VELA_LOG_T(ERROR) << "ConfPeerConnectionChannel2::BatchPublish no valid streams.";
    return;
  }
  onepc_internal::KeepPendingList(pending_stream_lists_, unanswered);
  // The handlers capture the list but not `this`; the channel is passed in by SendPublishRequest
  // once its weak pointer has been locked.
  SendPublishRequest(
      std::move(pending), "ConfPeerConnectionChannel2::BatchPublish",
      [unanswered](ConferencePeerConnectionChannel2& self, const sio::message::ptr& ack) {
        self.OnBatchPublishAck(ack, unanswered);
      },
      [unanswered](ConferencePeerConnectionChannel2& self, int32_t type, const std::string& text) {
        self.OnBatchPublishFailure(type, text, unanswered);
      },
      [unanswered] { return !unanswered->empty(); });
}

void ConferencePeerConnectionChannel2::SendPublishRequest(
    PublishRequest request,
    const char* name,
    std::function<void(ConferencePeerConnectionChannel2&, const sio::message::ptr&)> on_ack,
    std::function<void(ConferencePeerConnectionChannel2&, int32_t, const std::string&)> on_fail,
    std::function<bool()> unanswered) {
  // Completes the message, hands the local tracks over for adding, and only then sends. The caller
  // supplies the handlers, so this method knows nothing about streams or tracks as units of an
  // answer.
  auto& map = request.message->get_map();
  map["connectionId"] = sio::string_message::create(connection_id_);
  map["type"] = sio::string_message::create("webrtc");
  // Has to run before the send, because it still writes into the message.
  AppendSimulcastBlock(request.message, std::any_of(request.to_add.begin(), request.to_add.end(), HasSimGroup));
  AddTrackInfosWithBitrates(request.to_add, std::move(request.bitrates), request.screen_stream_id);
  if (request.add_sender_observers) {
    // Goes over all published streams of the channel, not just those in this request.
    for (const auto& [id, record] : published_streams_) AddSenderObserver(weak_this_, record.stream);
  }
  RetireLocalStream();
  auto weak = weak_this_;
  signaling_channel_->SendBatchPublishMessage(
      request.message,
      [weak, on_ack](sio::message::ptr ack) {
        if (auto self = weak.lock()) on_ack(*self, ack);
      },
      [weak, on_fail](ExceptionPtr error) {
        if (auto self = weak.lock()) {
          // A missing error object still ends the request: it is reported as kAckItemFailed with
          // an empty text.
          on_fail(*self, error ? static_cast<int32_t>(error->Type()) : kAckItemFailed,
                  error ? error->Message() : std::string());
        }
      });
  const int32_t timeout_ms = request.timeout_ms;
  // Zero or a negative value means no timer; then only an acknowledgement or a failure ends the
  // request.
  if (timeout_ms <= 0) return;
  // `name` is captured as a bare pointer, so it must outlive the timer, as the string literal
  // passed by BatchPublish does.
  SdkThread::PostDelayed(
      rtc::Location("BatchPublish", __FILE__),
      [weak, on_fail, unanswered, timeout_ms, name] {
        auto self = weak.lock();
        // The timer is not cancelled when an answer arrives. It fires anyway and stops here once
        // the list is empty.
        if (!self || !unanswered()) return;
        VELA_LOG(ERROR) << name << ", timeout after " << timeout_ms << " ms";
        on_fail(*self, kAckTimedOut, "publish timeout");
      },
      timeout_ms);
}

// Matches each track status to its item and sorts it into cancelled, accepted or failed. Success
// is held back in `results` until all statuses are read, because a later failed track turns the
// whole stream into a failure.
void ConferencePeerConnectionChannel2::OnBatchPublishAck(const sio::message::ptr& ack,
                                                         const std::shared_ptr<StreamItemList>& unanswered) {
  RTC_CHECK(sdk_thread::IsCurrent());
  BatchAck decoded = DecodeBatchAck(BatchAckKind::kPublish, ack, this);
  // A refused or undecodable acknowledgement has no usable per-track statuses, so all items fail
  // with the decoded error.
  if (!decoded.ok) {
    OnBatchPublishFailure(decoded.error_type, decoded.error_text, unanswered);
    return;
  }
  const bool connection_bwe = ConnectionBweStats();
  std::map<std::string, onepc_internal::HeldStreamAnswer> results;
  std::vector<zuv::base::TrackInfo> removed;
  bool bwe_needed = false;
  // Read in one call on the signalling thread, where the engine's stream
  // proxies run: from here each stream's two reads would be a hop each.
  std::optional<StreamItemTracks> tracks;
  if (rtc::MessageThread* signaling = factory() ? factory()->signaling_thread() : nullptr) {
    // Invoke blocks until the lambda is done, so capturing the locals by reference holds.
    signaling->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("OnBatchPublishAck"), [&] { tracks.emplace(*unanswered); });
  } else {
    tracks.emplace(*unanswered);
  }
  // Audio statuses are handled before video. If a stream's audio is accepted and its video
  // refused, the audio pass parks the callbacks in `results`, and the video pass takes them back
  // and reports one failure.
  for (const bool audio : {true, false}) {
    for (const DetailStatus& status : audio ? decoded.audio : decoded.video) {
      std::optional<size_t> index = tracks->Find(audio, status.origin_id);
      // A status for a track that belongs to no item of this request is ignored.
      if (!index) continue;
      StreamPublishItem& item = (*unanswered)[*index];
      const std::string stream_id = item.stream->Id();
      auto record = published_streams_.find(stream_id);
      // No record, or one with another request id, means the publication this item asked for no
      // longer exists, so a success for it must not be recorded.
      if (record == published_streams_.end() || record->second.request_id != item.request_id) {
        // Failed earlier in this acknowledgement: answered, its tracks gone.
        if (!item.on_success && !item.on_failure && record == published_streams_.end()) continue;
        VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::OnBatchPublishAck publish is cancelled" << (audio ? "" : " 2")
                         << ", stream_id:" << stream_id << ", request_id:" << item.request_id;
        // No SSRCs are passed: the record that held them is gone or belongs to another request.
        removed.push_back(MakeRemovalTrackInfo(audio ? 0 : 1, stream_id, status.origin_id));
        // Withdrawn or replaced while the request ran: answered once.
        item.on_success = nullptr;
        if (auto failure = std::move(item.on_failure)) failure(MakeError(kAckCancelled, kCancelledText));
        item.on_failure = nullptr;
        continue;
      }
      const auto found = record->second.track_ssrcs.find(status.origin_id);
      const std::vector<SsrcTriple> ssrcs =
          found != record->second.track_ssrcs.end() ? found->second : std::vector<SsrcTriple>{};
      if (IsDetailStatusSuccess(status)) {
        VELA_LOG(INFO) << "OnBatchPublishSuccess " << (audio ? "audio:" : "video:") << status.msg
                       << ", track_id:" << status.origin_id << ", session_id:" << status.id;
        // Each session allocated here has to be released if the stream fails later in this loop;
        // the session maps filled below are what makes that possible.
        signaling_channel_->AllocateStreamSession(status.id);
        if (statistics_) {
          if (audio) statistics_->SetChannelAudioSession("", stream_id, status.id);
          statistics_->RecordChannelEvent(stats_module_, stream_id, "on_initialize_success", status.id);
        }
        if (RegisterTrackModules(stream_id, audio, ssrcs, connection_bwe)) bwe_needed = true;
        TrackSessionMap& sessions = audio ? record->second.audio_sessions : record->second.video_sessions;
        sessions.emplace(status.origin_id, status.id);
        onepc_internal::HeldStreamAnswer& result = results[stream_id];
        // Only the first accepted track of a stream still finds the callbacks in the item. Later
        // ones find null, and without this test they would overwrite the held callback with
        // nothing.
        if (item.on_success) result.on_success = std::move(item.on_success);
        if (item.on_failure) result.on_failure = std::move(item.on_failure);
        (audio ? result.audio : result.video).emplace(status.origin_id, status.id);
        // A null failure callback marks the item as dealt with: the closing OnBatchPublishFailure
        // call passes over it.
        item.on_success = nullptr;
        item.on_failure = nullptr;
        continue;
      }
      VELA_LOG(WARNING) << "OnBatchPublishFailure:" << status.msg << ", error_code:" << status.code
                        << ", stream_id:" << stream_id;
      removed.push_back(MakeRemovalTrackInfo(audio ? 0 : 1, stream_id, status.origin_id, ssrcs));
      // A partial publication is no success: the stream fails whole. The
      // sessions its accepted tracks were given are released, and every
      // other track of it leaves the connection, answered yet or not (a
      // later entry of this acknowledgement finds the stream gone).
      for (const TrackSessionMap* sessions : {&record->second.audio_sessions, &record->second.video_sessions}) {
        for (const auto& [track_id, session_id] : *sessions) signaling_channel_->DeallocateStreamSession(session_id);
      }
      const auto media = item.stream->MediaStream();
      // Reads the record, so it has to come before the erase below. The refused track is skipped,
      // having been queued for removal already.
      for (const auto& [track_id, held] : record->second.track_ssrcs) {
        if (track_id == status.origin_id) continue;
        // A track not found among the stream's audio tracks is taken as video.
        const bool held_audio = media && media->FindAudioTrack(track_id) != nullptr;
        removed.push_back(MakeRemovalTrackInfo(held_audio ? 0 : 1, stream_id, track_id, held));
      }
      RemoveSenderObserver(weak_this_, item.stream);
      published_streams_.erase(record);
      FailureCallback failure = std::move(item.on_failure);
      item.on_success = nullptr;
      item.on_failure = nullptr;
      auto held = results.find(stream_id);
      // If an earlier track was accepted, the failure callback sits in `results` and is fetched
      // from there. Erasing the entry also keeps on_success from being called at the end.
      if (held != results.end()) {
        if (!failure) failure = std::move(held->second.on_failure);
        results.erase(held);
      }
      // Called after the record is erased, so a callback that looks the stream up no longer finds
      // this publication.
      if (failure) failure(MakeError(kAckItemFailed, status.msg));
    }
  }
  if (bwe_needed) RegisterConnectionBwe();
  // Each stream still held had no refused track. Its success callback gets two maps from track id
  // to session id, one for audio and one for video.
  for (auto& [stream_id, result] : results) {
    if (result.on_success) result.on_success(result.audio, result.video);
  }
  RemoveTrackInfos(removed);
  // Sweeps up the items the acknowledgement did not mention, which still own their failure
  // callback, and empties the list so that the timer finds nothing to do.
  OnBatchPublishFailure(kAckItemFailed, kNoPublishAckText, unanswered);
}

// Fails the items that still hold a failure callback. It serves a send error, the time-out, a bad
// acknowledgement and the sweep after a good one, so it must cope with lists that are partly
// answered or empty.
void ConferencePeerConnectionChannel2::OnBatchPublishFailure(int32_t type,
                                                             const std::string& message,
                                                             const std::shared_ptr<StreamItemList>& unanswered) {
  std::vector<zuv::base::TrackInfo> removed;
  for (StreamPublishItem& item : *unanswered) {
    if (!item.stream || !item.on_failure) continue;
    const std::string stream_id = item.stream->Id();
    VELA_LOG(WARNING) << "OnBatchPublishFailure: " << message << ", stream_id:" << stream_id;
    auto record = published_streams_.find(stream_id);
    // Only a record with this item's request id may be erased; one from a newer publish of the
    // same stream id stays in place.
    const bool ours = record != published_streams_.end() && record->second.request_id == item.request_id;
    if (auto media = item.stream->MediaStream()) {
      for (const bool audio : {true, false}) {
        // Audio and video tracks come in lists of different types, so their ids are gathered as
        // strings and share the loop below.
        std::vector<std::string> ids;
        if (audio) {
          for (const auto& track : media->GetAudioTracks()) ids.push_back(track->id());
        } else {
          for (const auto& track : media->GetVideoTracks()) ids.push_back(track->id());
        }
        for (const std::string& id : ids) {
          std::vector<SsrcTriple> ssrcs;
          if (ours) {
            auto found = record->second.track_ssrcs.find(id);
            if (found != record->second.track_ssrcs.end()) ssrcs = found->second;
          }
          removed.push_back(MakeRemovalTrackInfo(audio ? 0 : 1, stream_id, id, ssrcs));
        }
      }
    }
    if (ours) {
      RemoveSenderObserver(weak_this_, item.stream);
      published_streams_.erase(record);
    }
    item.on_success = nullptr;
    // Taken out of the item before the call, so the item no longer holds a callback that could be
    // run a second time.
    FailureCallback failure = std::move(item.on_failure);
    item.on_failure = nullptr;
    failure(MakeError(type, message));
  }
  // Makes a later failure or time-out for the same request find no items.
  unanswered->clear();
  if (removed.empty()) return;
  RemoveTrackInfos(removed);
  // Asked for only when tracks were removed, and not while one is already scheduled.
  if (collate_enabled_ && !collate_scheduled_) ScheduleCollate();
}

}  // namespace zuv::conference
