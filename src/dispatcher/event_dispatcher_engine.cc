// Posting operations of the engine event listener (RtcEngineEventListener),
// with the routing of local-track events to the video-track listener.
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_internal.h"
#include "src/api/log_tracer.h"

// Opens the callback trace `trace` named after `callback`, with the
// dispatcher (`self`) as traced object.
#define CALLBACK_TRACE(callback) \
  ::vela::rtc::LogTracer trace(__FILE__, __LINE__, "RtcEngine[API][Callback] " callback, self)

namespace vela::rtc {

namespace {

// Track ids from here up are additional local video tracks.
constexpr int kFirstExtraVideoTrackId = 4;

using EventListener = RtcEngineEventListener;
using TrackListener = RtcEngineVideoTrackEventListener;

}  // namespace

void EventDispatcher::OnJoinChannelResult(const ::rtc::Location& from, int result, CallbackText channel,
                                          CallbackText userId, int elapsed) {
  if (Refused()) return;
  Post<EventListener>(from, [result, channel = channel.str(), user = userId.str(), elapsed](
                                EventListener& l, const void* self) {
    CALLBACK_TRACE("OnJoinChannelResult");
    trace << ", result:" << result << ", channel:" << channel << ", user_id:" << user << ", elapsed:" << elapsed;
    trace.WriteEnter();
    l.OnJoinChannelResult(result, channel.c_str(), user.c_str(), elapsed);
  });
}

void EventDispatcher::OnLeaveChannelResult(const ::rtc::Location& from, int result, const RtcEngineStats& stats) {
  if (Refused()) return;
  Post<EventListener>(from, [result, stats](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnLeaveChannelResult");
    trace << ", result:" << result;
    trace.WriteEnter();
    l.OnLeaveChannelResult(result, stats);
  });
}

void EventDispatcher::OnChannelRemainingTimeNotify(const ::rtc::Location& from, int remainingTimeInSec) {
  if (Refused()) return;
  Post<EventListener>(from, [remainingTimeInSec](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnChannelRemainingTimeNotify");
    trace << ", remainingTimeInSec:" << remainingTimeInSec;
    trace.WriteEnter();
    l.OnChannelRemainingTimeNotify(remainingTimeInSec);
  });
}

void EventDispatcher::OnRemoteUserOnLineNotify(const ::rtc::Location& from, CallbackText uid, int elapsed) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), elapsed](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnRemoteUserOnLineNotify");
    trace << ", uid:" << uid << ", elapsed:" << elapsed;
    trace.WriteEnter();
    l.OnRemoteUserOnLineNotify(uid.c_str(), elapsed);
  });
}

void EventDispatcher::OnRemoteUserOffLineNotify(const ::rtc::Location& from, CallbackText uid,
                                                RtcEngineUserOfflineReason reason) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), reason](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnRemoteUserOffLineNotify");
    trace << ", uid:" << uid << ", reason:" << AsInt(reason);
    trace.WriteEnter();
    l.OnRemoteUserOffLineNotify(uid.c_str(), reason);
  });
}

void EventDispatcher::OnBye(const ::rtc::Location& from, RtcEngineOnByeType code) {
  if (Refused()) return;
  Post<EventListener>(from, [code](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnBye");
    trace << ", code:" << AsInt(code);
    trace.WriteEnter();
    l.OnBye(code);
  });
}

void EventDispatcher::OnConnectionStatusChanged(const ::rtc::Location& from, RtcEngineConnectionStatus status,
                                                RtcEngineConnectionStatusChangeReason reason) {
  if (Refused()) return;
  Post<EventListener>(from, [status, reason](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnConnectionStatusChanged");
    trace << ", status:" << AsInt(status) << ", reason:" << AsInt(reason);
    trace.WriteEnter();
    l.OnConnectionStatusChanged(status, reason);
  });
}

