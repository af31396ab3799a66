/*
 * Connects the Java engine class to a native RtcEngine. Creating an engine puts a wrapper in the
 * registry and gives Java its handle; the natives that take a handle look the wrapper up again and
 * keep a share of it while they work. Most go through one helper that also supplies the result for
 * a handle with no engine behind it. Listener and observer changes pass through one slot per kind,
 * which orders the engine's registrations. Destroying removes the wrapper from the registry, and
 * the teardown follows when the last share goes. The version and log settings need no handle.
 */
#include "jni/engine_wrapper.h"

#include <string>
#include <utility>

#include "jni/engine_callback.h"
// The natives as javac declares them from the Java classes.
#include "com_vela_rtc_VelaRtcEngineImpl.h"
#include "com_vela_rtc_VelaRtcEngineNative.h"

namespace vela::jni {

using vela::rtc::RtcEngine;

// The engine may come back null. The wrapper is still built and create still hands out its handle,
// so the users of engine_ check it first.
EngineWrapper::EngineWrapper(const std::string& extras) : engine_(RtcEngine::Create(extras.c_str())) {}

// The order matters: unregister first, so the engine stops using the adapters, then free them,
// then destroy the engine. Clear only drops references and makes no engine call, which is why the
// unregistering is written out here. This runs on whichever thread drops the last share of the
// wrapper.
EngineWrapper::~EngineWrapper() {
  if (engine_ != nullptr) {
    engine_->SetEngineEventListener(nullptr);
    engine_->RegisterAudioFrameObserver(nullptr);
    engine_->RegisterVideoFrameObserver(nullptr);
    // The messaging client is reached through the engine, so its listener has to go before the
    // engine is destroyed. There may be no client at all.
    if (vela::rtc::RtmClient* rtm = engine_->GetRtmClient()) rtm->SetListener(nullptr);
  }
  // From here the engine calls none of the adapters; a callback still
  // running (destroy called inside it) holds its own adapter.
  event_.Clear();
  video_.Clear();
  audio_.Clear();
  rtm_.Clear();
  RtcEngine::Destroy(engine_);
  engine_ = nullptr;
}

// The registry is created on first use, which C++ makes thread-safe, and is never deleted. No
// destructor runs at process exit, so a native still running then does not meet a destroyed
// registry.
HandleRegistry<EngineWrapper>& EngineWrapper::Registry() {
  static HandleRegistry<EngineWrapper>* registry = new HandleRegistry<EngineWrapper>();
  return *registry;
}

// A null adapter from Create goes through the same path: the slot unregisters the current listener
// and registers nothing.
void EngineWrapper::SetCallback(JNIEnv* env, jobject listener) {
  ReplaceEventListener(EngineCallback::Create(env, listener));
}

// The last argument says that registering waits for the callback thread, just as removing does. So
// when thread A is inside the engine call and a running callback asks for another listener, that
// request only records its wish and returns; blocking would leave the two waiting for each other.
// Thread A then installs the wish.
void EngineWrapper::ReplaceEventListener(std::shared_ptr<vela::rtc::RtcEngineEventListener> next) {
  // The slot calls this only during Replace, while the caller holds the wrapper, so capturing this
  // is sound. Without an engine the adapter is just stored.
  event_.Replace(std::move(next), [this](vela::rtc::RtcEngineEventListener* p) {
    if (engine_ != nullptr) engine_->SetEngineEventListener(p);
  }, true);
}

// Here only a removal waits for deliveries. Going from observer X to Y makes two engine calls:
// null, during which other requests may leave their wish and return, then Y, during which they
// wait for the slot.
void EngineWrapper::ReplaceVideoObserver(std::shared_ptr<vela::rtc::RtcEngineVideoFrameObserver> next) {
  video_.Replace(std::move(next), [this](vela::rtc::RtcEngineVideoFrameObserver* p) {
    if (engine_ != nullptr) engine_->RegisterVideoFrameObserver(p);
  }, false);
}

// Audio has its own slot and lock, so a change of audio observer does not wait for one of video.
void EngineWrapper::ReplaceAudioObserver(std::shared_ptr<vela::rtc::RtcEngineAudioFrameObserver> next) {
  audio_.Replace(std::move(next), [this](vela::rtc::RtcEngineAudioFrameObserver* p) {
    if (engine_ != nullptr) engine_->RegisterAudioFrameObserver(p);
  }, false);
}

// The client is asked for again at each step rather than kept, as it belongs to the engine and may
// be null; the listener is then only stored.
void EngineWrapper::ReplaceRtmListener(std::shared_ptr<vela::rtc::RtmEventListener> next) {
  rtm_.Replace(std::move(next), [this](vela::rtc::RtmEventListener* p) {
    vela::rtc::RtmClient* client = engine_ != nullptr ? engine_->GetRtmClient() : nullptr;
    if (client != nullptr) client->SetListener(p);
  }, true);
}

}  // namespace vela::jni

