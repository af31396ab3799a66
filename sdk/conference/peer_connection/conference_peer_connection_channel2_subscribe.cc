// The batch subscribe of the downlink: the "batch-subscribe" request, its
// acknowledgement, failure and time-out; the end of a subscription whose
// stream the server removed; the arrival of the subscribed media streams.
#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_internal.h"

namespace zuv::conference {

using onepc_internal::MakeError;
using onepc_internal::SsrcText;
using onepc_internal::StringArray;
using zuv::base::SdkThread;

namespace {

// Result codes of the subscribe path.
constexpr int32_t kSubscribeUnsupported = 3015;
constexpr int32_t kAlreadySubscribed = 6001;
// Answers a subscription that ended before the server accepted it, either by the channel's
// teardown or by the removal of its stream.
constexpr int32_t kSubscribedStreamEnded = 6003;
// Goes to the requests that a well-formed acknowledgement left unmentioned.
constexpr char kNoSubscribeAckText[] = "No subscribe ack received.";
// RemoteStream::SourceKind of a file stream.
constexpr int32_t kRemoteSourceFile = 2;
// The receivers' minimum jitter-buffer delay of file streams under
// "screenshareDelayOptRec".
constexpr double kFileStreamMinReceiveDelaySeconds = 0.5;

constexpr char kSubscribeName[] = "ConfPeerConnectionChannel2::BatchSubscribe";

// A set option must be one the stream offers; unset options pass.
bool OptionsWithinCapabilities(const SubscribeOptions::Video& video, const SubscribableMediaOptions& offered) {
  // A resolution counts as set only when both sides are non-zero, so 1280x0 passes as unset. A set
  // one must equal an offered pair exactly; a smaller size is not accepted because a larger one is
  // listed.
  if (video.width != 0 && video.height != 0) {
    const VideoResolution wanted{video.width, video.height};
    if (std::find(offered.resolutions.begin(), offered.resolutions.end(), wanted) == offered.resolutions.end()) {
      return false;
    }
  }
  auto listed = [](const auto& list, const auto& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  if (video.frame_rate != 0 && !listed(offered.frame_rates, video.frame_rate)) return false;
  if (video.keyframe_interval != 0 && !listed(offered.keyframe_intervals, video.keyframe_interval)) return false;
  if (video.bitrate_multiplier != 0 && !listed(offered.bitrate_multipliers, video.bitrate_multiplier)) return false;
  return true;
}

// The first ssrc of every entry.
std::unordered_set<uint32_t> PrimariesOf(const std::vector<zuv::base::TrackInfo>& infos) {
  // Entries are compared by their first ssrc alone. One without ssrcs adds nothing here, so
  // TakeItemTracks can never hold it back as belonging to a newer subscription.
  std::unordered_set<uint32_t> out;
  for (const auto& info : infos) {
    if (info.stream_params.has_ssrcs()) out.insert(info.stream_params.first_ssrc());
  }
  return out;
}

}  // namespace

// ---- Teardown ------------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::TeardownSubscribe(std::vector<std::function<void()>>& answers) {
  // The failure callbacks are only collected: the caller runs them, so no application code runs
  // while the lists are being emptied. Items whose callback is already gone have been answered and
  // are skipped.
  for (const auto& weak : pending_subscribe_lists_) {
    auto list = weak.lock();
    if (!list) continue;
    for (PendingSubscription& item : *list) {
      item.request.on_success = nullptr;
      FailureCallback failure = std::move(item.request.on_failure);
      item.request.on_failure = nullptr;
      if (!failure) continue;
      answers.push_back([failure = std::move(failure)] {
        failure(MakeError(kSubscribedStreamEnded, kCancelledText));
      });
    }
    // The list is shared with the callbacks and the timer of BatchSubscribe. Emptying it in place
    // means that a late acknowledgement, failure or time-out finds no item left to answer.
    list->clear();
  }
  pending_subscribe_lists_.clear();
}

// ---- Book helpers ----------------------------------------------------------------------------

std::vector<zuv::base::TrackInfo> ConferencePeerConnectionChannel2::ReceiveTrackInfos(
    const SubscriptionRecord& record) const {
  // The entries are not stored but rebuilt from the record on each call. The result therefore
  // matches what was negotiated only while the record keeps its stream, its selective flag and its
  // ssrc groups, so call this before the record is erased or its groups are changed.
  std::vector<zuv::base::TrackInfo> infos;
  if (!record.stream) return infos;
  const RemoteStream& stream = *record.stream;
  if (record.has_audio) {
    std::vector<zuv::base::TrackInfo> audio = MakeAudioReceiveTrackInfos(stream, record.selective);
    std::move(audio.begin(), audio.end(), std::back_inserter(infos));
  }
  if (record.has_video) {
    zuv::base::TrackInfo video = MakeVideoReceiveTrackInfo(stream);
    auto group = record.ssrc_groups.find(video.stream_params.id);
    // A drawn group counts only when both its media and its rtx ssrc are non-zero; the fec ssrc
    // may be 0. In the other branch the array handed over is a throwaway, since only the changes
    // to `video` are wanted here and no request is being built.
    if (group != record.ssrc_groups.end() && group->second.ssrc != 0 && group->second.rtx_ssrc != 0) {
      AddTrackSsrcs(video.stream_params, kMediaTypeVideo, {group->second});
    } else {
      AppendVideoSsrcGroup(sio::array_message::create(), &video, stream, mvx()->GetVideoFecConfigV2().enable_fec);
    }
    infos.push_back(std::move(video));
  }
  return infos;
}

std::unordered_set<uint32_t> ConferencePeerConnectionChannel2::SubscribedReceiveSsrcs() const {
  std::unordered_set<uint32_t> ssrcs;
  for (const auto& [id, record] : subscribed_streams_) {
    for (const zuv::base::TrackInfo& info : ReceiveTrackInfos(record)) {
      // Both the plain list and the members of the groups are gathered, and the set drops the
      // overlap. BatchSubscribe checks newly announced ssrcs against this result.
      for (uint32_t ssrc : info.stream_params.ssrcs) ssrcs.insert(ssrc);
      for (const cricket::SsrcGroup& group : info.stream_params.ssrc_groups) {
        for (uint32_t ssrc : group.ssrcs) ssrcs.insert(ssrc);
      }
    }
  }
  return ssrcs;
}

// Hands over the item's receive entries at most once. Several paths can end the same item, for
// example a refused audio entry followed by a refused video entry of one acknowledgement; the flag
// makes the later call return nothing, so the entries are not taken off the connection twice.
std::vector<zuv::base::TrackInfo> ConferencePeerConnectionChannel2::TakeItemTracks(PendingSubscription& item) {
  std::vector<zuv::base::TrackInfo> out;
  if (item.tracks_removed) return out;
  item.tracks_removed = true;
  if (!item.request.stream) return out;
  // A newer subscription of the stream may receive on the same ssrcs (the
  // announced ones): its entries stay.
  std::unordered_set<uint32_t> kept;
  auto record = subscribed_streams_.find(item.request.stream->Id());
  // Example: request 7 of a stream ends and request 9 subscribes it again on the same announced
  // ssrcs. When item 7 is dropped, the record carries id 9, so the entries whose first ssrc it
  // uses are left out of the result and request 9 goes on receiving.
  if (record != subscribed_streams_.end() && record->second.request_id != item.request.request_id) {
    kept = PrimariesOf(ReceiveTrackInfos(record->second));
  }
  for (zuv::base::TrackInfo& info : item.tracks) {
    if (info.stream_params.has_ssrcs() && kept.count(info.stream_params.first_ssrc())) continue;
    out.push_back(std::move(info));
  }
  item.tracks.clear();
  return out;
}

// Takes one subscription out of the book and appends its entries to `removed`, which the caller
// passes to RemoveTrackInfos once for the whole batch. The item's stream must not be null, and
// answering the item's callbacks is left to the caller.
void ConferencePeerConnectionChannel2::DropSubscriptionOf(PendingSubscription& item,
                                                         std::vector<zuv::base::TrackInfo>& removed) {
  std::vector<zuv::base::TrackInfo> taken = TakeItemTracks(item);
  std::move(taken.begin(), taken.end(), std::back_inserter(removed));
  const std::string stream_id = item.request.stream->Id();
  auto record = subscribed_streams_.find(stream_id);
  // The request id tells this item's record from a later one of the same stream, whose groups and
  // observer must stay.
  if (record == subscribed_streams_.end() || record->second.request_id != item.request.request_id) return;
  // Groups go back whether or not the pool is still in use: they were
  // marked when it was.
  sub_ssrc_pool_.UnuseSubSsrcGroups(record->second.ssrc_groups);
  RemoveReceiverObserver(weak_this_, item.request.stream);
  subscribed_streams_.erase(record);
}

// Gives up sessions that the server granted but no subscription holds any more. They are
// deallocated on the signalling channel first, then named to the server in a single request. A
// kind without sessions is left out: audio {"a1"} with no video gives a message with "audio" and
// no "video" key.
void ConferencePeerConnectionChannel2::ReleaseOrphanSessions(const std::vector<std::string>& audio,
                                                            const std::vector<std::string>& video) {
  if ((audio.empty() && video.empty()) || !signaling_channel_) return;
  for (const auto* list : {&audio, &video}) {
    for (const std::string& session : *list) signaling_channel_->DeallocateStreamSession(session);
  }
  auto message = sio::object_message::create();
  message->get_map()["connectionId"] = sio::string_message::create(connection_id_);
  if (!audio.empty()) message->get_map()["audio"] = StringArray(audio);
  if (!video.empty()) message->get_map()["video"] = StringArray(video);
  VELA_LOG_T(INFO) << "BatchSubscribe: releasing " << audio.size() + video.size()
                   << " session(s) of ended subscriptions";
  // Both callbacks are empty because the subscriptions concerned have ended and nobody waits for
  // the outcome.
  signaling_channel_->SendBatchUnsubscribeMessage(
      message, [](sio::message::ptr) {}, [](ExceptionPtr) {});
}

// ---- Batch subscribe --------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::BatchSubscribe(std::vector<SubscribeRequest>& requests) {
  // Works in two stages. The loop judges each request by itself, answering a refused one at once
  // and giving an accepted one a record, an item and a part of the common message. After it, one
  // negotiation and one request serve all the accepted streams, and `pending` carries their items
  // to whichever answer comes.
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__,
                         "ConfPeerConnectionChannel2::BatchSubscribe, size:" + std::to_string(requests.size()), this);
  auto config = mvx();
  const bool fec = config->GetVideoFecConfigV2().enable_fec;
  const bool interpretation_allowed = config->GetAudioSfuConfig().support_simultaneous_interpretation;
  const bool pool_in_use = UseSubSsrcGroups();
  auto pending = std::make_shared<SubscribeItemList>();
  auto message = sio::object_message::create();
  std::vector<zuv::base::TrackInfo> to_add;
  int32_t timeout_ms = 0;
  bool interpretation_in_batch = false;
  SubscribeBuildContext context;
  context.config = config.get();
  context.pool = pool_in_use ? &sub_ssrc_pool_ : nullptr;
  context.local_video_codecs = &local_video_codecs_;
  context.simulcast_enabled = IsSimulcastEnabled();
  context.audio_sfu_enabled = audio_sfu_enabled_;
  context.owner = this;
  // What the connection's subscriptions receive on, and this batch's.
  std::unordered_set<uint32_t> connection_ssrcs = SubscribedReceiveSsrcs();

  for (SubscribeRequest& request : requests) {
    TracksPublishedCallback on_success =
        WrapSuccessCallback(std::move(request.on_success), "ConfPeerConnectionChannel2::BatchSubscribe->OnSuccess");
    FailureCallback on_failure =
        WrapFailureCallback(std::move(request.on_failure), "ConfPeerConnectionChannel2::BatchSubscribe->OnFailure");
    // Moving from a callback leaves it in an unspecified state, so the caller's copies are emptied
    // explicitly. From here on the answer is owed through the wrapped callbacks.
    request.on_success = nullptr;
    request.on_failure = nullptr;
    auto refuse = [&](int32_t code, const char* text) {
      if (on_failure) on_failure(MakeError(code, text));
    };
    if (!request.stream) {
      refuse(kOnePcNullStream, "Nullptr is not allowed.");
      VELA_LOG_T(ERROR) << "Remote stream cannot be nullptr.";
      continue;
    }
    const RemoteStream& stream = *request.stream;
    const std::string stream_id = stream.Id();
    if (stream_id.empty()) {
      refuse(kOnePcEmptyStreamId, "Remote Stream id cannot be empty.");
      continue;
    }
    // The record is made before the request is sent. This therefore also refuses a stream whose
    // earlier request is still unanswered, and one that appears twice in the same batch.
    if (subscribed_streams_.count(stream_id)) {
      refuse(kAlreadySubscribed, "This Stream is already subscribed.");
      continue;
    }
    const bool has_audio = stream.HasAudio() && !request.options.audio.disabled;
    const bool has_video = stream.HasVideo() && !request.options.video.disabled;
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel::BatchSubscribe streamId:" << stream_id
                     << ", request_id:" << request.request_id << ", has audio:" << has_audio
                     << ", has video:" << has_video;
    if (!OptionsWithinCapabilities(request.options.video, stream.Capabilities())) {
      VELA_LOG_T(ERROR) << "Subscribe option mismatch with stream subscription capabilities.";
      refuse(kSubscribeUnsupported, "Unsupported subscribe option.");
      continue;
    }
    if (!has_audio && !has_video) {
      VELA_LOG_T(ERROR) << "Subscribe no valid tracks";
      refuse(kSubscribeUnsupported, "Unsupported subscribe tracks.");
      continue;
    }
    // The server's ssrcs go into the descriptions: ones the engine would
    // refuse (and the connection with them) fail this subscription alone.
    std::vector<uint32_t> used;
    const AnnouncedSsrcCheck check =
        CheckAnnouncedSsrcs(stream, has_audio, has_video, fec, connection_ssrcs, &used);
    if (check != AnnouncedSsrcCheck::kValid) {
      VELA_LOG_T(ERROR) << "BatchSubscribe stream_id:" << stream_id << ", " << AnnouncedSsrcCheckText(check);
      refuse(kInvalidStreamSsrcsCode, kInvalidStreamSsrcsMessage);
      continue;
    }
    SubscriptionRecord record;
    record.stream = request.stream;
    record.request_id = request.request_id;
    record.has_audio = has_audio;
    record.has_video = has_video;
    // Kept in the record because ReceiveTrackInfos needs the same value later to rebuild the audio
    // entries.
    record.selective = audio_sfu_enabled_ && has_audio && !request.options.simultaneous_interpretation;
    record.options = request.options;
    // A copy, taken before the callback is moved into the item below. It lets OnStreamRemoved
    // answer a request that is still waiting, and it is cleared once the server accepts a track of
    // the stream.
    record.pending_failure = on_failure;
    auto [inserted, fresh] = subscribed_streams_.emplace(stream_id, std::move(record));
    if (!fresh) {
      VELA_LOG_T(ERROR) << "Failed to insert sub info";
      refuse(kSubscribeUnsupported, "Failed to insert sub info.");
      continue;
    }
    // Added while the loop is still running, so that a later stream of this batch is checked
    // against the ssrcs of the earlier ones too.
    connection_ssrcs.insert(used.begin(), used.end());

    PendingSubscription item;
    item.request.stream = request.stream;
    item.request.options = request.options;
    item.request.request_id = request.request_id;
    item.request.on_success = std::move(on_success);
    item.request.on_failure = std::move(on_failure);
    std::ostringstream summary;
    // Works on the stored record and not on a copy: the ssrc groups chosen for the stream have to
    // end up there, where the marking below, ReceiveTrackInfos and the later release read them.
    EncodeSubscribeStreamMessage(context, message, item.tracks, request.options, inserted->second, summary);
    // A draw does not reserve its ssrcs, so they are marked before the next request of the loop
    // draws from the same pool.
    if (pool_in_use) {
      for (const auto& [label, group] : inserted->second.ssrc_groups) sub_ssrc_pool_.UseSubSsrcGroup(group);
    }
    // Copied, not moved: the item keeps its own entries so that TakeItemTracks can take them off
    // the connection if the subscription fails.
    to_add.insert(to_add.end(), item.tracks.begin(), item.tracks.end());
    // One timer serves the whole batch and takes the longest wait: time-outs of 5000, 0 and 8000
    // ms give 8000 ms for all three streams. If none is above 0, no timer is started.
    timeout_ms = std::max(timeout_ms, request.options.video.timeout_ms);
    if (statistics_) {
      statistics_->OnChannelStart(stats_module_, stream_id, stream_id, stream.UserId(), stream.OwnerId(),
                                  summary.str(), false);
    }
    if (has_audio && interpretation_allowed && audio_sfu_enabled_ && request.options.simultaneous_interpretation) {
      interpretation_in_batch = true;
    }
    pending->push_back(std::move(item));
  }
  // Every request was refused in the loop and has had its answer there, so nothing is negotiated
  // or sent.
  if (pending->empty()) {
    VELA_LOG_T(ERROR) << "ConfPeerConnectionChannel::BatchSubscribe no valid streams.";
    return;
  }

  auto& map = message->get_map();
  map["connectionId"] = sio::string_message::create(connection_id_);
  const bool extend_inband_fec = config->GetAudioTransportConfig().enable_opus_extend_inband_fec;
  if (extend_inband_fec || audio_sfu_enabled_) {
    auto properties = sio::object_message::create();
    if (extend_inband_fec) properties->get_map()["opusExtendInbandFec"] = sio::bool_message::create(true);
    // The property covers the whole message, not one stream: a single interpretation request in a
    // batch of three leaves "type" out for all three.
    if (audio_sfu_enabled_ && !(interpretation_in_batch && interpretation_allowed)) {
      properties->get_map()["type"] = sio::string_message::create("selective");
    }
    map["properties"] = properties;
  }
  if (IsSimulcastEnabled()) {
    map["supportTemporalLayer"] = sio::bool_message::create(true);
    const zuv::base::SysInfo info = zuv::base::GetSysInfo();
    map["clientType"] = sio::string_message::create(info.os.first);
    map["clientVersion"] = sio::string_message::create(info.os.second);
  }
  // Has to come before the negotiation starts, so that a teardown or the removal of a stream in
  // the meantime finds these items and can answer them.
  onepc_internal::KeepPendingList(pending_subscribe_lists_, pending);
  // The request leaves once the batch is negotiated, so that the server's
  // media finds its receivers made: on a client whose worker thread falls
  // behind, the receivers' calls to it would wait behind those packets.
  auto weak = weak_this_;
  AddTrackInfosThen(to_add, [weak, message, pending] {
    auto self = weak.lock();
    if (!self || !self->signaling_channel_) return;
    // The message goes out as it was built, even if one of its streams has been removed during the
    // negotiation. OnBatchSubscribeAck then finds no matching record and gives the granted session
    // back.
    self->signaling_channel_->SendBatchSubscribeMessage(
        message,
        [weak, pending](sio::message::ptr ack) {
          if (auto self = weak.lock()) self->OnBatchSubscribeAck(ack, pending);
        },
        [weak, pending](ExceptionPtr error) {
          if (auto self = weak.lock()) {
            self->OnBatchSubscribeFailure(error ? static_cast<int32_t>(error->Type()) : kAckItemFailed,
                                          error ? error->Message() : std::string(), pending);
          }
        });
  });
  // The wait counts from here and not from the sending, so the negotiation uses up part of it. The
  // timer is not cancelled by an answer: when it fires afterwards, the list is empty and no
  // callback runs.
  if (timeout_ms > 0) {
    SdkThread::PostDelayed(
        rtc::Location("BatchSubscribe", __FILE__),
        [weak, pending, timeout_ms] {
          auto self = weak.lock();
          if (!self) return;
          VELA_LOG(ERROR) << kSubscribeName << ", timeout after " << timeout_ms << " ms";
          self->OnBatchSubscribeFailure(kAckTimedOut, "subscribe timeout", pending);
        },
        timeout_ms);
  }
  // This reaches only receivers that exist already. For those made later, HandleAddStream sets the
  // same delay when the media stream arrives.
  if (config->GetScreenShareConfig().screenshare_delay_opt_receive) {
    for (const PendingSubscription& item : *pending) {
      if (item.request.stream->SourceKind() != kRemoteSourceFile) continue;
      for (const auto& receiver : GetReceivers(ReceiveStreamId(*item.request.stream))) {
        receiver->SetJitterBufferMinimumDelay(kFileStreamMinReceiveDelaySeconds);
      }
    }
  }
}

