// The audio-group part of the one-connection channel: the publish
// statistics' bandwidth index, the audio ssrc groups the server announces
// for selectively forwarded streams (each becomes a receive stream of the
// base's Plan B connection), their output volume, and the close request of
// the server side of the connection.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"

namespace zuv::conference {

using onepc_internal::kVideoSourceScreenCast;
using onepc_internal::MakeError;
using zuv::base::SsrcGroupMap;

namespace {

// A close request on a channel without connection id.
constexpr int32_t kNoConnectionId = 3001;
// Sent to the failure callback together with kNoConnectionId when SendClosePeerConnection finds
// connection_id_ empty.
constexpr char kNoConnectionIdText[] = "Invalid connection id.";

// These three names serve both as the key of a record and as the module its sources are looked up
// under in the registry, so a changed name would find no values.
constexpr char kAudioSendStream[] = "audio_send_stream";
constexpr char kVideoSendStream[] = "video_send_stream";
constexpr char kBwe[] = "bwe";

// What `before` holds that `after` does not, by stream id.
SsrcGroupMap Departed(const SsrcGroupMap& before, const SsrcGroupMap& after) {
  // The comparison is by ssrc: with before {A: 10→11, 12→13} and after {A: 12→13, 14→15} the
  // result is {A: 10→11}. An ssrc that stays with another paired value does not count as departed.
  SsrcGroupMap departed;
  for (const auto& [stream_id, groups] : before) {
    auto kept = after.find(stream_id);
    for (const auto& [ssrc, rtx] : groups) {
      // A stream absent from `after` departs with all its ssrcs. The stream's entry is created by
      // its first departed ssrc, so an empty result means that nothing left.
      if (kept == after.end() || !kept->second.count(ssrc)) departed[stream_id][ssrc] = rtx;
    }
  }
  return departed;
}

// `groups` without the streams announcing more groups than the bound.
SsrcGroupMap Bounded(const SsrcGroupMap& groups) {
  SsrcGroupMap bounded;
  for (const auto& [stream_id, entries] : groups) {
    // A size equal to the bound passes. One more drops the stream's whole map, not just the
    // surplus, and the loop goes on with the other streams.
    if (entries.size() > ConferencePeerConnectionChannel2::kMaxAudioGroupsPerStream) {
      VELA_LOG(WARNING) << "Audio ssrc groups ignored, stream_id:" << stream_id << ", groups:" << entries.size();
      continue;
    }
    bounded.emplace(stream_id, entries);
  }
  return bounded;
}

}  // namespace

// One close request and its outcome, shared between the channel and the two signalling callbacks.
// It is answered once; a succeeded one stays in pending_close_ to answer later calls for the same
// connection id, a failed one is dropped so that the next call sends anew.
struct ConferencePeerConnectionChannel2::PendingClose {
  std::string connection_id;
  bool answered = false;
  bool succeeded = false;
  // Every caller while the request runs; answered together.
  std::vector<std::pair<SuccessCallback, FailureCallback>> waiters;

  // SDK thread.
  void Answer(const zuv::base::Exception* error) {
    if (answered) return;
    // The outcome is set and the waiters are moved out before a callback runs. A callback may call
    // SendClosePeerConnection again; it then meets an answered request and cannot alter the list
    // being walked.
    answered = true;
    succeeded = error == nullptr;
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& [on_success, on_failure] : waiting) {
      if (!error) {
        if (on_success) on_success();
      } else if (on_failure) {
        on_failure(MakeError(static_cast<int32_t>(error->Type()), error->Message()));
      }
    }
  }
};

// Appends the cancellation to `answers` instead of calling the waiters here; they hear of it when
// the caller runs the collected functions. An answered request has no waiters left and adds
// nothing.
void ConferencePeerConnectionChannel2::TeardownAudioGroups(std::vector<std::function<void()>>& answers) {
  if (!pending_close_ || pending_close_->answered) return;
  // The closure takes over the request, so it needs nothing of the channel when it runs. If the
  // request was answered in the meantime, Answer returns at once.
  answers.push_back([pending = std::move(pending_close_)] {
    const zuv::base::Exception cancelled(zuv::base::ExceptionType{kAckCancelled}, kCancelledText);
    pending->Answer(&cancelled);
  });
  pending_close_ = nullptr;
}

