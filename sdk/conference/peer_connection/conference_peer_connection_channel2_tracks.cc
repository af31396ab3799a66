// The batch publish of single tracks: the request, its acknowledgement,
// failure and time-out.
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "rtc_base/checks.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

using onepc_internal::kVideoSourceScreenCast;
using onepc_internal::MakeError;

namespace {

// The kind of the item's track (1 audio, 2 video) when the stream can
// publish it, else 0: kind 4 is looked up by id among the audio tracks, then
// the video tracks; the resolved kind needs a live track of its own kind (a
// live microphone does not carry a dead camera).
int32_t ResolveLiveKind(webrtc::MediaStreamInterface& media, int32_t kind, const std::string& track_id) {
  auto audio = media.GetAudioTracks();
  auto video = media.GetVideoTracks();
  if (kind == kTrackKindFromStream) {
    kind = 0;
    // Audio is searched first, and video just when no audio track has the id, so an id carried by
    // both resolves to audio. A caller that already passes 1 or 2 skips the id lookup altogether.
    for (const auto& track : audio) {
      if (track->id() == track_id) kind = kPublishedTrackAudio;
    }
    if (!kind) {
      for (const auto& track : video) {
        if (track->id() == track_id) kind = kPublishedTrackVideo;
      }
    }
  }
  // Liveness is asked of the whole list of that kind, not of the track named by track_id.
  if (kind == kPublishedTrackAudio) return onepc_internal::AnyTrackLive(audio) ? kind : 0;
  if (kind == kPublishedTrackVideo) return onepc_internal::AnyTrackLive(video) ? kind : 0;
  // Reached when the id matched no track or the kind was neither audio nor video.
  // BatchPublishTrack treats 0 like an ended track and rejects the item.
  return 0;
}

// Erases the stream's PublishedTrack of that id and request; true when the
// record's list became empty (the record is erased then).
bool ErasePublishedTrack(std::map<std::string, TrackPublicationRecord>& book,
                         const std::string& stream_id,
                         const std::string& track_id,
                         uint32_t request_id) {
  auto record = book.find(stream_id);
  if (record == book.end()) return false;
  // The request id has to match as well as the track id, so a late answer to an old request leaves
  // a newer publication of the same track alone.
  PublishedTrack* track = FindPublishedTrack(record->second, track_id, request_id);
  if (!track) return false;
  auto& tracks = record->second.tracks;
  // FindPublishedTrack returns a pointer into this vector, and subtracting data() turns it into an
  // index: the third track gives 2. The pointer must not be used after the erase.
  tracks.erase(tracks.begin() + (track - tracks.data()));
  if (!tracks.empty()) return false;
  book.erase(record);
  return true;
}

}  // namespace