void ConferencePeerConnectionChannel2::OnBatchSubscribeAck(const sio::message::ptr& ack,
                                                          const std::shared_ptr<SubscribeItemList>& pending) {
  // An acknowledgement has one entry per track, so a stream with audio and video is answered by
  // two. Accepted tracks are gathered by stream in `results` and reported only after the last
  // entry, because a later refusal can still turn the stream into a failure. Entries and sessions
  // to be given up are collected as well and handled together at the end.
  RTC_CHECK(sdk_thread::IsCurrent());
  BatchAck decoded = DecodeBatchAck(BatchAckKind::kSubscribe, ack, this);
  // Without a readable list of entries no stream can be told from another, so the whole batch
  // fails with the decoded error.
  if (!decoded.ok) {
    OnBatchSubscribeFailure(decoded.error_type, decoded.error_text, pending);
    return;
  }
  std::map<std::string, onepc_internal::HeldStreamAnswer> results;
  std::vector<zuv::base::TrackInfo> removed;
  std::vector<std::string> orphan_audio;
  std::vector<std::string> orphan_video;
  for (const DetailStatus& status : decoded.entries) {
    auto item = std::find_if(pending->begin(), pending->end(), [&](const PendingSubscription& p) {
      return p.request.stream && p.request.stream->Id() == status.origin_id;
    });
    if (item == pending->end()) {
      VELA_LOG_T(ERROR) << "OnBatchSubscribeAck can not find sub stream, stream_id:" << status.origin_id
                        << ", subscription_id:" << status.id;
      continue;
    }
    const bool audio = status.origin_type == "audio";
    const bool success = IsDetailStatusSuccess(status);
    const std::string& stream_id = status.origin_id;
    const RemoteStream& stream = *item->request.stream;
    auto record = subscribed_streams_.find(stream_id);
    // The stream id alone is not enough: the stream may have been unsubscribed and subscribed
    // again since, and the new record must not receive the sessions of the old request.
    const bool current = record != subscribed_streams_.end() && record->second.request_id == item->request.request_id;
    if (!current) {
      // Ended meanwhile (removed, unsubscribed, replaced, or failed by an
      // earlier entry): its entries go, a session given to it is released.
      VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::OnBatchSubscribeAck subscribe is cancelled"
                       << ", stream_id:" << stream_id << ", request_id:" << item->request.request_id;
      std::vector<zuv::base::TrackInfo> taken = TakeItemTracks(*item);
      std::move(taken.begin(), taken.end(), std::back_inserter(removed));
      if (success && !status.id.empty()) (audio ? orphan_audio : orphan_video).push_back(status.id);
      item->request.on_success = nullptr;
      item->request.on_failure = nullptr;
      continue;
    }
    if (!success) {
      VELA_LOG_T(WARNING) << "OnBatchSubscribeFailure: " << status.msg << ", error_code:" << status.code
                          << ", stream_id:" << stream_id;
      // A partial subscription is no success: what this acknowledgement
      // accepted of the stream is released again.
      for (const TrackSessionMap* sessions : {&record->second.audio_sessions, &record->second.video_sessions}) {
        for (const auto& [label, session] : *sessions) {
          (sessions == &record->second.audio_sessions ? orphan_audio : orphan_video).push_back(session);
        }
      }
      // This erases the record, so its sessions had to be collected above and `record` must not be
      // used below.
      DropSubscriptionOf(*item, removed);
      FailureCallback failure = std::move(item->request.on_failure);
      item->request.on_success = nullptr;
      item->request.on_failure = nullptr;
      // If the stream's other track was accepted earlier in this loop, the callbacks have moved
      // from the item into `results`. The failure is then taken from there, and erasing the held
      // answer keeps on_success from running. With audio accepted and video refused, the
      // application gets one failure and no success.
      auto held = results.find(stream_id);
      if (held != results.end()) {
        if (!failure) failure = std::move(held->second.on_failure);
        results.erase(held);
      }
      if (failure) failure(MakeError(kAckItemFailed, status.msg));
      continue;
    }
    VELA_LOG_T(INFO) << "OnBatchSubscribeSuccess: " << status.msg << ", stream_id:" << stream_id
                     << ", subscription_id:" << status.id;
    signaling_channel_->AllocateStreamSession(status.id);
    if (statistics_) statistics_->RecordChannelEvent(stats_module_, stream_id, "on_initialize_success", status.id);
    // The server has accepted a track, so a later OnStreamRemoved must no longer report this
    // request as failed.
    record->second.pending_failure = nullptr;
    onepc_internal::HeldStreamAnswer& result = results[stream_id];
    if (audio) {
      const std::string label = stream.AudioTrackLabel();
      if (statistics_) {
        statistics_->SetChannelAudioSession("", stream_id, status.id);
        for (const auto& group : stream.AudioSsrcGroups()) {
          statistics_->RegisterWebRTCStatsModule(stream_id, "audio_recv_stream", SsrcText(group.ssrc),
                                                 media_connection_host_);
          statistics_->RegisterWebRTCStatsModule(stream_id, "audio_neteq", SsrcText(group.ssrc), "");
        }
      }
      record->second.audio_sessions[label] = status.id;
      result.audio[label] = status.id;
    } else {
      const std::string label = stream.VideoTrackLabel();
      // The ssrc drawn from the pool comes first, then the first one the stream announced. If both
      // are missing it stays 0, which costs only the statistics registration; the session is
      // recorded all the same.
      uint32_t ssrc = 0;
      auto group = record->second.ssrc_groups.find(label);
      if (group != record->second.ssrc_groups.end()) ssrc = group->second.ssrc;
      if (ssrc == 0) {
        const auto announced = stream.VideoSsrcGroups();
        if (!announced.empty()) ssrc = announced.front().ssrc;
      }
      if (ssrc != 0) {
        if (statistics_) {
          statistics_->RegisterWebRTCStatsModule(stream_id, "video_recv_stream", SsrcText(ssrc),
                                                 media_connection_host_);
          statistics_->RegisterWebRTCStatsModule(stream_id, "video_quality", SsrcText(ssrc), "");
        }
      } else {
        VELA_LOG_T(WARNING) << "OnBatchSubscribeAck ssrc is 0 when register video recv stream stats"
                            << ", stream_id:" << stream_id << ", subscription_id:" << status.id;
      }
      // Stored twice for different uses: the record needs the session to release it when the
      // subscription ends, and the held answer passes it to on_success.
      record->second.video_sessions[label] = status.id;
      result.video[label] = status.id;
    }
    // Moved only when set. The second accepted track of a stream finds the item's callbacks
    // already gone, and an unconditional move would overwrite the held ones with empty ones.
    if (item->request.on_success) result.on_success = std::move(item->request.on_success);
    if (item->request.on_failure) result.on_failure = std::move(item->request.on_failure);
    // An empty on_failure marks the item as answered, which is what the closing call to
    // OnBatchSubscribeFailure goes by.
    item->request.on_success = nullptr;
    item->request.on_failure = nullptr;
  }
  // Each stream left here had no refused track, so it gets one success with the sessions of all
  // its accepted tracks.
  for (auto& [stream_id, result] : results) {
    if (result.on_success) result.on_success(result.audio, result.video);
  }
  RemoveTrackInfos(removed);
  ReleaseOrphanSessions(orphan_audio, orphan_video);
  // Fails what the acknowledgement did not mention and empties the list. If streams A and B were
  // requested and only A was named, A's item has no callback left and is skipped, while B is
  // dropped and answered with this text.
  OnBatchSubscribeFailure(kAckItemFailed, kNoSubscribeAckText, pending);
}

