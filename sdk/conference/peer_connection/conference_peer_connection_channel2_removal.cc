// The removals of the one-connection channel: batch unpublish of streams
// and of tracks, batch unsubscribe, the resend loop of removal requests that
// timed out, and the local track removal. Every request item is answered
// once: by its acknowledgement entry, the request's failure, or success
// when the acknowledgement omits it, when it had no session to release, or
// when the channel closes first.
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/track_batch_layer.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"

namespace zuv::conference {

using onepc_internal::MakeError;
using onepc_internal::StringArray;
using zuv::base::SdkThread;

namespace {

constexpr int32_t kTrackKindInvalid = 5004;
constexpr int32_t kNotPublished = 5007;
// Compared with the whole error message, so only an error whose text is exactly this takes the
// resend path; a longer text that merely contains the word is an ordinary failure.
constexpr char kTimeoutText[] = "timeout";

// Answers `item` once: success without `error`, else failure.
template <typename Item>
void AnswerItem(Item& item, ExceptionPtr error) {
  // Both callbacks leave the item before either one runs, so a callback that leads back to this
  // list finds the item already answered. The explicit nulls matter because a move need not leave
  // its source empty, and Unanswered() tests these very fields.
  SuccessCallback success = std::move(item.on_success);
  FailureCallback failure = std::move(item.on_failure);
  item.on_success = nullptr;
  item.on_failure = nullptr;
  if (!error) {
    // The callback that does not apply is dropped without being run, and an item that lacks the
    // matching callback still counts as answered afterwards.
    if (success) success();
  } else if (failure) {
    failure(std::move(error));
  }
}

template <typename Item>
bool Unanswered(const Item& item) {
  // An item with neither callback set counts as answered, so it never makes SucceedUnanswered()
  // return true.
  return item.on_success || item.on_failure;
}

// Every item still unanswered succeeds; true when there was one.
template <typename List>
bool SucceedUnanswered(List& items) {
  // Callers use the result to decide whether a collate is needed, so it tells whether this call
  // answered an item, not whether the list held items.
  bool any = false;
  for (auto& item : items) {
    if (!Unanswered(item)) continue;
    any = true;
    AnswerItem(item, nullptr);
  }
  return any;
}

// The accepted request as its answer waits: wrapped callbacks, the
// record's sessions.
StreamRemovalRequest WaitingItem(const StreamRemovalRequest& request, SuccessCallback on_success,
                                 FailureCallback on_failure, const TrackSessionMap& audio,
                                 const TrackSessionMap& video) {
  // The callbacks come in as arguments because the caller has already moved them out of `request`.
  // The session maps are copied, since the record that owns them is erased soon after.
  StreamRemovalRequest item;
  item.stream_id = request.stream_id;
  item.on_success = std::move(on_success);
  item.on_failure = std::move(on_failure);
  item.request_id = request.request_id;
  item.audio_sessions = audio;
  item.video_sessions = video;
  return item;
}

// True when one of the maps' sessions is `session_id`.
bool RequestHoldsSession(const StreamRemovalRequest& item, const std::string& session_id) {
  // The maps are keyed by track and the session is the mapped value, so finding one takes a scan
  // over both maps.
  for (const TrackSessionMap* sessions : {&item.audio_sessions, &item.video_sessions}) {
    for (const auto& [track, session] : *sessions) {
      if (session == session_id) return true;
    }
  }
  return false;
}

// Declared ahead of AnswerEntries(), which picks the overload by the type of item in its list.
bool Names(const StreamRemovalRequest& item, const std::string& id);
bool Names(const BatchUnpublishTrackRequest& item, const std::string& id);

// Answers the acknowledgement's entries in array order: the first entry
// naming an item decides its answer; `on_success(id)`
// runs for every entry that succeeds and names an item. True when a
// failure was delivered.
template <typename List, typename OnSuccess>
bool AnswerEntries(const BatchAck& decoded, List& items, const std::string& not_found, OnSuccess on_success) {
  // Set only when an on_failure callback was still there to run, so a failed entry for an item
  // that is already answered leaves it false.
  bool failed = false;
  for (const DetailStatus& status : decoded.entries) {
    // A stream item may hold several sessions, so several entries can lead to the same item. With
    // sessions A and V, entries "A ok, V failed" answer success at A; V then finds the item
    // without callbacks, delivers nothing and leaves `failed` false. In the reverse order the item
    // fails.
    auto item = std::find_if(items.begin(), items.end(), [&](const auto& i) { return Names(i, status.id); });
    if (item == items.end()) {
      VELA_LOG(ERROR) << not_found << status.id;
      // An entry that names no item is logged and skipped; the entries after it are still handled.
      continue;
    }
    if (IsDetailStatusSuccess(status)) {
      AnswerItem(*item, nullptr);
      // Runs even when an earlier entry has answered the item, because the work here belongs to
      // the session, not the item: the unsubscribe path gives back one ssrc group per session.
      on_success(status.id);
      continue;
    }
    // Tested before AnswerItem(), which clears the field.
    if (item->on_failure) failed = true;
    AnswerItem(*item, MakeError(kAckItemFailed, status.msg));
  }
  return failed;
}

std::vector<std::shared_ptr<const zuv::base::TrackInfo>> Shared(std::vector<zuv::base::TrackInfo> infos) {
  std::vector<std::shared_ptr<const zuv::base::TrackInfo>> list;
  // The list is taken by value, so each info can be moved into its own shared object instead of
  // being copied.
  list.reserve(infos.size());
  for (auto& info : infos) list.push_back(std::make_shared<const zuv::base::TrackInfo>(std::move(info)));
  return list;
}

// The "batch-unpublish" / "batch-unsubscribe" request.
sio::message::ptr RemovalMessage(const std::string& connection_id, const std::vector<std::string>& audio,
                                 const std::vector<std::string>& video) {
  auto message = sio::object_message::create();
  auto& map = message->get_map();
  // The id is fixed in the message at this point. ResendRemoval() reads it back later to tell
  // whether the connection is still the one these sessions belonged to.
  map["connectionId"] = sio::string_message::create(connection_id);
  // An empty kind leaves its key out of the request altogether. Both senders return before this
  // call when both kinds are empty, so a message names at least one session.
  if (!audio.empty()) map["audio"] = StringArray(audio);
  if (!video.empty()) map["video"] = StringArray(video);
  return message;
}

// The group a video session releases: the one under its track label, else
// the one under the stream's video label.
const SsrcTriple* GroupOfSession(const SubscriptionRecord& record, const std::string& label) {
  // The result points into the record's own map and ends with the record, so the caller must copy
  // the group before it erases the record. Null means that neither label has a group.
  auto group = record.ssrc_groups.find(label);
  if (group == record.ssrc_groups.end()) group = record.ssrc_groups.find(record.stream->VideoTrackLabel());
  return group == record.ssrc_groups.end() ? nullptr : &group->second;
}

// The texts of the two unpublish forms.
struct UnpublishTexts {
  // Tells DecodeBatchAck() which acknowledgement it is reading; the rest of the struct is log
  // text.
  BatchAckKind ack_kind;
  const char* no_sessions;
  const char* not_found;
  const char* failure;
  const char* timeout;
};
constexpr UnpublishTexts kStreamTexts{BatchAckKind::kUnpublishStreams,
                                      "ConfPeerConnectionChannel2::BatchUnpublish no valid sessions.",
                                      "OnBatchUnpublishAck can not find pub stream, session_id:",
                                      "OnBatchUnpublishFailure: ", "BatchUnpublish: timeout and marked as success"};
constexpr UnpublishTexts kTrackTexts{BatchAckKind::kUnpublishTracks,
                                     "ConfPeerConnectionChannel2::BatchUnPublishTrack no valid sessions.",
                                     "OnBatchUnPublishTrackAck can not find pub track, session_id:",
                                     "OnBatchUnPublishTrackFailure: ", "BatchUnPublish: timeout and marked as success"};
// Only the type of the argument counts: the overload lets the shared unpublish templates find
// their texts from the list they were given.
const UnpublishTexts& TextsOf(const std::vector<StreamRemovalRequest>&) { return kStreamTexts; }
const UnpublishTexts& TextsOf(const std::vector<BatchUnpublishTrackRequest>&) { return kTrackTexts; }

// Whether an acknowledgement entry of session `id` answers the item.
bool Names(const StreamRemovalRequest& item, const std::string& id) { return RequestHoldsSession(item, id); }
bool Names(const BatchUnpublishTrackRequest& item, const std::string& id) {
  // A track can be removed without ever having had a session. The emptiness test keeps an entry
  // with an empty id from matching such an item, which is answered as omitted instead.
  return !item.session_id.empty() && item.session_id == id;
}

// The item in log lines.
std::string ItemText(const StreamRemovalRequest& item) { return ", stream_id:" + item.stream_id; }
std::string ItemText(const BatchUnpublishTrackRequest& item) {
  return ", stream_id:" + item.stream_id + ", track_id:" + item.track_id;
}

void WarnNotRecycled(const std::map<std::string, SsrcTriple>& recycle) {
  // Entries whose session succeeded have been erased by the time this runs, so what is left are
  // the groups that stay marked as used.
  for (const auto& [session, group] : recycle) {
    VELA_LOG(WARNING) << "ssrc group [" << group.ssrc << "," << group.rtx_ssrc << "," << group.fec_ssrc
                      << "] will not be recycled due to unsub fail, subid:" << session;
  }
}

}  // namespace

// ---- Teardown ------------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::TeardownRemoval(std::vector<std::function<void()>>& answers) {
  // The channel's local work for these removals is done: they succeed.
  answers.push_back([lists = std::move(pending_removal_lists_), tracks = std::move(pending_track_removal_lists_)] {
    // The members hold weak pointers, while the request's callbacks own the lists. A list that is
    // gone is skipped, and in a live one the items answered earlier are passed over, so no
    // callback runs twice.
    for (const auto& weak : lists) {
      if (auto list = weak.lock()) SucceedUnanswered(*list);
    }
    for (const auto& weak : tracks) {
      if (auto list = weak.lock()) SucceedUnanswered(*list);
    }
  });
}

