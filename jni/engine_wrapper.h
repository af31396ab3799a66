// One Java engine on the native side: the engine it owns and the adapters
// that carry events, frames and messages back to Java. Java holds a handle,
// an id of the process-wide registry; every native looks its wrapper up and
// holds it for the whole call, so destroy never frees a wrapper in use.
#pragma once

#include <jni.h>

#include <memory>
#include <mutex>
#include <string>

#include "include/vela/rtc_engine.h"
#include "jni/jni_runtime.h"

namespace vela::jni {

class EngineCallback;

class EngineWrapper {
 public:
  explicit EngineWrapper(const std::string& extras);
  // Unregisters every adapter, frees them and destroys the engine.
  ~EngineWrapper();
  EngineWrapper(const EngineWrapper&) = delete;
  EngineWrapper& operator=(const EngineWrapper&) = delete;

  // Null when the engine library refused another engine.
  vela::rtc::RtcEngine* engine() const { return engine_; }

  // Event listener of Java, or null to remove it.
  void SetCallback(JNIEnv* env, jobject listener);

  // Replace the adapter of a kind: the old one is unregistered from the
  // engine first, then the new one (null: none) is stored and registered.
  // The wrapper's reference to the old adapter is dropped afterwards; a
  // callback of it still running keeps it alive until it returns.
  void ReplaceEventListener(std::shared_ptr<vela::rtc::RtcEngineEventListener> next);
  void ReplaceVideoObserver(std::shared_ptr<vela::rtc::RtcEngineVideoFrameObserver> next);
  void ReplaceAudioObserver(std::shared_ptr<vela::rtc::RtcEngineAudioFrameObserver> next);
  void ReplaceRtmListener(std::shared_ptr<vela::rtc::RtmEventListener> next);

  static HandleRegistry<EngineWrapper>& Registry();
  // The wrapper of a handle, or null for 0, a forged or a destroyed handle.
  static std::shared_ptr<EngineWrapper> Find(jlong handle) { return handle == 0 ? nullptr : Registry().Find(handle); }

 private:
  // Serialises replacements; never held by a callback of the engine, and
  // never locked by the engine's dispatcher.
  std::mutex replace_mutex_;
  std::shared_ptr<vela::rtc::RtcEngineEventListener> event_;
  std::shared_ptr<vela::rtc::RtcEngineVideoFrameObserver> video_;
  std::shared_ptr<vela::rtc::RtcEngineAudioFrameObserver> audio_;
  std::shared_ptr<vela::rtc::RtmEventListener> rtm_;
  vela::rtc::RtcEngine* engine_ = nullptr;
};

}  // namespace vela::jni
