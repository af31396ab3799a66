// Stream controls of the one-connection channel: play and pause per stream
// and direction (uplink "stream-control" with the client's options,
// downlink "subscription-control" without), the combined audio-and-video
// request, the audio stream role, republish and bitrate updates, and the
// subscription book's queries.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "sdk/signal/signal_types.h"

namespace zuv::conference {

using onepc_internal::kVideoSourceScreenCast;
using onepc_internal::MakeError;

namespace {

// A stream or session the channel does not know.
constexpr int32_t kNoSession = 3003;
// Paired with kNoSession in ControlStream, SetAudioStreamRole and RePublish when the look-up
// returns an empty session id.
constexpr char kNoSessionText[] = "Could not find session_id";
// Reported with the same code as a missing session, kNoSession, so a caller can tell the two
// failures apart by their text but not by their code.
constexpr char kRepublishFailedText[] = "Republish failed";
// Source kinds of a remote stream's audio or video that mark a mixed stream.
constexpr int32_t kRemoteSourceMixed = 4;

// One of the four play / pause requests.
struct ControlRow {
  // Names the request in log lines; it is not part of what goes to the server.
  const char* origin;
  // The two labels are handed to WrapCallback with the caller's callbacks; they carry the channel
  // name without the "2", unlike `origin`.
  const char* success_label;
  const char* failure_label;
  // `action` and `operation` are sent to the server as they stand, and are also what the
  // statistics record.
  const char* action;
  const char* operation;
};

// [video][pause].
constexpr ControlRow kControlRows[2][2] = {
    {{"ConfPeerConnectionChannel2::PlayAudio", "ConfPeerConnectionChannel::PlayAudio->OnSuccess",
      "ConfPeerConnectionChannel::PlayAudio->OnFailure", "audio", "play"},
     {"ConfPeerConnectionChannel2::PauseAudio", "ConfPeerConnectionChannel::PauseAudio->OnSuccess",
      "ConfPeerConnectionChannel::PauseAudio->OnFailure", "audio", "pause"}},
    {{"ConfPeerConnectionChannel2::PlayVideo", "ConfPeerConnectionChannel::PlayVideo->OnSuccess",
      "ConfPeerConnectionChannel::PlayVideo->OnFailure", "video", "play"},
     {"ConfPeerConnectionChannel2::PauseVideo", "ConfPeerConnectionChannel::PauseVideo->OnSuccess",
      "ConfPeerConnectionChannel::PauseVideo->OnFailure", "video", "pause"}},
};

// One answer for the pair: the server's success or failure of one request,
// whichever comes first.
void AnswerOnce(SuccessCallback& on_success, FailureCallback& on_failure) {
  // Both wrappers share this one flag. exchange() returns the former value, so the first answer
  // reads false and goes through, and any later answer of either kind reads true and is dropped.
  // It is atomic, so two answers racing on different threads still let one through.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // An empty callback stays empty rather than becoming a wrapper around nothing, so the callers'
  // later `if (failure)` tests keep their meaning.
  if (on_success) {
    // The init-capture moves the old callback into the lambda before the assignment replaces it,
    // so the wrapper calls the original and not itself.
    on_success = [answered, inner = std::move(on_success)] {
      if (!answered->exchange(true)) inner();
    };
  }
  if (on_failure) {
    on_failure = [answered, inner = std::move(on_failure)](ExceptionPtr failure) {
      if (!answered->exchange(true)) inner(std::move(failure));
    };
  }
}

// The first entry's session id, or empty.
std::string FirstSession(const TrackSessionMap& sessions) {
  return sessions.empty() ? std::string() : sessions.begin()->second;
}

// Compares the map's values, which are session ids. Its keys are track ids, and
// SubscribedStreamIdOfItem looks those up instead.
bool HoldsSession(const TrackSessionMap& sessions, const std::string& session_id) {
  return std::any_of(sessions.begin(), sessions.end(),
                     [&](const auto& entry) { return entry.second == session_id; });
}

// The first session of `kind` of the publication of `stream_id` in the book
// "trackPubApi" selects; the publication must hold a media stream.
std::string PublishedSession(const std::map<std::string, StreamPublicationRecord>& streams,
                             const std::map<std::string, TrackPublicationRecord>& tracks,
                             bool track_book,
                             const std::string& stream_id,
                             int32_t kind) {
  // One book is searched, with no fall-back to the other: a publication held in the book that is
  // not selected yields an empty id.
  if (track_book) {
    auto it = tracks.find(stream_id);
    // A record without a stream, or whose stream has no media stream, counts as not published.
    // Callers read the empty result as "no session".
    if (it == tracks.end() || !it->second.stream || !it->second.stream->MediaStream()) return {};
    for (const PublishedTrack& track : it->second.tracks) {
      // With several tracks of the same kind, the earliest in the record's list wins.
      if (track.track_kind == kind) return track.session_id;
    }
    return {};
  }
  auto it = streams.find(stream_id);
  if (it == streams.end() || !it->second.stream || !it->second.stream->MediaStream()) return {};
  // Any kind other than audio reads the video sessions here, whereas the track book above returns
  // an empty id for a kind it does not hold.
  return FirstSession(kind == kPublishedTrackAudio ? it->second.audio_sessions : it->second.video_sessions);
}

// The word of a remote stream's announced video source in the statistics
// description.
const char* AnnouncedVideoSourceWord(int32_t kind) {
  switch (kind) {
    case 0:
      return "camera";
    case 1:
      return "screen-cast";
    case 2:
      return "file";
    default:
      return "unknown";
  }
}

}  // namespace

// ---- Pause state and session look-ups ---------------------------------------------------------

void ConferencePeerConnectionChannel2::TeardownControls(std::vector<std::function<void()>>& answers) {
  // Ends the combined requests that SetStreamPaused left open. Nothing is called back here: one
  // closure is appended to `answers`, and the callers hear their failure when that closure is run,
  // by which time the channel's own map is already empty.
  if (pending_stream_controls_.empty()) return;
  // A combined request still waiting for a half: its failure so far, else
  // the cancellation.
  auto pending = std::make_shared<std::map<int32_t, PendingStreamControl>>(std::move(pending_stream_controls_));
  // A moved-from map is valid but its content is unspecified. Clearing it makes sure that a half
  // arriving later finds no entry in OnCombinedControlHalf and returns.
  pending_stream_controls_.clear();
  // The closure shares ownership of the moved entries and does not capture the channel, so it can
  // run without touching channel state. The shared pointer also keeps it copyable, which
  // std::function requires.
  answers.push_back([pending] {
    for (auto& [seq, control] : *pending) {
      // An interrupted request does not report success, even if one of its halves had already
      // succeeded.
      control.on_success = nullptr;
      if (!control.on_failure) continue;
      // If the audio half was refused and the video half is still open, the caller gets the audio
      // refusal. If neither half has failed so far, it gets kAckCancelled.
      control.on_failure(control.failure ? std::move(control.failure) : MakeError(kAckCancelled, kCancelledText));
      control.on_failure = nullptr;
    }
    // Emptied so that running the closure again, or running a copy of it, answers nobody twice.
    pending->clear();
  });
}

// The stored session must equal the current one, not merely exist. A stream paused under session
// "s1" and published again under "s2" reads as playing, even while the old entry is still in the
// map. ControlStream stores no empty session, so a stream that has no session now also reads as
// not paused.
bool ConferencePeerConnectionChannel2::IsAudioPaused(const std::string& stream_id) const {
  auto it = audio_paused_sessions_.find(stream_id);
  return it != audio_paused_sessions_.end() && it->second == GetAudioSessionId(stream_id);
}

// Same comparison against the video map. The two maps are separate, so pausing one kind leaves the
// other's answer unchanged.
bool ConferencePeerConnectionChannel2::IsVideoPaused(const std::string& stream_id) const {
  auto it = video_paused_sessions_.find(stream_id);
  return it != video_paused_sessions_.end() && it->second == GetVideoSessionId(stream_id);
}

// The configuration is read on each call to choose between the stream book and the track book; the
// result is empty when the chosen book has no usable record.
std::string ConferencePeerConnectionChannel2::GetPublishedAudioSessionId(const std::string& stream_id) const {
  return PublishedSession(published_streams_, published_tracks_, mvx()->GetOnePcConfig().track_pub_api, stream_id,
                          kPublishedTrackAudio);
}

std::string ConferencePeerConnectionChannel2::GetPublishedVideoSessionId(const std::string& stream_id) const {
  return PublishedSession(published_streams_, published_tracks_, mvx()->GetOnePcConfig().track_pub_api, stream_id,
                          kPublishedTrackVideo);
}

// Subscriptions have a single book, so the track_pub_api setting plays no part here. As with
// publications, the record needs a stream that holds a media stream.
std::string ConferencePeerConnectionChannel2::GetSubscribedAudioSessionId(const std::string& stream_id) const {
  auto it = subscribed_streams_.find(stream_id);
  if (it == subscribed_streams_.end() || !it->second.stream || !it->second.stream->MediaStream()) return {};
  return FirstSession(it->second.audio_sessions);
}

std::string ConferencePeerConnectionChannel2::GetSubscribedVideoSessionId(const std::string& stream_id) const {
  auto it = subscribed_streams_.find(stream_id);
  if (it == subscribed_streams_.end() || !it->second.stream || !it->second.stream->MediaStream()) return {};
  return FirstSession(it->second.video_sessions);
}

// A publication takes precedence: if the same id is in both books, the subscribed session is used
// only when no published one is found. The pause checks and ControlStream both rely on this order,
// so they agree on which session a stream id means.
std::string ConferencePeerConnectionChannel2::GetAudioSessionId(const std::string& stream_id) const {
  std::string session = GetPublishedAudioSessionId(stream_id);
  return session.empty() ? GetSubscribedAudioSessionId(stream_id) : session;
}

std::string ConferencePeerConnectionChannel2::GetVideoSessionId(const std::string& stream_id) const {
  std::string session = GetPublishedVideoSessionId(stream_id);
  return session.empty() ? GetSubscribedVideoSessionId(stream_id) : session;
}

// Reads the same configured book as the session getters but does not ask for a media stream. The
// result can therefore be null, or a stream without media, and RePublishBitrates tests for both.
std::shared_ptr<zuv::base::LocalStream> ConferencePeerConnectionChannel2::PublishedStreamOf(
    const std::string& stream_id) const {
  if (mvx()->GetOnePcConfig().track_pub_api) {
    auto it = published_tracks_.find(stream_id);
    return it == published_tracks_.end() ? nullptr : it->second.stream;
  }
  auto it = published_streams_.find(stream_id);
  return it == published_streams_.end() ? nullptr : it->second.stream;
}

// ---- Stream control ---------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::SendStreamControlMessage(const char* origin,
                                                                const std::string& action,
                                                                const std::string& operation,
                                                                const std::string& stream_id,
                                                                const std::string& session_id,
                                                                SuccessCallback on_success,
                                                                FailureCallback on_failure,
                                                                const SignalingRequestOptions& options) {
  // Common exit for play, pause, republish and bitrate requests. The session id addresses the
  // request; the stream id and origin serve the log and the statistics and are not sent.
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::SendStreamControlMessage for:" << origin
                   << ", action: " << action << ", operation:" << operation << ", stream_id: " << stream_id
                   << ", session_id: " << session_id;
  // Recorded before the request goes out, so the statistics show what was asked for and not what
  // the server accepted.
  if (statistics_) statistics_->RecordStreamControl(stats_module_, stream_id, action, operation);
  if (!signaling_channel_) return;
  // The direction of the connection selects the message type, so callers need not know whether
  // they control a publication or a subscription.
  if (is_publish_) {
    // The signalling layer reads the retransmission plan through the
    // pointer and copies it before it returns.
    zuv::signal::ClientTransactionOptions plan;
    // The option names differ between the layers: `values` becomes the list of intervals and
    // `count` becomes the life time.
    plan.intervals = options.values;
    plan.life_time = options.count;
    signaling_channel_->SendStreamControlMessage(session_id, action, operation, std::move(on_success),
                                                 std::move(on_failure), &plan);
  } else {
    // The subscription message takes no retransmission plan, so `options` has no effect in this
    // direction.
    signaling_channel_->SendSubscriptionControlMessage(session_id, action, operation, std::move(on_success),
                                                       std::move(on_failure));
  }
}