// The common end for a refused request, a time-out, an unreadable acknowledgement and the streams
// an acknowledgement left out. It empties the shared list, so when several of these happen to one
// batch, only the first finds items to answer.
void ConferencePeerConnectionChannel2::OnBatchSubscribeFailure(int32_t type,
                                                              const std::string& message,
                                                              const std::shared_ptr<SubscribeItemList>& pending) {
  std::vector<zuv::base::TrackInfo> removed;
  for (PendingSubscription& item : *pending) {
    if (!item.request.stream || !item.request.on_failure) continue;
    VELA_LOG_T(WARNING) << "OnBatchSubscribeFailure: " << message << ", stream_id:" << item.request.stream->Id();
    // Comes before the callback, which therefore runs with the subscription already out of the
    // book.
    DropSubscriptionOf(item, removed);
    item.request.on_success = nullptr;
    FailureCallback failure = std::move(item.request.on_failure);
    item.request.on_failure = nullptr;
    failure(MakeError(type, message));
  }
  pending->clear();
  // Nothing has to leave the connection, as after an acknowledgement that covered every stream, so
  // the track removal and the collate are both skipped.
  if (removed.empty()) return;
  RemoveTrackInfos(removed);
  if (collate_enabled_ && !collate_scheduled_) ScheduleCollate();
}

