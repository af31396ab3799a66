#include "jni/engine_callback.h"

#include <algorithm>
#include <cstdint>

#include "jni/jni_runtime.h"

namespace vela::jni {

const EngineCallback::MethodSpec EngineCallback::kMethods[kMethodCount] = {
    {"onError", "(ILjava/lang/String;)V"},
    {"onWarning", "(ILjava/lang/String;)V"},
    {"onJoinChannelResult", "(ILjava/lang/String;Ljava/lang/String;I)V"},
    {"onLeaveChannelResult", "(I)V"},
    {"onChannelRemainingTimeNotify", "(I)V"},
    {"onRemoteUserOnLineNotify", "(Ljava/lang/String;I)V"},
    {"onRemoteUserOffLineNotify", "(Ljava/lang/String;I)V"},
    {"onAudioPublishStateChanged", "(IIILjava/lang/String;)V"},
    {"onVideoPublishStateChanged", "(IIILjava/lang/String;)V"},
    {"onFirstAudioPacketSend", "(I)V"},
    {"onFirstVideoPacketSend", "(II)V"},
    {"onConnectionStatusChanged", "(II)V"},
    {"onBye", "(I)V"},
    {"onNetworkQualityChanged", "(Ljava/lang/String;II)V"},
    {"onRemoteTrackAvailableNotify", "(Ljava/lang/String;II)V"},
    {"onUserAudioMuted", "(Ljava/lang/String;Z)V"},
    {"onUserVideoMuted", "(Ljava/lang/String;ZI)V"},
    {"onFirstVideoPacketReceived", "(Ljava/lang/String;II)V"},
    {"onFirstVideoFrameReceived", "(Ljava/lang/String;II)V"},
    {"onFirstAudioPacketReceived", "(Ljava/lang/String;I)V"},
    {"onAudioSubscribeStateChanged", "(Ljava/lang/String;IIILjava/lang/String;)V"},
    {"onVideoSubscribeStateChanged", "(Ljava/lang/String;IIILjava/lang/String;)V"},
    {"onScreenShareSubscribeStateChanged", "(Ljava/lang/String;IIILjava/lang/String;)V"},
    {"onSubscribeStreamTypeChanged", "(Ljava/lang/String;IIILjava/lang/String;)V"},
    {"onLocalAudioStats", "(IIIII)V"},
    {"onRemoteAudioStats", "(Ljava/lang/String;IIII)V"},
    {"onLocalVideoStats", "(IIIIIIIIIIIII)V"},
    {"onRemoteVideoStats", "(Ljava/lang/String;IIIIIIII)V"},
    {"onStats", "(JJJJIIIIJIJJIIIIJIIII)V"},
    {"onSnapshotComplete", "(Ljava/lang/String;ILjava/lang/String;IIZ)V"},
    {"onAudioVolumeIndication", "([Ljava/lang/String;[I[II)V"},
};

namespace {
// Locals of one event: up to three strings, arrays and the String class.
constexpr jint kEventFrame = 8;

jlong U64(uint64_t v) { return static_cast<jlong>(v); }
}  // namespace

std::shared_ptr<EngineCallback> EngineCallback::Create(JNIEnv* env, jobject listener) {
  if (env == nullptr || listener == nullptr) return nullptr;
  std::shared_ptr<EngineCallback> cb(new EngineCallback());
  LocalFrame frame(env, 4);
  if (!frame.ok()) return nullptr;
  cb->listener_ = env->NewGlobalRef(listener);
  if (cb->listener_ == nullptr) {
    ClearPendingException(env, "setListener");
    return nullptr;
  }
  jclass cls = env->GetObjectClass(listener);
  if (cls == nullptr) {
    ClearPendingException(env, "setListener");
    return cb;  // every event is skipped
  }
  for (int m = 0; m < kMethodCount; ++m) {
    cb->methods_[m] = env->GetMethodID(cls, kMethods[m].name, kMethods[m].signature);
    if (cb->methods_[m] == nullptr) {
      ClearPendingException(env, kMethods[m].name);
      cb->methods_[m] = nullptr;
    }
  }
  return cb;
}

EngineCallback::~EngineCallback() {
  if (listener_ == nullptr) return;
  JniThreadHandle env;
  if (!env) {
    LOGDD("handle is null");
    return;
  }
  env->DeleteGlobalRef(listener_);
}

template <typename F>
void EngineCallback::Deliver(Method m, F&& body) {
  GuardedVoid([&] {
    // Held for the call: setListener or destroy inside the listener drops the
    // wrapper's reference, and this adapter then ends with this event.
    std::shared_ptr<EngineCallback> self = weak_from_this().lock();
    if (self == nullptr || methods_[m] == nullptr) return;
    JniThreadHandle env;
    if (!env) {
      LOGDD("handle is null");
      return;
    }
    LocalFrame frame(env, kEventFrame);
    if (!frame.ok()) return;
    body(static_cast<JNIEnv*>(env), methods_[m]);
    ClearPendingException(env, kMethods[m].name);
  });
}

void EngineCallback::OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) {
  Deliver(kOnJoinChannelResult, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, result, as_jstring(env, channel), as_jstring(env, userId), elapsed);
  });
}

