// Raw audio and video across JNI: the observer adapters that copy each frame
// the engine shows them into a new Java byte[] for the Java observer, and
// the size rules of frames going either way. Every size is computed in 64
// bits, so no count a Java caller or a frame record carries can wrap.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>

#include "include/vela/rtc_engine.h"
#include "jni/engine_wrapper.h"

namespace vela::jni {

// Bytes a pushed audio array must hold: samples × channels ×
// max(bytesPerSample, 2), since the engine reads 16-bit samples whatever the
// record says. -1 when a count is not positive; INT64_MAX when the product
// is beyond int64.
int64_t PushedAudioBytes(int32_t samples, int32_t channels, int32_t bytesPerSample);

// Bytes a pushed video array must hold for contiguous planes of these
// strides (the first min(length, 3) strides of Java's array, the rest 0):
// I420 stride0·h + (stride1 + stride2)·⌈h/2⌉, NV12/NV21 stride0·h +
// stride1·⌈h/2⌉, the four-byte formats stride0·h. -1 for a side that is not
// positive, a stride shorter than its plane's row, or another format.
int64_t PushedVideoBytes(int32_t pixelFormat, int32_t width, int32_t height, const int32_t (&stride)[3]);

// Where each plane of a pushed frame starts, for the strides above.
void PushedVideoOffsets(int32_t pixelFormat, int32_t height, const int32_t (&stride)[3], int32_t (&offset)[3]);

// Bytes of an observed audio frame that go to Java: samples × channels ×
// bytesPerSample; -1 (the frame is skipped) for a negative count, a size
// above INT32_MAX or a missing buffer.
int64_t AudioFrameBytes(const vela::rtc::RtcEngineAudioFrame& frame);

// Bytes of an observed three-plane 4:2:0 frame that go to Java, counted from
// `data`: up to the end of the last row of the third plane, so that the
// first plane's offset is covered too. -1 (skipped) for a side that is not
// positive, a negative offset or span, or a size above INT32_MAX.
int64_t VideoFrameBytes(const vela::rtc::RtcEngineVideoFrame& frame);

struct ObserverMethod {
  const char* name;
  const char* signature;
};

// Makes the global reference of an adapter's Java object and looks its
// methods up; false when no reference can be made. Each missing method is
// described, cleared and left null.
bool LookUpMethods(JNIEnv* env, jobject object, const ObserverMethod* specs, size_t count, jobject* global,
                   jmethodID* ids, const char* who);
// Deletes an adapter's global reference where the thread has an environment
// ("handle is null" and the reference stays where it has none).
void DropGlobalRef(jobject global);

// Audio frames to a Java observer. Shared-owned: the wrapper holds it while
// it is registered and each callback holds it for its own run, so a callback
// that replaces or removes its own observer finishes on a live object.
// Once retired it drops every frame.
class AudioFrameCallback : public vela::rtc::RtcEngineAudioFrameObserver,
                           public Retirable,
                           public std::enable_shared_from_this<AudioFrameCallback> {
 public:
  // Lookup order of the Java methods.
  enum Method { kOnCaptured, kOnProcessCaptured, kOnPublish, kOnPlayback, kOnRemoteUser, kMethodCount };
  static const ObserverMethod kMethods[kMethodCount];

  // Null for a null observer or when no global reference can be made. A
  // method the observer lacks (or has with another signature) is skipped.
  static std::shared_ptr<AudioFrameCallback> Create(JNIEnv* env, jobject observer);
  ~AudioFrameCallback() override;
  AudioFrameCallback(const AudioFrameCallback&) = delete;
  AudioFrameCallback& operator=(const AudioFrameCallback&) = delete;

  bool has_method(Method m) const { return methods_[m] != nullptr; }

  void OnRemoteUserAudioFrame(const char* uid, vela::rtc::RtcEngineAudioFrame& frame) override;
  void OnPlaybackAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override;
  void OnCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override;
  void OnProcessCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override;
  void OnPublishAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override;

 private:
  AudioFrameCallback() = default;
  void Deliver(Method m, const char* uid, const vela::rtc::RtcEngineAudioFrame& frame);

  jobject observer_ = nullptr;
  jmethodID methods_[kMethodCount] = {};
};

// Video frames to a Java observer; owned, held and retired like the audio
// adapter. A frame event answers the Java result, false when Java is not
// reached, threw or the adapter is retired; the format preference answers 0
// when Java is not reached.
class VideoFrameCallback : public vela::rtc::RtcEngineVideoFrameObserver,
                           public Retirable,
                           public std::enable_shared_from_this<VideoFrameCallback> {
 public:
  enum Method { kOnGetVideoFormatPreference, kOnCapture, kOnRemote, kOnPreEncode, kMethodCount };
  static const ObserverMethod kMethods[kMethodCount];

  static std::shared_ptr<VideoFrameCallback> Create(JNIEnv* env, jobject observer);
  ~VideoFrameCallback() override;
  VideoFrameCallback(const VideoFrameCallback&) = delete;
  VideoFrameCallback& operator=(const VideoFrameCallback&) = delete;

  bool has_method(Method m) const { return methods_[m] != nullptr; }

  int GetVideoFormatPreference() override;
  bool OnCaptureVideoFrame(vela::rtc::RtcEngineVideoFrame& frame) override;
  bool OnRemoteVideoFrame(vela::rtc::String uid, vela::rtc::RtcEngineVideoTrack track,
                          vela::rtc::RtcEngineVideoFrame& frame) override;
  bool OnPreEncodeVideoFrame(vela::rtc::RtcEngineVideoTrack track, vela::rtc::RtcEngineVideoFrame& frame) override;

 private:
  VideoFrameCallback() = default;
  // `uid` is null for the two local positions; `track` goes first for the
  // remote and pre-encode positions, 0 for the captured one.
  bool Deliver(Method m, const char* uid, int32_t track, const vela::rtc::RtcEngineVideoFrame& frame);

  jobject observer_ = nullptr;
  jmethodID methods_[kMethodCount] = {};
};

}  // namespace vela::jni
