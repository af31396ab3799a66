/*
 * Carries batches of track additions and removals through offer/answer rounds against a stored
 * answer instead of a fresh remote one. Submit and SetAnswer post RunNext, which takes one batch
 * once an answer is stored and signalling is stable. Start filters the batch and applies it to the
 * books send_ and receive_, Negotiate chains offer, local and remote description, and Finish
 * reports and posts the next run. busy_ admits one batch at a time. The books change on the
 * signalling thread only, while mutex_ lets other threads read them and guards the queue, the
 * answer and pc_.
 */
#include "media_engine/pc/track_batch_layer.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "absl/strings/match.h"
#include "api/make_ref_counted.h"
#include "api/units/time_delta.h"
#include "media/base/media_constants.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/rtc_base/log.h"
#include "pc/rtp_media_utils.h"
#include "pc/session_description.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

namespace {

// A batch waits this long between looks at a signalling state that is not
// stable (another negotiation of the connection is under way).
constexpr webrtc::TimeDelta kBusyRetry = webrtc::TimeDelta::Millis(10);
// A state that stays unstable this long (a negotiation that never ends)
// fails the waiting batch instead of holding the queue for ever.
constexpr int64_t kBusyLimitMs = 5000;

const char* Operation(TrackBatchKind kind) {
  return kind == TrackBatchKind::kAdd ? "AddTracks" : "RemoveTracks";
}

const char* KindName(cricket::MediaType type) {
  return type == cricket::MEDIA_TYPE_VIDEO ? "video" : "audio";
}

// The single-ssrc form audio takes on this engine: every "FID" group goes,
// and its retransmission ssrcs with it. True when something was stripped.
bool StripAudioFid(cricket::StreamParams& params) {
  bool stripped = false;
  for (auto it = params.ssrc_groups.begin(); it != params.ssrc_groups.end();) {
    if (it->semantics != cricket::kFidSsrcGroupSemantics) {
      ++it;
      continue;
    }
    // Starts at 1 because the first ssrc is the primary and stays: a group of {10, 11} takes 11
    // out of params.ssrcs and leaves 10.
    for (size_t i = 1; i < it->ssrcs.size(); ++i) {
      auto found = std::find(params.ssrcs.begin(), params.ssrcs.end(), it->ssrcs[i]);
      // The primary may repeat as its own partner: keep one copy.
      if (found != params.ssrcs.end() && it->ssrcs[i] != it->ssrcs[0]) params.ssrcs.erase(found);
    }
    // erase returns the group after this one, so the iterator is advanced by hand only for groups
    // that stay.
    it = params.ssrc_groups.erase(it);
    stripped = true;
  }
  return stripped;
}

// Why an entry cannot go into a description, or empty. `seen` holds the
// ssrcs in use (the book and the batch's earlier entries).
std::string Refusal(const TrackBatchEntry& entry, const std::map<uint32_t, cricket::MediaType>& seen) {
  const cricket::StreamParams& params = entry.params;
  // Groups are judged before the ssrc list, so an entry wrong in both is reported by its group.
  for (const cricket::SsrcGroup& group : params.ssrc_groups) {
    if (group.ssrcs.empty()) return "empty " + group.semantics + " group";
    if (group.semantics == cricket::kFidSsrcGroupSemantics && group.ssrcs.size() >= 2 &&
        group.ssrcs[0] == group.ssrcs[1]) {
      return "rtx ssrc equals its primary " + std::to_string(group.ssrcs[0]);
    }
    for (uint32_t ssrc : group.ssrcs) {
      if (!params.has_ssrc(ssrc)) return group.semantics + " group names ssrc " + std::to_string(ssrc) + " not listed";
    }
  }
  // Repeats inside the entry need a set of their own: CheckEntries adds an entry's ssrcs to `seen`
  // only after accepting it.
  std::set<uint32_t> own;
  for (uint32_t ssrc : params.ssrcs) {
    if (ssrc == 0) return "ssrc 0";
    if (!own.insert(ssrc).second) return "duplicate ssrc " + std::to_string(ssrc);
    auto it = seen.find(ssrc);
    if (it == seen.end()) continue;
    // A clash across kinds is worded apart from a plain duplicate: audio ssrc 7 against a booked
    // video 7 gives "audio ssrc 7 equals a video ssrc", while video against video gives "duplicate
    // ssrc 7".
    if (it->second != entry.media_type) {
      return std::string(KindName(entry.media_type)) + " ssrc " + std::to_string(ssrc) + " equals " +
             (it->second == cricket::MEDIA_TYPE_VIDEO ? "a video" : "an audio") + " ssrc";
    }
    return "duplicate ssrc " + std::to_string(ssrc);
  }
  return {};
}

// A rejected section, or one without a media description, matches no kind, so AddReceiveParams
// goes on to the next section.
bool SameKind(const cricket::ContentInfo& content, cricket::MediaType type) {
  const cricket::MediaContentDescription* media = content.media_description();
  return media && !content.rejected && media->type() == type;
}

// Whether a video section of `description` names flexfec-03 (the engine
// offers it only with FlexFEC-03 on).
bool NamesFlexfec(const webrtc::SessionDescriptionInterface& description) {
  if (!description.description()) return false;
  for (const cricket::ContentInfo& content : description.description()->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    if (!media || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
    for (const cricket::VideoCodec& codec : media->as_video()->codecs()) {
      if (absl::EqualsIgnoreCase(codec.name, cricket::kFlexfecCodecName)) return true;
    }
  }
  return false;
}

// `description` through the FlexFEC guard (fec_sdp.h), judged by `local`
// (this side's text; empty: `description`'s own): itself when nothing is
// removed, null when the guarded text does not parse. `text` gets the
// description's text as it leaves.
std::unique_ptr<webrtc::SessionDescriptionInterface> FlexfecGuarded(
    std::unique_ptr<webrtc::SessionDescriptionInterface> description, const std::string& local, const char* which,
    std::string* text) {
  std::string sdp;
  description->ToString(&sdp);
  const std::string kept = fec::WithFlexfecOnlyForGroupedTracks(sdp, local.empty() ? sdp : local, which);
  if (text) *text = kept;
  // Only a changed text is parsed again; otherwise the original object goes on without a round
  // trip through SDP.
  if (kept == sdp) return description;
  return webrtc::CreateSessionDescription(description->GetType(), kept);
}

}  // namespace

// The layer has to be owned by a shared_ptr: its tasks take weak_from_this, and Close calls
// shared_from_this, which throws when there is no such owner.
std::shared_ptr<TrackBatchLayer> TrackBatchLayer::Create(rtc::Thread* signaling_thread,
                                                         rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
                                                         OfferAnswerOptions options) {
  return std::shared_ptr<TrackBatchLayer>(new TrackBatchLayer(signaling_thread, std::move(pc), options));
}

TrackBatchLayer::TrackBatchLayer(rtc::Thread* signaling_thread,
                                 rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
                                 OfferAnswerOptions options)
    : signaling_thread_(signaling_thread), options_(options), pc_(std::move(pc)) {}

TrackBatchLayer::~TrackBatchLayer() = default;

// A null answer is ignored, so a stored answer can be replaced but not cleared. Batches submitted
// earlier wait in the queue until this posts a run. A batch already negotiating copies the answer
// only in RemoteAnswer, so it uses a replacement that arrives before that step.
void TrackBatchLayer::SetAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
  if (!answer) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  PostRunNext();
}