void EventDispatcher::OnNetworkQualityChanged(const ::rtc::Location& from, CallbackText uid,
                                              RtcEngineNetworkQuality upQuality,
                                              RtcEngineNetworkQuality downQuality) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), upQuality, downQuality](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnNetworkQualityChanged");
    trace << ", user_id:" << uid << ", upQuality:" << AsInt(upQuality) << ", downQuality:" << AsInt(downQuality);
    trace.WriteEnter();
    l.OnNetworkQualityChanged(uid.empty() ? nullptr : uid.c_str(), upQuality, downQuality);
  });
}

void EventDispatcher::OnStatisticsLog(const ::rtc::Location& from, CallbackText log) {
  if (Refused()) return;
  Post<EventListener>(from, [log = log.str()](EventListener& l, const void*) { l.OnStatisticsLog(String(log.c_str())); });
}

void EventDispatcher::OnOccurWarning(const ::rtc::Location& from, int warning, CallbackText msg) {
  if (Refused()) return;
  Post<EventListener>(from, [warning, msg = msg.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnOccurWarning");
    trace << ", warning:" << warning << ", msg:" << msg;
    trace.WriteEnter();
    l.OnOccurWarning(warning, msg.c_str());
  });
}

void EventDispatcher::OnOccurError(const ::rtc::Location& from, int error, CallbackText msg) {
  if (Refused()) return;
  Post<EventListener>(from, [error, msg = msg.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnOccurError");
    trace << ", error:" << error << ", msg:" << msg;
    trace.WriteEnter();
    l.OnOccurError(error, msg.c_str());
  });
}

void EventDispatcher::OnOccurErrorDetail(const ::rtc::Location& from,
                                         std::shared_ptr<RtcEngineErrorDescription> error) {
  if (Refused() || !error) return;
  Post<EventListener>(from, [error = std::move(error)](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnOccurErrorDetail");
    trace << ", error:" << static_cast<int>(error->GetErrorCode());
    trace.WriteEnter();
    l.OnOccurErrorDetail(error.get());
  });
}

void EventDispatcher::OnStatisticsLevelLog(const ::rtc::Location& from, int level, CallbackText log) {
  if (Refused()) return;
  Post<EventListener>(from, [level, log = log.str()](EventListener& l, const void*) {
    l.OnStatisticsLevelLog(level, String(log.c_str()));
  });
}

void EventDispatcher::OnQualityReport(const ::rtc::Location& from, const tagQualityReport& report) {
  if (Refused()) return;
  Post<EventListener>(from, [report](EventListener& l, const void*) { l.OnQualityReport(report); });
}

void EventDispatcher::OnLocalAudioStats(const ::rtc::Location& from, const LocalAudioStats& stats) {
  if (Refused()) return;
  Post<EventListener>(from, [stats](EventListener& l, const void*) { l.OnLocalAudioStats(stats); });
}

void EventDispatcher::OnLocalVideoStats(const ::rtc::Location& from, const LocalVideoStats& stats) {
  if (Refused()) return;
  Post<EventListener>(from, [stats](EventListener& l, const void*) { l.OnLocalVideoStats(stats); });
}

void EventDispatcher::OnRemoteAudioStats(const ::rtc::Location& from, const RemoteAudioStats& stats) {
  if (Refused()) return;
  Post<EventListener>(from, [stats](EventListener& l, const void*) { l.OnRemoteAudioStats(stats); });
}

void EventDispatcher::OnRemoteVideoStats(const ::rtc::Location& from, const RemoteVideoStats& stats) {
  if (Refused()) return;
  Post<EventListener>(from, [stats](EventListener& l, const void*) { l.OnRemoteVideoStats(stats); });
}

void EventDispatcher::OnStats(const ::rtc::Location& from, const RtcEngineStats& stats) {
  if (Refused()) return;
  Post<EventListener>(from, [stats](EventListener& l, const void*) { l.OnStats(stats); });
}

