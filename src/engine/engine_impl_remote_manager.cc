/*
 * Keeps a record per remote user, plus a separate one for channel audio, and owns the worker
 * thread on which callers can order their changes. Getters hand out copies, so a record is changed
 * by reading it, editing the copy and storing it with UpdateRemoteUser(). The records are guarded
 * by mutex_, while thread_mutex_ guards only the thread pointer, so tasks can use the records
 * freely. After Stop() the records stay readable, but new tasks are dropped without running.
 */
#include "src/engine/engine_impl_remote_manager.h"

#include <algorithm>
#include <condition_variable>

#include "sdk/conference/client/conference_remote_stream.h"
#include "src/dispatcher/engine_internal_type_define.h"

namespace vela::rtc {

// Returns the first level that is on, in the container's order, or 0 when none is. With 1 off and
// 2 on, the result is 2.
int EngineRemoteSubscribeState::GetSubscribedLevel() const {
  for (const auto& [level, on] : levels)
    if (on)
      return level;
  return 0;
}

void EngineRemoteSubscribeState::ResetVideo() {
  subscribed = false;
  pendingTasks = 0;
  streamChanged = 0;
  // The entries are switched off, not erased, so the known levels remain and GetSubscribedLevel()
  // returns 0 afterwards.
  for (auto& entry : levels)
    entry.second = false;
}

namespace {
bool HasStreamOf(const EngineRemoteUser& user, bool (*match)(const EngineRemoteStreamInfo&)) {
  // An offline user counts as having no streams, even if the record still lists some.
  if (!user.isOnline)
    return false;
  for (const auto& entry : user.streams)
    if (match(entry.second))
      return true;
  return false;
}
}  // namespace

bool EngineRemoteUser::HasAudio() const {
  return HasStreamOf(*this, [](const EngineRemoteStreamInfo& s) { return s.audioSource != 5; });
}
bool EngineRemoteUser::HasCamera() const {
  return HasStreamOf(*this, [](const EngineRemoteStreamInfo& s) { return s.videoSource == 1; });
}
bool EngineRemoteUser::HasScreenSharing() const {
  return HasStreamOf(*this, [](const EngineRemoteStreamInfo& s) { return s.videoSource == 2; });
}

EngineRemoteManager::EngineRemoteManager() : thread_(std::make_shared<ThreadWrapper>(kThreadName)) {
  channel_audio_.userId = kChannelAudioUser;
}

EngineRemoteManager::~EngineRemoteManager() { Stop(); }

EngineRemoteUser EngineRemoteManager::GetRemoteUser(const std::string& user_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(user_id);
  return it == users_.end() ? EngineRemoteUser() : it->second;
}

EngineRemoteUser EngineRemoteManager::GetRemoteUserByParticipantId(const std::string& participant_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : users_)
    if (entry.second.participantId == participant_id)
      return entry.second;
  return EngineRemoteUser();
}

// A new record takes the subscription defaults in force now; later changes to them do not reach
// it. Its user id is not filled in here, so the caller has to set it and store the copy.
EngineRemoteUser EngineRemoteManager::GetOrAddRemoteUser(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(user_id);
  if (it == users_.end()) {
    EngineRemoteUser user;
    user.audio.request = subscribe_all_audio_;
    user.camera.request = default_video_request_;
    user.screen.request = default_video_request_;
    user.camera.preferLevel = default_level_;
    it = users_.emplace(user_id, std::move(user)).first;
  }
  return it->second;
}

void EngineRemoteManager::UpdateRemoteUser(const std::string& user_id, const EngineRemoteUser& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(user_id);
  // Replaces the whole record and never adds one, so a late update cannot bring back a removed
  // user. Reading and writing lock separately: a change made by another thread in between would be
  // overwritten, so both belong in one task on the worker thread.
  if (it != users_.end())
    it->second = user;
}

void EngineRemoteManager::RemoveRemoteUser(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_.erase(user_id);
}