// ---------------------------------------------------------------------------
// Natives of com.vela.rtc.VelaRtcEngineNative (those of the engine itself;
// the frame natives live with the frame adapters) and VelaRtcEngineImpl.

namespace {

using vela::jni::as_jstring;
using vela::jni::as_std_string;
using vela::jni::ClearPendingException;
using vela::jni::EngineWrapper;
using vela::jni::Guarded;
using vela::jni::GuardedVoid;
using vela::jni::LocalFrame;
using vela::jni::LOGDD;
using vela::rtc::RtcEngine;

// Runs `call` on the handle's engine; `none` for 0, an unknown handle or a
// wrapper without engine. The wrapper is held for the whole call.
template <typename R, typename F>
R WithEngine(jlong handle, R none, F&& call) {
  // The share is a local of the lambda, so a destroy on another thread takes away only the
  // registry's share. If this one turns out to be the last, the teardown runs here, after the call
  // has returned its result. For handle 0, joinChannel gives -1 and isInCall gives JNI_FALSE.
  return Guarded(none, [&]() -> R {
    std::shared_ptr<EngineWrapper> wrapper = EngineWrapper::Find(handle);
    if (wrapper == nullptr || wrapper->engine() == nullptr) return none;
    return call(*wrapper->engine());
  });
}

// A jboolean is an unsigned byte, so any nonzero value, such as 2, counts as true.
bool Flag(jboolean b) { return b != JNI_FALSE; }

// Reads a String field of the join config; false when the field is missing.
bool ReadConfigField(JNIEnv* env, jobject config, jclass cls, const char* name, vela::rtc::String* out) {
  // A failed lookup leaves a Java exception pending, and most JNI calls are not allowed until it
  // is cleared. It is cleared here so that Java sees the -1 of joinChannel and no exception.
  jfieldID field = env->GetFieldID(cls, name, "Ljava/lang/String;");
  if (field == nullptr) {
    ClearPendingException(env, "joinChannel");
    LOGDD("[JNI]-joinChannel config lacks", name);
    return false;
  }
  auto value = static_cast<jstring>(env->GetObjectField(config, field));
  if (ClearPendingException(env, "joinChannel")) return false;
  *out = as_std_string(env, value).c_str();
  // Freed at once, so that the five reads in joinChannel do not pile up in its frame of 8.
  env->DeleteLocalRef(value);
  return true;
}

}  // namespace

// Pastes the name onto the Java class prefix, so create becomes
// Java_com_vela_rtc_VelaRtcEngineNative_create. The VM finds natives by that exact symbol, hence
// extern "C"; renaming one means renaming the Java method too.
#define VELA_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_vela_rtc_VelaRtcEngineNative_##name

VELA_NATIVE(jlong, create)(JNIEnv* env, jclass, jstring extras) {
  return Guarded<jlong>(0, [&]() -> jlong {
    LOGDD("[JNI]-create");
    auto wrapper = std::make_shared<EngineWrapper>(as_std_string(env, extras));
    // The share is moved in, leaving the registry as sole owner until some native looks the handle
    // up. The 0 returned on failure can double as "no engine" because Find and destroy treat it
    // so.
    jlong handle = EngineWrapper::Registry().Add(std::move(wrapper));
    LOGDD("[JNI]-create instance : ", static_cast<long long>(handle));
    return handle;
  });
}

VELA_NATIVE(void, destroy)(JNIEnv*, jclass, jlong handle) {
  GuardedVoid([&] {
    LOGDD("[JNI]-destroy");
    // The teardown runs when the last holder lets go: here, or at the end
    // of a native that races this one.
    if (handle != 0) EngineWrapper::Registry().Remove(handle).reset();
    // Marks the end of the removal. If another native still holds the wrapper, the engine itself
    // is destroyed only later.
    LOGDD("[JNI]-destroy done");
  });
}

VELA_NATIVE(void, setListener)(JNIEnv* env, jclass, jlong handle, jobject listener) {
  GuardedVoid([&] {
    // Does without WithEngine, since a wrapper whose engine is null can still store the listener.
    // An unknown handle is ignored.
    if (auto wrapper = EngineWrapper::Find(handle)) wrapper->SetCallback(env, listener);
  });
}