void ConferencePeerConnectionChannel2::CollateAfterRemoval() {
  // The second test keeps one collate pending at a time, so several removals that end close
  // together do not each schedule their own.
  if (collate_enabled_ && !collate_scheduled_) ScheduleCollate();
}

// ---- Unpublish of streams ------------------------------------------------------------------

void ConferencePeerConnectionChannel2::BatchUnpublish(std::vector<StreamRemovalRequest>& requests) {
  // The books, the pending lists and the ssrc pool are used here without a lock, so the entry
  // points and answer handlers check that they run on the SDK thread.
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::string> audio;
  std::vector<std::string> video;
  // Shared because the success and the failure callback of the request both hold it until the
  // answer arrives.
  auto items = std::make_shared<RemovalList>();
  std::vector<zuv::base::TrackInfo> removed;
  for (StreamRemovalRequest& request : requests) {
    SuccessCallback on_success =
        WrapCallback(std::move(request.on_success), "ConfPeerConnectionChannel2::BatchUnpublish->OnSuccess");
    FailureCallback on_failure =
        WrapCallback(std::move(request.on_failure), "ConfPeerConnectionChannel2::BatchUnpublish->OnFailure");
    // From here on the caller's request can no longer answer; the wrapped local callbacks are the
    // only way to do so.
    request.on_success = nullptr;
    request.on_failure = nullptr;
    if (request.stream_id.empty()) {
      if (on_failure) on_failure(MakeError(kOnePcEmptyStreamId, "Local Stream id cannot be empty."));
      // A rejected request is answered on the spot and the batch goes on, so one bad entry does
      // not stop the others.
      continue;
    }
    auto found = published_streams_.find(request.stream_id);
    // The media stream is required too, because the track kind is looked up in it further down. A
    // second request for the same stream in one batch also ends here, since the first has erased
    // the record.
    if (found == published_streams_.end() || !found->second.stream || !found->second.stream->MediaStream()) {
      if (on_failure) on_failure(MakeError(kNotPublished, "Local Stream is not published."));
      continue;
    }
    StreamPublicationRecord& record = found->second;
    const std::string stream_id = record.stream->Id();
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::BatchUnpublish streamId:" << stream_id;
    for (const auto& [track, session] : record.audio_sessions) {
      audio.push_back(session);
      // The session is released locally while its id still goes into the message, so the local
      // release does not wait for the server's answer.
      signaling_channel_->DeallocateStreamSession(session);
    }
    for (const auto& [track, session] : record.video_sessions) {
      video.push_back(session);
      signaling_channel_->DeallocateStreamSession(session);
    }
    // Every track the publication put on the connection goes, with the
    // ssrcs it was sent on (a track still awaiting its publish answer too).
    const auto media = record.stream->MediaStream();
    for (const auto& [track_id, ssrcs] : record.track_ssrcs) {
      // A track without an audio session may still be audio whose publish answer has not arrived,
      // so the media stream is asked as well. A track found in neither place is removed as video.
      const bool is_audio = record.audio_sessions.count(track_id) || media->FindAudioTrack(track_id) != nullptr;
      removed.push_back(MakeRemovalTrackInfo(is_audio ? 0 : 1, stream_id, track_id, ssrcs));
    }
    // Must come before the erase below, as it copies the session maps out of the record.
    items->push_back(WaitingItem(request, std::move(on_success), std::move(on_failure), record.audio_sessions,
                                 record.video_sessions));
    RemoveSenderObserver(weak_this_, record.stream);
    // Ends the life of `record`, so the observer is removed first, and the statistics call after
    // it uses the id from the request.
    published_streams_.erase(found);
    if (statistics_) statistics_->OnChannelStop(stats_module_, request.stream_id, "");
  }
  // One removal covers the whole batch and runs before the request is sent, so the tracks leave
  // the connection whatever the server answers. The unsubscribe path instead waits for the answer
  // when there are sessions.
  RemoveTrackInfos(removed);
  SendUnpublish(audio, video, items);
}