// ---- Removal by the server --------------------------------------------------------------------

void ConferencePeerConnectionChannel2::OnStreamRemoved(const std::string& stream_id) {
  // A stream that is not subscribed, or no longer, is ignored. Otherwise this undoes what the
  // subscription set up, namely its observer, sessions, ssrc groups and receive entries, and
  // answers the request if it is still waiting.
  auto record = subscribed_streams_.find(stream_id);
  if (record == subscribed_streams_.end()) return;
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::OnStreamRemoved, streamId:" << stream_id;
  // The observer change waits on the signalling thread, and this thread
  // serves synchronous calls meanwhile: one may release this channel (a
  // leave resetting the downlink) or end the record.
  const std::shared_ptr<ConferencePeerConnectionChannel2> keep = weak_this_.lock();
  if (record->second.stream) {
    RemoveReceiverObserver(weak_this_, record->second.stream);
    // The earlier iterator may be invalid after the wait, so the record is looked up again before
    // it is used.
    record = subscribed_streams_.find(stream_id);
    if (record == subscribed_streams_.end()) return;
  }
  SubscriptionRecord& sub = record->second;
  // Every receive entry goes, answered or not.
  std::vector<zuv::base::TrackInfo> removed = ReceiveTrackInfos(sub);
  // The sessions are only deallocated on the signalling channel; unlike ReleaseOrphanSessions,
  // this sends no unsubscribe request.
  for (const TrackSessionMap* sessions : {&sub.audio_sessions, &sub.video_sessions}) {
    for (const auto& [label, session] : *sessions) {
      if (statistics_) statistics_->OnChannelStop(stats_module_, stream_id, session);
      if (signaling_channel_) signaling_channel_->DeallocateStreamSession(session);
    }
  }
  sub_ssrc_pool_.UnuseSubSsrcGroups(sub.ssrc_groups);
  // Set only while no track of the stream has been accepted. The item in the pending list holds
  // the same callback, so both have to be emptied for the request to be answered once.
  if (FailureCallback failure = std::move(sub.pending_failure)) {
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::OnStreamRemoved, cancel pending subscribe request";
    // Answered here once: the request's item is emptied, so that its
    // acknowledgement, failure or time-out calls nothing more; its entries
    // leave the connection now.
    for (const auto& weak : pending_subscribe_lists_) {
      auto list = weak.lock();
      if (!list) continue;
      for (PendingSubscription& item : *list) {
        // Both ids must match: an older item of the same stream may still wait in another list for
        // its acknowledgement.
        if (!item.request.stream || item.request.stream->Id() != stream_id ||
            item.request.request_id != sub.request_id) {
          continue;
        }
        item.request.on_success = nullptr;
        item.request.on_failure = nullptr;
        // `removed` already covers these entries. Without the flag, a late acknowledgement would
        // take them from the item and remove them a second time.
        item.tracks_removed = true;
        item.tracks.clear();
      }
    }
    failure(MakeError(kSubscribedStreamEnded, "stream is end"));
  }
  subscribed_streams_.erase(record);
  RemoveTrackInfos(removed);
}

