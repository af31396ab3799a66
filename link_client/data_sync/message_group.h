// MessageGroupImpl: one message group of a data-sync session, a named
// channel that the members who joined it broadcast to. join, leave,
// broadcast, setCallback and getGroupId may be called from any thread; the
// rest runs on the switcher's worker thread, where every callback is made.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>

#include "link_client/ds_interfaces.h"

namespace kev {
class EventLoop;
}

namespace velaRtc_ds {

class SessionImpl;

enum MessageGroupStatus : int32_t {
  GroupIdle = 0,
  GroupJoining = 1,
  GroupJoined = 2,
  GroupRecoverJoining = 3,
  GroupRecoverJoined = 4,
  GroupLeaving = 5,
};

class MessageGroupImpl : public Session::MessageGroup {
 public:
  // Frames queued while the group re-joins; the oldest go first beyond it.
  static constexpr size_t kMaxQueuedFrames = 1000;

  MessageGroupImpl(std::shared_ptr<kev::EventLoop> loop, uint64_t nid, std::string pid, std::string groupId,
                   std::weak_ptr<SessionImpl> session);
  ~MessageGroupImpl() override;

  // Session::MessageGroup
  int setCallback(std::shared_ptr<Callback> callback) override;
  int join() override;
  int leave() override;
  int broadcast(std::string data, bool echo, bool uniform) override;
  std::string getGroupId() override { return groupId_; }

  void setSelf(std::weak_ptr<MessageGroupImpl> self) { self_ = std::move(self); }

  // Worker thread.
  void onJoinConfirm(int result, int channelId, uint32_t channelType);
  void onLeaveConfirm(int result);
  void recover(uint64_t newNid);
  void resetStatus();
  void onData(const std::string& data, const std::string& fromPid, uint32_t channelId);
  // Ends an outstanding join (20) or leave (33) older than timeoutMs.
  void checkTimeout(int64_t now, int timeoutMs);
  // The session is closing for good: outstanding requests get their
  // time-out outcome, nothing is reported afterwards.
  void abandon();
  int encodeData(uint64_t to, bool echo, bool uniform, const std::string& payload, std::string& out) const;

  MessageGroupStatus status() const { return static_cast<MessageGroupStatus>(status_.load()); }
  int32_t channelId() const { return channelId_; }
  uint32_t channelType() const { return channelType_; }
  void setChannel(int32_t id, uint32_t type) {
    channelId_ = id;
    channelType_ = type;
  }
  uint64_t nid() const { return nid_; }
  size_t queuedCount() const { return queuedFrames_.size(); }

 private:
  std::shared_ptr<Callback> lockCallback() const;
  void notifyJoinConfirm(int result);
  void notifyLeaveConfirm(int result);
  bool post(std::function<void(MessageGroupImpl&)> fn);
  void joinTask();
  void leaveTask();
  // Builds the JoinGroup or LeaveGroup frame; 0 or the failure code.
  int buildRequest(bool join, std::string& frame) const;

  std::shared_ptr<kev::EventLoop> loop_;
  std::weak_ptr<MessageGroupImpl> self_;
  std::atomic<int32_t> status_{GroupIdle};
  uint64_t nid_;
  const std::string pid_;
  const std::string groupId_;
  const std::weak_ptr<SessionImpl> session_;
  mutable std::shared_mutex callbackLock_;
  std::weak_ptr<Callback> callback_;
  std::deque<std::string> queuedFrames_;
  int32_t channelId_ = -1;
  uint32_t channelType_ = 0;
  int64_t joinTimestamp_ = 0;
  int64_t leaveTimestamp_ = 0;
  std::atomic<bool> abandoned_{false};
};

}  // namespace velaRtc_ds