template <typename List>
void ConferencePeerConnectionChannel2::SendUnpublish(const std::vector<std::string>& audio,
                                                     const std::vector<std::string>& video,
                                                     const std::shared_ptr<List>& items) {
  const UnpublishTexts& texts = TextsOf(*items);
  if (audio.empty() && video.empty()) {
    // Every request was rejected and answered in the loop, so there is nothing to send or to
    // complete.
    if (items->empty()) return;
    VELA_LOG_T(ERROR) << texts.no_sessions;
    // Nothing held a session at the server: the removal is complete.
    if (SucceedUnanswered(*items)) CollateAfterRemoval();
    return;
  }
  auto message = RemovalMessage(connection_id_, audio, video);
  // The list type decides at compile time which pending member remembers the list, so that
  // TeardownRemoval() can answer it if the channel closes before the server does.
  if constexpr (std::is_same_v<List, TrackRemovalList>) {
    onepc_internal::KeepPendingList(pending_track_removal_lists_, items);
  } else {
    onepc_internal::KeepPendingList(pending_removal_lists_, items);
  }
  // The callbacks own the items but hold the channel only weakly, so a request in flight does not
  // keep the channel alive. An answer that comes after the channel is gone does nothing.
  auto weak = weak_this_;
  signaling_channel_->SendBatchUnpublishMessage(
      message,
      [weak, items](sio::message::ptr ack) {
        if (auto self = weak.lock()) self->OnUnpublishAck(ack, items);
      },
      [weak, items, message, timeout = texts.timeout](ExceptionPtr error) {
        auto self = weak.lock();
        if (!self) return;
        // The message is handed on because a timeout sends the same one again. The lambda can
        // capture by reference since it is called, if at all, before OnRemovalRequestFailure()
        // returns.
        self->OnRemovalRequestFailure(ResendKind::kUnpublish, error, message, items, timeout,
                                      [&](int32_t type, const std::string& text) {
                                        self->OnUnpublishFailure(type, text, items);
                                      });
      });
}

