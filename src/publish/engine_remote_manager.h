// EngineRemoteManager: the engine's registry of remote users. One
// EngineRemoteUser record per user id the engine has heard of (a participant
// that joined, or a user the application named in a subscribe or stream-type
// call before it joined), one channel-audio record for the channel's mixed
// audio (never in the user map; its `uid` stays empty), the three defaults
// new records take, and the per user and media kind bookkeeping that
// serialises subscribe work (a task-running flag and a pending-request count).
//
// It also owns "sub-task-thread", on which the engine's conference-event
// handlers and every subscribe task run, so that each read-modify-write of a
// record happens on that one thread.
//
// Threads: every operation may be called from any thread. Each takes the one
// registry mutex for its whole duration and hands out copies only; a caller
// changes its copy and writes the whole record back. Whole-record write-backs
// (UpdateRemoteUser, UpdateChannelAudioUser) belong on "sub-task-thread": a
// write-back also writes the copy's task flags and counters, so a short
// operation between another thread's read and write-back would be lost.
// Absent or empty user ids never fail: getters answer a default record (empty
// `uid`), setters do nothing, queries answer false.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_defines.h"
#include "media_engine/rtc_base/location.h"

namespace zuv::base {
class RemoteStream;
class ThreadProxy;
}  // namespace zuv::base

namespace zuv::conference {
using RemoteStream = zuv::base::RemoteStream;
}  // namespace zuv::conference

namespace vela::rtc {

// The subscription target that names the channel's own mixed audio.
inline constexpr const char* kChannelAudioUser = "@@channel_audio@@";

// Subscribe types of the task bookkeeping.
inline constexpr int kSubscribeTypeMixedAudio = 0;
inline constexpr int kSubscribeTypeCamera = 1;
inline constexpr int kSubscribeTypeScreen = 2;

// Milliseconds of the clock UpdateStateAndElapse reads: the wall clock, or
// the function a test installed. Null restores the wall clock.
void SetEngineRemoteClockForTesting(std::function<int64_t()> clock);
int64_t EngineRemoteNowMs();

// A view the application bound to a remote user's camera or screen share:
// the whole canvas, so a re-apply at the next subscription keeps its render
// mode, rotation and colour.
using EngineRemoteView = RtcEngineVideoCanvas;

// Video subscribe options handed in through the private interface, set as
// one unit. The camera subscribe task copies the two values into its
// subscription options while `private_options_pending` is set.
struct EngineRemotePrivateOptions {
  bool flag = false;
  int32_t stream_type = 0;  // 1..4; 0 while unset
  int32_t first_value = 0;  // the subscription's keyframe interval
  int32_t second_value = 120000;  // the subscription option whose default is 120000
};

// Subscription state of one media kind of a record (audio, camera, screen).
struct EngineRemoteSubscribeState {
  EngineRemoteSubscribeState();

  bool want_sub = true;
  // Audio: "@@channel_audio@@" for the channel's mix, else a mixed stream id.
  std::string want_source = kChannelAudioUser;
  // Camera: preferred video stream type, 1 (highest) to 4 (lowest).
  int32_t prefer_type = 1;
  // Audio and screen: the stream is subscribed.
  bool subscribed = false;
  // Audio: the mixed audio currently subscribed.
  std::string subscribed_source;
  // Camera: video stream type (keys 1..4, always present) to subscribed; at
  // most one value is true.
  std::map<int32_t, bool> subscribed_levels;
  bool task_running = false;
  int32_t pending_tasks = 0;
  // Camera: the publisher's stream changed; re-evaluate even when the
  // wanted type did not.
  bool need_update = false;
  // Last state reported to the application (0 before the first report).
  int32_t state = 0;
  int64_t state_time_ms = 0;
  EngineRemotePrivateOptions private_options;
  bool private_options_pending = false;