void EventDispatcher::OnPublishStateChanged(int trackId, int kind, const ::rtc::Location& from,
                                            RtcEnginePublishState oldState, RtcEnginePublishState newState,
                                            int elapseSinceLastState, CallbackText channel) {
  if (Refused()) return;
  if (trackId >= kFirstExtraVideoTrackId) {
    Post<TrackListener>(from, [trackId, oldState, newState, elapseSinceLastState, channel = channel.str()](
                                  TrackListener& l, const void*) {
      l.OnLocalVideoTrackPublishStateChanged(trackId, oldState, newState, elapseSinceLastState, channel.c_str());
    });
    return;
  }
  Post<EventListener>(from, [kind, oldState, newState, elapseSinceLastState, channel = channel.str()](
                                EventListener& l, const void* self) {
    using Method = void (EventListener::*)(RtcEnginePublishState, RtcEnginePublishState, int, const char*);
    const char* name;
    Method method;
    switch (kind) {
      case 0:
        name = "RtcEngine[API][Callback] OnAudioPublishStateChanged";
        method = &EventListener::OnAudioPublishStateChanged;
        break;
      case 1:
        name = "RtcEngine[API][Callback] OnVideoPublishStateChanged";
        method = &EventListener::OnVideoPublishStateChanged;
        break;
      case 2:
        name = "RtcEngine[API][Callback] OnScreenSharePublishStateChanged";
        method = &EventListener::OnScreenSharePublishStateChanged;
        break;
      default:
        return;
    }
    LogTracer trace(__FILE__, __LINE__, name, self);
    trace << ", oldState:" << AsInt(oldState) << ", newState:" << AsInt(newState)
          << ", elapseSinceLastState:" << elapseSinceLastState << ", channel:" << channel;
    trace.WriteEnter();
    (l.*method)(oldState, newState, elapseSinceLastState, channel.c_str());
  });
}

void EventDispatcher::OnRemoteTrackAvailableNotify(const ::rtc::Location& from, CallbackText uid,
                                                   RtcEngineAudioTrack audioTrack, RtcEngineVideoTrack videoTrack) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), audioTrack, videoTrack](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnRemoteTrackAvailableNotify");
    trace << ", uid:" << uid << ", audioTrack:" << AsInt(audioTrack) << ", videoTrack:" << AsInt(videoTrack);
    trace.WriteEnter();
    l.OnRemoteTrackAvailableNotify(uid.c_str(), audioTrack, videoTrack);
  });
}

void EventDispatcher::OnUserAudioMuted(const ::rtc::Location& from, CallbackText uid, bool isMute) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), isMute](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnUserAudioMuted");
    trace << ", uid:" << uid << ", isMute:" << isMute;
    trace.WriteEnter();
    l.OnUserAudioMuted(uid.c_str(), isMute);
  });
}

void EventDispatcher::OnUserVideoMuted(const ::rtc::Location& from, CallbackText uid, bool isMute,
                                       RtcEngineVideoTrack videoTrack) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), isMute, videoTrack](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnUserVideoMuted");
    trace << ", uid:" << uid << ", isMute:" << isMute << ", videoTrack:" << AsInt(videoTrack);
    trace.WriteEnter();
    l.OnUserVideoMuted(uid.c_str(), isMute, videoTrack);
  });
}

void EventDispatcher::OnUserVideoEnabled(const ::rtc::Location& from, CallbackText uid, bool enabled) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), enabled](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnUserVideoEnabled");
    trace << ", uid:" << uid << ", enabled:" << enabled;
    trace.WriteEnter();
    l.OnUserVideoEnabled(uid.c_str(), enabled);
  });
}

void EventDispatcher::OnUserWillResignActive(const ::rtc::Location& from, CallbackText uid) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnUserWillResignActive");
    trace << ", uid:" << uid;
    trace.WriteEnter();
    l.OnUserWillResignActive(uid.c_str());
  });
}