// Shared body of the four play and pause calls. It finds the session, sends the request, then
// updates the pause book and, for an uplink video, possibly the local senders. The book and the
// senders change without waiting for the server's answer, and a later refusal does not undo them
// here.
void ConferencePeerConnectionChannel2::ControlStream(bool video,
                                                     bool pause,
                                                     const std::string& stream_id,
                                                     SuccessCallback on_success,
                                                     FailureCallback on_failure,
                                                     const SignalingRequestOptions& options) {
  // The session books and pause maps are used here without a lock, so they rely on staying on the
  // SDK thread. RTC_CHECK ends the process when the call comes from another thread.
  RTC_CHECK(sdk_thread::IsCurrent());
  // Example: video = true and pause = false select kControlRows[1][0], the row with "video" and
  // "play".
  const ControlRow& row = kControlRows[video ? 1 : 0][pause ? 1 : 0];
  SuccessCallback success = WrapCallback(std::move(on_success), row.success_label);
  FailureCallback failure = WrapCallback(std::move(on_failure), row.failure_label);
  // Done before the session look-up, so the early failure below and the server's answer both pass
  // through the same one-time gate.
  AnswerOnce(success, failure);
  const std::string session = video ? GetVideoSessionId(stream_id) : GetAudioSessionId(stream_id);
  // Without a session nothing is sent, and neither the pause book nor the video senders change.
  if (session.empty()) {
    VELA_LOG_T(WARNING) << row.origin << ", could not find session_id for stream: " << stream_id;
    if (failure) failure(MakeError(kNoSession, kNoSessionText));
    return;
  }
  SendStreamControlMessage(row.origin, row.action, row.operation, stream_id, session, std::move(success),
                           std::move(failure), options);
  // The last request sent, whatever its outcome; kept with its session so
  // that a later publication of the same id starts playing.
  auto& paused = video ? video_paused_sessions_ : audio_paused_sessions_;
  // Entries of sessions that are gone (removed or republished) go too.
  for (auto it = paused.begin(); it != paused.end();) {
    // A stream that is gone yields an empty id here, which differs from the stored session, so its
    // entry is erased. erase() returns the following iterator, which keeps the loop valid while it
    // removes entries.
    const std::string current = video ? GetVideoSessionId(it->first) : GetAudioSessionId(it->first);
    it = current == it->second ? std::next(it) : paused.erase(it);
  }
  if (pause) {
    // Stores the session that was looked up before sending, which is what IsAudioPaused and
    // IsVideoPaused compare with later.
    paused[stream_id] = session;
  } else {
    // Playing is represented by the absence of an entry; erasing an id that was not paused does
    // nothing.
    paused.erase(stream_id);
  }
  // Limited to published video: a downlink has no local sender to stop, and an audio request must
  // leave the video senders alone.
  if (video && is_publish_) {
    auto config = mvx();
    // Both settings must be on for the local senders to follow the request; otherwise the server
    // message is the whole effect.
    if (config->Snapshot(&vela::media::MvxConfig::kSdkConfig).enhance_stream_mute &&
        config->GetAudioTransportConfig().send_side_bwe) {
      // The stream's video senders only: the audio goes on.
      ActiveVideoStream(stream_id, !pause);
    }
  }
}