// Checks the items one by one, books the accepted ones in published_tracks_ before anything is
// sent, then covers them with a single request. A rejected item does not stop the others. The
// callbacks are moved out of the caller's items, which are left with null ones. Must run on the
// SDK thread.
void ConferencePeerConnectionChannel2::BatchPublishTrack(std::vector<TrackPublishItem>& items) {
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__,
                         "ConfPeerConnectionChannel2::BatchPublishTrack, size:" + std::to_string(items.size()), this);
  // The items still waiting for an answer. The acknowledgement, failure and waiting lambdas below
  // share this one list, so what one handler settles the others see as settled.
  auto unanswered = std::make_shared<TrackItemList>();
  PublishRequest pending;
  pending.message = sio::object_message::create();
  // The loop below adds the observer itself, once per stream record.
  pending.add_sender_observers = false;
  PublishBuildContext context = BuildContext();
  for (TrackPublishItem& item : items) {
    TrackPublishedCallback on_success =
        WrapSuccessCallback(std::move(item.on_success), "ConfPeerConnectionChannel2::BatchPublishTrack->OnSuccess");
    FailureCallback on_failure =
        WrapFailureCallback(std::move(item.on_failure), "ConfPeerConnectionChannel2::BatchPublishTrack->OnFailure");
    item.on_success = nullptr;
    item.on_failure = nullptr;
    // The order matters: the stream is tested before MediaStream() is called on it.
    if (!CheckNotNull(item.stream.get(), on_failure) ||
        !CheckNotNull(item.stream->MediaStream().get(), on_failure)) {
      VELA_LOG_T(WARNING) << "Local stream cannot be nullptr.";
      continue;
    }
    const std::string stream_id = item.stream->Id();
    if (stream_id.empty()) {
      if (on_failure) on_failure(MakeError(kOnePcEmptyStreamId, "Local Stream id cannot be empty."));
      continue;
    }
    // Compares track ids only, whatever the request, so a track whose publish is still unanswered
    // counts as published too. As accepted items are booked within this loop, it also catches
    // repeats in one batch: of two items with the same stream and track id, the second fails here.
    auto existing = published_tracks_.find(stream_id);
    if (existing != published_tracks_.end() &&
        std::any_of(existing->second.tracks.begin(), existing->second.tracks.end(),
                    [&](const PublishedTrack& t) { return t.track_id == item.track_id; })) {
      if (on_failure) on_failure(MakeError(kOnePcAlreadyPublished, "Local Stream Track is already published."));
      continue;
    }
    auto media = item.stream->MediaStream();
    const int32_t kind = ResolveLiveKind(*media, item.track_kind, item.track_id);
    if (!kind) {
      VELA_LOG_T(WARNING) << "MediaStream track is ended, track_id:" << item.track_id;
      if (on_failure) on_failure(MakeError(kAckItemFailed, "Cannot publish ended stream."));
      continue;
    }
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::BatchPublishTrack" << ", streamId:" << media->id()
                     << ", track_id:" << item.track_id << ", track_kind:" << kind
                     << ", video type:" << item.stream->Source().second;
    PeerConnectionChannel::SetDegradationPreference(item.stream->DegradationPreference(), stream_id, true);
    TrackPublishItem accepted;
    accepted.stream = item.stream;
    accepted.track_id = item.track_id;
    // Stores the resolved kind, 1 or 2, never the "from stream" value, because the acknowledgement
    // handler finds items by kind and the failure handler derives the media type from it.
    accepted.track_kind = kind;
    accepted.parameters = item.parameters;
    accepted.on_success = std::move(on_success);
    accepted.on_failure = std::move(on_failure);
    accepted.group_by_stream = item.group_by_stream;
    accepted.request_id = item.request_id;
    unanswered->push_back(std::move(accepted));
    TrackPublicationRecord& record = published_tracks_[stream_id];
    // An empty stream means operator[] has just created the record. The observer therefore goes in
    // with the stream's first track, and it comes out when ErasePublishedTrack reports that the
    // last one is gone.
    if (!record.stream) {
      record.stream = item.stream;
      AddSenderObserver(weak_this_, item.stream);
    }
    PublishedTrack published;
    published.track_id = item.track_id;
    published.track_kind = kind;
    published.parameters = item.parameters;
    published.request_id = item.request_id;
    record.tracks.push_back(std::move(published));
    zuv::base::TrackInfo info;
    std::ostringstream summary;
    // Works on the entry stored in the record, since the local one has been moved from.
    AppendTrackOptions(context, pending.message, item.stream, record.tracks.back(), info, summary);
    if (info.track) pending.bitrates.push_back(BitrateSettings(info.track->id(), item.parameters));
    // Media type 1 is video, so the audio track of a screen cast does not set the id. With several
    // screen casts in a batch, the last one stays.
    if (item.stream->Source().second == kVideoSourceScreenCast && info.media_type == 1) pending.screen_stream_id = stream_id;
    pending.to_add.push_back(std::move(info));
    // One request has one time-out, so the longest wins: items asking for 5000 and 8000 wait at
    // least 8000.
    pending.timeout_ms = std::max(pending.timeout_ms, item.parameters.timeout_ms);
    if (statistics_) statistics_->OnTrackChannelStart(stats_module_, stream_id, item.track_id, kind, summary.str());
  }
  if (unanswered->empty()) {
    VELA_LOG_T(ERROR) << "ConfPeerConnectionChannel2::BatchPublishTrack no valid streams.";
    return;
  }
  onepc_internal::KeepPendingList(pending_track_lists_, unanswered);
  // The last lambda tells whether an item is still unanswered. Both handlers end with the list
  // cleared, after which it returns false.
  SendPublishRequest(
      std::move(pending), "ConfPeerConnectionChannel2::BatchPublishTrack",
      [unanswered](ConferencePeerConnectionChannel2& self, const sio::message::ptr& ack) {
        self.OnBatchPublishTrackAck(ack, unanswered);
      },
      [unanswered](ConferencePeerConnectionChannel2& self, int32_t type, const std::string& text) {
        self.OnBatchPublishTrackFailure(type, text, unanswered);
      },
      [unanswered] { return !unanswered->empty(); });
}