template <typename List>
void ConferencePeerConnectionChannel2::OnUnpublishAck(const sio::message::ptr& ack,
                                                      const std::shared_ptr<List>& items) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const UnpublishTexts& texts = TextsOf(*items);
  const BatchAck decoded = DecodeBatchAck(texts.ack_kind, ack, this);
  // An acknowledgement that cannot be read, or that reports an error as a whole, fails the items
  // together with its own type and text.
  if (!decoded.ok) {
    OnUnpublishFailure(decoded.error_type, decoded.error_text, items);
    return;
  }
  // Unpublish has no ssrc groups to give back, hence the empty per-session step.
  const bool failed = AnswerEntries(decoded, *items, Prefix() + texts.not_found, [](const std::string&) {});
  // Has to follow AnswerEntries(), or items the server reported as failed would succeed first. It
  // is kept in its own variable so that it runs even when `failed` is already true; inside the
  // `||` below it would be skipped.
  const bool omitted = SucceedUnanswered(*items);
  items->clear();
  if (failed || omitted) CollateAfterRemoval();
}

template <typename List>
void ConferencePeerConnectionChannel2::OnUnpublishFailure(int32_t type, const std::string& text,
                                                          const std::shared_ptr<List>& items) {
  const UnpublishTexts& texts = TextsOf(*items);
  bool failed = false;
  for (auto& item : *items) {
    // An item without a failure callback is neither logged nor counted, and the clear below drops
    // it. If no item has one, no collate is scheduled from here.
    if (!item.on_failure) continue;
    VELA_LOG(WARNING) << texts.failure << text << ItemText(item);
    failed = true;
    AnswerItem(item, MakeError(type, text));
  }
  items->clear();
  if (failed) CollateAfterRemoval();
}

// ---- Unpublish of tracks -------------------------------------------------------------------

void ConferencePeerConnectionChannel2::BatchUnPublishTrack(std::vector<BatchUnpublishTrackRequest>& requests) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::string> audio;
  std::vector<std::string> video;
  auto items = std::make_shared<TrackRemovalList>();
  std::vector<zuv::base::TrackInfo> removed;
  for (BatchUnpublishTrackRequest& request : requests) {
    SuccessCallback on_success =
        WrapCallback(std::move(request.on_success), "ConfPeerConnectionChannel2::BatchUnPublishTrack->OnSuccess");
    FailureCallback on_failure =
        WrapCallback(std::move(request.on_failure), "ConfPeerConnectionChannel2::BatchUnPublishTrack->OnFailure");
    request.on_success = nullptr;
    request.on_failure = nullptr;
    // The track form needs both ids, and an empty one of either kind gets the same error.
    if (request.stream_id.empty() || request.track_id.empty()) {
      if (on_failure) on_failure(MakeError(kOnePcEmptyStreamId, "Local Stream track id cannot be empty."));
      continue;
    }
    auto found = published_tracks_.find(request.stream_id);
    if (found == published_tracks_.end() || !found->second.stream) {
      if (on_failure) on_failure(MakeError(kNotPublished, "Local Stream track is not published."));
      continue;
    }
    TrackPublicationRecord& record = found->second;
    auto track = std::find_if(record.tracks.begin(), record.tracks.end(),
                              [&](const PublishedTrack& t) { return t.track_id == request.track_id; });
    // The same error as for an unknown stream. It is also what a duplicate request in the batch
    // gets while other tracks of the stream are still published.
    if (track == record.tracks.end()) {
      if (on_failure) on_failure(MakeError(kNotPublished, "Local Stream track is not published."));
      continue;
    }
    const std::string stream_id = record.stream->Id();
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::BatchUnPublishTrack" << ", streamId:" << stream_id
                     << ", track_id:" << request.track_id;
    const int32_t kind = track->track_kind;
    // Checked before anything is changed, so a request with another kind leaves the record and the
    // session as they were.
    if (kind != kPublishedTrackAudio && kind != kPublishedTrackVideo) {
      if (on_failure) on_failure(MakeError(kTrackKindInvalid, "Local Stream track kind is invalid."));
      continue;
    }
    // A copy, because the track entry is erased before the item's answer and the statistics call
    // are done with the session.
    const std::string session = track->session_id;
    // Without a session the server is not told about this track, but it is still removed locally.
    // Its item succeeds at once if the batch has no sessions, otherwise when the acknowledgement
    // omits it.
    if (!session.empty()) {
      (kind == kPublishedTrackAudio ? audio : video).push_back(session);
      signaling_channel_->DeallocateStreamSession(session);
    }
    removed.push_back(MakeRemovalTrackInfo(kind == kPublishedTrackAudio ? 0 : 1, stream_id, track->track_id,
                                           track->ssrcs));
    BatchUnpublishTrackRequest item;
    item.stream_id = request.stream_id;
    item.track_id = request.track_id;
    item.kind = kind;
    item.on_success = std::move(on_success);
    item.on_failure = std::move(on_failure);
    item.request_id = request.request_id;
    item.session_id = session;
    items->push_back(std::move(item));
    // Invalidates `track`, so its kind, session and ssrcs were read above.
    record.tracks.erase(track);
    // The observer belongs to the stream, so it stays until the last track goes. With tracks a and
    // b published, removing a keeps the record and the observer; removing b then drops both.
    if (record.tracks.empty()) {
      RemoveSenderObserver(weak_this_, record.stream);
      published_tracks_.erase(found);
    }
    if (statistics_) statistics_->OnTrackChannelStop(stats_module_, request.stream_id, session, request.track_id, kind);
  }
  RemoveTrackInfos(removed);
  SendUnpublish(audio, video, items);
}