bool TrackBatchLayer::has_answer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_ != nullptr;
}

// Only queues the batch, so `done` runs later, in a task on the signalling thread, and not inside
// this call. Batches start in the order they were queued.
void TrackBatchLayer::Submit(TrackBatchKind kind, std::vector<TrackBatchEntry> entries, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Batch{kind, std::move(entries), std::move(done)});
  }
  PostRunNext();
}

// The observer is set in a task because Report reads it on the signalling thread without the
// mutex. Results reported before that task runs go to the previous observer.
void TrackBatchLayer::SetBatchObserver(Done observer) {
  signaling_thread_->PostTask([weak = weak_from_this(), observer = std::move(observer)]() mutable {
    if (auto self = weak.lock()) self->observer_ = std::move(observer);
  });
}

// closed_ is set at once, so a run already posted ends the waiting batches. The connection and
// senders are released in the task, on the signalling thread. A batch under negotiation is not
// interrupted: its next successful step finds Pc() null and finishes as kClosed.
void TrackBatchLayer::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // The layer may be the last owner: it goes with the task.
  signaling_thread_->PostTask([self = shared_from_this()] {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->pc_ = nullptr;
      for (auto& [id, track] : self->send_) track.sender = nullptr;
    }
    // Ends the waiting batches when the layer is idle. While a batch is running this returns at
    // once, and Finish posts another run.
    self->RunNext();
  });
}

size_t TrackBatchLayer::pending_batches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::vector<cricket::StreamParams> TrackBatchLayer::SendParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<cricket::StreamParams> result;
  for (const auto& [id, track] : send_) result.push_back(track.params);
  return result;
}

std::vector<cricket::StreamParams> TrackBatchLayer::ReceiveParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<cricket::StreamParams> result;
  for (const auto& [id, track] : receive_) result.push_back(track.params);
  return result;
}