// Settles the items the server names: failures are answered at once, successes are collected and
// reported after the loops, and whatever the server left out goes to OnBatchPublishTrackFailure.
void ConferencePeerConnectionChannel2::OnBatchPublishTrackAck(const sio::message::ptr& ack,
                                                              const std::shared_ptr<TrackItemList>& unanswered) {
  RTC_CHECK(sdk_thread::IsCurrent());
  BatchAck decoded = DecodeBatchAck(BatchAckKind::kPublish, ack, this);
  if (!decoded.ok) {
    OnBatchPublishTrackFailure(decoded.error_type, decoded.error_text, unanswered);
    return;
  }
  const bool connection_bwe = ConnectionBweStats();
  struct Group {
    TrackPublishedCallback on_success;
    TrackSessionMap audio;
    TrackSessionMap video;
    bool grouped = false;
  };
  // Tracks with the same TrackSuccessGroupKey share one success call. If a microphone and a camera
  // fall under one key, the caller gets a single call with one audio and one video session.
  std::map<std::string, Group> groups;
  std::vector<zuv::base::TrackInfo> removed;
  bool bwe_needed = false;
  for (const int32_t kind : {kPublishedTrackAudio, kPublishedTrackVideo}) {
    for (const DetailStatus& status : kind == kPublishedTrackAudio ? decoded.audio : decoded.video) {
      std::optional<size_t> index = FindTrackItem(*unanswered, kind, status.origin_id);
      if (!index) {
        VELA_LOG(ERROR) << "OnBatchPublishTrackAck can not find pub track, track_id:" << status.origin_id;
        continue;
      }
      TrackPublishItem& item = (*unanswered)[*index];
      TrackPublishedCallback on_success = std::move(item.on_success);
      FailureCallback on_failure = std::move(item.on_failure);
      // Null callbacks mark the item as answered: the closing call to OnBatchPublishTrackFailure
      // skips items without on_failure, so none is told twice.
      item.on_success = nullptr;
      item.on_failure = nullptr;
      const std::string stream_id = item.stream->Id();
      // Track kinds count from 1 (audio 1, video 2), media types from 0 (audio 0, video 1).
      const int32_t media_type = kind == kPublishedTrackAudio ? 0 : 1;
      auto record = published_tracks_.find(stream_id);
      PublishedTrack* track =
          record == published_tracks_.end() ? nullptr : FindPublishedTrack(record->second, item.track_id, item.request_id);
      if (!track) {
        // The suffix " 2" in the log means the stream still has a record, but without this track
        // under this request id.
        VELA_LOG_T(INFO) << "OnBatchPublishTrackAck publish is cancelled" << (record == published_tracks_.end() ? "" : " 2")
                         << ", stream_id:" << stream_id << ", track_id:" << item.track_id
                         << ", request_id:" << item.request_id;
        removed.push_back(MakeRemovalTrackInfo(media_type, stream_id, item.track_id));
        // Withdrawn or replaced while the request ran: answered once.
        if (on_failure) on_failure(MakeError(kAckCancelled, kCancelledText));
        continue;
      }
      if (IsDetailStatusSuccess(status)) {
        VELA_LOG(INFO) << "OnBatchPublishTrackAck success, " << status.msg << ", stream_id:" << stream_id
                       << ", track_id:" << status.origin_id << ", session_id:" << status.id;
        signaling_channel_->AllocateStreamSession(status.id);
        if (statistics_) statistics_->UpdateTrackSession(stats_module_, stream_id, status.id, 0, kind, "");
        // Only noted here, so that the connection-wide registration runs once after the loops,
        // however many tracks need it.
        if (RegisterTrackModules(stream_id, kind == kPublishedTrackAudio, track->ssrcs, connection_bwe)) {
          bwe_needed = true;
        }
        track->session_id = status.id;
        Group& group = groups[TrackSuccessGroupKey(item, status.origin_id)];
        // Audio statuses are handled before video ones, so when both carry a callback in one
        // group, the video track's is the one called.
        if (on_success) group.on_success = std::move(on_success);
        (kind == kPublishedTrackAudio ? group.audio : group.video).emplace(status.origin_id, status.id);
        group.grouped |= item.group_by_stream;
        continue;
      }
      VELA_LOG(WARNING) << "OnBatchPublishTrackAck failed:" << status.msg << ", error_code:" << status.code
                        << ", stream_id:" << stream_id << ", track_id:" << item.track_id;
      // The SSRCs must be read before the erase below, which invalidates the track pointer.
      removed.push_back(MakeRemovalTrackInfo(media_type, stream_id, item.track_id, track->ssrcs));
      if (ErasePublishedTrack(published_tracks_, stream_id, item.track_id, item.request_id)) {
        RemoveSenderObserver(weak_this_, item.stream);
      }
      if (on_failure) on_failure(MakeError(kAckItemFailed, status.msg));
    }
  }
  if (bwe_needed) RegisterConnectionBwe();
  // Runs after the loops, so a success callback finds the session ids of the whole acknowledgement
  // already stored.
  for (auto& [key, group] : groups) {
    if (group.on_success) group.on_success(group.audio, group.video, group.grouped);
  }
  RemoveTrackInfos(removed);
  OnBatchPublishTrackFailure(kAckItemFailed, kNoPublishAckText, unanswered);
}