// The first two arguments of ControlStream are `video` and then `pause`. They are plain booleans,
// so swapping them compiles and turns "pause audio" (false, true) into "play video" (true, false).
void ConferencePeerConnectionChannel2::PauseAudio(const std::string& stream_id,
                                                  SuccessCallback on_success,
                                                  FailureCallback on_failure,
                                                  const SignalingRequestOptions& options) {
  ControlStream(false, true, stream_id, std::move(on_success), std::move(on_failure), options);
}

void ConferencePeerConnectionChannel2::PauseVideo(const std::string& stream_id,
                                                  SuccessCallback on_success,
                                                  FailureCallback on_failure,
                                                  const SignalingRequestOptions& options) {
  ControlStream(true, true, stream_id, std::move(on_success), std::move(on_failure), options);
}

void ConferencePeerConnectionChannel2::PlayAudio(const std::string& stream_id,
                                                 SuccessCallback on_success,
                                                 FailureCallback on_failure,
                                                 const SignalingRequestOptions& options) {
  ControlStream(false, false, stream_id, std::move(on_success), std::move(on_failure), options);
}

void ConferencePeerConnectionChannel2::PlayVideo(const std::string& stream_id,
                                                 SuccessCallback on_success,
                                                 FailureCallback on_failure,
                                                 const SignalingRequestOptions& options) {
  ControlStream(true, false, stream_id, std::move(on_success), std::move(on_failure), options);
}