// ---- Arrival of the media streams ---------------------------------------------------------------

void ConferencePeerConnectionChannel2::HandleAddStream(const rtc::scoped_refptr<webrtc::MediaStreamInterface>& media,
                                                      const std::string& msid,
                                                      bool failover) {
  // The book is keyed by stream id, while the media arrives under the id that ReceiveStreamId
  // derives, hence the search through the records. Media that matches no subscription is ignored.
  auto found = std::find_if(subscribed_streams_.begin(), subscribed_streams_.end(), [&](const auto& entry) {
    return entry.second.stream && ReceiveStreamId(*entry.second.stream) == msid;
  });
  if (found == subscribed_streams_.end()) return;
  // The stream, not the record: the observer change waits on the signalling
  // thread, and this thread serves synchronous calls meanwhile; a removal
  // among them erases the record.
  const std::string stream_id = found->first;
  const std::shared_ptr<zuv::base::RemoteStream> stream = found->second.stream;
  // Read now, because the record may be gone after the observer change below.
  const bool resubscribed = found->second.request_id == kFailoverRequestId;
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::OnAddStream stream_id:" << stream->Id()
                   << ", msid:" << msid << ", failover:[" << (failover ? 1 : 0) << "," << (resubscribed ? 1 : 0)
                   << "], media_stream:" << vela::base::AddressText(media.get());
  // Two kinds of stream can take the media: RemoteStreamImpl, and others that implement
  // RemoteMediaAttachable. `impl` stays null for the second kind, which also skips the
  // re-attaching of sinks below.
  auto* impl = dynamic_cast<zuv::base::RemoteStreamImpl*>(stream.get());
  if (impl) {
    impl->AttachMediaStream(media);
  } else if (auto* attachable = dynamic_cast<RemoteMediaAttachable*>(stream.get())) {
    attachable->AttachMediaStream(media);
  }
  AddReceiverObserver(weak_this_, stream);
  found = subscribed_streams_.find(stream_id);
  // The pointer is compared as well as the id: the stream may have been removed and subscribed
  // again as a different object during the wait, and the steps below would then belong to the old
  // one.
  if (found == subscribed_streams_.end() || found->second.stream != stream) {
    VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::OnAddStream stream_id:" << stream_id
                     << " removed while its receivers were observed";
    return;
  }
  // An ordinary first arrival skips this; it runs on a failover, or when the record carries the
  // failover request id.
  if ((failover || resubscribed) && impl) impl->core()->ReAttachAllVideoSinks();
  // The receivers exist from here on.
  if (stream->SourceKind() == kRemoteSourceFile && mvx()->GetScreenShareConfig().screenshare_delay_opt_receive) {
    // The search above matched `msid` with ReceiveStreamId of this stream, so these are the same
    // receivers that BatchSubscribe looks for at its end.
    for (const auto& receiver : GetReceivers(msid)) receiver->SetJitterBufferMinimumDelay(kFileStreamMinReceiveDelaySeconds);
  }
}

}  // namespace zuv::conference