// Fails the items not yet answered, with the same type and text for all. It serves a failed
// request, an acknowledgement that could not be decoded, and the leftovers of a good one.
void ConferencePeerConnectionChannel2::OnBatchPublishTrackFailure(int32_t type,
                                                                  const std::string& message,
                                                                  const std::shared_ptr<TrackItemList>& unanswered) {
  std::vector<zuv::base::TrackInfo> removed;
  for (TrackPublishItem& item : *unanswered) {
    if (!item.stream || !item.on_failure) continue;
    const std::string stream_id = item.stream->Id();
    VELA_LOG(WARNING) << "OnBatchPublishTrackFailure: " << message << ", stream_id:" << stream_id
                      << ", track_id:" << item.track_id;
    // Stays empty when the publication was withdrawn or replaced meanwhile. It is a copy because
    // the erase below destroys the entry.
    std::vector<SsrcTriple> ssrcs;
    auto record = published_tracks_.find(stream_id);
    if (record != published_tracks_.end()) {
      if (PublishedTrack* track = FindPublishedTrack(record->second, item.track_id, item.request_id)) {
        ssrcs = track->ssrcs;
      }
    }
    removed.push_back(
        MakeRemovalTrackInfo(item.track_kind == kPublishedTrackAudio ? 0 : 1, stream_id, item.track_id, ssrcs));
    if (ErasePublishedTrack(published_tracks_, stream_id, item.track_id, item.request_id)) {
      RemoveSenderObserver(weak_this_, item.stream);
    }
    item.on_success = nullptr;
    // Moved out and cleared before the call, so the item already reads as answered while the
    // callback runs.
    FailureCallback failure = std::move(item.on_failure);
    item.on_failure = nullptr;
    failure(MakeError(type, message));
  }
  unanswered->clear();
  // After an acknowledgement that answered the whole batch nothing is collected here, and no
  // collation is scheduled.
  if (removed.empty()) return;
  RemoveTrackInfos(removed);
  if (collate_enabled_ && !collate_scheduled_) ScheduleCollate();
}

}  // namespace zuv::conference