void EventDispatcher::OnUserWillBecomeActive(const ::rtc::Location& from, CallbackText uid) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnUserWillBecomeActive");
    trace << ", uid:" << uid;
    trace.WriteEnter();
    l.OnUserWillBecomeActive(uid.c_str());
  });
}

void EventDispatcher::OnFirstRemoteVideoFrameDrawn(const ::rtc::Location& from, CallbackText uid,
                                                   RtcEngineVideoTrack videoTrack, int width, int height,
                                                   int elapsed) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), videoTrack, width, height, elapsed](EventListener& l,
                                                                                  const void* self) {
    CALLBACK_TRACE("OnFirstRemoteVideoFrameDrawn");
    trace << ", uid:" << uid << ", videoTrack:" << AsInt(videoTrack) << ", width:" << width
          << ", height:" << height << ", elapsed:" << elapsed;
    trace.WriteEnter();
    l.OnFirstRemoteVideoFrameDrawn(uid.c_str(), videoTrack, width, height, elapsed);
  });
}

void EventDispatcher::OnFirstLocalVideoFrameDrawn(const ::rtc::Location& from, int trackId, int width, int height,
                                                  int elapsed) {
  if (Refused()) return;
  if (trackId >= kFirstExtraVideoTrackId) {
    Post<TrackListener>(from, [trackId, width, height, elapsed](TrackListener& l, const void*) {
      l.OnLocalVideoTrackFirstFrameDrawn(trackId, width, height, elapsed);
    });
    return;
  }
  // Only the camera track reports its first local frame.
  if (trackId != RtcEngineVideoTrackCamera) return;
  Post<EventListener>(from, [width, height, elapsed](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnFirstLocalVideoFrameDrawn");
    trace << ", width:" << width << ", height:" << height << ", elapsed:" << elapsed;
    trace.WriteEnter();
    l.OnFirstLocalVideoFrameDrawn(width, height, elapsed);
  });
}

void EventDispatcher::OnFirstVideoPacketSend(int trackId, const ::rtc::Location& from, int timeCost) {
  if (Refused()) return;
  if (trackId >= kFirstExtraVideoTrackId) {
    Post<TrackListener>(from, [trackId, timeCost](TrackListener& l, const void*) {
      l.OnLocalVideoTrackFirstPacketSend(trackId, timeCost);
    });
    return;
  }
  Post<EventListener>(from, [trackId, timeCost](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnFirstVideoPacketSend");
    trace << ", trackId:" << trackId << ", timeCost:" << timeCost;
    trace.WriteEnter();
    l.OnFirstVideoPacketSend(static_cast<RtcEngineVideoTrack>(trackId), timeCost);
  });
}

void EventDispatcher::OnFirstVideoPacketReceived(const ::rtc::Location& from, CallbackText uid,
                                                 RtcEngineVideoTrack videoTrack, int timeCost) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), videoTrack, timeCost](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnFirstVideoPacketReceived");
    trace << ", uid:" << uid << ", videoTrack:" << AsInt(videoTrack) << ", timeCost:" << timeCost;
    trace.WriteEnter();
    l.OnFirstVideoPacketReceived(uid.c_str(), videoTrack, timeCost);
  });
}

void EventDispatcher::OnFirstVideoFrameReceived(const ::rtc::Location& from, CallbackText uid,
                                                RtcEngineVideoTrack videoTrack, int timeCost) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), videoTrack, timeCost](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnFirstVideoFrameReceived");
    trace << ", uid:" << uid << ", videoTrack:" << AsInt(videoTrack) << ", timeCost:" << timeCost;
    trace.WriteEnter();
    l.OnFirstVideoFrameReceived(uid.c_str(), videoTrack, timeCost);
  });
}

void EventDispatcher::OnFirstAudioPacketSend(const ::rtc::Location& from, int timeCost) {
  if (Refused()) return;
  Post<EventListener>(from, [timeCost](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnFirstAudioPacketSend");
    trace << ", timeCost:" << timeCost;
    trace.WriteEnter();
    l.OnFirstAudioPacketSend(timeCost);
  });
}

