// Rejoin: a joined engine moves to a new media-server assignment without
// leaving the channel.
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "src/api/engine_error_code.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/engine/engine_impl_internal.h"
#include "src/session/engine_session_support.h"

namespace vela::rtc {

// Starts a chain that keeps the same join id throughout: the scheduling answer goes to
// OnRejoinSchedulingAnswer(), which has RejoinMvxChannel() migrate the client, and
// OnRejoinMvxResult() settles the outcome.
void RtcEngineImpl::StartRejoin() {
  const std::string join_id = CurrentJoinId();
  int expected = kRoomJoined;
  // Check and change in one atomic step, so of two simultaneous calls one wins and the other finds
  // kRoomJoining and returns. On failure the exchange writes the actual state into expected, which
  // is what the warning prints.
  if (!room_state_.compare_exchange_strong(expected, kRoomJoining)) {
    VELA_LOG(WARNING) << "start rejoin, but room state is wrong:" << expected << ", joinId:" << join_id;
    return;
  }
  VELA_LOG(INFO) << "start rejoin, room state:" << kRoomJoined << ", joinId:" << join_id;
  std::string server, app_id, user_id, channel_id, token, participant_id;
  {
    // The fields are copied together under the lock, so they belong to one session, and the lock
    // is released before the scheduling client is called.
    std::lock_guard<std::mutex> lock(session_mutex_);
    server = scheduling_address_;
    app_id = app_id_;
    user_id = user_id_;
    channel_id = channel_id_;
    token = scheduling_token_;
    participant_id = participant_id_;
  }
  auto scheduling = Scheduling();
  // The state is already kRoomJoining here; a plain return would leave the engine in it, so the
  // failure handler has to run.
  if (!scheduling) {
    handleWhenRejoinFailed(kErrorJoinChannelFailed, "scheduling client not available");
    return;
  }
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  // The request holds weak references to the engine and its task thread, so a pending answer keeps
  // neither alive. An answer that finds the thread gone is dropped.
  scheduling->RequestRejoin(std::weak_ptr<GslbEngineContext>(weak), join_id, server, app_id, user_id, channel_id,
                            token, participant_id, scheduling_concurrency_.load(),
                            [weak, thread = std::weak_ptr<ThreadWrapper>(Load(task_thread_))](
                                const std::string& id, bool success, const std::string& result) {
                              auto task = thread.lock();
                              if (!task)
                                return;
                              task->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("OnRejoinSchedulingAnswer"),
                                                [weak, id, success, result] {
                                                  // Locked again when the closure runs, as the engine
                                                  // can go away between posting and running.
                                                  if (auto engine = weak.lock())
                                                    engine->OnRejoinSchedulingAnswer(id, success, result);
                                                });
                            });
}

void RtcEngineImpl::OnRejoinSchedulingAnswer(const std::string& join_id, bool success, const std::string& result) {
  if (success) {
    VELA_LOG(INFO) << "gslb rejoin request finish, succees:" << success << ", gslb joinId:" << join_id;
  } else {
    // Only the failure branch prints the result: on success that text is the media token handed to
    // RejoinMvxChannel() and must stay out of the log.
    VELA_LOG(INFO) << "gslb rejoin request finish, succees:" << success << ", gslb joinId:" << join_id
                   << ", result string:" << result;
  }
  const std::string current = CurrentJoinId();
  // The id is compared before the state because a newer join is also in kRoomJoining; the state
  // alone could not tell its request from this one.
  if (join_id != current) {
    VELA_LOG(WARNING) << "has already call leave and join, rejoin gslb joinId:" << join_id << ", joinId:" << current;
    return;
  }
  const int state = room_state_.load();
  // Same session but no longer joining, for instance idle after a leave: the answer has nothing
  // left to act on.
  if (state != kRoomJoining) {
    VELA_LOG(WARNING) << "rejoin room state is wrong:" << state << ", gslb joinId:" << join_id;
    return;
  }
  if (!success) {
    handleWhenRejoinFailed(kErrorJoinChannelFailed, result);
    return;
  }
  // A return of -1 means Migrate() was not called and no callback will follow, so the failure is
  // handled here. After a 0 the outcome arrives through OnRejoinMvxResult().
  if (RejoinMvxChannel(result) == -1) {
    VELA_LOG(ERROR) << "rejoin: failed to rejoin mvx, joinId:" << current;
    handleWhenRejoinFailed(kErrorJoinChannelFailed, "rejoin: failed to rejoin mvx");
  }
}