void EngineCallback::OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats /*stats*/) {
  Deliver(kOnLeaveChannelResult, [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, result); });
}

void EngineCallback::OnChannelRemainingTimeNotify(int remainingTimeInSec) {
  Deliver(kOnChannelRemainingTimeNotify,
          [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, remainingTimeInSec); });
}

void EngineCallback::OnRemoteUserOnLineNotify(const char* uid, int elapsed) {
  Deliver(kOnRemoteUserOnLineNotify,
          [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, as_jstring(env, uid), elapsed); });
}

void EngineCallback::OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason reason) {
  Deliver(kOnRemoteUserOffLineNotify, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), static_cast<jint>(reason));
  });
}

void EngineCallback::OnBye(vela::rtc::RtcEngineOnByeType code) {
  Deliver(kOnBye, [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, static_cast<jint>(code)); });
}

void EngineCallback::OnConnectionStatusChanged(vela::rtc::RtcEngineConnectionStatus status,
                                               vela::rtc::RtcEngineConnectionStatusChangeReason reason) {
  Deliver(kOnConnectionStatusChanged, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, static_cast<jint>(status), static_cast<jint>(reason));
  });
}

void EngineCallback::OnNetworkQualityChanged(const char* uid, vela::rtc::RtcEngineNetworkQuality upQuality,
                                             vela::rtc::RtcEngineNetworkQuality downQuality) {
  Deliver(kOnNetworkQualityChanged, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), static_cast<jint>(upQuality),
                        static_cast<jint>(downQuality));
  });
}

void EngineCallback::OnOccurWarning(int warn, const char* msg) {
  Deliver(kOnWarning,
          [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, warn, as_jstring(env, msg)); });
}

void EngineCallback::OnOccurError(int error, const char* msg) {
  Deliver(kOnError, [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, error, as_jstring(env, msg)); });
}

void EngineCallback::OnLocalAudioStats(const vela::rtc::LocalAudioStats& s) {
  Deliver(kOnLocalAudioStats, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, s.audioTrack, s.sentBitrate, s.sentSampleRate, s.numChannels,
                        s.averageVolume);
  });
}

void EngineCallback::OnLocalVideoStats(const vela::rtc::LocalVideoStats& s) {
  Deliver(kOnLocalVideoStats, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, s.videoTrack, s.targetBitrate, s.encoderBitrate, s.sentBitrate,
                        s.sentFrameRate, s.encodeFrameRate, s.captureFrameRate, s.renderFrameRate, s.encodeQp,
                        s.encodeWidth, s.encodeHeight, s.captureWidth, s.captureHeight);
  });
}

void EngineCallback::OnRemoteAudioStats(const vela::rtc::RemoteAudioStats& s) {
  Deliver(kOnRemoteAudioStats, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, s.userId.c_str()), s.audioLossRate, s.receivedBitrate,
                        s.totalFrozenTime, s.speechExpandRate);
  });
}