void EventDispatcher::OnFirstAudioPacketReceived(const ::rtc::Location& from, CallbackText uid, int timeCost) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), timeCost](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnFirstAudioPacketReceived");
    trace << ", uid:" << uid << ", timeCost:" << timeCost;
    trace.WriteEnter();
    l.OnFirstAudioPacketReceived(uid.c_str(), timeCost);
  });
}

void EventDispatcher::OnRenderRemoteVideoSizeChanged(const ::rtc::Location& from, CallbackText uid,
                                                     RtcEngineVideoTrack videoTrack, int newWidth, int newHeight,
                                                     int oldWidth, int oldHeight) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), videoTrack, newWidth, newHeight, oldWidth, oldHeight](
                                EventListener& l, const void*) {
    l.OnRenderRemoteVideoSizeChanged(uid.c_str(), videoTrack, newWidth, newHeight, oldWidth, oldHeight);
  });
}

void EventDispatcher::OnRenderLocalVideoSizeChanged(const ::rtc::Location& from, RtcEngineVideoTrack videoTrack,
                                                    int newWidth, int newHeight, int oldWidth, int oldHeight) {
  if (Refused()) return;
  Post<EventListener>(from, [videoTrack, newWidth, newHeight, oldWidth, oldHeight](EventListener& l, const void*) {
    l.OnRenderLocalVideoSizeChanged(videoTrack, newWidth, newHeight, oldWidth, oldHeight);
  });
}

namespace {

// The three subscribe-state callbacks share their arguments and labels.
template <void (RtcEngineEventListener::*Method)(const char*, RtcEngineSubscribeState, RtcEngineSubscribeState,
                                                 int, const char*)>
auto SubscribeStateDelivery(const char* name, std::string uid, RtcEngineSubscribeState oldState,
                            RtcEngineSubscribeState newState, int elapseSinceLastState, std::string channel) {
  return [name, uid = std::move(uid), oldState, newState, elapseSinceLastState, channel = std::move(channel)](
             RtcEngineEventListener& l, const void* self) {
    LogTracer trace(__FILE__, __LINE__, name, self);
    trace << ", uid:" << uid << ", oldState:" << AsInt(oldState) << ", newState:" << AsInt(newState)
          << ", elapseSinceLastState:" << elapseSinceLastState << ", channel:" << channel;
    trace.WriteEnter();
    (l.*Method)(uid.c_str(), oldState, newState, elapseSinceLastState, channel.c_str());
  };
}

}  // namespace

void EventDispatcher::OnAudioSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid,
                                                   RtcEngineSubscribeState oldState, RtcEngineSubscribeState newState,
                                                   int elapseSinceLastState, CallbackText channel) {
  if (Refused()) return;
  Post<EventListener>(from, SubscribeStateDelivery<&EventListener::OnAudioSubscribeStateChanged>(
                                "RtcEngine[API][Callback] OnAudioSubscribeStateChanged", uid.str(), oldState,
                                newState, elapseSinceLastState, channel.str()));
}

void EventDispatcher::OnVideoSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid,
                                                   RtcEngineSubscribeState oldState, RtcEngineSubscribeState newState,
                                                   int elapseSinceLastState, CallbackText channel) {
  if (Refused()) return;
  Post<EventListener>(from, SubscribeStateDelivery<&EventListener::OnVideoSubscribeStateChanged>(
                                "RtcEngine[API][Callback] OnVideoSubscribeStateChanged", uid.str(), oldState,
                                newState, elapseSinceLastState, channel.str()));
}

