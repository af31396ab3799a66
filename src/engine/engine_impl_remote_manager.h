// The remote-user registry: one EngineRemoteUser record per remote user of
// the channel, keyed by user id, with the user's streams. Every getter
// returns a copy; changes are made on a copy and written back whole. The
// registry owns the worker thread "sub-task-thread" on which the engine makes
// its record changes, so that adds, updates and ends apply in posting order.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/rtc_base/location.h"

namespace zuv::base {
class RemoteStream;
}  // namespace zuv::base

namespace zuv::conference {
using RemoteStream = zuv::base::RemoteStream;
}  // namespace zuv::conference

namespace vela::rtc {

class ThreadWrapper;

// The pseudo user that stands for the channel's mixed audio.
inline constexpr const char* kChannelAudioUser = "@@channel_audio@@";

// Subscription bookkeeping of one media kind of a user.
struct EngineRemoteSubscribeState {
  bool request = false;
  std::string streamId = kChannelAudioUser;
  int preferLevel = 0;
  bool subscribed = false;
  std::string subscribedStreamId;
  bool taskInProgress = false;
  int pendingTasks = 0;
  int streamChanged = 0;
  // Quality level (1 FHD, 2 HD, 3 SD, 4 LD) to subscribed flag (video).
  std::map<int, bool> levels;

  // The lowest level whose flag is set; 0 when none.
  int GetSubscribedLevel() const;
  // Clears the subscribed flag, the two counters and every level's flag.
  void ResetVideo();
};

struct EngineRemoteView {
  void* view = nullptr;
  int mirrorMode = 0;
  bool toBeRemoved = false;
};

struct EngineRemoteStreamInfo {
  std::string streamId;
  int videoSource = 0;
  std::string videoStatus;
  int audioSource = 0;
  std::string audioStatus;
  std::shared_ptr<zuv::conference::RemoteStream> stream;
  int trackId = -1;
  int trackKind = 1;
  std::string customLabel;
};

struct EngineRemoteUser {
  std::string userId;
  std::string displayName;
  std::string participantId;
  std::string appId;
  bool isOnline = false;
  EngineRemoteSubscribeState audio;
  EngineRemoteSubscribeState camera;
  EngineRemoteSubscribeState screen;
  std::map<std::string, EngineRemoteStreamInfo> streams;
  std::vector<EngineRemoteView> cameraViews;
  std::vector<EngineRemoteView> screenViews;

  bool HasAudio() const;
  bool HasCamera() const;
  bool HasScreenSharing() const;
};

class EngineRemoteManager {
 public:
  static constexpr const char* kThreadName = "sub-task-thread";

  EngineRemoteManager();
  ~EngineRemoteManager();
  EngineRemoteManager(const EngineRemoteManager&) = delete;
  EngineRemoteManager& operator=(const EngineRemoteManager&) = delete;

  EngineRemoteUser GetRemoteUser(const std::string& user_id) const;
  EngineRemoteUser GetRemoteUserByParticipantId(const std::string& participant_id) const;
  EngineRemoteUser GetOrAddRemoteUser(const std::string& user_id);
  // Replaces a stored record; no insertion when absent.
  void UpdateRemoteUser(const std::string& user_id, const EngineRemoteUser& user);
  void RemoveRemoteUser(const std::string& user_id);
  std::string GetUserIdBySsrc(uint32_t ssrc) const;
  std::vector<std::string> GetOnlineRemoteUsers() const;
  EngineRemoteUser GetChannelAudioUser() const;
  void SetStreamChanged(const std::string& user_id, int value);
  // type 0 channel audio, 1 camera, 2 screen share.
  void AddSubscribeTask(const std::string& user_id, int type);
  void SetSubscribeAllAudio(bool subscribe);
  bool SubscribeAllAudio() const;
  size_t size() const;

  // Runs `work` on the registry thread and waits for it (in place on that
  // thread). Dropped once the registry is stopping.
  void RunSync(const ::rtc::Location& from, std::function<void()> work);
  // Queues `work` on the registry thread; dropped once stopping.
  void Post(const ::rtc::Location& from, std::function<void()> work);
  // Waits until everything posted so far has run (tests).
  void Flush();
  // Stops the thread: queued work does not run.
  void Stop();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, EngineRemoteUser> users_;
  EngineRemoteUser channel_audio_;
  bool subscribe_all_audio_ = true;
  bool default_video_request_ = true;
  int default_level_ = 2;
  std::mutex thread_mutex_;
  std::shared_ptr<ThreadWrapper> thread_;
};

}  // namespace vela::rtc