std::vector<std::string> TrackBatchLayer::TracksOfStream(const std::string& stream_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const auto& [id, track] : send_) {
    // Comparing the first stream id is enough, since CheckEntries gives every booked track exactly
    // one.
    if (track.params.first_stream_id() == stream_id) result.push_back(id);
  }
  for (const auto& [id, track] : receive_) {
    if (track.params.first_stream_id() == stream_id) result.push_back(id);
  }
  return result;
}

// The caller holds mutex_. All ssrcs of a track count, those of its groups included, so a new
// track cannot take another's retransmission or FEC ssrc.
std::map<uint32_t, cricket::MediaType> TrackBatchLayer::BookedSsrcsLocked() const {
  std::map<uint32_t, cricket::MediaType> booked;
  for (const auto& [id, track] : send_) {
    for (uint32_t ssrc : track.params.ssrcs) booked.emplace(ssrc, track.media_type);
  }
  for (const auto& [id, track] : receive_) {
    for (uint32_t ssrc : track.params.ssrcs) booked.emplace(ssrc, track.media_type);
  }
  return booked;
}

// Returns indices into `entries`, which it also edits in place; refused and reasons run in
// parallel. With nothing booked and entries of one kind with ssrcs {5}, {5, 6} and {6}, the first
// is accepted and the second refused for 5. The third is then accepted, because a refused entry's
// ssrcs are not added to `seen`.
TrackBatchLayer::Checked TrackBatchLayer::CheckEntries(std::vector<TrackBatchEntry>& entries,
                                                       const std::map<uint32_t, cricket::MediaType>& booked) {
  Checked checked;
  std::map<uint32_t, cricket::MediaType> seen = booked;
  for (size_t i = 0; i < entries.size(); ++i) {
    TrackBatchEntry& entry = entries[i];
    if (entry.media_type == cricket::MEDIA_TYPE_AUDIO && StripAudioFid(entry.params)) {
      VELA_LOG(INFO) << "AddTracks audio rtx group stripped, track_id=" << entry.params.id
                     << ", stream_id=" << entry.stream_id;
    }
    std::string reason = Refusal(entry, seen);
    if (!reason.empty()) {
      VELA_LOG(WARNING) << "AddTracks refused, track_id=" << entry.params.id << ", stream_id=" << entry.stream_id
                        << ": " << reason;
      checked.refused.push_back(i);
      checked.reasons.push_back(std::move(reason));
      continue;
    }
    // Replaces whatever stream ids the parameters brought: the book is searched by
    // first_stream_id, which therefore has to be the entry's stream.
    entry.params.set_stream_ids({entry.stream_id});
    for (uint32_t ssrc : entry.params.ssrcs) seen.emplace(ssrc, entry.media_type);
    checked.accepted.push_back(i);
  }
  return checked;
}

// ---- Signalling thread ------------------------------------------------------

void TrackBatchLayer::PostRunNext() {
  // The weak pointer keeps a queued run from prolonging the layer's life. Surplus runs do no work,
  // as RunNext returns when it is busy or the queue is empty.
  signaling_thread_->PostTask([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->RunNext();
  });
}

// For batches that leave the queue without Start. They changed neither book, so there is nothing
// to roll back and the result's lists stay empty.
void TrackBatchLayer::EndUnstarted(Batch& batch, TrackBatchStatus status, const std::string& error) {
  TrackBatchResult result;
  result.kind = batch.kind;
  result.status = status;
  result.error = error;
  Report(batch, result);
}

// Runs on the signalling thread with mutex_ released. The callbacks may therefore call Submit or
// the getters, which lock that mutex themselves and would deadlock under it.
void TrackBatchLayer::Report(const Batch& batch, const TrackBatchResult& result) {
  if (batch.done) batch.done(result);
  if (observer_) observer_(result);
}