VELA_NATIVE(jint, joinChannel)(JNIEnv* env, jclass, jlong handle, jobject config, jstring userName) {
  LOGDD("[JNI]-joinChannel");
  // The same -1 stands for an unknown handle, a null config, a failed frame and an unreadable
  // field; other results come from the engine.
  return WithEngine<jint>(handle, -1, [&](RtcEngine& engine) -> jint {
    if (config == nullptr) return -1;
    LocalFrame frame(env, 8);
    if (!frame.ok()) return -1;
    jclass cls = env->GetObjectClass(config);
    if (cls == nullptr) {
      ClearPendingException(env, "joinChannel");
      return -1;
    }
    vela::rtc::RtcEngineAuthInfo info;
    // Reading stops at the first field that fails, so the engine is never asked to join with
    // half-filled data. If appId is missing, token and gslb are not read and the result is -1.
    if (!ReadConfigField(env, config, cls, "channelId", &info.channelId) ||
        !ReadConfigField(env, config, cls, "userId", &info.userId) ||
        !ReadConfigField(env, config, cls, "appId", &info.appId) ||
        !ReadConfigField(env, config, cls, "token", &info.token) ||
        !ReadConfigField(env, config, cls, "gslb", &info.gslbServer)) {
      return -1;
    }
    std::string name = as_std_string(env, userName);
    return engine.JoinChannel(info, name.c_str());
  });
}

VELA_NATIVE(jint, leaveChannel)(JNIEnv*, jclass, jlong handle) {
  LOGDD("[JNI]-leaveChannel");
  // Only leaves the channel; the handle stays registered and usable until destroy.
  return WithEngine<jint>(handle, -1, [](RtcEngine& e) { return e.LeaveChannel(); });
}

VELA_NATIVE(jboolean, isInCall)(JNIEnv*, jclass, jlong handle) {
  LOGDD("[JNI]-isInCall");
  return WithEngine<jboolean>(handle, JNI_FALSE, [](RtcEngine& e) -> jboolean { return e.IsInCall(); });
}

VELA_NATIVE(jint, getCurrentConnectionStatus)(JNIEnv*, jclass, jlong handle) {
  return WithEngine<jint>(handle, -1, [](RtcEngine& e) { return static_cast<jint>(e.GetCurrentConnectionStatus()); });
}

VELA_NATIVE(jboolean, isUserOnline)(JNIEnv* env, jclass, jlong handle, jstring uid) {
  return WithEngine<jboolean>(handle, JNI_FALSE, [&](RtcEngine& e) -> jboolean {
    // The converted text is a temporary that lives until the end of the full expression, so the
    // pointer holds for the whole engine call.
    return e.IsUserOnline(as_std_string(env, uid).c_str());
  });
}

VELA_NATIVE(jobjectArray, getOnlineRemoteUsers)(JNIEnv* env, jclass, jlong handle) {
  return WithEngine<jobjectArray>(handle, nullptr, [&](RtcEngine& e) -> jobjectArray {
    vela::rtc::StringArray list;
    e.GetOnlineRemoteUsers(list);
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) {
      ClearPendingException(env, "getOnlineRemoteUsers");
      return nullptr;
    }
    // With nobody online this gives an array of length 0; null is kept for failures. Elements
    // start out as null.
    jobjectArray result = env->NewObjectArray(list.size(), string_class, nullptr);
    env->DeleteLocalRef(string_class);
    if (result == nullptr) {
      ClearPendingException(env, "getOnlineRemoteUsers");
      return nullptr;
    }
    for (int i = 0; i < list.size(); ++i) {
      // One frame per element keeps the local references from growing with the number of users. If
      // a frame cannot be had, the array goes back as filled so far, with null in the remaining
      // places.
      LocalFrame item(env, 2);
      if (!item.ok()) return result;
      env->SetObjectArrayElement(result, i, as_jstring(env, list.at(i).c_str()));
      ClearPendingException(env, "getOnlineRemoteUsers");
    }
    return result;
  });
}

