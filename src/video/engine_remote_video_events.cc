// EngineRemoteVideo: the video events of local and remote streams, passed on
// to the statistics, the private interface and the application.
#include <limits>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/publish/engine_remote_manager.h"
#include "src/video/engine_remote_video.h"

namespace vela::rtc {
namespace {

// Each handler takes a media event and passes it on in up to three ways: to the host's statistics,
// to the host's render-block handlers, or to the application through the dispatcher. Statistics go
// out by direct host calls on the calling thread, while application callbacks are posted. The
// handlers keep no state of their own: user records, clock and dispatcher are read from the host
// on each event. The order of the early returns matters, because it decides which statistics are
// still reported when there is no dispatcher or the stream kind is neither camera nor screen.
bool IsVideoKind(int32_t kind) {
  return kind == kRemoteVideoTrackCamera || kind == kRemoteVideoTrackScreen;
}

}  // namespace

// Takes the difference in 64 bits and only then narrows it, so a long span ends at the limit
// instead of wrapping. With a join start of 0 and a clock of 1,700,000,000,000 the result is
// 2,147,483,647. A clock behind the join start gives a negative time, which is kept: 999,000 -
// 1,000,000 is -1000.
int32_t EngineRemoteVideo::ElapsedSinceJoin() {
  const int64_t elapsed = host_->NowMs() - host_->JoinStartMs();
  if (elapsed > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (elapsed < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(elapsed);
}

// Passes on every track without a kind check. The incoming elapsed_ms is not used; the callback
// gets the time since the join instead, as in the other handlers that have this parameter.
void EngineRemoteVideo::OnFirstVideoPacketSend(int32_t track_id, int32_t source_type, int64_t elapsed_ms) {
  // The local shared pointer keeps the dispatcher alive until the call below has returned, even if
  // the engine drops its own reference meanwhile.
  auto dispatcher = host_->Dispatcher();
  if (!dispatcher)
    return;
  VELA_LOG(INFO) << "OnFirstVideoPacketSend, trackId:" << track_id;
  dispatcher->OnFirstVideoPacketSend(track_id, RTC_FROM_HERE_WITH_FUNCTION("OnFirstVideoPacketSend"),
                                     ElapsedSinceJoin());
}

void EngineRemoteVideo::OnFirstLocalVideoFrameDrawn(int32_t track_id, int32_t source_type, int32_t width,
                                                    int32_t height, int64_t elapsed_ms) {
  // Reported before the dispatcher is looked up, so the statistic does not depend on one. The test
  // is on the track id, not on source_type: track 2 skips the report but is still handed to the
  // dispatcher.
  if (track_id == 1)
    host_->ReportFirstLocalVideoFrameDrawn(width, height);
  auto dispatcher = host_->Dispatcher();
  if (!dispatcher)
    return;
  VELA_LOG(INFO) << "OnFirstLocalVideoFrameDrawn, trackId:" << track_id << ", width:" << width
                 << ", height:" << height;
  dispatcher->OnFirstLocalVideoFrameDrawn(RTC_FROM_HERE_WITH_FUNCTION("OnFirstLocalVideoFrameDrawn"), track_id, width,
                                          height, ElapsedSinceJoin());
}

void EngineRemoteVideo::OnRenderLocalVideoSizeChanged(int32_t track_id, int32_t source_type, int32_t width,
                                                      int32_t height, int32_t previous_width,
                                                      int32_t previous_height) {
  // The aspect ratio is chosen by source_type, while the callback below carries track_id. The two
  // are separate arguments, so one must not be swapped for the other.
  if (source_type == kRemoteVideoTrackCamera)
    host_->UpdateVideoAspectRatio(host_->LocalUserId(), width, height);
  auto dispatcher = host_->Dispatcher();
  if (!dispatcher)
    return;
  VELA_LOG(INFO) << "OnRenderLocalVideoSizeChanged, trackId:" << track_id << ", width:" << width
                 << ", height:" << height;
  dispatcher->OnRenderLocalVideoSizeChanged(RTC_FROM_HERE_WITH_FUNCTION("OnRenderLocalVideoSizeChanged"),
                                            static_cast<RtcEngineVideoTrack>(track_id), width, height,
                                            previous_width, previous_height);
}

void EngineRemoteVideo::OnFirstVideoPacketReceived(const std::string& user_id, const std::string& stream_id,
                                                   int32_t source_type, int64_t elapsed_ms) {
  auto dispatcher = host_->Dispatcher();
  // Other kinds stop here, so the cast to RtcEngineVideoTrack below only sees 1 or 2.
  if (!dispatcher || !IsVideoKind(source_type))
    return;
  VELA_LOG(INFO) << "OnFirstVideoPacketReceived, uid:" << user_id << ", stream_id:" << stream_id
                 << ", track:" << source_type;
  // ElapsedSinceJoin() is evaluated before the dispatcher is entered, so the time is that of the
  // event and does not grow while the callback waits in the queue.
  dispatcher->OnFirstVideoPacketReceived(RTC_FROM_HERE_WITH_FUNCTION("OnFirstVideoPacketReceived"), user_id,
                                         static_cast<RtcEngineVideoTrack>(source_type), ElapsedSinceJoin());
}

void EngineRemoteVideo::OnFirstVideoFrameReceived(const std::string& user_id, const std::string& stream_id,
                                                  int32_t source_type, int64_t elapsed_ms) {
  auto dispatcher = host_->Dispatcher();
  // Same gate as for the first packet: kind 0, for example, is neither logged nor delivered.
  if (!dispatcher || !IsVideoKind(source_type))
    return;
  VELA_LOG(INFO) << "OnFirstVideoFrameReceived, uid:" << user_id << ", stream_id:" << stream_id
                 << ", track:" << source_type;
  dispatcher->OnFirstVideoFrameReceived(RTC_FROM_HERE_WITH_FUNCTION("OnFirstVideoFrameReceived"), user_id,
                                        static_cast<RtcEngineVideoTrack>(source_type), ElapsedSinceJoin());
}

// Sizes of users without a filled-in record are dropped entirely, statistics included. The
// dispatcher check also comes before the aspect ratio here, unlike in the local handler, so
// without a dispatcher neither step runs.
void EngineRemoteVideo::OnRenderRemoteVideoSizeChanged(const std::string& user_id, int32_t source_type,
                                                       int32_t width, int32_t height, int32_t previous_width,
                                                       int32_t previous_height) {
  auto remote = host_->RemoteManager();
  // A record is known once a join handler filled in its uid.
  if (!remote || remote->GetRemoteUser(user_id).uid.empty())
    return;
  auto dispatcher = host_->Dispatcher();
  if (!dispatcher)
    return;
  if (source_type == kRemoteVideoTrackCamera)
    host_->UpdateVideoAspectRatio(user_id, width, height);
  if (!IsVideoKind(source_type))
    return;
  VELA_LOG(INFO) << "OnRenderRemoteVideoSizeChanged, uid: " << user_id << ", track:" << source_type
                 << ", width:" << width << ", height:" << height;
  dispatcher->OnRenderRemoteVideoSizeChanged(RTC_FROM_HERE_WITH_FUNCTION("OnRenderRemoteVideoSizeChanged"), user_id,
                                             static_cast<RtcEngineVideoTrack>(source_type), width, height,
                                             previous_width, previous_height);
}

void EngineRemoteVideo::OnFirstRemoteVideoFrameDrawn(const std::string& user_id, const std::string& stream_id,
                                                     int32_t source_type, int32_t width, int32_t height) {
  // Stays empty when there is no registry or the user is unknown. The report goes out all the
  // same, as does the callback, since this event does not require a known user.
  std::string participant_id;
  if (auto remote = host_->RemoteManager())
    participant_id = remote->GetRemoteUser(user_id).participant_id;
  // Comes before the kind check, so the statistics see every kind: kind 3 is reported here and
  // then goes no further.
  host_->ReportFirstRemoteVideoFrameDrawn(user_id, stream_id, participant_id, source_type, width, height);
  auto dispatcher = host_->Dispatcher();
  if (!dispatcher || !IsVideoKind(source_type))
    return;
  VELA_LOG(INFO) << "OnFirstRemoteVideoFrameDrawn, uid: " << user_id << ", stream_id:" << stream_id
                 << ", track:" << source_type << ", width:" << width << ", height:" << height;
  dispatcher->OnFirstRemoteVideoFrameDrawn(RTC_FROM_HERE_WITH_FUNCTION("OnFirstRemoteVideoFrameDrawn"), user_id,
                                           static_cast<RtcEngineVideoTrack>(source_type), width, height,
                                           ElapsedSinceJoin());
}

// Mirroring feeds the statistics only and has no application callback, so no dispatcher is needed.
// Screen streams are ignored.
void EngineRemoteVideo::OnLocalStreamSourceMirrorChanged(int32_t track_id, int32_t source_type, bool mirror) {
  if (source_type != kRemoteVideoTrackCamera)
    return;
  VELA_LOG(INFO) << "OnLocalStreamSourceMirrorChanged, trackId: " << track_id << ", mirror:" << mirror;
  host_->UpdateVideoMirror(host_->LocalUserId(), mirror);
}

void EngineRemoteVideo::OnRemoteStreamSourceMirrorChanged(const std::string& user_id, int32_t source_type,
                                                          bool mirror) {
  if (source_type != kRemoteVideoTrackCamera)
    return;
  VELA_LOG(INFO) << "OnRemoteStreamSourceMirrorChanged, uid: " << user_id << ", mirror:" << mirror;
  host_->UpdateVideoMirror(user_id, mirror);
}

void EngineRemoteVideo::OnLocalVideoRenderBlockChanged(int32_t track_id, int32_t source_type, int32_t value,
                                                       bool blocked) {
  // The dispatcher serves only as a condition here; the event itself goes to the host's handler,
  // which gets the track id but not source_type.
  if (!host_->Dispatcher())
    return;
  host_->HandleLocalVideoRenderBlockChanged(track_id, value, blocked);
}

void EngineRemoteVideo::OnRemoteVideoRenderBlockChanged(const std::string& user_id, int32_t track_id,
                                                        const std::string& stream_id, int32_t source_type,
                                                        int32_t value, bool blocked) {
  if (!host_->Dispatcher())
    return;
  // The handler is given the stream's kind, not track_id: track 5 with source_type 2 arrives as
  // kind 2. The stream id is not passed on either.
  host_->HandleRemoteVideoRenderBlockChanged(user_id, source_type, value, blocked);
}

}  // namespace vela::rtc