void TrackBatchLayer::RunNext() {
  RTC_DCHECK_RUN_ON(signaling_thread_);
  // No retry is needed here: Finish posts a run when the current batch ends.
  if (busy_) return;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  Batch batch;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty()) return;
    // Tested before the answer, so that batches still waiting for a first answer also end when the
    // layer closes.
    if (closed_ || !pc_) {
      // The whole queue is swapped out and the lock released before the callbacks run. A batch
      // that a callback submits goes into the fresh queue and is ended by its own posted run.
      std::deque<Batch> doomed;
      doomed.swap(queue_);
      lock.unlock();
      for (Batch& b : doomed) EndUnstarted(b, TrackBatchStatus::kClosed, "closed");
      return;
    }
    if (!answer_) return;  // SetAnswer runs the queue
    pc = pc_;
    const auto state = pc->signaling_state();
    if (state != webrtc::PeerConnectionInterface::kStable) {
      const int64_t now = rtc::TimeMillis();
      // Zero means that no wait is under way. If the first look is at 1000 ms, the retries go on
      // up to 5999 ms; at 6000 ms the difference is 5000, no longer below the limit, and the front
      // batch fails.
      if (unstable_since_ms_ == 0) unstable_since_ms_ = now;
      if (now - unstable_since_ms_ < kBusyLimitMs) {
        lock.unlock();
        signaling_thread_->PostDelayedTask(
            [weak = weak_from_this()] {
              if (auto self = weak.lock()) self->RunNext();
            },
            kBusyRetry);
        return;
      }
      batch = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Resetting the clock gives the next batch a full wait of its own instead of failing it on
      // its first look.
      unstable_since_ms_ = 0;
      const std::string error = "signalling state " + std::to_string(static_cast<int>(state)) + " not stable";
      VELA_LOG(ERROR) << Operation(batch.kind) << " abort, " << error;
      EndUnstarted(batch, TrackBatchStatus::kFailed, error);
      PostRunNext();
      return;
    }
    // A stable state ends the wait, so separate short negotiations do not add up to the limit.
    unstable_since_ms_ = 0;
    batch = std::move(queue_.front());
    queue_.pop_front();
  }
  Start(std::move(batch));
}

void TrackBatchLayer::Start(Batch batch) {
  // Set before anything else and cleared only in Finish, so every path from here has to end there
  // or the queue stops.
  busy_ = true;
  started_ms_ = rtc::TimeMillis();
  current_result_ = TrackBatchResult();
  current_result_.kind = batch.kind;
  current_ = std::move(batch);
  const char* op = Operation(current_.kind);
  // Skip rules, shared by both kinds.
  std::vector<TrackBatchEntry> taken;
  // Entries dropped by these rules are counted as skipped, whereas those that fail a check in
  // ApplyAdd are listed by id as refused.
  for (TrackBatchEntry& entry : current_.entries) {
    const bool directed = entry.direction == webrtc::RtpTransceiverDirection::kSendOnly ||
                          entry.direction == webrtc::RtpTransceiverDirection::kRecvOnly;
    if (!directed || entry.stream_id.empty() || entry.params.ssrcs.empty()) {
      VELA_LOG(WARNING) << op << " track direction inactive or ssrcs empty, stream_id=" << entry.stream_id;
      ++current_result_.skipped;
      continue;
    }
    // Received audio marked selective gets in only as an audio-group entry; AudioGroupEntry sets
    // both flags for that reason.
    if (entry.direction == webrtc::RtpTransceiverDirection::kRecvOnly &&
        entry.media_type == cricket::MEDIA_TYPE_AUDIO && entry.selective_audio && !entry.audio_group) {
      VELA_LOG(INFO) << op << " selective audio ignore.";
      ++current_result_.skipped;
      continue;
    }
    taken.push_back(std::move(entry));
  }
  // The kept entries have been moved to `taken`. current_ itself stays, since Finish needs its
  // callback and the log lines its kind.
  current_.entries.clear();
  if (current_.kind == TrackBatchKind::kAdd) {
    ApplyAdd(taken, current_result_);
  } else {
    ApplyRemove(taken, current_result_);
  }
  // Without a change to the books there is nothing to negotiate. The status is kNegotiated even
  // when every entry was refused or skipped, so a caller has to read those fields as well.
  if (current_result_.applied.empty()) {
    Finish(TrackBatchStatus::kNegotiated, {});
    return;
  }
  Negotiate();
}