VELA_NATIVE(jobject, getUserInfo)(JNIEnv* env, jclass, jlong handle, jstring uid) {
  std::string id = as_std_string(env, uid);
  LOGDD("[JNI]-getUserInfo : ", id);
  return WithEngine<jobject>(handle, nullptr, [&](RtcEngine& e) -> jobject {
    vela::rtc::Dictionary info;
    e.GetUserInfo(id.c_str(), info);
    jclass map_class = env->FindClass("java/util/HashMap");
    // Each step runs only if the one before it worked, since a failed lookup leaves an exception
    // pending. The single null test of map below therefore covers the class, both methods and the
    // new object.
    jmethodID init = map_class ? env->GetMethodID(map_class, "<init>", "()V") : nullptr;
    jmethodID put = init ? env->GetMethodID(map_class, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;")
                         : nullptr;
    jobject map = put ? env->NewObject(map_class, init) : nullptr;
    // The method ID put stays valid without this reference; IDs last as long as the class is
    // loaded.
    if (map_class != nullptr) env->DeleteLocalRef(map_class);
    if (map == nullptr) {
      ClearPendingException(env, "getUserInfo");
      return nullptr;
    }
    vela::rtc::StringArray keys = info.keys();
    for (int i = 0; i < keys.size(); ++i) {
      // Room for the key, the value and the previous value that put returns, released on each
      // round. A failure ends the loop and returns the entries stored so far.
      LocalFrame item(env, 4);
      if (!item.ok()) break;
      vela::rtc::String key = keys.at(i);
      vela::rtc::String value = info.getStringValue(key.c_str());
      env->CallObjectMethod(map, put, as_jstring(env, key.c_str()), as_jstring(env, value.c_str()));
      if (ClearPendingException(env, "getUserInfo")) break;
    }
    return map;
  });
}

VELA_NATIVE(jint, publishLocalVideoStream)(JNIEnv*, jclass, jlong handle, jboolean enable) {
  LOGDD("[JNI]-publishLocalVideoStream : ", enable);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) { return e.PublishLocalVideoStream(Flag(enable)); });
}

VELA_NATIVE(jint, publishLocalAudioStream)(JNIEnv*, jclass, jlong handle, jboolean enable) {
  LOGDD("[JNI]-publishLocalAudioStream : ", enable);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) { return e.PublishLocalAudioStream(Flag(enable)); });
}

VELA_NATIVE(jboolean, isLocalVideoStreamPublished)(JNIEnv*, jclass, jlong handle) {
  return WithEngine<jboolean>(handle, JNI_FALSE,
                              [](RtcEngine& e) -> jboolean { return e.IsLocalVideoStreamPublished(); });
}

VELA_NATIVE(jboolean, isLocalAudioStreamPublished)(JNIEnv*, jclass, jlong handle) {
  return WithEngine<jboolean>(handle, JNI_FALSE,
                              [](RtcEngine& e) -> jboolean { return e.IsLocalAudioStreamPublished(); });
}

VELA_NATIVE(jint, muteLocalVideo)(JNIEnv*, jclass, jlong handle, jboolean mute, jint track) {
  // The log says muteLocalCamera, not the name of the native, so search for that. The Java track
  // numbers have to match the enum, as the cast carries them over unchanged.
  LOGDD("[JNI]-muteLocalCamera : ", mute, track);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) {
    return e.MuteLocalVideo(Flag(mute), static_cast<vela::rtc::RtcEngineVideoTrack>(track));
  });
}

VELA_NATIVE(jint, muteLocalAudio)(JNIEnv*, jclass, jlong handle, jboolean mute) {
  // Logged as muteLocalMic, again unlike the native's name.
  LOGDD("[JNI]-muteLocalMic : ", mute);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) { return e.MuteLocalAudio(Flag(mute)); });
}

VELA_NATIVE(jint, subscribeAllRemoteAudioStreams)(JNIEnv*, jclass, jlong handle, jboolean sub) {
  LOGDD("[JNI]-subscribeAllRemoteAudioStreams : ", sub);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) { return e.SubscribeAllRemoteAudioStreams(Flag(sub)); });
}

VELA_NATIVE(jint, subscribeAllRemoteVideoStreams)(JNIEnv*, jclass, jlong handle, jboolean sub) {
  LOGDD("[JNI]-subscribeAllRemoteVideoStreams : ", sub);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) { return e.SubscribeAllRemoteVideoStreams(Flag(sub)); });
}

VELA_NATIVE(jint, subscribeRemoteVideoStream)(JNIEnv* env, jclass, jlong handle, jstring uid, jint track,
                                              jboolean sub) {
  std::string id = as_std_string(env, uid);
  LOGDD("[JNI]-subscribeRemoteVideoStream : ", id, track, sub);
  // Capturing by reference works because WithEngine runs the lambda before it returns, while id is
  // still alive.
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) {
    return e.SubscribeRemoteVideoStream(id.c_str(), static_cast<vela::rtc::RtcEngineVideoTrack>(track), Flag(sub));
  });
}

VELA_NATIVE(jint, setRemoteVideoStreamType)(JNIEnv* env, jclass, jlong handle, jstring uid, jint streamType) {
  std::string id = as_std_string(env, uid);
  LOGDD("[JNI]-setRemoteVideoStreamType : ", id, streamType);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) {
    return e.SetRemoteVideoStreamType(id.c_str(), static_cast<vela::rtc::RtcEngineVideoStreamType>(streamType));
  });
}