// Pauses or plays audio and video as one request. Two ordinary controls are sent, and a pending
// entry joins their answers, so the caller is answered once, after both halves have finished or
// when the channel is torn down.
void ConferencePeerConnectionChannel2::SetStreamPaused(bool pause,
                                                       const std::string& stream_id,
                                                       SuccessCallback on_success,
                                                       FailureCallback on_failure,
                                                       const SignalingRequestOptions& options) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Each combined request gets its own number, so overlapping requests for the same stream do not
  // mix their halves.
  const int32_t seq = stream_control_seq_++;
  // The entry has to exist before the halves are started, because ControlStream may report a
  // missing session from within the call. For the same reason this reference must not be used
  // after those calls: the entry may already be erased.
  PendingStreamControl& pending = pending_stream_controls_[seq];
  pending.on_success = WrapCallback(std::move(on_success), pause ? "ConfPeerConnectionChannel::PauseStream->OnSuccess"
                                                                 : "ConfPeerConnectionChannel::PlayStream->OnSuccess");
  pending.on_failure = WrapCallback(std::move(on_failure), pause ? "ConfPeerConnectionChannel::PauseStream->OnFailure"
                                                                 : "ConfPeerConnectionChannel::PlayStream->OnFailure");
  // The halves hold the channel weakly: after the teardown answered the
  // request they find nothing.
  ChannelWeak weak = weak_this_;
  // Passed by copy to both controls below. Each control wraps its own copy in AnswerOnce, so a
  // request that is answered twice still counts as one half.
  SuccessCallback half_done = [weak, seq] {
    if (auto self = weak.lock()) self->OnCombinedControlHalf(seq, false, nullptr);
  };
  FailureCallback half_failed = [weak, seq](ExceptionPtr failure) {
    if (auto self = weak.lock()) self->OnCombinedControlHalf(seq, true, std::move(failure));
  };
  // Both halves are started regardless of how the first one fares. For a stream with audio but no
  // video session, the audio request is sent, the video half fails with the missing-session error,
  // and the pair as a whole reports failure.
  ControlStream(false, pause, stream_id, half_done, half_failed, options);
  ControlStream(true, pause, stream_id, half_done, half_failed, options);
}