// ---- Request failure and the resend loop ---------------------------------------------------

template <typename List>
void ConferencePeerConnectionChannel2::OnRemovalRequestFailure(
    ResendKind kind, const ExceptionPtr& error, const sio::message::ptr& message, const std::shared_ptr<List>& items,
    const char* timeout_log, const std::function<void(int32_t, const std::string&)>& fail) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A missing error is treated as a plain item failure with empty text. It cannot be a timeout, so
  // it is never resent.
  const int32_t type = error ? static_cast<int32_t>(error->Type()) : kAckItemFailed;
  const std::string text = error ? error->Message() : std::string();
  const bool resend = mvx()->Snapshot(&vela::media::MvxConfig::kSignalTrialConfig).resend_unpub_unsub;
  // Three things must hold for a resend: the config switch is on, there is an error, and its text
  // is the timeout text. Otherwise the caller's own failure handler answers the items.
  if (!resend || !error || text != kTimeoutText) {
    fail(type, text);
    return;
  }
  uint32_t request_id = 0;
  for (auto& item : *items) {
    // Taken before the skip below, so it ends as the id of the last item even if that one has no
    // callback. The resend loop uses it for its log lines only.
    request_id = item.request_id;
    if (!item.on_success) continue;
    VELA_LOG(WARNING) << timeout_log << ItemText(item) << ", request_id:" << item.request_id;
    // The local side of the removal is done, so the caller gets success now and the request is
    // repeated in the background.
    AnswerItem(item, nullptr);
  }
  // No item waits any longer, so the outcome of the resends reaches no callback; it shows in the
  // log and may lead to a collate.
  items->clear();
  ScheduleResend(kind, message, request_id, 0);
}

void ConferencePeerConnectionChannel2::ScheduleResend(ResendKind kind, sio::message::ptr message,
                                                      uint32_t request_id, int32_t times) {
  const char* what = kind == ResendKind::kUnpublish ? "unpub" : "unsub";
  // `times` counts the resends already made. With a limit of 3, calls with 0, 1 and 2 each post
  // one more resend; the third resend's timeout calls with 3, which gives up and asks for a
  // collate instead.
  if (times >= removal_timing_.max_resend_attempts) {
    VELA_LOG_T(WARNING) << "resend " << what << " message given up, req_id:" << request_id << ", times:" << times;
    CollateAfterRemoval();
    return;
  }
  SdkThread::PostDelayed(
      rtc::Location(kind == ResendKind::kUnpublish ? "ScheduleResendUnpubMsg" : "ScheduleResendUnsubMsg", __FILE__),
      [weak = weak_this_, kind, message = std::move(message), request_id, times] {
        // Nothing cancels the delayed task; it simply does nothing once the channel is gone.
        if (auto self = weak.lock()) self->ResendRemoval(kind, message, request_id, times);
      },
      removal_timing_.resend_interval_ms);
}

void ConferencePeerConnectionChannel2::ResendRemoval(ResendKind kind, const sio::message::ptr& message,
                                                     uint32_t request_id, int32_t times) {
  const char* what = kind == ResendKind::kUnpublish ? "unpub" : "unsub";
  std::string sent_on;
  // Read from the message and not from the channel, whose id may have changed while the task was
  // waiting.
  GetStringField(message, "connectionId", sent_on);
  if (sent_on != connection_id_) {
    // The sessions belonged to the old connection, which the server ended.
    VELA_LOG_T(INFO) << "resend " << what << " message stopped, connection id changed, req_id:" << request_id
                     << ", times:" << times;
    return;
  }
  VELA_LOG_T(INFO) << "resend " << what << " message, req_id:" << request_id << ", times:" << times;
  // The task runs after a delay, so the signalling channel is tested again here and the loop ends
  // quietly without one.
  if (!signaling_channel_) return;
  AnswerCallback on_answer = [what, request_id, times](sio::message::ptr) {
    // `times` starts at 0 for the first resend, so the log adds one to show the number of this
    // attempt.
    VELA_LOG(INFO) << "resend " << what << " message success, req_id:" << request_id << ", times:" << times + 1;
  };
  FailureCallback on_failure = [weak = weak_this_, kind, message, request_id, times, what](ExceptionPtr error) {
    auto self = weak.lock();
    if (!self) return;
    // Only another timeout keeps the loop going, with the same message and the count raised by
    // one. Any other failure ends it with a collate, and a success ends it without one.
    if (error && error->Message() == kTimeoutText) {
      self->ScheduleResend(kind, message, request_id, times + 1);
      return;
    }
    VELA_LOG(INFO) << "resend " << what << " message failure, req_id:" << request_id
                   << ", desc:" << (error ? error->Message() : std::string()) << ", times:" << times + 1;
    self->CollateAfterRemoval();
  };
  if (kind == ResendKind::kUnpublish) {
    signaling_channel_->SendBatchUnpublishMessage(message, std::move(on_answer), std::move(on_failure));
  } else {
    signaling_channel_->SendBatchUnsubscribeMessage(message, std::move(on_answer), std::move(on_failure));
  }
}