VELA_NATIVE(jint, setRemoteDefaultVideoStreamType)(JNIEnv*, jclass, jlong handle, jint streamType) {
  LOGDD("[JNI]-setRemoteDefaultVideoStreamType : ", streamType);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) {
    return e.SetRemoteDefaultVideoStreamType(static_cast<vela::rtc::RtcEngineVideoStreamType>(streamType));
  });
}

VELA_NATIVE(jint, enableLocalVideo)(JNIEnv*, jclass, jlong handle, jboolean enabled) {
  LOGDD("[JNI]-enableLocalVideo : ", enabled);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) { return e.EnableLocalVideo(Flag(enabled)); });
}

VELA_NATIVE(void, setVideoEncoderConfiguration)(JNIEnv*, jclass, jlong handle, jint width, jint height,
                                                jint frameRate, jint orientationMode, jint rotation, jint mirrorMode,
                                                jint bitrate) {
  LOGDD("[JNI]-setVideoEncoderConfiguration");
  // WithEngine needs a result type, so a dummy int is returned and dropped. Java cannot tell from
  // this call whether there was an engine to configure.
  WithEngine<int>(handle, 0, [&](RtcEngine& e) {
    vela::rtc::RtcEngineVideoEncoderConfiguration config;
    config.dimensions.width = width;
    config.dimensions.height = height;
    config.frameRate = frameRate;
    config.orientationMode = static_cast<vela::rtc::RtcEngineVideoEncoderOrientationMode>(orientationMode);
    config.rotation = rotation;
    config.mirrorMode = mirrorMode;
    config.bitrate = bitrate;
    // Java has no parameter for this one, so it is the same on each call.
    config.degradation = -1;
    e.SetVideoEncoderConfiguration(config);
    return 0;
  });
}

VELA_NATIVE(jint, setAudioProfile)(JNIEnv*, jclass, jlong handle, jint audioProfile, jint audioScene) {
  LOGDD("[JNI]-setAudioProfile audio_profile:", audioProfile, "audio_scene:", audioScene);
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) { return e.SetAudioProfile(audioProfile, audioScene); });
}

VELA_NATIVE(jint, enableAudioVolumeIndication)(JNIEnv*, jclass, jlong handle, jint interval, jint smooth,
                                               jint reportVad) {
  LOGDD("[JNI]-enableAudioVolumeIndication interval:", interval, "smooth:", smooth, "report_vad:", reportVad);
  // reportVad is an int on the Java side too and is passed on as a number, not through Flag.
  return WithEngine<jint>(handle, -1,
                          [&](RtcEngine& e) { return e.EnableAudioVolumeIndication(interval, smooth, reportVad); });
}

VELA_NATIVE(jint, snapshotVideo)(JNIEnv* env, jclass, jlong handle, jstring userId, jint track, jstring filePath) {
  std::string id = as_std_string(env, userId);
  std::string path = as_std_string(env, filePath);
  LOGDD("[JNI]-snapshotVideo :", id, track, path);
  // Both strings were copied out of Java above, for the log and the engine alike, and outlive the
  // call.
  return WithEngine<jint>(handle, -1, [&](RtcEngine& e) {
    auto video_track = static_cast<vela::rtc::RtcEngineVideoTrack>(track);
    return e.SnapshotVideo(id.c_str(), video_track, path.c_str());
  });
}

#undef VELA_NATIVE

extern "C" JNIEXPORT jstring JNICALL Java_com_vela_rtc_VelaRtcEngineImpl_nativeGetSDKVersion(JNIEnv* env, jclass) {
  // Static calls on RtcEngine, here and in the two natives below, so they work before any engine
  // is created.
  return Guarded<jstring>(nullptr, [&] { return as_jstring(env, RtcEngine::GetSDKVersion()); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineImpl_nativeSetLogDirPath(JNIEnv* env, jclass,
                                                                                         jstring path) {
  return Guarded<jint>(-1, [&] { return RtcEngine::SetLogDirPath(as_std_string(env, path).c_str()); });
}

extern "C" JNIEXPORT void JNICALL Java_com_vela_rtc_VelaRtcEngineImpl_nativeSetLogLevel(JNIEnv*, jclass, jint level) {
  // Returns nothing to Java; the level numbers must match those of the enum.
  GuardedVoid([&] { RtcEngine::SetLogLevel(static_cast<vela::rtc::RtcEngineLogLevel>(level)); });
}