// Counts one finished half and, on the second, answers the caller: success needs both halves to
// succeed.
void ConferencePeerConnectionChannel2::OnCombinedControlHalf(int32_t seq, bool failed, ExceptionPtr failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = pending_stream_controls_.find(seq);
  // The entry is missing once the teardown has taken it over; a late answer is then ignored.
  if (it == pending_stream_controls_.end()) return;
  PendingStreamControl& pending = it->second;
  ++pending.finished_halves;
  if (failed) {
    // The half that finishes last decides which failure the caller hears.
    pending.failed = true;
    // A later failure replaces an earlier one, but a later success does not clear it. If audio is
    // refused and video then succeeds, the caller hears the audio refusal; if both are refused, it
    // hears the second.
    pending.failure = std::move(failure);
  }
  if (pending.finished_halves < 2) return;
  // Moved out and erased before any callback runs. A callback may start another combined request
  // and change the map, and `pending` refers into the entry that is being erased.
  PendingStreamControl done = std::move(pending);
  pending_stream_controls_.erase(it);
  if (done.failed) {
    if (done.on_failure) done.on_failure(std::move(done.failure));
  } else if (done.on_success) {
    done.on_success();
  }
}

// Sends the role as a setting of the published audio session and also applies it to the local
// media.
void ConferencePeerConnectionChannel2::SetAudioStreamRole(const std::string& stream_id,
                                                          int32_t role,
                                                          SuccessCallback on_success,
                                                          FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConfPeerConnectionChannel2::SetAudioStreamRole", this);
  // Role 1 is "multimedia"; every other value, including unknown ones, is sent as "communication".
  const char* value = role == 1 ? "multimedia" : "communication";
  // Looks at publications alone, with no fall-back to a subscribed stream of the same id.
  const std::string session = GetPublishedAudioSessionId(stream_id);
  SuccessCallback success =
      WrapCallback(std::move(on_success), "ConfPeerConnectionChannel::SetAudioStreamRole->OnSuccess");
  FailureCallback failure =
      WrapCallback(std::move(on_failure), "ConfPeerConnectionChannel::SetAudioStreamRole->OnFailure");
  AnswerOnce(success, failure);
  // Returning here also skips the local change, so an unknown stream id leaves the current role as
  // it was.
  if (session.empty()) {
    VELA_LOG_T(WARNING) << "ConfPeerConnectionChannel2::SetAudioStreamRole, could not find session_id for stream: "
                        << stream_id;
    if (failure) failure(MakeError(kNoSession, kNoSessionText));
    return;
  }
  if (signaling_channel_) {
    signaling_channel_->SendStreamSettingMessage(session, "audio-stream-role", value, std::move(success),
                                                 std::move(failure));
  }
  // The local media takes the role at once, whatever the server answers.
  ApplyAudioStreamRole(role);
}