void EngineCallback::OnRemoteVideoStats(const vela::rtc::RemoteVideoStats& s) {
  Deliver(kOnRemoteVideoStats, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, s.userId.c_str()), s.videoTrack, s.width, s.height,
                        s.receivedBitrate, s.decoderOutputFrameRate, s.rendererOutputFrameRate, s.packetLossRate,
                        s.totalFrozenTime);
  });
}

void EngineCallback::OnStats(const vela::rtc::RtcEngineStats& s) {
  // The tenth place carries the received packets (the signature's int),
  // clamped to what it holds.
  jint received_packets = static_cast<jint>(std::min<uint64_t>(s.receivedPackets, INT32_MAX));
  Deliver(kOnStats, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, static_cast<jlong>(s.duration), U64(s.sentBytes), U64(s.sentAudioBytes),
                        U64(s.sentVideoBytes), static_cast<jint>(s.sentBitrate), static_cast<jint>(s.sentAudioBitrate),
                        static_cast<jint>(s.sentVideoBitrate), static_cast<jint>(s.sendLossRate),
                        U64(s.receivedBytes), received_packets, U64(s.receivedAudioBytes), U64(s.receivedVideoBytes),
                        static_cast<jint>(s.receivedBitrate), static_cast<jint>(s.receivedAudioBitrate),
                        static_cast<jint>(s.receivedVideoBitrate), static_cast<jint>(s.receiveLossRate),
                        U64(s.lostPackets), static_cast<jint>(s.lastmileDelay), static_cast<jint>(s.joinTimeOffset),
                        static_cast<jint>(s.systemCpu), static_cast<jint>(s.appCpu));
  });
}

void EngineCallback::OnAudioPublishStateChanged(vela::rtc::RtcEnginePublishState oldState,
                                                vela::rtc::RtcEnginePublishState newState, int elapseSinceLastState,
                                                const char* channel) {
  Deliver(kOnAudioPublishStateChanged, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, static_cast<jint>(oldState), static_cast<jint>(newState), elapseSinceLastState,
                        as_jstring(env, channel));
  });
}

void EngineCallback::OnVideoPublishStateChanged(vela::rtc::RtcEnginePublishState oldState,
                                                vela::rtc::RtcEnginePublishState newState, int elapseSinceLastState,
                                                const char* channel) {
  Deliver(kOnVideoPublishStateChanged, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, static_cast<jint>(oldState), static_cast<jint>(newState), elapseSinceLastState,
                        as_jstring(env, channel));
  });
}

void EngineCallback::OnRemoteTrackAvailableNotify(const char* uid, vela::rtc::RtcEngineAudioTrack audioTrack,
                                                  vela::rtc::RtcEngineVideoTrack videoTrack) {
  Deliver(kOnRemoteTrackAvailableNotify, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), static_cast<jint>(audioTrack),
                        static_cast<jint>(videoTrack));
  });
}

void EngineCallback::OnUserAudioMuted(const char* uid, bool isMute) {
  Deliver(kOnUserAudioMuted, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), static_cast<jboolean>(isMute));
  });
}

void EngineCallback::OnUserVideoMuted(const char* uid, bool isMute, vela::rtc::RtcEngineVideoTrack videoTrack) {
  Deliver(kOnUserVideoMuted, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), static_cast<jboolean>(isMute),
                        static_cast<jint>(videoTrack));
  });
}

void EngineCallback::OnFirstVideoPacketSend(vela::rtc::RtcEngineVideoTrack videoTrack, int timeCost) {
  Deliver(kOnFirstVideoPacketSend, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, static_cast<jint>(videoTrack), timeCost);
  });
}

void EngineCallback::OnFirstVideoPacketReceived(const char* uid, vela::rtc::RtcEngineVideoTrack videoTrack,
                                                int timeCost) {
  Deliver(kOnFirstVideoPacketReceived, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), static_cast<jint>(videoTrack), timeCost);
  });
}

void EngineCallback::OnFirstVideoFrameReceived(const char* uid, vela::rtc::RtcEngineVideoTrack videoTrack,
                                               int timeCost) {
  Deliver(kOnFirstVideoFrameReceived, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), static_cast<jint>(videoTrack), timeCost);
  });
}

void EngineCallback::OnFirstAudioPacketSend(int timeCost) {
  Deliver(kOnFirstAudioPacketSend, [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, timeCost); });
}

