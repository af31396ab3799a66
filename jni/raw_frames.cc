#include "jni/raw_frames.h"

#include <algorithm>
#include <limits>

#include "jni/jni_runtime.h"

namespace vela::jni {
namespace {

constexpr int64_t kMaxJavaArray = std::numeric_limits<jint>::max();

int64_t Half(int64_t n) { return (n + 1) / 2; }

}  // namespace

bool LookUpMethods(JNIEnv* env, jobject object, const ObserverMethod* specs, size_t count, jobject* global,
                   jmethodID* ids, const char* who) {
  *global = env->NewGlobalRef(object);
  if (*global == nullptr) {
    ClearPendingException(env, who);
    return false;
  }
  jclass cls = env->GetObjectClass(object);
  if (cls == nullptr) {
    ClearPendingException(env, who);
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    ids[i] = env->GetMethodID(cls, specs[i].name, specs[i].signature);
    if (ids[i] == nullptr) {
      ClearPendingException(env, who);
      LOGDD("[JNI]-method missing:", specs[i].name, specs[i].signature);
    }
  }
  env->DeleteLocalRef(cls);
  return true;
}

void DropGlobalRef(jobject global) {
  if (global == nullptr) return;
  JniThreadHandle env;
  if (!env) {
    LOGDD("handle is null");
    return;
  }
  env->DeleteGlobalRef(global);
}

int64_t PushedAudioBytes(int32_t samples, int32_t channels, int32_t bytesPerSample) {
  if (samples <= 0 || channels <= 0 || bytesPerSample <= 0) return -1;
  const int64_t frames = int64_t{samples} * channels;  // below 2^62
  const int64_t width = std::max<int64_t>(bytesPerSample, 2);
  // Past int64's range only as a count no array can hold: the largest.
  if (frames > std::numeric_limits<int64_t>::max() / width) return std::numeric_limits<int64_t>::max();
  return frames * width;
}

int64_t PushedVideoBytes(int32_t pixelFormat, int32_t width, int32_t height, const int32_t (&stride)[3]) {
  if (width <= 0 || height <= 0) return -1;
  const int64_t w = width, h = height;
  const int64_t s0 = stride[0], s1 = stride[1], s2 = stride[2];
  switch (pixelFormat) {
    case vela::rtc::RtcEngineVideoPixelFormatI420:
      if (s0 < w || s1 < Half(w) || s2 < Half(w)) return -1;
      return s0 * h + (s1 + s2) * Half(h);
    case vela::rtc::RtcEngineVideoPixelFormatNV12:
    case vela::rtc::RtcEngineVideoPixelFormatNV21:
      if (s0 < w || s1 < 2 * Half(w)) return -1;
      return s0 * h + s1 * Half(h);
    case vela::rtc::RtcEngineVideoPixelFormatBGRA:
    case vela::rtc::RtcEngineVideoPixelFormatARGB:
    case vela::rtc::RtcEngineVideoPixelFormatRGBA:
    case vela::rtc::RtcEngineVideoPixelFormatABGR:
      if (s0 < 4 * w) return -1;
      return s0 * h;
    default:
      return -1;
  }
}

void PushedVideoOffsets(int32_t pixelFormat, int32_t height, const int32_t (&stride)[3], int32_t (&offset)[3]) {
  offset[0] = offset[1] = offset[2] = 0;
  const int64_t y = int64_t{stride[0]} * height;
  const int64_t u = y + int64_t{stride[1]} * Half(height);
  // Only called once PushedVideoBytes accepted the frame and the array holds
  // it, so both fit a Java array's index.
  if (pixelFormat == vela::rtc::RtcEngineVideoPixelFormatI420) {
    offset[1] = static_cast<int32_t>(y);
    offset[2] = static_cast<int32_t>(u);
  } else if (pixelFormat == vela::rtc::RtcEngineVideoPixelFormatNV12 ||
             pixelFormat == vela::rtc::RtcEngineVideoPixelFormatNV21) {
    offset[1] = static_cast<int32_t>(y);
  }
}

int64_t AudioFrameBytes(const vela::rtc::RtcEngineAudioFrame& frame) {
  if (frame.samples < 0 || frame.channels < 0 || frame.bytesPerSample < 0) return -1;
  const int64_t n = int64_t{frame.samples} * frame.channels * frame.bytesPerSample;
  if (n > kMaxJavaArray) return -1;
  if (n > 0 && frame.buffer == nullptr) return -1;
  return n;
}

int64_t VideoFrameBytes(const vela::rtc::RtcEngineVideoFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.offset[0] < 0) return -1;
  // The span from the first luma byte to the end of the third plane's last
  // row, then the bytes before the first plane.
  const int64_t span = int64_t{frame.offset[2]} + (Half(frame.height) - 1) * frame.stride[2] + Half(frame.width) -
                       frame.offset[0];
  if (span < 0) return -1;
  const int64_t n = span + frame.offset[0];
  return n > kMaxJavaArray ? -1 : n;
}

