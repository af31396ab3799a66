// The raw-frame natives of com.vela.rtc.VelaRtcEngineNative: observer
// registration and positions, external sources, and pushed frames. A pushed
// Java array is lent to the engine for the one call and released without
// copy-back; it is checked first against the frame it claims to hold.
#include <jni.h>

#include <algorithm>

#include "jni/engine_wrapper.h"
#include "jni/jni_runtime.h"
#include "jni/raw_frames.h"
// The natives as javac declares them from the Java class.
#include "com_vela_rtc_VelaRtcEngineNative.h"

using vela::jni::EngineWrapper;
using vela::jni::Guarded;
using vela::jni::LentBytes;
using vela::jni::LOGDD;

namespace {

// The engine of a handle, held for the call; null engine when none.
struct Held {
  // The shared pointer keeps the wrapper alive until the Held goes out of scope, which in the
  // natives below is after the engine call has returned, even if another owner drops its reference
  // meanwhile.
  std::shared_ptr<EngineWrapper> wrapper;
  // Null for a handle without a wrapper, otherwise whatever the wrapper gives, so one test in the
  // callers covers both cases.
  vela::rtc::RtcEngine* engine() const { return wrapper ? wrapper->engine() : nullptr; }
};
Held Hold(jlong handle) { return Held{EngineWrapper::Find(handle)}; }

}  // namespace