  // The smallest subscribed level; 0 when none.
  int32_t GetSubscribedLevel() const;
  // Every value becomes (key == level); a level outside 1..4 clears them all.
  void SetSubscribedLevel(int32_t level);
  void ClearSubscribedLevels();
  // A level is subscribed, else `subscribed`.
  bool IsAnySubscribed() const;
  // `level` (1..4) is the subscribed one: `need_update`; otherwise true.
  bool NeedUpdate(int32_t level) const;
  // Clears state, state time, `subscribed` and the levels; wishes, sources,
  // task flags, counters and options stay.
  void Reset();
  // Stores `new_state` and the clock's now; answers the milliseconds since
  // the previous change, or 0 when the previous state was 0.
  int64_t UpdateStateAndElapse(int32_t new_state);
};

// One published stream of a remote user.
struct EngineRemoteStreamInfo {
  std::string stream_id;
  int32_t video_type = 0;  // 1 camera, 2 screen share, 5 no video
  std::string video_status;  // "active" while not muted
  int32_t audio_type = 0;  // 5: no audio
  std::string audio_status;  // "active" while not muted
  std::shared_ptr<zuv::conference::RemoteStream> stream;
  int32_t track_id = -1;
  int32_t track_kind = 1;  // 1 camera, 2 screen share, 0 audio only
  std::string custom_label;
};

struct EngineRemoteUser {
  std::string uid;  // empty until a join handler writes it; empty for absent users
  std::string display_name;
  std::string participant_id;
  std::string app_id;
  bool online = false;
  // Only the channel-audio record's audio state ever changes.
  EngineRemoteSubscribeState audio;
  EngineRemoteSubscribeState camera;
  EngineRemoteSubscribeState screen;
  std::map<std::string, EngineRemoteStreamInfo> streams;
  std::vector<EngineRemoteView> camera_views;
  std::vector<EngineRemoteView> screen_views;

  // By streams only.
  bool HasCamera() const;
  bool HasScreenSharing() const;
  bool HasAudio() const;
};

class EngineRemoteManager {
 public:
  static constexpr const char* kThreadName = "sub-task-thread";
  static constexpr int kDefaultQueueStatsIntervalMs = 10000;

  struct Options {
    // Period of the thread's queue-statistics line; off when not positive.
    int queue_stats_interval_ms = kDefaultQueueStatsIntervalMs;
  };

  // Starts "sub-task-thread".
  EngineRemoteManager();
  explicit EngineRemoteManager(const Options& options);
  // Stops the thread: queued tasks never run.
  ~EngineRemoteManager();
  EngineRemoteManager(const EngineRemoteManager&) = delete;
  EngineRemoteManager& operator=(const EngineRemoteManager&) = delete;

  // ---- Records -------------------------------------------------------------
  EngineRemoteUser GetRemoteUser(const std::string& uid) const;
  // First record, in user-id order, with that participant id.
  EngineRemoteUser GetRemoteUserByParticipantId(const std::string& participant_id) const;
  // The one field a message's send or receive needs, without copying the
  // whole record: the participant id of a user id, the user id of the first
  // record (in user-id order) with that participant id; empty when absent.
  std::string ParticipantIdOf(const std::string& uid) const;
  std::string UidOfParticipant(const std::string& participant_id) const;
  // Stores a record with the defaults applied when the id is absent; its
  // `uid` stays empty until the caller writes one back. An empty id stores
  // nothing and answers a default record.
  EngineRemoteUser GetOrAddRemoteUser(const std::string& uid);
  // Replaces a stored record whole; no insert for an absent id.
  void UpdateRemoteUser(const std::string& uid, const EngineRemoteUser& user);
  void RemoveRemoteUser(const std::string& uid);
  // `uid` of every online record, in user-id order.
  std::vector<std::string> GetOnlineRemoteUsers() const;
  EngineRemoteUser GetChannelAudioUser() const;
  void UpdateChannelAudioUser(const EngineRemoteUser& user);
  // Leaving the channel: erases every user; the channel-audio record loses
  // its state, subscription, levels, running flag and pending count but keeps
  // its wish, wanted and subscribed source; the defaults stay.
  void Reset();
  // Number of user records.
  size_t size() const;

  // ---- Defaults and requests ------------------------------------------------
  void SetDefaultSubscribeAudio(bool sub);
  bool DefaultSubscribeAudio() const;
  void SetDefaultSubscribeVideo(bool sub);
  bool DefaultSubscribeVideo() const;
  // Also sets every stored camera's `prefer_type`.
  void SetDefaultVideoStreamType(int32_t type);
  int32_t DefaultVideoStreamType() const;
  void SetChannelAudioRequest(bool want, const std::string& source);
  // Camera and screen wishes of every stored record (the default stays).
  void SetAllUsersVideoRequest(bool sub);
  void SetCameraNeedUpdate(const std::string& uid, bool need);