// ---- Republish and bitrates ---------------------------------------------------------------------

void ConferencePeerConnectionChannel2::RePublish(const std::string& stream_id,
                                                 int32_t track_kind,
                                                 SuccessCallback on_success,
                                                 FailureCallback on_failure,
                                                 const SignalingRequestOptions& options) {
  // Asks the server to adapt a published camera video to the stream's current size. The size is
  // reduced to a profile number and sent as a stream control on the existing session.
  RTC_CHECK(sdk_thread::IsCurrent());
  SuccessCallback success = WrapCallback(std::move(on_success), "ConfPeerConnectionChannel::RePublish->OnSuccess");
  FailureCallback failure = WrapCallback(std::move(on_failure), "ConfPeerConnectionChannel::RePublish->OnFailure");
  AnswerOnce(success, failure);
  const std::string session = GetVideoSessionId(stream_id);
  if (session.empty()) {
    VELA_LOG_T(WARNING) << "ConfPeerConnectionChannel2::RePublish, could not find session_id for stream: "
                        << stream_id << " or stream is nullptr";
    if (failure) failure(MakeError(kNoSession, kNoSessionText));
    return;
  }
  // The session look-up above also accepts subscriptions, but this one does not. An id that is
  // merely subscribed gives a null stream, hence null parameters, and ends in the failure below.
  auto stream = PublishedStreamOf(stream_id);
  auto parameters = stream ? stream->LocalCustomizedParameters() : nullptr;
  // Requires an uplink, the video kind, the camera setting and the stream's parameters. Past this
  // test `parameters` is non-null, and so is `stream`, which is dereferenced further down.
  if (!is_publish_ || track_kind != kPublishedTrackVideo || !mvx()->GetRepubConfig().camera || !parameters) {
    VELA_LOG_T(WARNING) << "Republish failed on stream: " << stream_id;
    if (failure) failure(MakeError(kNoSession, kRepublishFailedText));
    return;
  }
  // Negative sides count as none; the product saturates instead of wrapping.
  const int64_t pixels =
      static_cast<int64_t>(std::max(parameters->width, 0)) * static_cast<int64_t>(std::max(parameters->height, 0));
  // Example: 1280 x 720 gives 921600 and passes unchanged, while 50000 x 50000 gives 2500000000,
  // which is above the 32-bit maximum of 2147483647 and is clamped to it before the cast.
  const int32_t profile = vela::media::simulcast_profile::GetVideoProfileForPixels(
      static_cast<int32_t>(std::min<int64_t>(pixels, std::numeric_limits<int32_t>::max())));
  // The action field carries the profile number as decimal text here, instead of "audio" or
  // "video".
  SendStreamControlMessage("ConfPeerConnectionChannel2::RePublish", std::to_string(profile), "updateResolution",
                           stream->Id(), session, std::move(success), std::move(failure), options);
}