void EngineCallback::OnFirstAudioPacketReceived(const char* uid, int timeCost) {
  Deliver(kOnFirstAudioPacketReceived,
          [&](JNIEnv* env, jmethodID id) { env->CallVoidMethod(listener_, id, as_jstring(env, uid), timeCost); });
}

void EngineCallback::UserStateChanged(Method m, const char* uid, int oldValue, int newValue, int elapse,
                                      const char* channel) {
  Deliver(m, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, uid), oldValue, newValue, elapse, as_jstring(env, channel));
  });
}

void EngineCallback::OnAudioSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState oldState,
                                                  vela::rtc::RtcEngineSubscribeState newState,
                                                  int elapseSinceLastState, const char* channel) {
  UserStateChanged(kOnAudioSubscribeStateChanged, uid, static_cast<int>(oldState), static_cast<int>(newState),
                   elapseSinceLastState, channel);
}

void EngineCallback::OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState oldState,
                                                  vela::rtc::RtcEngineSubscribeState newState,
                                                  int elapseSinceLastState, const char* channel) {
  UserStateChanged(kOnVideoSubscribeStateChanged, uid, static_cast<int>(oldState), static_cast<int>(newState),
                   elapseSinceLastState, channel);
}

void EngineCallback::OnScreenShareSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState oldState,
                                                        vela::rtc::RtcEngineSubscribeState newState,
                                                        int elapseSinceLastState, const char* channel) {
  UserStateChanged(kOnScreenShareSubscribeStateChanged, uid, static_cast<int>(oldState), static_cast<int>(newState),
                   elapseSinceLastState, channel);
}

void EngineCallback::OnSubscribeStreamTypeChanged(const char* uid, vela::rtc::RtcEngineVideoStreamType oldStreamType,
                                                  vela::rtc::RtcEngineVideoStreamType newStreamType,
                                                  int elapseSinceLastState, const char* channel) {
  UserStateChanged(kOnSubscribeStreamTypeChanged, uid, static_cast<int>(oldStreamType), static_cast<int>(newStreamType),
                   elapseSinceLastState, channel);
}

void EngineCallback::OnAudioVolumeIndication(const vela::rtc::AudioVolumeInfo* speakers, unsigned int speakerNumber) {
  if (speakers == nullptr || speakerNumber == 0 || speakerNumber > static_cast<unsigned int>(INT32_MAX)) return;
  Deliver(kOnAudioVolumeIndication, [&](JNIEnv* env, jmethodID id) {
    const jsize count = static_cast<jsize>(speakerNumber);
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) {
      ClearPendingException(env, "onAudioVolumeIndication");
      return;
    }
    jobjectArray uids = env->NewObjectArray(count, string_class, nullptr);
    jintArray volumes = uids ? env->NewIntArray(count) : nullptr;
    jintArray vads = volumes ? env->NewIntArray(count) : nullptr;
    if (vads == nullptr) {
      ClearPendingException(env, "onAudioVolumeIndication");
      return;
    }
    for (jsize i = 0; i < count; ++i) {
      LocalFrame item(env, 2);
      if (!item.ok()) return;
      env->SetObjectArrayElement(uids, i, as_jstring(env, speakers[i].uid.c_str()));
      jint volume = speakers[i].volume;
      jint vad = speakers[i].vad;
      env->SetIntArrayRegion(volumes, i, 1, &volume);
      env->SetIntArrayRegion(vads, i, 1, &vad);
      if (ClearPendingException(env, "onAudioVolumeIndication")) return;
    }
    env->CallVoidMethod(listener_, id, uids, volumes, vads, static_cast<jint>(count));
  });
}

void EngineCallback::OnSnapshotComplete(const char* userId, vela::rtc::RtcEngineVideoTrack videoTrack,
                                        const char* filePath, int width, int height, bool success) {
  Deliver(kOnSnapshotComplete, [&](JNIEnv* env, jmethodID id) {
    env->CallVoidMethod(listener_, id, as_jstring(env, userId), static_cast<jint>(videoTrack),
                        as_jstring(env, filePath), width, height, static_cast<jboolean>(success));
  });
}

}  // namespace vela::jni