std::string EngineRemoteManager::GetUserIdBySsrc(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [uid, user] : users_) {
    for (const auto& entry : user.streams) {
      const auto& stream = entry.second.stream;
      if (!stream)
        continue;
      // The stream is queried with mutex_ held, so these calls must not come back into this
      // manager.
      std::vector<uint32_t> audio = stream->AudioSsrcs();
      if (std::find(audio.begin(), audio.end(), ssrc) != audio.end())
        return uid;
      std::vector<uint32_t> video = stream->VideoSsrcs();
      if (std::find(video.begin(), video.end(), ssrc) != video.end())
        return uid;
    }
  }
  return std::string();
}

std::vector<std::string> EngineRemoteManager::GetOnlineRemoteUsers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [uid, user] : users_)
    if (user.isOnline)
      ids.push_back(uid);
  return ids;
}

EngineRemoteUser EngineRemoteManager::GetChannelAudioUser() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // This record lives outside users_, so size() and the user lookups do not include it.
  return channel_audio_;
}

void EngineRemoteManager::SetStreamChanged(const std::string& user_id, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(user_id);
  if (it != users_.end())
    it->second.camera.streamChanged = value;
}

void EngineRemoteManager::AddSubscribeTask(const std::string& user_id, int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Type 0 counts on the channel audio record and ignores user_id; 1 and 2 count on the user's
  // camera and screen. Unknown users and other types change nothing.
  if (type == 0) {
    ++channel_audio_.audio.pendingTasks;
    return;
  }
  auto it = users_.find(user_id);
  if (it == users_.end())
    return;
  if (type == 1)
    ++it->second.camera.pendingTasks;
  else if (type == 2)
    ++it->second.screen.pendingTasks;
}

void EngineRemoteManager::SetSubscribeAllAudio(bool subscribe) {
  std::lock_guard<std::mutex> lock(mutex_);
  subscribe_all_audio_ = subscribe;
}

bool EngineRemoteManager::SubscribeAllAudio() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribe_all_audio_;
}

size_t EngineRemoteManager::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_.size();
}

void EngineRemoteManager::RunSync(const ::rtc::Location& from, std::function<void()> work) {
  std::shared_ptr<ThreadWrapper> thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    thread = thread_;
  }
  if (!thread)
    return;
  // Waiting for a task posted to the own thread would never end, so the work runs in place, ahead
  // of tasks already queued.
  if (thread->IsCurrent()) {
    work();
    return;
  }
  // A posted task with a completion flag: a task dropped because the thread
  // is stopping still releases the waiter through its destructor.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void Signal() {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      cv.notify_all();
    }
  };
  auto done = std::make_shared<Done>();
  struct Signaller {
    std::shared_ptr<Done> done;
    ~Signaller() { done->Signal(); }
  };
  // Shared, because a std::function may be copied: the flag is set only when the last copy of the
  // task is gone.
  auto signaller = std::make_shared<Signaller>();
  signaller->done = done;
  thread->PostClosure(from, [work = std::move(work), signaller]() mutable { work(); });
  // Drops the caller's own reference; with it still held, the destructor could not run and the
  // wait below would not end.
  signaller.reset();
  std::unique_lock<std::mutex> lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

void EngineRemoteManager::Post(const ::rtc::Location& from, std::function<void()> work) {
  std::shared_ptr<ThreadWrapper> thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    thread = thread_;
  }
  if (thread)
    thread->PostClosure(from, std::move(work));
}

// Waits for an empty task queued behind the earlier ones. On the worker thread itself it returns
// at once and drains nothing.
void EngineRemoteManager::Flush() { RunSync(RTC_FROM_HERE, [] {}); }

void EngineRemoteManager::Stop() {
  std::shared_ptr<ThreadWrapper> thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    thread.swap(thread_);
  }
  // Released outside the lock, so a task still running can call Post() and find no thread instead
  // of blocking on thread_mutex_. A second Stop() has nothing left to release.
  thread.reset();
}

}  // namespace vela::rtc