// ---- Audio ------------------------------------------------------------------

const ObserverMethod AudioFrameCallback::kMethods[kMethodCount] = {
    {"onCapturedAudioFrame", "([BIIIIJ)V"},
    {"onProcessCapturedAudioFrame", "([BIIIIJ)V"},
    {"onPublishAudioFrame", "([BIIIIJ)V"},
    {"onPlaybackAudioFrame", "([BIIIIJ)V"},
    {"onRemoteUserAudioFrame", "(Ljava/lang/String;[BIIIIJ)V"},
};

std::shared_ptr<AudioFrameCallback> AudioFrameCallback::Create(JNIEnv* env, jobject observer) {
  if (env == nullptr || observer == nullptr) return nullptr;
  std::shared_ptr<AudioFrameCallback> callback(new AudioFrameCallback());
  if (!LookUpMethods(env, observer, kMethods, kMethodCount, &callback->observer_, callback->methods_, "AudioFrameCallback")) {
    return nullptr;
  }
  return callback;
}

AudioFrameCallback::~AudioFrameCallback() { DropGlobalRef(observer_); }

void AudioFrameCallback::Deliver(Method m, const char* uid, const vela::rtc::RtcEngineAudioFrame& frame) {
  GuardedVoid([&] {
    if (retired() || methods_[m] == nullptr || observer_ == nullptr) return;
    // Keeps this adapter alive to the end of the call, whatever the callee
    // does to its registration.
    std::shared_ptr<AudioFrameCallback> self = weak_from_this().lock();
    const int64_t size = AudioFrameBytes(frame);
    if (size < 0) return;
    JniThreadHandle env;
    if (!env) return;
    LocalFrame locals(env, 4);
    if (!locals.ok()) return;
    jbyteArray bytes = CopyToJava(env, frame.buffer, size, kMethods[m].name);
    if (bytes == nullptr) return;
    if (m == kOnRemoteUser) {
      jstring juid = as_jstring(env, uid);
      if (juid == nullptr) return;
      env->CallVoidMethod(observer_, methods_[m], juid, bytes, frame.samples, frame.bytesPerSample, frame.channels,
                          frame.samplesPerSec, static_cast<jlong>(frame.timestamp));
    } else {
      env->CallVoidMethod(observer_, methods_[m], bytes, frame.samples, frame.bytesPerSample, frame.channels,
                          frame.samplesPerSec, static_cast<jlong>(frame.timestamp));
    }
    ClearPendingException(env, kMethods[m].name);
  });
}

void AudioFrameCallback::OnRemoteUserAudioFrame(const char* uid, vela::rtc::RtcEngineAudioFrame& frame) {
  Deliver(kOnRemoteUser, uid, frame);
}
void AudioFrameCallback::OnPlaybackAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) {
  Deliver(kOnPlayback, nullptr, frame);
}
void AudioFrameCallback::OnCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) {
  Deliver(kOnCaptured, nullptr, frame);
}
void AudioFrameCallback::OnProcessCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) {
  Deliver(kOnProcessCaptured, nullptr, frame);
}
void AudioFrameCallback::OnPublishAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) {
  Deliver(kOnPublish, nullptr, frame);
}

// ---- Video ------------------------------------------------------------------