// ---- Unsubscribe ---------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::BatchUnsubscribe(std::vector<StreamRemovalRequest>& requests) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto config = mvx();
  // Read once so the whole batch follows one rule. When set, a video session's ssrc group goes
  // back to the pool only if the server confirms that session; when clear, the groups go back with
  // any answer.
  const bool unsub_fail_keeps = config->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig)
                                    .dont_remove_used_ssrcs_if_unsub_fail;
  std::vector<std::string> audio;
  std::vector<std::string> video;
  auto items = std::make_shared<RemovalList>();
  std::vector<zuv::base::TrackInfo> removed;
  std::vector<zuv::base::TrackInfo> removed_now;
  std::vector<SsrcTriple> recycle_list;
  // Maps a video session id to the group it holds. It is shared because the acknowledgement
  // handler takes out what it gives back and the warning afterwards reads the rest.
  auto recycle = std::make_shared<RecycleMap>();
  for (StreamRemovalRequest& request : requests) {
    SuccessCallback on_success =
        WrapCallback(std::move(request.on_success), "ConfPeerConnectionChannel2::BatchUnsubscribe->OnSuccess");
    FailureCallback on_failure =
        WrapCallback(std::move(request.on_failure), "ConfPeerConnectionChannel2::BatchUnsubscribe->OnFailure");
    request.on_success = nullptr;
    request.on_failure = nullptr;
    if (request.stream_id.empty()) {
      if (on_failure) on_failure(MakeError(kOnePcEmptyStreamId, "Remote Session id cannot be empty."));
      continue;
    }
    auto found = subscribed_streams_.find(request.stream_id);
    if (found == subscribed_streams_.end() || !found->second.stream) {
      VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::BatchUnsubscribe, stream is not exist or removed already, "
                          "streamId:"
                       << request.stream_id;
      // Unlike the unpublish forms, an unknown stream counts as success: the caller wanted it gone
      // and it is. A duplicate within the batch ends the same way.
      if (on_success) on_success();
      continue;
    }
    SubscriptionRecord& record = found->second;
    VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::BatchUnsubscribe streamId:" << record.stream->Id();
    // Decides the timing for this stream: with a session its tracks wait for the server's answer,
    // without one they leave during this call.
    const bool has_session = !record.audio_sessions.empty() || !record.video_sessions.empty();
    // The entries the subscription put on the connection, with the ssrcs it
    // receives on: a later subscription of the stream on others stays.
    auto infos = ReceiveTrackInfos(record);
    // Without a session nothing waits for the server: the tracks and the
    // groups go now.
    std::move(infos.begin(), infos.end(), std::back_inserter(has_session ? removed : removed_now));
    // Starts as a copy of every group of the stream; the video loop strikes out those a session
    // will answer for.
    std::map<std::string, SsrcTriple> unclaimed = record.ssrc_groups;
    for (const auto& [label, session] : record.audio_sessions) {
      audio.push_back(session);
      if (statistics_) statistics_->OnChannelStop(stats_module_, request.stream_id, session);
      signaling_channel_->DeallocateStreamSession(session);
    }
    for (const auto& [label, session] : record.video_sessions) {
      video.push_back(session);
      if (unsub_fail_keeps) {
        // A session without a group adds nothing to the map, so its answer later gives nothing
        // back.
        if (const SsrcTriple* group = GroupOfSession(record, label)) {
          (*recycle)[session] = *group;
          // Groups are compared by value because two labels can carry the same one. If the track
          // label and the stream label both map to {10, 11, 12}, both entries go; otherwise the
          // second would return those ssrcs while the session still waits for its answer.
          for (auto it = unclaimed.begin(); it != unclaimed.end();) {
            it = it->second == *group ? unclaimed.erase(it) : std::next(it);
          }
        }
      }
      if (statistics_) statistics_->OnChannelStop(stats_module_, request.stream_id, session);
      signaling_channel_->DeallocateStreamSession(session);
    }
    // With the switch set only the unclaimed groups go back now. Without a session the video loop
    // never ran, so `unclaimed` is still the full set and either choice returns every group.
    if (unsub_fail_keeps || !has_session) {
      // Groups no session will answer for go back at once.
      sub_ssrc_pool_.UnuseSubSsrcGroups(unsub_fail_keeps ? unclaimed : record.ssrc_groups);
    } else {
      // With sessions and the switch clear, the groups wait in the list until the answer arrives.
      for (const auto& [label, group] : record.ssrc_groups) recycle_list.push_back(group);
    }
    // A subscription still waiting for its answer ends here, answered once.
    if (FailureCallback pending = std::move(record.pending_failure)) pending(MakeError(kAckCancelled, kCancelledText));
    // Copies the sessions before the record is erased, since the acknowledgement's entries are
    // matched against them.
    items->push_back(WaitingItem(request, std::move(on_success), std::move(on_failure), record.audio_sessions,
                                 record.video_sessions));
    RemoveReceiverObserver(weak_this_, record.stream);
    subscribed_streams_.erase(found);
  }
  // Comes before the early return below, so a batch with no sessions at all still takes its tracks
  // off the connection.
  RemoveTrackInfos(removed_now);
  if (audio.empty() && video.empty()) {
    if (items->empty()) return;
    VELA_LOG_T(ERROR) << "ConfPeerConnectionChannel2::BatchUnsubscribe no valid sessions.";
    // Items without a session succeed here only when the whole batch has none. Next to items that
    // do have one, they wait for the shared answer and succeed when the acknowledgement omits
    // them.
    if (SucceedUnanswered(*items)) CollateAfterRemoval();
    return;
  }
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::BatchUnsubscribe, pc_tracks:" << removed.size();
  auto message = RemovalMessage(connection_id_, audio, video);
  onepc_internal::KeepPendingList(pending_removal_lists_, items);
  // Whatever the server answers, the tracks leave and the plain groups go
  // back; the recycle map's groups only with their session's success.
  auto settle = std::make_shared<std::function<void(ConferencePeerConnectionChannel2&)>>(
      [removed = std::move(removed), recycle_list = std::move(recycle_list)](ConferencePeerConnectionChannel2& self) {
        // The tracks go first and the groups after them, so an ssrc does not return to the pool
        // while a track of this batch still receives on it.
        self.RemoveTrackInfos(removed);
        for (const SsrcTriple& group : recycle_list) self.sub_ssrc_pool_.UnuseSubSsrcGroup(group);
      });
  auto weak = weak_this_;
  signaling_channel_->SendBatchUnsubscribeMessage(
      message,
      [weak, items, recycle, settle](sio::message::ptr ack) {
        auto self = weak.lock();
        if (!self) return;
        (*settle)(*self);
        // Follows the settle step, so when the callers hear their answers the tracks have already
        // left the connection.
        self->DecodeUnsubMessageTrack(ack, items, recycle);
        WarnNotRecycled(*recycle);
      },
      [weak, items, recycle, settle, message](ExceptionPtr error) {
        auto self = weak.lock();
        if (!self) return;
        (*settle)(*self);
        // A timeout may answer the items with success here, but it does not touch the recycle map:
        // no session was confirmed, so those groups stay in use and are listed by the warning
        // below.
        self->OnRemovalRequestFailure(ResendKind::kUnsubscribe, error, message, items,
                                      "BatchUnsubscribe: timeout and marked as success",
                                      [&](int32_t type, const std::string& text) {
                                        self->OnBatchUnsubscribeFailure(type, text, items);
                                      });
        WarnNotRecycled(*recycle);
      });
}