// Works in three steps: settle each entry's id and kind, check the ssrcs, then book. The lock is
// released for the ssrc check, which works on a copy. The books cannot change meanwhile, because
// their writers all run on this thread.
void TrackBatchLayer::ApplyAdd(std::vector<TrackBatchEntry>& entries, TrackBatchResult& result) {
  std::vector<TrackBatchEntry> candidates;
  std::map<uint32_t, cricket::MediaType> booked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TrackBatchEntry& entry : entries) {
      const bool send = entry.direction == webrtc::RtpTransceiverDirection::kSendOnly;
      if (send) {
        if (!entry.track) {
          VELA_LOG(WARNING) << "AddTracks refused, stream_id=" << entry.stream_id << ": no track";
          result.refused.push_back(entry.params.id);
          continue;
        }
        // The engine's sender takes the track's id; the parameters follow it.
        if (entry.params.id != entry.track->id()) {
          // An empty id is filled in silently; only an id that differs from the track's is worth a
          // warning.
          if (!entry.params.id.empty()) {
            VELA_LOG(WARNING) << "AddTracks, parameters id " << entry.params.id << " follows track id "
                              << entry.track->id();
          }
          // KeepParams later looks up the offer's streams in the book by this id.
          entry.params.id = entry.track->id();
        }
        // Both sides ask "is it video", so an audio track with an audio entry compares false with
        // false and matches.
        const bool kind_matches = (entry.track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) ==
                                  (entry.media_type == cricket::MEDIA_TYPE_VIDEO);
        if (!kind_matches) {
          VELA_LOG(WARNING) << "AddTracks refused, track_id=" << entry.params.id << ": track kind "
                            << entry.track->kind() << " is not " << KindName(entry.media_type);
          result.refused.push_back(entry.params.id);
          continue;
        }
      } else if (entry.params.id.empty()) {
        // A received track without an id gets one from its stream, kind and first ssrc: stream
        // "s1", video, ssrc 1234 becomes "s1_video_1234".
        entry.params.id = entry.stream_id + "_" + KindName(entry.media_type) + "_" +
                          std::to_string(entry.params.first_ssrc());
      }
      // Ids are unique across both books, since RollBackAdds erases an id from each of them. The
      // loop over the candidates catches a repeat within this batch, which is not booked yet.
      bool booked = send_.count(entry.params.id) || receive_.count(entry.params.id);
      for (const TrackBatchEntry& earlier : candidates) booked = booked || earlier.params.id == entry.params.id;
      if (booked) {
        VELA_LOG(WARNING) << "AddTracks refused, track_id=" << entry.params.id << ", stream_id=" << entry.stream_id
                          << ": track already added";
        result.refused.push_back(entry.params.id);
        continue;
      }
      candidates.push_back(std::move(entry));
    }
    // This is the map declared before the lock; the bool of the same name ended with the loop
    // body.
    booked = BookedSsrcsLocked();
  }
  const Checked checked = CheckEntries(candidates, booked);
  for (size_t index : checked.refused) result.refused.push_back(candidates[index].params.id);

  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t index : checked.accepted) {
    TrackBatchEntry& entry = candidates[index];
    // A copy, because the parameters are moved into the book before the id is used again.
    const std::string id = entry.params.id;
    // A received track is only booked here. It reaches the engine when AddReceiveParams writes it
    // into the answer.
    if (entry.direction == webrtc::RtpTransceiverDirection::kRecvOnly) {
      receive_[id] = ReceiveTrack{entry.media_type, std::move(entry.params),
                                  entry.audio_group && entry.media_type == cricket::MEDIA_TYPE_AUDIO};
      result.applied.push_back(id);
      continue;
    }
    // A sent track is booked only after the engine has accepted it, so a failed AddTrack leaves no
    // entry behind.
    auto added = pc_->AddTrack(entry.track, {entry.stream_id});
    if (!added.ok()) {
      VELA_LOG(WARNING) << "AddTracks refused, track_id=" << id << ": " << added.error().message();
      result.refused.push_back(id);
      continue;
    }
    send_[id] = SendTrack{entry.media_type, std::move(entry.params), added.MoveValue()};
    result.applied.push_back(id);
  }
}

void TrackBatchLayer::ApplyRemove(std::vector<TrackBatchEntry>& entries, TrackBatchResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TrackBatchEntry& entry : entries) {
    // Gives the entry the same form that CheckEntries gave the booked audio track.
    if (entry.media_type == cricket::MEDIA_TYPE_AUDIO) StripAudioFid(entry.params);
    const bool send = entry.direction == webrtc::RtpTransceiverDirection::kSendOnly;
    // The tracks the entry names: by id, or every one of its stream.
    std::vector<std::string> named;
    // The ids are collected first because the loop below erases from the book, which must not
    // happen while it is being iterated. A given id decides alone; the stream is compared only
    // when the id is empty.
    auto collect = [&](const auto& book) {
      for (const auto& [id, track] : book) {
        if (track.media_type != entry.media_type) continue;
        if (entry.params.id.empty() ? track.params.first_stream_id() == entry.stream_id : id == entry.params.id) {
          named.push_back(id);
        }
      }
    };
    if (send) {
      collect(send_);
    } else {
      collect(receive_);
    }
    if (named.empty()) {
      VELA_LOG(WARNING) << "RemoveTracks no such track, track_id=" << entry.params.id
                        << ", stream_id=" << entry.stream_id;
      ++result.skipped;
      continue;
    }
    for (const std::string& id : named) {
      // A reference into the book, valid only until the erase below. With a booked first ssrc of
      // 200, an entry listing {100, 101} is stale and is skipped, while one listing 200 removes
      // the track.
      const cricket::StreamParams& booked = send ? send_[id].params : receive_[id].params;
      // An entry of an earlier publication of the same track carries other
      // ssrcs: the track now booked is not its to remove.
      if (!entry.params.has_ssrc(booked.first_ssrc())) {
        VELA_LOG(WARNING) << "RemoveTracks stale entry, track_id=" << id << ", booked ssrc " << booked.first_ssrc()
                          << " not in the entry";
        ++result.skipped;
        continue;
      }
      if (send) {
        // The engine goes first: if it refuses, the track stays booked and the book still agrees
        // with the connection.
        const webrtc::RTCError removed = pc_->RemoveTrackOrError(send_[id].sender);
        if (!removed.ok()) {
          VELA_LOG(WARNING) << "RemoveTracks refused, track_id=" << id << ": " << removed.message();
          result.refused.push_back(id);
          continue;
        }
        send_.erase(id);
      } else {
        receive_.erase(id);
      }
      result.applied.push_back(id);
    }
  }
}