// Announces a new bitrate range for a published screen cast. There are no callbacks: a rejected
// argument or missing stream returns without an error to the caller, and the server's answer is
// just logged.
void ConferencePeerConnectionChannel2::RePublishBitrates(const std::string& stream_id,
                                                         const int32_t* bitrates,
                                                         int32_t count) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::RePublishBitrates, stream_id:" << stream_id
                   << ", count: " << count;
  // Exactly one bitrate is accepted, since bitrates[0] is the sole element read below.
  if (!bitrates || count != 1 || !is_publish_) return;
  const std::string session = GetVideoSessionId(stream_id);
  if (session.empty()) {
    VELA_LOG_T(WARNING) << "ConfPeerConnectionChannel2::RepublishBitrates, could not find session_id for stream: "
                        << stream_id << " or stream is nullptr";
    return;
  }
  auto stream = PublishedStreamOf(stream_id);
  // The second member of Source() is the video source kind; the first is the audio one.
  if (!stream || stream->Source().second != kVideoSourceScreenCast) {
    VELA_LOG_T(WARNING) << "ConfPeerConnectionChannel2::RepublishBitrates, found no screen-cast stream";
    return;
  }
  auto media = stream->MediaStream();
  // Guards the front() call on the next line, which is undefined for an empty track list.
  if (!media || media->GetVideoTracks().empty()) return;
  const std::string track_id = media->GetVideoTracks().front()->id();
  const int32_t max_bitrate = bitrates[0];
  const float ratio = mvx()->GetGeneralSimulcastConfig().screenRatio;
  // The lower bound is a configured share of the upper one, with the fraction cut off. With a
  // ratio of 0.5, a maximum of 2001 gives 1000.5 and is sent as 1000.
  const int32_t min_bitrate = static_cast<int32_t>(static_cast<float>(max_bitrate) * ratio);
  // Three fields separated by spaces: track id, minimum, maximum. For track "t1" and the bounds
  // 1000 and 2000 the text is "t1 1000 2000".
  const std::string action = track_id + " " + std::to_string(min_bitrate) + " " + std::to_string(max_bitrate);
  // Captures copies and not the channel, so the answer can be logged even if it arrives after this
  // call has returned or the channel is gone.
  SuccessCallback on_success = [stream_id, max_bitrate] {
    VELA_LOG(INFO) << "RepublishBitrates success: stream id: " << stream_id << ", " << max_bitrate;
  };
  // The exception pointer may be null; the log then shows code 0 and an empty message.
  FailureCallback on_failure = [stream_id, max_bitrate](ExceptionPtr failure) {
    VELA_LOG(ERROR) << "RepublishBitrates failed, code:" << (failure ? static_cast<int32_t>(failure->Type()) : 0)
                    << ", msg:" << (failure ? failure->Message() : std::string());
  };
  SendStreamControlMessage("ConferencePeerConnectionChannel2::RepublishBitrates", action,
                           "resolution-bitrate-update", stream->Id(), session, std::move(on_success),
                           std::move(on_failure), SignalingRequestOptions{});
}

// Passes an encoder size change on to the published stream that owns the session.
void ConferencePeerConnectionChannel2::OnVideoEncodeResolutionChange(const std::string& session_id,
                                                                     uint32_t width,
                                                                     uint32_t height) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const std::string stream_id = GetStreamIdBySessionId(session_id);
  auto stream = PublishedStreamOf(stream_id);
  // An unknown session, or one that belongs to a subscription, has no stream in the publication
  // book and is ignored.
  if (!stream) return;
  VELA_LOG(INFO) << "OnVideoEncodeResolutionChange " << width << "x" << height << ", " << stream_id;
  stream->TriggerOnStreamEncVideoResolutionChange(stream_id, static_cast<int32_t>(width),
                                                  static_cast<int32_t>(height));
}

// ---- Subscription queries -----------------------------------------------------------------------

std::vector<std::string> ConferencePeerConnectionChannel2::GetSubscribedStreamIds() {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::string> ids;
  for (const auto& [id, record] : subscribed_streams_) {
    // Returns the id the stream itself reports, not the key of the book; records that hold no
    // stream are left out.
    if (record.stream) ids.push_back(record.stream->Id());
  }
  return ids;
}

// Lists the owners of ordinary subscribed streams. An owner with two such streams appears twice,
// as duplicates are not removed.
std::vector<std::string> ConferencePeerConnectionChannel2::GetSubscribedOwnerIds() {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::string> owners;
  for (const auto& [id, record] : subscribed_streams_) {
    if (!record.stream) continue;
    const auto source = record.stream->Source();
    // One mixed side, audio or video, is enough to leave the stream out.
    if (source.first == kRemoteSourceMixed || source.second == kRemoteSourceMixed) continue;
    std::string owner = record.stream->OwnerId();
    // Streams under these three owner names are left out even when their source kinds are not
    // marked as mixed.
    if (owner == "admin" || owner == "mcu" || owner == "mcu_live") continue;
    owners.push_back(std::move(owner));
  }
  return owners;
}

std::shared_ptr<RemoteStream> ConferencePeerConnectionChannel2::GetSubscribedScreenStream(
    const std::string& owner_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const auto& [id, record] : subscribed_streams_) {
    // If an owner has several screen casts, the first in the book's order is returned; null means
    // there is none.
    if (record.stream && record.stream->Source().second == kVideoSourceScreenCast &&
        record.stream->OwnerId() == owner_id) {
      return record.stream;
    }
  }
  return nullptr;
}

