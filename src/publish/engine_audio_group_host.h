// EngineAudioGroupHost: what the audio groups use of the engine that owns
// them. The engine implements it over its own members, holding itself
// weakly, so that an answer arriving after the engine is gone finds nothing
// and does nothing; tests implement it with scripted answers. Every
// operation may be called from any thread (API threads, conference SDK
// threads) and returns copies or shared handles.
#pragma once

#include <memory>
#include <string>

#include "src/engine/engine_collaborators.h"

namespace vela::rtc {

class EventDispatcher;
class RtcEngineImpl;

class EngineAudioGroupHost {
 public:
  virtual ~EngineAudioGroupHost() = default;

  // False once the engine is gone; every operation and answer then stops.
  virtual bool Alive() = 0;
  // The conference client of the current session; null outside a session.
  virtual std::shared_ptr<EngineConferenceClient> ConferenceClient() = 0;
  // Null when the engine has none (no application callbacks then).
  virtual std::shared_ptr<EventDispatcher> Dispatcher() = 0;
  // One operational event line.
  virtual void SendStatsEvent(const std::string& line) = 0;
  // Reports the hall's members to the application.
  virtual void NotifyHallMemberList() = 0;
  // The group whose mixed audio the channel audio follows ("@Hall@", a group
  // id, or empty when none is subscribed).
  virtual std::string SubscribedAudioGroup() = 0;
  // Records the mixed-audio wish and runs its subscription; `source` is
  // "@@channel_audio@@" for the hall or a group's mixed stream id.
  virtual int SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) = 0;
};

// The engine's audio groups over `engine` (built with the engine adapter,
// src/engine/engine_impl_audio_group_host.cc).
std::shared_ptr<EngineAudioGroupComponent> MakeEngineAudioGroup(RtcEngineImpl& engine);

}  // namespace vela::rtc