void ConferencePeerConnectionChannel2::DecodeUnsubMessageTrack(const sio::message::ptr& ack,
                                                               const std::shared_ptr<RemovalList>& items,
                                                               const std::shared_ptr<RecycleMap>& recycle) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const BatchAck decoded = DecodeBatchAck(BatchAckKind::kUnsubscribe, ack, this);
  if (!decoded.ok) {
    // The recycle map stays as it is on this path, so no group held for a session returns to the
    // pool.
    OnBatchUnsubscribeFailure(decoded.error_type, decoded.error_text, items);
    return;
  }
  const bool failed = AnswerEntries(decoded, *items,
                                    Prefix() + "OnBatchUnsubscribeAck can not find sub stream, subscription:",
                                    [&](const std::string& id) {
                                      auto group = recycle->find(id);
                                      // Usual for audio sessions, and for every session when
                                      // groups are not kept back, since neither puts anything in
                                      // the map.
                                      if (group == recycle->end()) return;
                                      sub_ssrc_pool_.UnuseSubSsrcGroup(group->second);
                                      // Erased so that a second entry for the same session cannot
                                      // return the group twice, and so that the map ends up
                                      // holding only the groups that were not given back.
                                      recycle->erase(group);
                                    });
  const bool omitted = SucceedUnanswered(*items);
  items->clear();
  if (failed || omitted) CollateAfterRemoval();
}

void ConferencePeerConnectionChannel2::OnBatchUnsubscribeFailure(int32_t type, const std::string& text,
                                                                 const std::shared_ptr<RemovalList>& items) {
  bool failed = false;
  for (StreamRemovalRequest& item : *items) {
    // Read before AnswerItem() clears it. An item without a failure callback is still emptied, but
    // it does not ask for a collate.
    if (item.on_failure) failed = true;
    AnswerItem(item, MakeError(type, text));
  }
  items->clear();
  if (failed) CollateAfterRemoval();
}