std::string ConferencePeerConnectionChannel2::GetSubscribedStreamIdBySessionId(const std::string& session_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // An empty id would otherwise match a record whose stored session is still empty.
  if (session_id.empty()) return {};
  for (const auto& [id, record] : subscribed_streams_) {
    // Searches every session of the record, not just the first as GetAudioSessionId does, and
    // returns the book's key. The record need not hold a stream.
    if (HoldsSession(record.audio_sessions, session_id) || HoldsSession(record.video_sessions, session_id)) return id;
  }
  return {};
}

std::vector<std::string> ConferencePeerConnectionChannel2::GetSubscribedVideoSessionIds(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::string> sessions;
  auto it = subscribed_streams_.find(stream_id);
  if (it == subscribed_streams_.end()) return sessions;
  // Returns all video sessions of the subscription, in the map's order, and does not require a
  // stream or media stream as GetSubscribedVideoSessionId does.
  for (const auto& [label, session] : it->second.video_sessions) sessions.push_back(session);
  return sessions;
}

std::string ConferencePeerConnectionChannel2::SubscribedStreamIdOfItem(const std::string& track_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Without this test an empty id could equal the empty label of a stream that lacks a track of
  // that kind.
  if (track_id.empty()) return {};
  for (const auto& [id, record] : subscribed_streams_) {
    // Tries the track ids that have a session first, then the labels the stream reports, so a
    // track can be found even when it has no entry in the session maps.
    if (record.audio_sessions.count(track_id) || record.video_sessions.count(track_id)) return id;
    if (record.stream &&
        (record.stream->AudioTrackLabel() == track_id || record.stream->VideoTrackLabel() == track_id)) {
      return id;
    }
  }
  return {};
}

std::string ConferencePeerConnectionChannel2::GetFirstAudioSelectiveSubscribeStreamId() {
  // With the setting off, the answer is empty without a search and without the warning logged
  // below.
  if (!mvx()->GetAudioSfuConfig().support_simultaneous_interpretation) return {};
  for (const auto& [id, record] : subscribed_streams_) {
    // All three conditions must hold; the first match in the book's order is returned.
    if (record.has_audio && record.selective && record.stream) {
      VELA_LOG_T(INFO) << "GetFirstAudioSelectiveSubscribeStreamId, get audio selective subscribe stream id" << id;
      return id;
    }
  }
  VELA_LOG_T(WARNING) << "GetFirstAudioSelectiveSubscribeStreamId, could not find stream which has selective audio.";
  return {};
}

// Stores the new video options in the subscription's record and updates the statistics
// description. No request is sent to the server from here.
void ConferencePeerConnectionChannel2::UpdateSubscriptionVideoOptions(const std::string& stream_id,
                                                                      const SubscriptionVideoUpdate& update) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = subscribed_streams_.find(stream_id);
  if (it == subscribed_streams_.end() || !it->second.stream) {
    VELA_LOG_T(WARNING) << "stream is null. stream_id:" << stream_id;
    return;
  }
  SubscriptionRecord& record = it->second;
  // All five values are overwritten, zeros included; a field the caller left unset is not merged
  // with the former value.
  record.options.video.width = update.width;
  record.options.video.height = update.height;
  record.options.video.frame_rate = update.frame_rate;
  record.options.video.bitrate_multiplier = update.bitrate_multiplier;
  record.options.video.keyframe_interval = update.key_frame_interval;
  // The options above are already stored at this point. A zero width or height just leaves the
  // previous statistics description in place.
  if (!record.stream->HasVideo() || update.width == 0 || update.height == 0 || !statistics_) return;
  // Example: a subscription with an audio session and a camera video at 640 by 360 gives
  // "audio:true/video:camera/resolution:640*360/". Audio is judged by whether a session exists,
  // video by the kind the stream announces.
  const std::string summary = std::string(record.audio_sessions.empty() ? "audio:false/" : "audio:true/") +
                              "video:" + AnnouncedVideoSourceWord(record.stream->SourceKind()) +
                              "/resolution:" + std::to_string(update.width) + "*" + std::to_string(update.height) +
                              "/";
  statistics_->SetChannelOptions(stream_id, summary);
}

}  // namespace zuv::conference