extern "C" {

// Needs only the wrapper, not its engine, because the wrapper is what takes the new adapter.
// Answers 0 once the adapter is handed over and -1 for a handle without a wrapper.
JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_registerVideoFrameObserver(JNIEnv* env, jclass,
                                                                                        jlong handle,
                                                                                        jobject observer) {
  return Guarded(jint{-1}, [&]() -> jint {
    LOGDD("[JNI]-registerVideoFrameObserver observer:", observer);
    Held held = Hold(handle);
    if (!held.wrapper) return -1;
    // Create answers null for a null observer, so registering null from Java replaces the current
    // adapter by none.
    held.wrapper->ReplaceVideoObserver(vela::jni::VideoFrameCallback::Create(env, observer));
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_registerAudioFrameObserver(JNIEnv* env, jclass,
                                                                                        jlong handle,
                                                                                        jobject observer) {
  return Guarded(jint{-1}, [&]() -> jint {
    LOGDD("[JNI]-registerAudioFrameObserver observer:", observer);
    Held held = Hold(handle);
    if (!held.wrapper) return -1;
    // An observer lacking some callback methods is still accepted: Create clears each failed
    // lookup, and the adapter later skips those events.
    held.wrapper->ReplaceAudioObserver(vela::jni::AudioFrameCallback::Create(env, observer));
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_enableVideoFrameObserver(JNIEnv*, jclass, jlong handle,
                                                                                      jboolean enabled,
                                                                                      jint position) {
  return Guarded(jint{-1}, [&]() -> jint {
    LOGDD("[JNI]-enableVideoFrameObserver enabled:", enabled, " position:", position);
    Held held = Hold(handle);
    if (!held.engine()) return -1;
    // Any non-zero jboolean counts as enabled. The position keeps its bits in the unsigned cast,
    // so a Java -1 arrives as 0xFFFFFFFF. The engine's result goes back to Java unchanged.
    return held.engine()->EnableVideoFrameObserver(enabled != JNI_FALSE, static_cast<unsigned int>(position));
  });
}

JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_enableAudioFrameObserver2(JNIEnv*, jclass, jlong handle,
                                                                                       jboolean enabled,
                                                                                       jint position) {
  return Guarded(jint{-1}, [&]() -> jint {
    LOGDD("[JNI]-enableAudioFrameObserver2 enabled:", enabled, " position:", position);
    Held held = Hold(handle);
    if (!held.engine()) return -1;
    return held.engine()->EnableAudioFrameObserver(enabled != JNI_FALSE, static_cast<unsigned int>(position));
  });
}

JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_enableAudioFrameObserver3(
    JNIEnv*, jclass, jlong handle, jboolean enabled, jint position, jint sampleRate, jint channels,
    jboolean readOnly) {
  return Guarded(jint{-1}, [&]() -> jint {
    LOGDD("[JNI]-enableAudioFrameObserver3 enabled:", enabled, " position:", position, " sampleRate:", sampleRate,
          " channels:", channels, " readOnly:", readOnly);
    Held held = Hold(handle);
    if (!held.engine()) return -1;
    vela::rtc::RtcEngineAudioFrameObserverConfig config;
    config.sampleRate = sampleRate;
    config.channels = channels;
    // The flag is inverted on the way: a read-only observer is mode 0, one that is not is mode 1.
    config.mode = readOnly != JNI_FALSE ? 0 : 1;
    return held.engine()->EnableAudioFrameObserver(enabled != JNI_FALSE, static_cast<unsigned int>(position),
                                                   config);
  });
}

JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_setExternalVideoSource(JNIEnv*, jclass, jlong handle,
                                                                                    jboolean enable, jint track) {
  return Guarded(jint{-1}, [&]() -> jint {
    LOGDD("[JNI]-setExternalVideoSource : ", enable, track);
    Held held = Hold(handle);
    if (!held.engine()) return -1;
    // The cast maps nothing, so Java has to pass the engine's own enum value for the track.
    return held.engine()->SetExternalVideoSource(enable != JNI_FALSE, static_cast<vela::rtc::RtcEngineVideoTrack>(track));
  });
}

JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_setExternalAudioSource(JNIEnv*, jclass, jlong handle,
                                                                                    jboolean enable, jint sampleRate,
                                                                                    jint channels) {
  return Guarded(jint{-1}, [&]() -> jint {
    LOGDD("[JNI]-setExternalAudioSource : ", enable, sampleRate, channels);
    Held held = Hold(handle);
    if (!held.engine()) return -1;
    return held.engine()->SetExternalAudioSource(enable != JNI_FALSE, sampleRate, channels);
  });
}

// The checks run in a fixed order: engine, null array, size, and only then the loan, so a refused
// frame never takes the array's bytes. GetArrayLength needs the null test before it.
JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_pushExternalAudioFrame(
    JNIEnv* env, jclass, jlong handle, jbyteArray data, jint bytesPerSample, jint samples, jint channels,
    jint samplesPerSec, jlong timestamp) {
  return Guarded(jint{-1}, [&]() -> jint {
    Held held = Hold(handle);
    if (!held.engine()) return -1;
    if (data == nullptr) {
      LOGDD("[JNI]-pushExternalAudioFrame invalid param");
      return -1;
    }
    // Counted in 64 bits: 65536 samples by 65536 channels by 2 bytes is 2^33, where a 32-bit
    // product would be 0 and let an empty array through.
    const int64_t needed = vela::jni::PushedAudioBytes(samples, channels, bytesPerSample);
    const jsize length = env->GetArrayLength(data);
    // The negative test stands on its own because no length is below -1. For 480 samples, 2
    // channels and 2 bytes, 1919 bytes are refused, while 1920 or more pass.
    if (needed < 0 || length < needed) {
      LOGDD("[JNI]-pushExternalAudioFrame invalid param", length, samples, channels, bytesPerSample);
      return -1;
    }
    // Must outlive the engine call, since frame.buffer points into it. It is destroyed when the
    // lambda returns, after the engine's result has been taken.
    LentBytes bytes(env, data);
    if (bytes.data() == nullptr) return -1;
    vela::rtc::RtcEngineAudioFrame frame;
    frame.bytesPerSample = bytesPerSample;
    frame.samples = samples;
    frame.channels = channels;
    frame.samplesPerSec = samplesPerSec;
    frame.timestamp = timestamp;
    frame.buffer = bytes.data();
    return held.engine()->PushExternalAudioFrame(&frame);
  });
}

JNIEXPORT jint JNICALL Java_com_vela_rtc_VelaRtcEngineNative_pushExternalVideoFrame(
    JNIEnv* env, jclass, jlong handle, jint pixelFormat, jint width, jint height, jint rotation, jint count,
    jintArray strides, jbyteArray data, jlong timestamp, jint track) {
  return Guarded(jint{-1}, [&]() -> jint {
    Held held = Hold(handle);
    if (!held.engine()) return -1;
    if (strides == nullptr || data == nullptr) {
      LOGDD("[JNI]-pushExternalVideoFrame invalid param");
      return -1;
    }
    // Zeros stand for strides Java did not give, and the size rule judges them: {640, 0, 0} is
    // refused for I420, while a packed format such as RGBA uses just the first.
    int32_t stride[3] = {0, 0, 0};
    // Capped at three, the room in stride; further entries of the Java array are ignored.
    const jsize stride_count = std::min<jsize>(env->GetArrayLength(strides), 3);
    if (stride_count > 0) {
      env->GetIntArrayRegion(strides, 0, stride_count, reinterpret_cast<jint*>(stride));
      // A pending exception has to be cleared before GetArrayLength below, which JNI does not
      // allow while one is pending.
      if (vela::jni::ClearPendingException(env, "pushExternalVideoFrame")) return -1;
    }
    // For NV12 at 640x360 with strides 640 and 640 this is 640 * 360 + 640 * 180 = 345600 bytes.
    // Unknown formats, MJPEG and sides below 1 give -1.
    const int64_t needed = vela::jni::PushedVideoBytes(pixelFormat, width, height, stride);
    const jsize length = env->GetArrayLength(data);
    if (needed < 0 || length < needed) {
      LOGDD("[JNI]-pushExternalVideoFrame invalid param", length, pixelFormat, width, height, stride[0], stride[1],
            stride[2]);
      return -1;
    }
    LentBytes bytes(env, data);
    if (bytes.data() == nullptr) return -1;
    vela::rtc::RtcEngineVideoFrame frame;
    // PushedVideoBytes has already refused formats it has no plane layout for, so the cast gets
    // one it knows.
    frame.pixelFormat = static_cast<vela::rtc::RtcEngineVideoPixelFormat>(pixelFormat);
    frame.width = width;
    frame.height = height;
    frame.rotation = rotation;
    frame.count = count;
    frame.timestamp = timestamp;
    std::copy(stride, stride + 3, frame.stride);
    // The checked layout: planes one after another from the array's start.
    vela::jni::PushedVideoOffsets(pixelFormat, height, stride, frame.offset);
    frame.data = bytes.data();
    // The whole array's length, which may be more than the planes need.
    frame.dataSize = length;
    return held.engine()->PushExternalVideoFrame(&frame, static_cast<vela::rtc::RtcEngineVideoTrack>(track));
  });
}

}  // extern "C"