// ---- Bandwidth index ------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>* items) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!items) return;
  // Without statistics or a registry the records are still appended, with their key but no values.
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry = statistics_ ? statistics_->registry() : nullptr;
  const bool connection_bwe = ConnectionBweStats();
  // Every source registered under the module and id writes its values.
  auto append = [&](const char* module, const std::string& source_id) {
    auto record = std::make_unique<vela::media::StatsAttr>(module);
    if (registry) registry->SetSourcesValue(record.get(), module, source_id);
    items->push_back(std::move(record));
  };
  auto append_audio = [&](uint32_t ssrc) { append(kAudioSendStream, std::to_string(ssrc)); };
  auto append_video = [&](uint32_t ssrc) {
    const std::string ssrc_text = std::to_string(ssrc);
    // The bandwidth record is looked up by the video ssrc, or by the offer session id when the
    // bandwidth statistics are connection-wide. An empty session id falls back to the ssrc, so the
    // record is listed either way.
    std::string bwe_id = ssrc_text;
    if (connection_bwe) {
      if (offer_session_id_.empty()) {
        VELA_LOG_T(WARNING) << "Get bwe index error, offer session id is null"
                            << ", connection_id:" << connection_id_;
      } else {
        bwe_id = offer_session_id_;
      }
    }
    append(kVideoSendStream, ssrc_text);
    append(kBwe, bwe_id);
  };

  // The configuration chooses one publication book, and the return below keeps the stream book out
  // of the result in track mode.
  if (mvx()->GetOnePcConfig().track_pub_api) {
    for (const auto& [stream_id, record] : published_tracks_) {
      if (!record.stream || !record.stream->MediaStream()) continue;
      const bool screen = record.stream->Source().second == kVideoSourceScreenCast;
      for (const PublishedTrack& track : record.tracks) {
        if (track.ssrcs.empty()) continue;
        // A screen cast still lists its audio; just its video and bandwidth records are left out.
        // The pause checks go by stream id, separately for audio and video.
        if (track.track_kind == kPublishedTrackAudio) {
          if (!IsAudioPaused(stream_id)) append_audio(track.ssrcs.front().ssrc);
        } else if (!screen && !IsVideoPaused(stream_id)) {
          append_video(track.ssrcs.front().ssrc);
        }
      }
    }
    return;
  }
  // The first ssrc the first track of `sessions` was described with, or 0.
  auto first_ssrc = [](const StreamPublicationRecord& record, const TrackSessionMap& sessions) -> uint32_t {
    if (sessions.empty()) return 0;
    auto held = record.track_ssrcs.find(sessions.begin()->first);
    return held == record.track_ssrcs.end() || held->second.empty() ? 0 : held->second.front().ssrc;
  };
  for (const auto& [stream_id, record] : published_streams_) {
    if (!record.stream || !record.stream->MediaStream()) continue;
    if (!IsAudioPaused(stream_id)) {
      // Zero stands for a track without a known ssrc, which has no id to look values up by and so
      // gets no record.
      if (const uint32_t ssrc = first_ssrc(record, record.audio_sessions)) append_audio(ssrc);
    }
    if (record.stream->Source().second != kVideoSourceScreenCast && !IsVideoPaused(stream_id)) {
      if (const uint32_t ssrc = first_ssrc(record, record.video_sessions)) append_video(ssrc);
    }
  }
}

// ---- Audio ssrc groups ------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::HandGroupChanges(const SsrcGroupMap& before, const SsrcGroupMap& added) {
  // ssrc_groups_ must hold the new state by now, since it is compared with the copy taken before
  // the change. Replacing A's {10, 12} by {12, 14} makes the base remove 10 and then add 12 and
  // 14: `added` is passed whole, including what was there already.
  const SsrcGroupMap departed = Departed(before, ssrc_groups_);
  if (!departed.empty()) PeerConnectionChannel::RemoveSSRCGroups(departed);
  if (!added.empty()) PeerConnectionChannel::AddSSRCGroups(added);
}

void ConferencePeerConnectionChannel2::AddSSRCGroups(const SsrcGroupMap& groups) {
  if (!audio_sfu_enabled_ || groups.empty()) return;
  const SsrcGroupMap accepted = Bounded(groups);
  if (accepted.empty()) return;
  const SsrcGroupMap before = ssrc_groups_;
  // A named stream's map is replaced, not merged, and unnamed streams stay. A stream refused by
  // the bound is not in `accepted`, so it keeps what it had booked before.
  for (const auto& [stream_id, entries] : accepted) ssrc_groups_[stream_id] = entries;
  HandGroupChanges(before, accepted);
}