const ObserverMethod VideoFrameCallback::kMethods[kMethodCount] = {
    {"onGetVideoFormatPreference", "()I"},
    {"onCaptureVideoFrame", "(I[BIIIIIIIIIIJ)Z"},
    {"onRemoteVideoFrame", "(Ljava/lang/String;I[BIIIIIIIIIIJ)Z"},
    {"onPreEncodeVideoFrame", "(I[BIIIIIIIIIIJ)Z"},
};

std::shared_ptr<VideoFrameCallback> VideoFrameCallback::Create(JNIEnv* env, jobject observer) {
  if (env == nullptr || observer == nullptr) return nullptr;
  std::shared_ptr<VideoFrameCallback> callback(new VideoFrameCallback());
  if (!LookUpMethods(env, observer, kMethods, kMethodCount, &callback->observer_, callback->methods_, "VideoFrameCallback")) {
    return nullptr;
  }
  return callback;
}

VideoFrameCallback::~VideoFrameCallback() { DropGlobalRef(observer_); }

int VideoFrameCallback::GetVideoFormatPreference() {
  return Guarded(0, [&]() -> int {
    if (methods_[kOnGetVideoFormatPreference] == nullptr || observer_ == nullptr) return 0;
    std::shared_ptr<VideoFrameCallback> self = weak_from_this().lock();
    JniThreadHandle env;
    if (!env) return 0;
    LocalFrame locals(env, 2);
    if (!locals.ok()) return 0;
    const jint format = env->CallIntMethod(observer_, methods_[kOnGetVideoFormatPreference]);
    return ClearPendingException(env, kMethods[kOnGetVideoFormatPreference].name) ? 0 : format;
  });
}

bool VideoFrameCallback::Deliver(Method m, const char* uid, int32_t track, const vela::rtc::RtcEngineVideoFrame& frame) {
  return Guarded(false, [&]() -> bool {
    if (retired() || methods_[m] == nullptr || observer_ == nullptr) return false;
    std::shared_ptr<VideoFrameCallback> self = weak_from_this().lock();
    if (frame.data == nullptr || frame.pixelFormat != vela::rtc::RtcEngineVideoPixelFormatI420) return false;
    const int64_t size = VideoFrameBytes(frame);
    if (size < 0) return false;
    JniThreadHandle env;
    if (!env) return false;
    LocalFrame locals(env, 4);
    if (!locals.ok()) return false;
    jbyteArray bytes = CopyToJava(env, frame.data, size, kMethods[m].name);
    if (bytes == nullptr) return false;
    const jint format = frame.pixelFormat;
    jboolean result;
    if (m == kOnRemote) {
      jstring juid = as_jstring(env, uid);
      if (juid == nullptr) return false;
      result = env->CallBooleanMethod(observer_, methods_[m], juid, track, bytes, format, frame.width, frame.height,
                                      frame.stride[0], frame.stride[1], frame.stride[2], frame.offset[0],
                                      frame.offset[1], frame.offset[2], frame.rotation,
                                      static_cast<jlong>(frame.timestamp));
    } else {
      result = env->CallBooleanMethod(observer_, methods_[m], track, bytes, format, frame.width, frame.height,
                                      frame.stride[0], frame.stride[1], frame.stride[2], frame.offset[0],
                                      frame.offset[1], frame.offset[2], frame.rotation,
                                      static_cast<jlong>(frame.timestamp));
    }
    if (ClearPendingException(env, kMethods[m].name)) return false;
    return result == JNI_TRUE;
  });
}

bool VideoFrameCallback::OnCaptureVideoFrame(vela::rtc::RtcEngineVideoFrame& frame) {
  return Deliver(kOnCapture, nullptr, 0, frame);
}
bool VideoFrameCallback::OnRemoteVideoFrame(vela::rtc::String uid, vela::rtc::RtcEngineVideoTrack track,
                                            vela::rtc::RtcEngineVideoFrame& frame) {
  return Deliver(kOnRemote, uid.c_str(), track, frame);
}
bool VideoFrameCallback::OnPreEncodeVideoFrame(vela::rtc::RtcEngineVideoTrack track,
                                               vela::rtc::RtcEngineVideoFrame& frame) {
  return Deliver(kOnPreEncode, nullptr, track, frame);
}

}  // namespace vela::jni