int RtcEngineImpl::RejoinMvxChannel(const std::string& token) {
  SendOperationalEvent(BuildRejoinMvxRecord(EngineNowMs()));
  room_state_.store(kRoomJoining);
  const std::string join_id = CurrentJoinId();
  SessionRecordFields ids = SessionRecord(join_id);
  VELA_LOG(INFO) << "rejoining channel, uid:" << ids.user_id << ", user_name:" << ids.user_name
                 << ", app_id:" << ids.app_id << ", room_name:" << ids.channel_id << ", joinId:" << join_id;
  auto client = conference_client();
  if (!client) {
    VELA_LOG(ERROR) << "error, conf client is null, joinId:" << join_id;
    return -1;
  }
  // The leave stores its client in the same map under the bare join id. The prefix keeps the two
  // entries apart when a leave starts while a migration is still pending.
  const std::string key = kRejoinKeyPrefix + join_id;
  {
    std::lock_guard<std::mutex> lock(join_sessions_mutex_);
    // Entered before Migrate() because the result handler looks the client up here. The entry also
    // keeps the client alive if a leave drops the engine's current one.
    join_sessions_[key] = client;
  }
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  client->Migrate(
      token,
      [weak, join_id] {
        if (auto engine = weak.lock())
          engine->OnRejoinMvxResult(join_id, nullptr, true);
      },
      [weak, join_id](std::unique_ptr<zuv::base::Exception> error) {
        if (auto engine = weak.lock())
          engine->OnRejoinMvxResult(join_id, std::move(error), false);
      });
  return 0;
}

void RtcEngineImpl::OnRejoinMvxResult(const std::string& join_id, std::unique_ptr<zuv::base::Exception> error,
                                      bool success) {
  std::shared_ptr<EngineConferenceClient> client;
  {
    // The entry is taken out under the lock and the client used after it is released, so no client
    // call runs with the map locked.
    std::lock_guard<std::mutex> lock(join_sessions_mutex_);
    auto it = join_sessions_.find(kRejoinKeyPrefix + join_id);
    if (it != join_sessions_.end()) {
      client = it->second;
      join_sessions_.erase(it);
    }
  }
  const int state = room_state_.load();
  const std::string current = CurrentJoinId();
  // A result counts only if its own session is still current and still rejoining. A leave fails
  // the first test, a leave followed by a new join the second.
  const bool stale = state != kRoomJoining || join_id != current;
  if (success) {
    if (stale) {
      // The migration succeeded for a session that has ended, so the client is told to leave
      // again; nobody waits for that result, hence no callbacks.
      if (client) {
        VELA_LOG(INFO) << "rejoin, should leave mvx channel joinId:" << join_id;
        client->LeaveWithoutCallbacks();
      }
      VELA_LOG(ERROR) << "rejoin mvx success, but wrong room state:" << state
                      << " or wrong joinId, in the process joinId:" << join_id << ", joinId:" << current;
      return;
    }
    handleWhenRejoinSuccess();
    return;
  }
  // A late failure leaves nothing to undo and is only logged; reporting it would disturb the
  // session that is current now.
  if (stale) {
    VELA_LOG(ERROR) << "rejoin mvx error, and wrong room state:" << state
                    << " or wrong joinId, in the process joinId:" << join_id << ", joinId:" << current;
    return;
  }
  // The exception pointer may be null; the code is then derived from -1 and the message is empty.
  handleWhenRejoinFailed(ErrorCodeFromZuvException(error ? static_cast<int>(error->Type()) : -1),
                         error ? error->Message() : std::string());
}

}  // namespace vela::rtc