  // ---- Task bookkeeping ---------------------------------------------------------
  // Type 0 addresses the channel-audio record (uid ignored), 1 and 2 the
  // user's camera and screen; other types address nothing.
  void SetTaskRunning(const std::string& uid, int type, bool running);
  bool IsTaskRunning(const std::string& uid, int type) const;
  void AddPendingTask(const std::string& uid, int type);
  // False while the kind's task runs or the record is absent; otherwise
  // whether requests are pending, which `clear` then takes (count to 0).
  // The mixed audio (type 0) follows the same rule, which gives:
  //  - a request arriving while its task runs stays counted, and the
  //    completion's query (after clearing `task_running`) answers true once:
  //    one more task serves every request of the run;
  //  - a completion without such a request finds 0 and posts nothing;
  //  - the task takes the count once past its running check, so its
  //    missing-stream path asks again, finds 0 and cannot loop.
  bool HasPendingTask(const std::string& uid, int type, bool clear);
  // Type 1: one more camera request for every filled-in record with a
  // camera stream; type 2 likewise for screen shares.
  void AddPendingTaskForAll(int type);
  // Type 1 or 2: the filled-in users with that stream, pending requests and
  // no running task, in user-id order; `clear` zeroes the count of every
  // examined record without a running task.
  std::vector<std::string> GetUsersWithPendingTask(int type, bool clear);

  // The user whose stream (user-id, then stream-id order) carries the audio
  // SSRC; empty when none.
  std::string FindUserIdBySsrc(uint32_t ssrc) const;

  // ---- "sub-task-thread" ------------------------------------------------------
  // Queues `task`, after `delay_ms` when positive. Dropped (destroyed without
  // running) once the thread is stopping. Tasks posted from one thread
  // without delay run in posting order.
  void Post(const ::rtc::Location& from, std::function<void()> task, int delay_ms = 0);

  // Work that belongs to the call it is queued in. `in_call` is asked when
  // the task is queued and, if it answered true, again just before the run:
  // a leave in between drops the task, logged as "<what> of a left session
  // dropped<detail>". A task queued outside the call runs as Post's do.
  struct CallScope {
    std::function<bool()> in_call;
    const char* what = "task";
    std::string detail;
  };
  void Post(const ::rtc::Location& from, std::function<void()> task, int delay_ms, CallScope scope);

  // An object's own work: `task(*owner)` runs only while `owner` lives, so
  // an object may go before the work it queued. The call scope as above.
  template <class T, class F>
  void PostFor(const ::rtc::Location& from, std::weak_ptr<T> owner, F task, int delay_ms = 0,
               CallScope scope = {}) {
    Post(
        from,
        [owner = std::move(owner), task = std::move(task)]() mutable {
          if (std::shared_ptr<T> self = owner.lock())
            task(*self);
        },
        delay_ms, std::move(scope));
  }
  // The proxy bound to the thread (null once stopped). Posting through it
  // directly bypasses the queue statistics; prefer Post.
  std::shared_ptr<zuv::base::ThreadProxy> proxy() const;
  bool IsCurrent() const;
  // Runs `task` on the thread after every task posted so far without delay
  // and returns once it has run: in place on the thread itself; dropped
  // (returning at once) once the thread is stopping.
  void Invoke(const ::rtc::Location& from, std::function<void()> task);
  // Waits until every task posted so far without delay has run. Returns at
  // once on the thread itself and once stopped.
  void Flush();
  // Quit and join (the running task finishes, queued ones never run), clear
  // the proxy's messages, release proxy and thread. Idempotent; also safe on
  // the thread itself (the join is then left to a helper thread).
  void Stop();

 private:
  class TaskThread;

  std::shared_ptr<TaskThread> thread() const;
  // The record of `uid` / of `participant_id`, or null; mutex_ held.
  const EngineRemoteUser* FindLocked(const std::string& uid) const;
  const EngineRemoteUser* FindByParticipantLocked(const std::string& participant_id) const;

  mutable std::mutex mutex_;
  EngineRemoteUser channel_audio_;           // guarded by mutex_
  bool default_sub_audio_ = true;            // guarded by mutex_
  bool default_sub_video_ = true;            // guarded by mutex_
  int32_t default_video_stream_type_ = 1;    // guarded by mutex_
  std::map<std::string, EngineRemoteUser> users_;  // guarded by mutex_

  mutable std::mutex thread_mutex_;
  std::shared_ptr<TaskThread> thread_;  // guarded by thread_mutex_
};

}  // namespace vela::rtc
