// EnginePublishHost: what the publish, subscribe and audio features use of
// the engine that owns them. The engine implements it over its own members;
// tests implement it with scripted answers. Every operation may be called
// from any thread (API threads, "sub-task-thread", conference SDK threads)
// and returns copies or shared handles, so no engine lock is held by a
// caller afterwards. A component that is absent answers null, and the
// features skip the step that needs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "src/engine/engine_collaborators.h"

namespace zuv::base {
class ZuvFactory;
}  // namespace zuv::base

namespace vela::rtc {

class EventDispatcher;
class EngineRemoteManager;
struct EngineRemoteUser;

class EnginePublishHost {
 public:
  virtual ~EnginePublishHost() = default;

  // ---- Session ------------------------------------------------------------
  // True while joined (the engine's in-call query).
  virtual bool IsInCall() = 0;
  virtual std::string ChannelId() = 0;
  virtual std::string LocalUserId() = 0;

  // ---- Components (null while absent) -----------------------------------------
  virtual std::shared_ptr<EventDispatcher> Dispatcher() = 0;
  // Never null while the engine exists.
  virtual std::shared_ptr<EngineRemoteManager> RemoteManager() = 0;
  // The conference client of the current session (either client class).
  virtual std::shared_ptr<EngineConferenceClient> ConferenceClient() = 0;
  virtual std::shared_ptr<EnginePrivateInterface> PrivateInterface() = 0;
  virtual std::shared_ptr<EngineAudioGroupComponent> AudioGroup() = 0;
  virtual std::shared_ptr<EngineVideoFeatures> VideoFeatures() = 0;
  virtual std::shared_ptr<EngineAudioDeviceManager> AudioDeviceManager() = 0;
  virtual std::shared_ptr<zuv::base::ZuvFactory> ZuvFactory() = 0;

  // ---- Reports --------------------------------------------------------------
  // One "api" operational event; null texts are left out.
  virtual void ReportApiEvent(const std::string& name, const char* remote_user_id, const char* params) = 0;
  // Subscription state of a user's camera (kind 1) or screen share (kind 2)
  // for the call statistics: 1 subscribed, 0 not.
  virtual void SetStreamState(int state, int kind, const EngineRemoteUser& user) = 0;
  virtual void NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message) = 0;
  virtual void NotifyOccurErrorDetail(const ::rtc::Location& from, int code, const std::string& user_id,
                                      const std::string& message) = 0;
  // The channel's subtitles follow the channel audio's subscription.
  virtual void SubscribeSubtitle(bool sub) = 0;

  // ---- Remote streams ------------------------------------------------------------
  // The remote stream of the conference with that id; null when none.
  virtual std::shared_ptr<zuv::conference::RemoteStream> GetRemoteStream(const std::string& stream_id) = 0;
  // The channel's common mixed stream remembered at join, while it lives.
  virtual std::shared_ptr<zuv::conference::RemoteStream> CommonMixedStream() = 0;
  // A copy of the conference's remote stream list, in its order.
  virtual std::vector<std::shared_ptr<zuv::conference::RemoteStream>> RemoteStreams() = 0;

  // ---- Views and dumps --------------------------------------------------------------
  // Binds the user's views of that kind (1 camera, 2 screen share) to the
  // subscribed stream and drops stale ones.
  virtual void BindRemoteViews(const EngineRemoteUser& user, int kind) = 0;
  // The engine's log folder of the current session (RtcEngine::GetLogDirPath);
  // false when it cannot be read.
  virtual bool GetLogDirPath(std::string* path) = 0;
  // The engine's video dump switch.
  virtual void EnableVideoDump(bool enable) = 0;
};

}  // namespace vela::rtc