void ConferencePeerConnectionChannel2::RemoveSSRCGroups(const SsrcGroupMap& groups) {
  if (!audio_sfu_enabled_ || groups.empty()) return;
  // Whatever maps the groups carry, the streams' booked groups go.
  SsrcGroupMap removed = groups;
  for (const auto& [stream_id, entries] : groups) {
    auto booked = ssrc_groups_.find(stream_id);
    if (booked == ssrc_groups_.end()) continue;
    // insert keeps the caller's value where an ssrc is in both maps. Removing {A: 99→98} while 12
    // and 14 are booked for A hands the base 99, 12 and 14. A stream without a booking is passed
    // on as given.
    removed[stream_id].insert(booked->second.begin(), booked->second.end());
    ssrc_groups_.erase(booked);
  }
  PeerConnectionChannel::RemoveSSRCGroups(removed);
}

// Unlike the two methods above, this one accepts an empty map, which clears the book. A booked
// stream whose new map exceeds the bound departs here, whereas AddSSRCGroups would keep its old
// entry.
void ConferencePeerConnectionChannel2::ResetSsrcGroups(const SsrcGroupMap& groups) {
  if (!audio_sfu_enabled_) return;
  const SsrcGroupMap before = ssrc_groups_;
  ssrc_groups_ = Bounded(groups);
  HandGroupChanges(before, ssrc_groups_);
}

void ConferencePeerConnectionChannel2::SetSelectiveOutputVolume(uint32_t selector, double volume) {
  if (!audio_sfu_enabled_) return;
  PeerConnectionChannel::SetSelectiveOutputVolume(selector, volume);
}

// ---- Connection close ---------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::SendClosePeerConnection(SuccessCallback on_success,
                                                               FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SuccessCallback succeed =
      WrapCallback(std::move(on_success), "ConfPeerConnectionChannel2::SendClosePeerConnection->OnSuccess");
  FailureCallback fail =
      WrapFailureCallback(std::move(on_failure), "ConfPeerConnectionChannel2::SendClosePeerConnection->OnFailure");
  if (connection_id_.empty()) {
    VELA_LOG_T(WARNING) << "ConfPeerConnectionChannel2::SendClosePeerConnection abort, connection id is empty";
    if (fail) fail(MakeError(kNoConnectionId, kNoConnectionIdText));
    return;
  }
  // One request per connection id: later callers share its answer (a
  // failed one may be sent again).
  if (pending_close_ && pending_close_->connection_id == connection_id_) {
    if (pending_close_->succeeded) {
      if (succeed) succeed();
      return;
    }
    // An answered failure falls through to a new request. That happens when a waiter retries from
    // inside its failure callback, before the request has been cleared below.
    if (!pending_close_->answered) {
      VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::SendClosePeerConnection already sent, connection_id:"
                       << connection_id_;
      pending_close_->waiters.emplace_back(std::move(succeed), std::move(fail));
      return;
    }
  }
  auto pending = std::make_shared<PendingClose>();
  pending->connection_id = connection_id_;
  pending->waiters.emplace_back(std::move(succeed), std::move(fail));
  // Stored before the send, so that an answer arriving during that call already finds the request
  // in place.
  pending_close_ = pending;
  auto message = sio::object_message::create();
  message->get_map()["connectionId"] = sio::string_message::create(connection_id_);
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel2::SendClosePeerConnection, connection_id:" << connection_id_;
  // The callbacks hold the channel weakly: they do not prolong its life, and an answer that comes
  // after its end is ignored.
  ChannelWeak weak = weak_this_;
  signaling_channel_->SendClosePCMessage(
      message,
      [weak, pending](sio::message::ptr) {
        if (!weak.lock()) return;
        pending->Answer(nullptr);
      },
      [weak, pending](ExceptionPtr error) {
        auto self = weak.lock();
        if (!self) return;
        // Answer takes a null error for success, so a failure without an error object needs this
        // substitute.
        const zuv::base::Exception fallback(zuv::base::ExceptionType{kNoConnectionId}, "close-peer-connection failed");
        pending->Answer(error ? error.get() : &fallback);
        // A waiter that retried from its failure callback has already stored a new request; the
        // comparison keeps that one from being cleared.
        if (self->pending_close_ == pending) self->pending_close_ = nullptr;
      });
}

}  // namespace zuv::conference
