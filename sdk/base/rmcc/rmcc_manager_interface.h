// The remote-control ("rmcc") manager as its owner sees it: the manager
// interface the conference client calls, the handler interface through which
// the manager reports control and cursor events, the event records, and the
// manager's result codes. RMCC_Manager (rmcc_manager.h) implements RmccManager.
//
// Threads: RmccManager operations may be called on any thread; the handler is
// called only on the manager's thread (the SDK main thread in production).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/base/rmcc/remote_channel.h"

namespace zuv::base {

// Results of the manager's operations.
inline constexpr int32_t kRmccOk = 0;
// Any failure the role classes report without a more precise code.
inline constexpr int32_t kRmccFailed = -1;
// A required object (the handler, the remote channel) is missing.
inline constexpr int32_t kRmccNoHandler = -4;
// A request this platform does not carry out.
inline constexpr int32_t kRmccNotEnabled = -9;
// The owner has no manager at all.
inline constexpr int32_t kRmccNoManager = -11;

// Cursor description of a remote-control cursor event.
struct MouseCursorInfo {
  int32_t type = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> image;
};

// The local cursor's position: the point and the size of the area it is
// measured in, in desktop pixels.
struct MouseCursorPosition {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// The local cursor's icon: `image` holds width x height pixels of 4 bytes.
struct MouseCursorIcon {
  int32_t type = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t hotspot_x = 0;
  int32_t hotspot_y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> image;
};

// Events of the remote-control manager. Called on the manager's thread only.
class RemoteControlObserver {
 public:
  virtual void OnRemoteControlReservedEvent119() = 0;
  virtual void OnRemoteControlReservedEvent120() = 0;
  virtual void OnRemoteControlInvite(const std::string& user_id) = 0;
  virtual void OnRemoteControlRequest(const std::string& user_id, bool need_elevation) = 0;
  virtual void OnRemoteControlResponse(const std::string& user_id, int32_t result) = 0;
  virtual void OnRemoteControlCancelled(const std::string& user_id, int32_t reason) = 0;
  virtual void OnRemoteControlStarted(const std::string& controlled, const std::string& controller) = 0;
  virtual void OnRemoteControlStopped(const std::string& controlled, const std::string& controller) = 0;
  virtual void OnRemoteControlReservedEvent127() = 0;
  virtual void OnRemoteControlMouseCursor(const std::string& user_id, const MouseCursorInfo& cursor) = 0;
  virtual void OnRemoteControlSourceDimension(const std::string& user_id, int32_t width, int32_t height) = 0;
  virtual void OnMouseCursorStarted(const std::string& sharer) = 0;
  virtual void OnMouseCursorStopped(const std::string& sharer) = 0;
  // The position record's four values in record order.
  virtual void OnMouseCursorPosition(float x, float y, float width, float height) = 0;
  // The record lives for the call only.
  virtual void OnMouseCursorIcon(const MouseCursorIcon* icon) = 0;
  virtual ~RemoteControlObserver() = default;
};

// The remote-control manager (one per conference client). Any thread; the
// handler is called on the manager's thread.
class RmccManager {
 public:
  virtual ~RmccManager() = default;
  // The handler; null clears. The owner clears it before it goes.
  virtual void SetObserver(RemoteControlObserver* observer) = 0;
  virtual void SetActive(bool active) = 0;
  virtual void SetRemoteChannelFactory(std::shared_ptr<RemoteChannelFactory> factory) = 0;
  virtual void SetCursorFps(int32_t fps) = 0;
  virtual void SetReportFps(int32_t fps) = 0;
  virtual void Start() = 0;
  // kRmccOk: the invite (request) may start; anything else refuses it.
  virtual int32_t InviteControl(const std::string& participant_id) = 0;
  virtual int32_t RequestControl(const std::string& participant_id, bool flag) = 0;
  virtual int32_t AcceptControl(const std::string& participant_id) = 0;
  virtual void RejectControl(const std::string& participant_id) = 0;
  virtual int32_t CancelControl(const std::string& participant_id) = 0;
  virtual void OnCancelled(const std::string& participant_id, int32_t reason) = 0;
  // The control-response hook of an answered invite or request.
  virtual void OnPeerResponse(const std::string& participant_id, int32_t result) = 0;
  virtual int32_t ElevatePrivilege(bool elevated) = 0;
  virtual int32_t StartController(const std::string& controlled_user_id) = 0;
  virtual int32_t StopController(const std::string& controlled_user_id) = 0;
  virtual bool IsCursorSharer(const std::string& participant_id) = 0;
  virtual int32_t OnParticipantLeft(const std::string& participant_id) = 0;
  // The remote channel of a participant, or empty.
  virtual std::shared_ptr<RemoteChannel> FindRemoteChannel(const std::string& participant_id) = 0;
  // Capture geometry of a shared screen and the controller's render rectangle.
  virtual void SetCaptureRegion(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
  virtual void SetRenderRect(int32_t left, int32_t right, int32_t top, int32_t bottom) = 0;
};

}  // namespace zuv::base
