// Shared vocabulary of the conference objects (publications, subscriptions,
// participants) and the conference client they forward to: track kinds,
// request options, callbacks and their logged wrappers, the stream-observer
// interface through which the client reports stream events, the client
// operations the objects call, the thread check and the scoped trace.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/callback_wrappers.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {

using zuv::base::Exception;
using zuv::base::ExceptionType;

// Media kind of mute and unmute operations and their notifications. Values
// outside 1..3 may travel (the client rejects them).
enum class TrackKind : int32_t { kAudio = 1, kVideo = 2, kAudioAndVideo = 3 };

// Handed with mute and unmute requests down to the signalling layer; the
// default (empty list, count 0) selects the configured defaults.
struct SignalingRequestOptions {
  std::vector<int32_t> values;
  int32_t count = 0;
};

// A zero field is not requested.
struct SubscriptionUpdateOptions {
  uint64_t width = 0;
  uint64_t height = 0;
  double frame_rate = 0;
  double bitrate_multiplier = 0;
  uint64_t keyframe_interval = 0;
  bool force_update = false;
  // The server's layer by level (4 its highest).
  int32_t resolution_level = 0;
};

struct VideoSuperResolutionConfig {
  bool enable_video_super_resolution_ = false;
  std::string config_text_;
  uint8_t isdegrade_ = 255;
};

using SuccessCallback = std::function<void()>;
using FailureCallback = std::function<void(std::unique_ptr<Exception>)>;

// Type code of the "session ended" and "only video" failures of the objects.
inline constexpr int32_t kSessionEndedType = 3003;

std::unique_ptr<Exception> MakeException(int32_t type, const std::string& message);

// Returns a callback that, when called while `callback` is set, queues it on
// "zuv-sdk-app-observer-queue" (logged "SdkThread::Post2App from:" `name`).
// Each copy delivers at most once; an empty callback is never called, and a
// missing queue drops the delivery (the exception is released). The SDK
// runtime's, shared with the other clients.
using zuv::base::WrapLoggedCallback;

// Through this interface the conference client tells publications and
// subscriptions of stream events, always on the SDK thread. The client keeps
// weak references to its observers.
class ConferenceStreamObserver {
 public:
  virtual ~ConferenceStreamObserver() = default;
  virtual void OnStreamMuteOrUnmute(const std::string& stream_id, TrackKind kind, bool muted) {}
  virtual void OnStreamRemoved(const std::string& stream_id) {}
};

// The conference client as its publications and subscriptions see it: the
// operations they forward to, keyed by session id. Implemented by the
// conference clients; every operation is called on the SDK thread (the
// subscription's asynchronous mode also calls UnSubscribe on the caller's
// thread). Each operation with callbacks calls exactly one of them, or none
// when both are empty.
class ConferenceObjectClient {
 public:
  virtual ~ConferenceObjectClient() = default;

  virtual void Mute(const std::string& session_id,
                    TrackKind kind,
                    SuccessCallback on_success,
                    FailureCallback on_failure,
                    const SignalingRequestOptions& options) = 0;
  virtual void Unmute(const std::string& session_id,
                      TrackKind kind,
                      SuccessCallback on_success,
                      FailureCallback on_failure,
                      const SignalingRequestOptions& options) = 0;
  virtual void RePublish(const std::string& session_id,
                         TrackKind kind,
                         SuccessCallback on_success,
                         FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  virtual void SetAudioStreamRole(const std::string& session_id,
                                  int32_t role,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure) = 0;
  virtual void UnPublish(const std::string& session_id,
                         SuccessCallback on_success,
                         FailureCallback on_failure) = 0;
  virtual void UnSubscribe(const std::string& session_id,
                           SuccessCallback on_success,
                           FailureCallback on_failure) = 0;
  virtual void UpdateSubscription(const std::string& session_id,
                                  const std::string& stream_id,
                                  const SubscriptionUpdateOptions& options,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure) = 0;
  virtual void SetSwitchNetworkSmartlyEnable(const std::string& session_id, bool enable) = 0;
  virtual void SetNetowrkDualChannelEnable(const std::string& session_id, bool enable) = 0;
  virtual int32_t SetStreamVolumeGain(const std::string& session_id, float gain) = 0;
  virtual int32_t EnableStreamVadChangedNotifier(const std::string& session_id, bool enable) = 0;
  // `bitrates` holds `count` values and lives until the call returns.
  virtual void SetVideoRuntimeMaxBitrate(const std::string& session_id,
                                         const int32_t* bitrates,
                                         int32_t count) = 0;
  virtual void SetVideoSuperResolutionConfig(const std::string& session_id,
                                             const VideoSuperResolutionConfig& config) = 0;
  // Appends unless a live entry for the same object is present.
  virtual void AddStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) = 0;
  // Erases expired entries and live entries for the same object.
  virtual void RemoveStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) = 0;
};

// Two weak references are equal when both refer to live objects and those
// are the same object; an expired reference equals nothing.
template <class T>
bool SameLiveObject(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
  std::shared_ptr<T> sa = a.lock();
  return sa != nullptr && sa == b.lock();
}

// Scoped trace of an operation: the SDK's scoped tracer, "[trace enter]..."
// when made and "[trace leave]..., elapse:ms" when it ends.
using TraceScope = ::rtc::TraceLogger;

}  // namespace zuv::conference

#define VELA_CONF_TRACE(name, context) \
  ::rtc::TraceLogger vela_conf_trace_scope_(__FILE__, __LINE__, (name), (context))