// Puts the booked ssrcs and groups into the offer in place of those the engine generated, so that
// the local description announces what the caller submitted. It has to run on every offer, since
// each new one is built by the engine.
void TrackBatchLayer::KeepParams(webrtc::SessionDescriptionInterface* offer) const {
  if (!offer || !offer->description()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (send_.empty()) return;
  for (cricket::ContentInfo& content : offer->description()->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    for (cricket::StreamParams& stream : media->mutable_streams()) {
      auto it = send_.find(stream.id);
      // A stream without a booked track of the same id and kind keeps the engine's parameters.
      if (it == send_.end() || it->second.media_type != media->type()) continue;
      // Copied rather than moved, because the book needs the parameters again for later offers.
      // The cname and stream ids remain the engine's.
      cricket::StreamParams ours = it->second.params;
      ours.cname = stream.cname;
      ours.set_stream_ids(stream.stream_ids());
      stream = std::move(ours);
    }
  }
}

// Builds the answer for one round. SetRemoteDescription consumes its argument, so the stored
// answer is cloned and stays available for the next batch.
std::unique_ptr<webrtc::SessionDescriptionInterface> TrackBatchLayer::RemoteAnswer(const std::string& local) const {
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer_) answer = answer_->Clone();
  }
  if (!answer || !answer->description()) return nullptr;
  // An empty `local` means that the offer named no flexfec-03, and the answer then skips the
  // guard.
  if (!local.empty() && NamesFlexfec(*answer)) {
    answer = FlexfecGuarded(std::move(answer), local, "remote", nullptr);
    if (!answer || !answer->description()) return nullptr;
  }
  // Called with the lock released, as it takes mutex_ itself. Coming after the guard, the received
  // streams do not pass through its text form.
  AddReceiveParams(answer.get());
  return answer;
}

void TrackBatchLayer::AddReceiveParams(webrtc::SessionDescriptionInterface* answer) const {
  if (!answer || !answer->description()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  cricket::SessionDescription* description = answer->description();
  // The flag is added to those the answer already has, so its own form of stream signalling is
  // kept.
  if (!receive_.empty()) {
    description->set_msid_signaling(description->msid_signaling() | cricket::kMsidSignalingSsrcAttribute);
  }
  for (const cricket::MediaType type : {cricket::MEDIA_TYPE_AUDIO, cricket::MEDIA_TYPE_VIDEO}) {
    // The first live m-section of the kind carries every track of it.
    cricket::ContentInfo* target = nullptr;
    for (cricket::ContentInfo& content : description->contents()) {
      if (SameKind(content, type)) {
        target = &content;
        break;
      }
    }
    // An answer without a live section of this kind cannot carry its tracks, so they are left out
    // of this round and stay booked.
    if (!target) continue;
    cricket::MediaContentDescription* media = target->media_description();
    bool received = false;
    for (const auto& [id, track] : receive_) {
      if (track.media_type != type) continue;
      // A stream already present under this id is not added twice, but it still counts as received
      // for the direction.
      if (!cricket::GetStreamByIds(media->streams(), track.params.id)) media->AddStream(track.params);
      received = true;
    }
    // With sent video and no received video the section becomes receive-only, seen from the
    // answerer; with both it becomes send-receive. With neither, the answer's own direction stays.
    bool sent = false;
    for (const auto& [id, track] : send_) sent = sent || track.media_type == type;
    // The answer was given once, maybe before anything was sent or received
    // in the section: it follows the book (from the answerer's side: it
    // receives what we send, sends what we receive).
    if (sent || received) media->set_direction(webrtc::RtpTransceiverDirectionFromSendRecv(received, sent));
  }
}

// The entry serves for removal as well as for adding: the same stream and ssrc give the same id,
// and the ssrc passes ApplyRemove's check for stale entries.
TrackBatchEntry TrackBatchLayer::AudioGroupEntry(const std::string& stream_id, uint32_t ssrc) {
  TrackBatchEntry entry;
  entry.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  entry.media_type = cricket::MEDIA_TYPE_AUDIO;
  entry.stream_id = stream_id;
  entry.params.id = AudioGroupTrackId(stream_id, ssrc);
  entry.params.ssrcs = {ssrc};
  entry.selective_audio = true;
  entry.audio_group = true;
  return entry;
}

// Stream "s1" with ssrc 42 gives "s1_audio_group_42", which differs from the "s1_audio_42" that
// ApplyAdd would generate.
std::string TrackBatchLayer::AudioGroupTrackId(const std::string& stream_id, uint32_t ssrc) {
  return stream_id + "_audio_group_" + std::to_string(ssrc);
}

bool TrackBatchLayer::SetAudioGroupVolume(double volume) {
  // The isfinite test is needed for NaN, for which both comparisons are false. Zero and
  // kMaxOutputVolume themselves are accepted.
  if (!std::isfinite(volume) || volume < 0 || volume > kMaxOutputVolume) {
    VELA_LOG(WARNING) << "SetAudioGroupVolume refused, volume: " << volume;
    return false;
  }
  {
    // True means stored, not yet applied. The task reads the value when it runs, so after quick
    // calls with 0.2 and 0.8 both tasks may apply 0.8.
    std::lock_guard<std::mutex> lock(mutex_);
    audio_group_volume_ = volume;
    // Until this is set, ApplyAudioGroupVolume leaves the engine's volumes alone.
    audio_group_volume_set_ = true;
  }
  signaling_thread_->PostTask([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ApplyAudioGroupVolume(nullptr);
  });
  return true;
}

std::optional<double> TrackBatchLayer::audio_group_volume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_group_volume_set_ ? std::optional<double>(audio_group_volume_) : std::nullopt;
}