void EventDispatcher::OnScreenShareSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid,
                                                         RtcEngineSubscribeState oldState,
                                                         RtcEngineSubscribeState newState, int elapseSinceLastState,
                                                         CallbackText channel) {
  if (Refused()) return;
  Post<EventListener>(from, SubscribeStateDelivery<&EventListener::OnScreenShareSubscribeStateChanged>(
                                "RtcEngine[API][Callback] OnScreenShareSubscribeStateChanged", uid.str(),
                                oldState, newState, elapseSinceLastState, channel.str()));
}

void EventDispatcher::OnSubscribeStreamTypeChanged(const ::rtc::Location& from, CallbackText uid,
                                                   RtcEngineVideoStreamType oldStreamType,
                                                   RtcEngineVideoStreamType newStreamType, int elapseSinceLastState,
                                                   CallbackText channel) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str(), oldStreamType, newStreamType, elapseSinceLastState,
                             channel = channel.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnSubscribeStreamTypeChanged");
    trace << ", uid:" << uid << ", oldStreamType:" << AsInt(oldStreamType)
          << ", newStreamType:" << AsInt(newStreamType) << ", elapseSinceLastState:" << elapseSinceLastState
          << ", channel:" << channel;
    trace.WriteEnter();
    l.OnSubscribeStreamTypeChanged(uid.c_str(), oldStreamType, newStreamType, elapseSinceLastState,
                                   channel.c_str());
  });
}

void EventDispatcher::OnRecordingDeviceAudioLevel(const ::rtc::Location& from, int level) {
  if (Refused()) return;
  Post<EventListener>(from, [level](EventListener& l, const void*) { l.OnRecordingDeviceAudioLevel(level); });
}

void EventDispatcher::OnPlayoutDeviceAudioLevel(const ::rtc::Location& from, int level) {
  if (Refused()) return;
  Post<EventListener>(from, [level](EventListener& l, const void*) { l.OnPlayoutDeviceAudioLevel(level); });
}

void EventDispatcher::OnAudioPlayoutEnded(const ::rtc::Location& from) {
  if (Refused()) return;
  Post<EventListener>(from, [](EventListener& l, const void*) { l.OnAudioPlayoutEnded(); });
}

void EventDispatcher::OnAudioVolumeIndication(const ::rtc::Location& from, const AudioVolumeInfo* speakers,
                                              unsigned int speakerNumber) {
  if (Refused()) return;
  std::vector<AudioVolumeInfo> copies;
  if (speakers != nullptr) copies.assign(speakers, speakers + speakerNumber);
  Post<EventListener>(from, [copies = std::move(copies)](EventListener& l, const void*) {
    l.OnAudioVolumeIndication(copies.empty() ? nullptr : copies.data(), static_cast<unsigned int>(copies.size()));
  });
}

void EventDispatcher::OnAudioDeviceStateChanged(const ::rtc::Location& from, CallbackText deviceId,
                                                RtcEngineDeviceType deviceType, RtcEngineDeviceState deviceState) {
  if (Refused()) return;
  Post<EventListener>(from, [id = deviceId.str(), deviceType, deviceState](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnAudioDeviceStateChanged");
    trace << ", device_id:" << id << ", deviceType:" << AsInt(deviceType) << ", deviceState:" << AsInt(deviceState);
    trace.WriteEnter();
    l.OnAudioDeviceStateChanged(id.c_str(), deviceType, deviceState);
  });
}

void EventDispatcher::OnVideoDeviceStateChanged(const ::rtc::Location& from, CallbackText deviceId,
                                                RtcEngineDeviceType deviceType, RtcEngineDeviceState deviceState) {
  if (Refused()) return;
  Post<EventListener>(from, [id = deviceId.str(), deviceType, deviceState](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnVideoDeviceStateChanged");
    trace << ", device_id:" << id << ", deviceType:" << AsInt(deviceType) << ", deviceState:" << AsInt(deviceState);
    trace.WriteEnter();
    l.OnVideoDeviceStateChanged(id.c_str(), deviceType, deviceState);
  });
}

