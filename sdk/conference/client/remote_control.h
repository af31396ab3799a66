// Remote control ("rmcc") as the conference client sees it: the remote-control
// manager that decides on control requests and keeps the per-peer remote
// channels, the remote channels themselves, the factory through which the
// manager makes them, and the remote-control peer connection channel that
// carries the control traffic on a data channel. The modules that provide
// them install their makers in the client's services (the remote-control
// peer connection channel's interface is in
// conference_peer_connection_channel.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace zuv::conference {

class RemoteControlObserver;

// Cursor description of a remote-control cursor event.
struct MouseCursorInfo {
  int32_t type = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> image;
};

// Results of the manager's operations.
inline constexpr int32_t kRmccOk = 0;
inline constexpr int32_t kRmccNoHandler = -4;
inline constexpr int32_t kRmccNotEnabled = -9;
inline constexpr int32_t kRmccNoManager = -11;

// A remote channel of one peer: consumes the peer's broadcast messages
// ("CursorStatus", "CursorPosition" and others).
class RemoteChannel {
 public:
  virtual ~RemoteChannel() = default;
  // Hands the channel its peer's participant id before it is used.
  virtual void Prepare(const std::string& participant_id) = 0;
  virtual void OnReceiveBroadcastMessage(const std::string& key,
                                         const std::string& participant_id,
                                         const uint8_t* data,
                                         size_t length) = 0;
  // A remote-control session event of the channel (key and two values).
  virtual void OnChannelEvent(const std::string& key, int32_t first, int32_t second) {}
  // One message of the remote-control data channel from the channel's
  // peer; runs on the thread that delivers data-channel messages.
  virtual void OnRemoteDataMessage(const std::string& participant_id,
                                   const uint8_t* data,
                                   size_t length,
                                   bool binary) {}
};

// Makes the remote channels of the manager.
class RemoteChannelFactory {
 public:
  virtual ~RemoteChannelFactory() = default;
  virtual std::shared_ptr<RemoteChannel> MakeChannel(const std::string& participant_id, bool is_controlled) = 0;
};

// The remote-control manager (one per client). Operations may be called on
// any thread; the manager calls its observer on the SDK thread.
class RmccManager {
 public:
  virtual ~RmccManager() = default;
  // Null clears.
  virtual void SetObserver(RemoteControlObserver* observer) = 0;
  virtual void SetActive(bool active) = 0;
  virtual void SetRemoteChannelFactory(std::shared_ptr<RemoteChannelFactory> factory) = 0;
  virtual void SetCursorFps(int32_t fps) = 0;
  virtual void SetReportFps(int32_t fps) = 0;
  virtual void Start() = 0;
  // 0: the invite (request) may start; anything else refuses it.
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

}  // namespace zuv::conference
