// RtcEngineSubtitleManagerImpl: the engine's subtitle manager. It joins the
// subtitle service's data-sync session "RTCSubtitle" (type 2) and one message
// group per chosen subtitle language, tells the service the local speaker's
// language, and hands every recognised or translated sentence to the
// application's observer on the event dispatcher's callback thread.
//
// Threads: all state but the observer lives on the manager's own message
// thread "subtitle_thread". Application operations and engine hooks run
// there by blocking invoke (the enumeration callbacks too); SubscribeSubtitle,
// OnSessionCreate, OnSessionClose and every data-sync notification are
// posted there without waiting. RegisterSubtitleObserver runs on the
// caller's thread under the observer lock, so it may be called from inside
// an observer callback. Should the thread fail to start, the engine keeps
// running without subtitles: every operation answers -1 (the enumerations
// do nothing), and one error line says why.
//
// Data-sync objects: the manager is the listener of its session and a
// SubtitleGroupListener that of each group. Both are detached before the
// manager goes, and when the data-sync client handle changes, whose session
// and groups are then dropped without any request to the old client.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/conference/protector/data_sync_adapter.h"

namespace rtc {
class MessageThread;
}  // namespace rtc

namespace zuv::base {
class ThreadProxy;
}  // namespace zuv::base

namespace vela::rtc {

class EventDispatcher;
class SubtitleObserverChannel;

class RtcEngineSubtitleManagerImpl : public RtcEngineSubtitleManager,
                                     public zuv::conference::DsSessionListener {
 public:
  // Data-sync identity of the subtitle session and the service's node.
  static constexpr int32_t kSessionType = 2;
  static constexpr const char* kSessionId = "RTCSubtitle";
  static constexpr const char* kServiceNode = "TopServer";
  static constexpr const char* kThreadName = "subtitle_thread";
  // Group messages above this size are dropped unread.
  static constexpr size_t kMaxGroupMessageBytes = 64 * 1024;

  struct Options {
    // Queue statistics period of "subtitle_thread" (0: none).
    int queue_stats_interval_ms = 10000;
    // Test seam: behave as if the thread had failed to start.
    bool fail_thread_start = false;
  };

  // The listener every language group gets; forwards group messages to the
  // manager and logs the join and leave answers.
  class SubtitleGroupListener : public zuv::conference::DsMsgGroupListener {
   public:
    explicit SubtitleGroupListener(RtcEngineSubtitleManagerImpl* manager) : manager_(manager) {}
    void OnGroupJoinConfirm(int32_t result, const std::string& group_id) override;
    void OnGroupLeaveConfirm(int32_t result, const std::string& group_id) override;
    void OnMessage(const std::string& data, const std::string& from_pid,
                   const std::string& group_id) override;

   private:
    RtcEngineSubtitleManagerImpl* const manager_;
  };

  // `dispatcher` delivers the observer callbacks; null delivers none.
  explicit RtcEngineSubtitleManagerImpl(std::shared_ptr<EventDispatcher> dispatcher);
  RtcEngineSubtitleManagerImpl(std::shared_ptr<EventDispatcher> dispatcher, const Options& options);
  // Leaves the session (groups first), detaches every data-sync listener,
  // stops the thread (nothing queued runs afterwards) and lets a running
  // observer callback finish.
  ~RtcEngineSubtitleManagerImpl() override;

  RtcEngineSubtitleManagerImpl(const RtcEngineSubtitleManagerImpl&) = delete;
  RtcEngineSubtitleManagerImpl& operator=(const RtcEngineSubtitleManagerImpl&) = delete;

  // ---- RtcEngineSubtitleManager ------------------------------------------
  void EnumerateSpeakLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) override;
  // 0, or -1 for a null or unsupported language.
  int SetCurrentSpeakLanguage(const char* language) override;
  void EnumerateTranslateLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) override;
  // 0, or -1 for a null array, a count below 1, a null or unsupported entry.
  int SetCurrentTranslateLanguages(const char** languages, int count) override;
  // Null removes the observer; waits for a callback running on another
  // thread. 0 (-1 without a thread).
  int RegisterSubtitleObserver(RtcEngineSubtitleObserver* observer) override;
  int EnableSubtitle(bool enable) override;

  // ---- Engine hooks ---------------------------------------------------------
  // An empty handle drops the client. A different handle (or an empty one)
  // while a session is held drops the session, the join state and the
  // groups without a request to the old client; the next session-created
  // event, or enabling subtitles, joins again over the new one.
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client);
  void SetOsName(const std::string& os_name);
  void SetIds(const std::string& room_id, const std::string& uid, const std::string& pid);
  // Supported speak and translate lists of the server settings (empty: the
  // built-in list). True, and OnSubtitleLanguagesUpdated posted, when a list
  // changed.
  bool UpdateLanguages(const std::vector<std::string>& speak_languages,
                       const std::vector<std::string>& translate_languages);
  // Posted; the caller does not wait.
  void SubscribeSubtitle(bool subscribe);
  // At leave: leaves the session, clears the switches and the ids.
  void ResetSession();
  // Session notifications of type 2 from the data-sync client; posted.
  void OnSessionCreate(const std::string& session_id, const std::string& user_data);
  void OnSessionClose(const std::string& session_id, const std::string& reason);

  // ---- DsSessionListener (any thread; posted to "subtitle_thread") ------
  void OnJoinConfirm(int32_t result, const std::string& user_data) override;
  void OnServiceStatusChanged(int32_t status, const std::string& extra_info) override;
  void OnLeave(int32_t reason) override;
  void OnCloseConfirm(int32_t result) override;
  void OnMessageGroupCreate(const std::string& group_id) override;
  void OnMessageGroupClose(const std::string& group_id) override;

  // A message of a language group (any thread; posted).
  void OnMessage(const std::string& data, const std::string& from_pid, const std::string& group_id);

  // False when "subtitle_thread" did not start.
  bool thread_running() const { return thread_ != nullptr; }
  // Returns once everything posted to "subtitle_thread" before the call has
  // run (tests; the blocking operations are served ahead of posted work).
  void Flush();

 private:
  // Runs `task` on "subtitle_thread" and waits; false without a thread.
  template <class Task>
  bool RunOnThread(const ::rtc::Location& from, Task&& task);
  // Queues `task` on "subtitle_thread"; dropped without a thread.
  template <class Task>
  void PostToThread(const ::rtc::Location& from, Task&& task);
  // The same for an event of the session or a group: dropped when they were
  // let go between the delivery and the run.
  template <class Task>
  void PostSessionEvent(const ::rtc::Location& from, Task&& task);
  // -1, with the one error line of a manager without a thread.
  int NoThread(const char* operation);

  // On "subtitle_thread".
  void JoinSession();
  void LeaveSession();
  // The session is given up: groups and session left at the client, the
  // session destroyed there, session_ and joined_ cleared.
  void AbandonSession(const char* why);
  // The session and groups are forgotten without a word to their client.
  void DropSession();
  // The client was rebound to a new participant (DsClient::binding
  // changed): the session of the earlier binding is dropped as at a handle
  // change, so that the new binding's session-created event joins again.
  void FollowBinding();
  // Detaches the session and every group (held or left) and starts a new
  // session generation.
  void DetachSession();
  void JoinSubtitleGroup(const std::string& language);
  void LeaveSubtitleGroup(const std::string& language);
  void LeaveAllLanguageGroups();
  void JoinCurrentGroups();
  bool GroupsWanted() const;
  void SendSpeakUpdate();
  void HandleJoinConfirm(int32_t result, const std::string& user_data);
  void HandleSubscribe(bool subscribe);
  void HandleSessionCreate(const std::string& session_id);
  void HandleSessionClose(const std::string& session_id, const std::string& reason);
  void HandleMessage(const std::string& data, const std::string& group_id);

  // The observer and the callbacks posted to it through the dispatcher.
  const std::unique_ptr<SubtitleObserverChannel> observers_;

  std::vector<std::string> speakLanguages_;
  std::string currentSpeakLanguage_;
  std::vector<std::string> translateLanguages_;
  std::vector<std::string> currentTranslateLanguages_;
  bool enabled_ = false;
  bool subscribed_ = false;
  std::string osName_;
  std::string roomId_;
  std::string uid_;
  std::string pid_;
  std::shared_ptr<zuv::conference::DsClient> dsClient_;
  // dsClient_'s binding that session_ belongs to.
  uint64_t binding_ = 0;
  std::shared_ptr<zuv::conference::DsSession> session_;
  bool joined_ = false;
  std::unique_ptr<SubtitleGroupListener> groupListener_;
  std::unordered_map<std::string, std::shared_ptr<zuv::conference::DsMsgGroup>> groups_;
  // Groups that were left with the listener still attached (their leave
  // answers and late messages still arrive); detached at the handle change
  // and at destruction.
  std::vector<std::weak_ptr<zuv::conference::DsMsgGroup>> leftGroups_;
  // Bumped whenever the session's and groups' listeners are detached.
  std::atomic<uint64_t> sessionGeneration_{0};

  std::atomic<bool> noThreadLogged_{false};
  std::unique_ptr<::rtc::MessageThread> thread_;
  std::unique_ptr<zuv::base::ThreadProxy> proxy_;
};

}  // namespace vela::rtc