std::vector<uint32_t> TrackBatchLayer::AudioGroupSsrcs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> ssrcs;
  for (const auto& [id, track] : receive_) {
    if (track.audio_group) ssrcs.push_back(track.params.first_ssrc());
  }
  return ssrcs;
}

// A null `track_ids` means every booked audio-group track; a list narrows that to the tracks just
// added. Ids in the list that are not audio-group tracks are ignored.
void TrackBatchLayer::ApplyAudioGroupVolume(const std::vector<std::string>* track_ids) {
  RTC_DCHECK_RUN_ON(signaling_thread_);
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  double volume = 1;
  std::set<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!audio_group_volume_set_ || !pc_) return;
    pc = pc_;
    volume = audio_group_volume_;
    for (const auto& [id, track] : receive_) {
      if (!track.audio_group) continue;
      if (!track_ids || std::find(track_ids->begin(), track_ids->end(), id) != track_ids->end()) ids.insert(id);
    }
  }
  if (ids.empty()) return;
  size_t set = 0;
  // Runs without the mutex, on the ids and connection copied above. A booked track with no
  // matching receiver or no source is passed over, and the log shows the gap, for example "1 of
  // 2".
  for (const auto& receiver : pc->GetReceivers()) {
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind || !ids.count(track->id())) continue;
    auto* audio = static_cast<webrtc::AudioTrackInterface*>(track.get());
    if (!audio->GetSource()) continue;
    audio->GetSource()->SetVolume(volume);
    ++set;
  }
  VELA_LOG(INFO) << "SetAudioGroupVolume, volume: " << volume << ", streams: " << set << " of " << ids.size();
}

// Returns a counted reference, so the connection stays alive for the caller's step even if the
// layer lets go of it meanwhile.
rtc::scoped_refptr<webrtc::PeerConnectionInterface> TrackBatchLayer::Pc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pc_;
}