void EventDispatcher::OnUserAudioInterruptedBegin(const ::rtc::Location& from, CallbackText uid) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnUserAudioInterruptedBegin");
    trace << ", uid:" << uid;
    trace.WriteEnter();
    l.OnUserAudioInterruptedBegin(uid.c_str());
  });
}

void EventDispatcher::OnUserAudioInterruptedEnded(const ::rtc::Location& from, CallbackText uid) {
  if (Refused()) return;
  Post<EventListener>(from, [uid = uid.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnUserAudioInterruptedEnded");
    trace << ", uid:" << uid;
    trace.WriteEnter();
    l.OnUserAudioInterruptedEnded(uid.c_str());
  });
}

void EventDispatcher::OnApiCalledExecuted(const ::rtc::Location& from, int error, CallbackText api,
                                          CallbackText result) {
  if (Refused()) return;
  Post<EventListener>(from, [error, api = api.str(), result = result.str()](EventListener& l, const void* self) {
    CALLBACK_TRACE("OnApiCalledExecuted");
    trace << ", error:" << error << ", api:" << api << ", result:" << result;
    trace.WriteEnter();
    l.OnApiCalledExecuted(error, api.c_str(), result.c_str());
  });
}

void EventDispatcher::OnSnapshotComplete(const ::rtc::Location& from, CallbackText userId, int trackId,
                                         CallbackText filePath, int width, int height) {
  if (Refused()) return;
  const bool success = !filePath.view().empty();
  if (trackId >= kFirstExtraVideoTrackId) {
    Post<TrackListener>(from, [user = userId.str(), trackId, path = filePath.str(), width, height, success](
                                  TrackListener& l, const void*) {
      if (success) {
        VELA_LOG(INFO) << "snapshot success uid:" << user << ", trackId:" << trackId;
        l.OnSnapshotComplete(user.c_str(), trackId, path.c_str(), width, height, true);
      } else {
        VELA_LOG(INFO) << "snapshot failed uid:" << user << ", trackId:" << trackId;
        l.OnSnapshotComplete(user.c_str(), trackId, nullptr, 0, 0, false);
      }
    });
    return;
  }
  Post<EventListener>(from, [user = userId.str(), trackId, path = filePath.str(), width, height, success](
                                EventListener& l, const void* self) {
    CALLBACK_TRACE("OnSnapshotComplete");
    const RtcEngineVideoTrack track = static_cast<RtcEngineVideoTrack>(trackId);
    if (success) {
      trace << ", success uid:" << user << ", trackId:" << trackId << ", filePath:" << path << ", width:" << width
            << ", height:" << height;
      trace.WriteEnter();
      l.OnSnapshotComplete(user.c_str(), track, path.c_str(), width, height, true);
    } else {
      trace << ", failed uid:" << user << ", trackId:" << trackId;
      trace.WriteEnter();
      l.OnSnapshotComplete(user.c_str(), track, nullptr, 0, 0, false);
    }
  });
}

void EventDispatcher::OnMediaExtensionMsgReceived(const ::rtc::Location& from, const uint8_t* message, size_t size,
                                                  CallbackText uid) {
  if (Refused()) return;
  std::vector<unsigned char> bytes;
  if (message != nullptr) bytes.assign(message, message + size);
  Post<EventListener>(from, [bytes = std::move(bytes), uid = uid.str()](EventListener& l, const void*) mutable {
    l.OnMediaExtensionMsgReceived(uid.c_str(), bytes.empty() ? nullptr : bytes.data(),
                                  static_cast<unsigned int>(bytes.size()));
  });
}

void EventDispatcher::OnAudioMixingStateChanged(const ::rtc::Location& from,
                                                const RtcEngineAudioMixingStatusConfig& status) {
  if (Refused()) return;
  Post<EventListener>(from, [status](EventListener& l, const void*) { l.OnAudioMixingStateChanged(status); });
}

}  // namespace vela::rtc
