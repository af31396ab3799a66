// EngineAudioGroup: the engine's audio groups. It mirrors the groups the
// conference reports (members, the group's mixed stream and its mix label),
// remembers the local user, the local published audio stream and the hall's
// mix, and carries out the application's group requests: join, leave,
// dismiss, rename, switching the channel audio between the hall and a group,
// and mixing the local audio into a group or the hall. Requests return at
// once; answers are reported to the application through the dispatcher and
// as "room_stats" operational events.
//
// Threads: every operation may be called from any thread. The lock guards
// only the records and texts and is never held while calling out. Answer
// handlers run on the conference client's threads and hold the object
// weakly: an answer after the object or the engine is gone does nothing.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/engine_collaborators.h"
#include "src/publish/engine_audio_group_host.h"

namespace vela::rtc {

// One JSON object text without spaces, members in insertion order; text
// values are escaped as JSON prescribes and invalid UTF-8 becomes U+FFFD.
class CompactJsonLine {
 public:
  CompactJsonLine& Text(const char* name, const std::string& value);
  CompactJsonLine& Int(const char* name, int64_t value);
  std::string Close() const { return out_ + "}"; }

  // `value` as a quoted JSON string.
  static void AppendQuoted(std::string& out, const std::string& value);

 private:
  std::string out_ = "{";
};

class EngineAudioGroup : public EngineAudioGroupComponent,
                         public std::enable_shared_from_this<EngineAudioGroup> {
 public:
  // The public name of the hall, its name in operational events, and the
  // subscription target of its mixed audio.
  static constexpr const char* kHallId = "@Hall@";
  static constexpr const char* kHallEventName = "@channel@";
  static constexpr const char* kChannelAudio = "@@channel_audio@@";
  // Offset of a server's non-zero code in join and leave results.
  static constexpr int64_t kServerCodeOffset = 20000;
  // Resend intervals and the final wait of a mix request, in ms.
  static constexpr int32_t kMixResendMs[] = {150, 300, 600, 1200};
  static constexpr int32_t kMixFinalWaitMs = 1200;

  struct Options {
    // Wall-clock milliseconds since the epoch ("date" and costs).
    std::function<int64_t()> now_ms;
  };

  struct GroupRecord {
    std::string group_id;
    std::vector<std::string> members;  // arrival order
    std::string audio_stream_id;       // the group's mixed stream
    std::string label;                 // mix label of that stream
  };

  static std::shared_ptr<EngineAudioGroup> Create(std::shared_ptr<EngineAudioGroupHost> host,
                                                  Options options = Options());

  // ---- EngineAudioGroupComponent ------------------------------------------
  void Reset() override;
  void SetLocalUserId(const std::string& user_id) override;
  void SetLocalStreamId(const std::string& stream_id) override;
  void ClearLocalStreamId() override;
  void SetHallStream(const std::string& label, const std::string& stream_id) override;
  int JoinGroup(const std::string& group_id, const std::string& user_data) override;
  int LeaveGroup(const std::string& group_id) override;
  int DismissGroup(const std::string& group_id) override;
  bool MixAudioToGroup(bool mix, const std::string& group_id) override;
  bool SwitchSubscriptionToGroup(const std::string& group_id) override;
  int SetGroupName(const std::string& group_id, const std::string& name) override;
  bool ApplyMemberChange(bool joined, const std::string& group_id, const std::vector<std::string>& users) override;
  void ApplyGroupListChange(bool added, const std::string& group_id) override;
  void RemoveGroupMembers(std::vector<std::string>& users) override;
  std::string GroupOfStream(const std::string& stream_id) override;
  bool IsGroupMember(const std::string& user_id, const std::string& group_id) override;
  bool IsUserInAnyGroup(const std::string& user_id) override;
  void LeaveHallAudio() override;

  // 0 when the channel-audio subscription was asked to follow `stream_id`
  // (empty: no mixed audio), -1 without engine or conference client.
  int SwitchAudioSubscription(const std::string& stream_id);
  // Membership and label checks, then MixAudioInto; true when sent.
  bool MixLocalAudio(bool mix, const std::string& group_id);
  // Sends the stream control that puts `stream_id` into (or takes it out
  // of) the mix labelled `label`; 0 when sent.
  int MixAudioInto(bool mix, const std::string& stream_id, const std::string& label);

  // Copies for tests and diagnostics.
  std::vector<GroupRecord> Groups() const;
  std::string LocalUserId() const;
  std::string LocalStreamId() const;
  std::string HallLabel() const;
  std::string HallStreamId() const;

  // A join or leave server code as the application sees it: 0, or the code
  // plus 20000 saturated to 32 bits.
  static int ApplicationCode(int32_t server_code);

 private:
  EngineAudioGroup(std::shared_ptr<EngineAudioGroupHost> host, Options options);

  int64_t Now() const;
  // The client a join, leave or dismiss request goes through; null (the
  // request fails) for an empty id, the hall, a gone engine or no session.
  std::shared_ptr<EngineConferenceClient> RequestClient(const std::string& group_id) const;
  void Send(const std::string& line) const;
  // The start of an event line: category, module and name.
  static CompactJsonLine Event(const char* name);
  // Answer event: group, cost, date, code, reason.
  void SendAnswerEvent(const char* name, const std::string& group, int64_t start, int64_t now, int32_t code,
                       const std::string& reason) const;
  // Mix event: mix, label, target, then the date alone (request, `start`
  // null) or cost, date, code and reason (answer).
  void SendMixEvent(const char* name, bool mix, const std::string& label, const std::string& target,
                    const int64_t* start, int64_t now, int32_t code, const std::string& reason) const;

  // Code and message of a failure; -1 and empty without an exception.
  static std::pair<int32_t, std::string> FailureOf(const std::unique_ptr<zuv::base::Exception>& error);
  // The error callback of a request: `on_failure(groups, code, message)`
  // while the groups live.
  template <typename OnFailure>
  auto FailureCallback(OnFailure on_failure) {
    return [weak = weak_from_this(), on_failure](std::unique_ptr<zuv::base::Exception> error) {
      auto self = weak.lock();
      if (!self)
        return;
      auto [code, message] = FailureOf(error);
      on_failure(*self, code, message);
    };
  }

  void OnJoinAnswer(const std::string& requested, int64_t start,
                    const std::shared_ptr<zuv::conference::JoinGroupResult>& answer);
  void OnJoinFailure(const std::string& requested, int64_t start, int32_t code, const std::string& message);
  void OnLeaveAnswer(const std::string& group_id, bool followed, int64_t start, int32_t code,
                     const std::string& message);
  void OnLeaveFailure(const std::string& group_id, int64_t start, int32_t code, const std::string& message);
  void OnDismissAnswer(const std::string& group_id, int64_t start, bool ok, int32_t code,
                       const std::string& message);
  void OnMixAnswer(bool hall, const std::string& target, bool mix, int64_t start, const std::string& label, bool ok,
                   int32_t code, const std::string& message);

  bool IsMemberLocked(const std::string& user_id, const std::string& group_id) const;
  bool InAnyGroupLocked(const std::string& user_id) const;
  GroupRecord* FindLocked(const std::string& group_id);

  const std::shared_ptr<EngineAudioGroupHost> host_;
  const Options options_;

  mutable std::mutex mutex_;
  std::string local_user_id_;
  std::string local_stream_id_;
  std::vector<GroupRecord> groups_;
  std::string hall_label_;
  std::string hall_stream_id_;
};

}  // namespace vela::rtc