// Starts the chain of asynchronous steps. Each callback holds the layer weakly and asks Pc()
// again, because the layer may have gone or been closed between steps. Every outcome that still
// finds the layer ends in Finish.
void TrackBatchLayer::Negotiate() {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = Pc();
  if (!pc) return Finish(TrackBatchStatus::kClosed, "closed");
  current_result_.renegotiated = true;
  std::weak_ptr<TrackBatchLayer> weak = weak_from_this();
  auto failed = [weak](const std::string& step, const webrtc::RTCError& error) {
    if (auto self = weak.lock()) {
      VELA_LOG(ERROR) << Operation(self->current_.kind) << " " << step << " failed: " << error.message();
      self->Finish(TrackBatchStatus::kFailed, step + ": " + error.message());
    }
  };
  auto on_offer = [weak, failed](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
    auto self = weak.lock();
    if (!self) return;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = self->Pc();
    if (!pc) return self->Finish(TrackBatchStatus::kClosed, "closed");
    // Has to come before the FlexFEC guard, which judges the offer by its groups: the booked
    // parameters bring those in.
    self->KeepParams(offer.get());
    // FlexFEC-03 only for sent tracks with their FEC-FR groups, in the offer
    // and in the stored answer applied again (its send codecs): the engine's
    // sender stops the process on a FlexFEC stream of no SSRC. The guarded
    // offer's text judges the answer; none without FlexFEC-03.
    std::string local;
    if (NamesFlexfec(*offer)) {
      offer = FlexfecGuarded(std::move(offer), {}, "local", &local);
      if (!offer) {
        return failed("SetLocalDescription", webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR,
                                                              "the offer without flexfec-03 does not parse"));
      }
    }
    // Measured from the start of the batch, like local_ms_: an offer time of 20 ms and a local
    // time of 35 ms mean that the local step took about 15 ms.
    self->offer_ms_ = rtc::TimeMillis() - self->started_ms_;
    pc->SetLocalDescription(
        std::move(offer), rtc::make_ref_counted<LocalSdpSet>([weak, failed, local](const webrtc::RTCError& error) {
          auto self = weak.lock();
          if (!self) return;
          if (!error.ok()) return failed("SetLocalDescription", error);
          rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = self->Pc();
          if (!pc) return self->Finish(TrackBatchStatus::kClosed, "closed");
          self->local_ms_ = rtc::TimeMillis() - self->started_ms_;
          // Built only now, so it reflects the books and the stored answer as they are after the
          // local step. An answer can be applied only once the local offer is in place.
          std::unique_ptr<webrtc::SessionDescriptionInterface> answer = self->RemoteAnswer(local);
          if (!answer) {
            return failed("SetRemoteDescription",
                          webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "the stored answer does not copy"));
          }
          pc->SetRemoteDescription(
              std::move(answer), rtc::make_ref_counted<RemoteSdpSet>([weak, failed](const webrtc::RTCError& error) {
                auto self = weak.lock();
                if (!self) return;
                if (!error.ok()) return failed("SetRemoteDescription", error);
                self->Finish(TrackBatchStatus::kNegotiated, {});
              }));
        }));
  };
  pc->CreateOffer(rtc::make_ref_counted<SdpCreated>(
                      on_offer, [failed](const webrtc::RTCError& error) { failed("CreateOffer", error); })
                      .get(),
                  options_);
}

void TrackBatchLayer::RollBackAdds() {
  // The descriptions never carried them: a later offer must not either.
  std::lock_guard<std::mutex> lock(mutex_);
  // Frees the ids and ssrcs, so the same tracks can be submitted again. The ids move from applied
  // to refused, and the caller sees none of them as added.
  for (const std::string& id : current_result_.applied) {
    auto sent = send_.find(id);
    if (sent != send_.end()) {
      // The connection is null once the layer has closed; the book is cleaned up all the same.
      if (pc_ && sent->second.sender) pc_->RemoveTrackOrError(sent->second.sender);
      send_.erase(sent);
    }
    receive_.erase(id);
    current_result_.refused.push_back(id);
  }
  current_result_.applied.clear();
}

void TrackBatchLayer::Finish(TrackBatchStatus status, const std::string& error) {
  // A batch ends once: a second call for it finds busy_ false and returns, so its callback is not
  // run again.
  if (!busy_) return;
  current_result_.status = status;
  current_result_.error = error;
  busy_ = false;
  // Done before the log and the report, so both show the final lists. Only failed additions are
  // undone; a failed removal stays out of the book.
  if (status == TrackBatchStatus::kFailed && current_result_.kind == TrackBatchKind::kAdd) RollBackAdds();
  if (current_result_.renegotiated) {
    VELA_LOG(INFO) << Operation(current_result_.kind) << " renegotiated, tracks: " << current_result_.applied.size()
                   << ", offer: " << offer_ms_ << " ms, local: " << local_ms_
                   << " ms, done: " << rtc::TimeMillis() - started_ms_ << " ms";
  }
  // New audio-group streams take the kept volume.
  if (status == TrackBatchStatus::kNegotiated && current_result_.kind == TrackBatchKind::kAdd) {
    ApplyAudioGroupVolume(&current_result_.applied);
  }
  // The batch and its result are moved to locals and the members reset before the callbacks run,
  // which then find the layer idle.
  Batch batch = std::move(current_);
  current_ = Batch{};
  const TrackBatchResult result = std::move(current_result_);
  current_result_ = TrackBatchResult();
  Report(batch, result);
  // The next batch starts in a task of its own, outside the engine's
  // observer call that ended this one.
  PostRunNext();
}

}  // namespace vela::media