// ---- Local track removal -------------------------------------------------------------------

namespace {

// The layer removes a sent track only when the entry names its ssrcs: those
// the books recorded for it, else those the layer booked under its id.
zuv::base::TrackInfo LocalRemovalInfo(int32_t media_type, const std::string& stream_id, const std::string& track_id,
                                      const StreamPublicationBook& streams,
                                      const std::map<std::string, TrackPublicationRecord>& tracks,
                                      const std::vector<cricket::StreamParams>& booked) {
  // The sources are tried in order: the book of published streams, then that of published tracks,
  // then the layer's own list. The first book that knows the track decides, even if the ssrcs it
  // recorded are empty.
  auto published = streams.find(stream_id);
  if (published != streams.end()) {
    auto ssrcs = published->second.track_ssrcs.find(track_id);
    if (ssrcs != published->second.track_ssrcs.end()) {
      return MakeRemovalTrackInfo(media_type, stream_id, track_id, ssrcs->second);
    }
  }
  auto record = tracks.find(stream_id);
  if (record != tracks.end()) {
    for (const PublishedTrack& track : record->second.tracks) {
      if (track.track_id == track_id) return MakeRemovalTrackInfo(media_type, stream_id, track_id, track.ssrcs);
    }
  }
  // Reached when neither book knows the track, for example one that was added locally but never
  // published. If the layer has no entry under this id either, no ssrcs are filled in here.
  zuv::base::TrackInfo info = MakeRemovalTrackInfo(media_type, stream_id, track_id);
  for (const cricket::StreamParams& params : booked) {
    if (params.id == track_id) info.stream_params.ssrcs = params.ssrcs;
  }
  return info;
}

}  // namespace

void ConferencePeerConnectionChannel2::RemoveLocalTracks(
    const std::vector<std::shared_ptr<zuv::base::LocalStream>>& streams) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::RemoveLocalTracks, size: " << streams.size();
  const auto layer = track_batch_layer();
  // One snapshot serves every track of the call. Without a layer the list is empty, and only the
  // two books can supply ssrcs.
  const std::vector<cricket::StreamParams> booked = layer ? layer->SendParams() : std::vector<cricket::StreamParams>{};
  std::vector<zuv::base::TrackInfo> infos;
  for (const auto& stream : streams) {
    // Null streams and streams without media are passed over without an error; this method has no
    // callback through which to report them.
    if (!stream) continue;
    const auto media = stream->MediaStream();
    if (!media) continue;
    const std::string id = stream->Id();
    for (const auto& track : media->GetAudioTracks()) {
      // The books are only read: the publication records stay and no message goes to the server,
      // which sets this apart from the unpublish methods.
      infos.push_back(LocalRemovalInfo(0, id, track->id(), published_streams_, published_tracks_, booked));
    }
    for (const auto& track : media->GetVideoTracks()) {
      infos.push_back(LocalRemovalInfo(1, id, track->id(), published_streams_, published_tracks_, booked));
    }
  }
  // Called even when no track was found, with an empty list.
  RemoveTracks(Shared(std::move(infos)));
}

void ConferencePeerConnectionChannel2::RemoveLocalTracks(
    const std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>& tracks) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::RemoveLocalTracks, size: " << tracks.size();
  // The media streams' track lists are read in one call on the signalling
  // thread, where the engine's stream proxies run (from any other thread
  // each look-up is a blocking hop there). This thread serves synchronous
  // calls while it waits: one may drop the last hold on the channel (a leave
  // resetting the uplink), which stays alive until the removal returns.
  const std::shared_ptr<ConferencePeerConnectionChannel2> keep = weak_this_.lock();
  std::vector<std::pair<int32_t, size_t>> found;  // media type, index into `tracks`
  // Invoke() blocks until the lambda has returned, which is why it can fill `found` and read
  // `tracks` by reference.
  factory()->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("RemoveLocalTracks"), [&] {
    for (size_t i = 0; i < tracks.size(); ++i) {
      const auto& [stream, track_id] = tracks[i];
      if (!stream || track_id.empty()) continue;
      const auto media = stream->MediaStream();
      if (!media) continue;
      // Audio is tried first, and an id that matches neither kind is left out without an error.
      // The 0 and 1 are the same media types the unpublish methods pass for audio and video.
      if (media->FindAudioTrack(track_id)) {
        found.emplace_back(0, i);
      } else if (media->FindVideoTrack(track_id)) {
        found.emplace_back(1, i);
      }
    }
  });
  // The layer and the books are read only after the wait, so changes made by calls served in the
  // meantime are taken into account.
  const auto layer = track_batch_layer();
  const std::vector<cricket::StreamParams> booked = layer ? layer->SendParams() : std::vector<cricket::StreamParams>{};
  std::vector<zuv::base::TrackInfo> infos;
  for (const auto& [media_type, index] : found) {
    // The stream is known to be non-null, because only indices that passed the test in the lambda
    // are in `found`.
    const auto& [stream, track_id] = tracks[index];
    infos.push_back(LocalRemovalInfo(media_type, stream->Id(), track_id, published_streams_, published_tracks_, booked));
  }
  RemoveTracks(Shared(std::move(infos)));
}

}  // namespace zuv::conference
