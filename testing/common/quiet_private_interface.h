// Test support: a private interface that answers every required call with
// nothing, so a fake overrides only the calls its test looks at.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "src/engine/engine_collaborators.h"

namespace vela::testing {

// Each override has an empty body apart from Handle, so arguments are neither read nor kept: a
// stream passed to HandleMcuStreamAdded or AddTrack gains no owner here, and
// HandleOnChannelBroadcastMessage never touches its data pointer or length. Because each one is
// marked override, a signature changed in the interface stops this class from compiling instead of
// leaving a method that nothing calls.
class QuietPrivateInterface : public vela::rtc::EnginePrivateInterface {
 public:
  // Null stands for "no handle"; a fake whose code under test uses the handle has to override
  // this.
  void* Handle() override { return nullptr; }
  void OnMvxEvent(const vela::media::StatsItem&) override {}
  void KeepLogSession() override {}
  void HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>&) override {}
  void SetLocalUser(const std::string&, const std::string&, const std::string&) override {}
  void AddUser(const std::string&, const std::string&, const std::string&) override {}
  void RemoveUser(const std::string&) override {}
  void AddTrack(const std::string&, const std::shared_ptr<zuv::conference::RemoteStream>&, int, int) override {}
  void RemoveTrackByStreamId(const std::string&, const std::string&) override {}
  void HandleOnAudioDefaultDeviceChanged(int, const std::string&) override {}
  void HandleOnAudioDeviceException(int, const std::string&, const std::string&) override {}
  void HandleOnRemoteControlStarted(const std::string&, const std::string&) override {}
  void HandleOnRemoteControlStopped() override {}
  void HandleOnRemoteControlLocalCandidateUpdated(const std::string&) override {}
  void HandleOnChannelBroadcastMessage(const std::string&, const uint8_t*, size_t) override {}
  void HandleOnMouseCursorStarted(const std::string&) override {}
  void HandleOnMouseCursorStopped(const std::string&) override {}
  void HandleOnAudioDeviceValue(int, int) override {}
};

}  // namespace vela::testing
