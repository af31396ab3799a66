// Recording listeners for the event dispatcher tests: every callback that
// reaches them is written to one journal as "Name(arg,arg,...)", with the
// thread it ran on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "include/vela/rtc_engine_listeners.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace vela::rtc::test {

// The thread-proxy configurations the dispatcher and the worker threads are
// tested under: plain or through a thread delegate, each also with the
// clearing switches on.
struct ProxyVariant {
  const char* name;
  zuv::base::ThreadProxySwitches switches;
};
inline const ProxyVariant kProxyVariants[] = {
    {"Raw", {false, false, false}},
    {"Delegate", {false, true, false}},
    {"RawClearing", {true, false, true}},
    {"DelegateClearing", {true, true, true}},
};
inline std::string ProxyVariantName(const ::testing::TestParamInfo<ProxyVariant>& info) { return info.param.name; }

inline std::string Arg(const char* text) { return text ? text : "null"; }
inline std::string Arg(const std::string& text) { return text; }
inline std::string Arg(const String& text) { return text.c_str(); }
inline std::string Arg(bool value) { return value ? "true" : "false"; }
template <class T>
  requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
std::string Arg(T value) {
  return std::to_string(static_cast<long long>(value));
}
inline std::string Arg(const RtcEngineAudioGroupMember* members, int count) {
  if (members == nullptr) return "null";
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += "|";
    text += std::string(members[i].userId.c_str()) + "/" + members[i].userData.c_str();
  }
  return text;
}

template <class... A>
std::string Call(const std::string& name, const A&... args) {
  std::string text = name + "(";
  bool first = true;
  ((text += (first ? "" : ","), text += Arg(args), first = false), ...);
  return text + ")";
}

class Journal {
 public:
  void Add(const std::string& entry) {
    ::rtc::MessageThread* current = ::rtc::MessageThread::Current();
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(entry);
      threads_.push_back(current ? std::string(current->name()) : std::string("?"));
      hook = hook_;
      cv_.notify_all();
    }
    if (hook) hook(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    threads_.clear();
  }
  // Waits until `count` entries are recorded; false on time-out.
  bool WaitForCount(size_t count, int timeout_ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return entries_.size() >= count; });
  }
  // Called on the callback's thread after each entry (outside the journal's
  // lock).
  void SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
  std::vector<std::string> threads_;
  std::function<void(const std::string&)> hook_;
};

class RecordingEventListener : public RtcEngineEventListener {
 public:
  explicit RecordingEventListener(Journal* journal, std::string prefix = "")
      : journal_(journal), prefix_(std::move(prefix)) {}

  void OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) override {
    Add("OnJoinChannelResult", result, channel, userId, elapsed);
  }
  void OnLeaveChannelResult(int result, RtcEngineStats stats) override {
    Add("OnLeaveChannelResult", result, stats.duration);
  }
  void OnChannelRemainingTimeNotify(int remaining) override { Add("OnChannelRemainingTimeNotify", remaining); }
  void OnRemoteUserOnLineNotify(const char* uid, int elapsed) override {
    Add("OnRemoteUserOnLineNotify", uid, elapsed);
  }
  void OnRemoteUserOffLineNotify(const char* uid, RtcEngineUserOfflineReason reason) override {
    Add("OnRemoteUserOffLineNotify", uid, reason);
  }
  void OnBye(RtcEngineOnByeType code) override { Add("OnBye", code); }
  void OnConnectionStatusChanged(RtcEngineConnectionStatus status,
                                 RtcEngineConnectionStatusChangeReason reason) override {
    Add("OnConnectionStatusChanged", status, reason);
  }
  void OnNetworkQualityChanged(const char* uid, RtcEngineNetworkQuality up, RtcEngineNetworkQuality down) override {
    Add("OnNetworkQualityChanged", uid, up, down);
  }
  void OnStatisticsLog(const String& log) override { Add("OnStatisticsLog", log); }
  void OnOccurWarning(int warn, const char* msg) override { Add("OnOccurWarning", warn, msg); }
  void OnOccurError(int error, const char* msg) override { Add("OnOccurError", error, msg); }
  void OnOccurErrorDetail(const RtcEngineErrorDescription* error) override {
    if (error == nullptr)
      Add("OnOccurErrorDetail", "null");
    else
      Add("OnOccurErrorDetail", error->GetErrorCode(), error->GetErrorMessage());
  }
  void OnStatisticsLevelLog(int level, const String& log) override { Add("OnStatisticsLevelLog", level, log); }
  void OnQualityReport(const tagQualityReport& report) override { Add("OnQualityReport", report.rtt); }
  void OnLocalAudioStats(const LocalAudioStats& stats) override { Add("OnLocalAudioStats", stats.sentBitrate); }
  void OnLocalVideoStats(const LocalVideoStats& stats) override { Add("OnLocalVideoStats", stats.encodeWidth); }
  void OnRemoteAudioStats(const RemoteAudioStats& stats) override {
    Add("OnRemoteAudioStats", stats.userId, stats.audioLossRate);
  }
  void OnRemoteVideoStats(const RemoteVideoStats& stats) override {
    Add("OnRemoteVideoStats", stats.userId, stats.width);
  }
  void OnStats(const RtcEngineStats& stats) override { Add("OnStats", stats.duration); }
  void OnAudioPublishStateChanged(RtcEnginePublishState o, RtcEnginePublishState n, int e, const char* c) override {
    Add("OnAudioPublishStateChanged", o, n, e, c);
  }
  void OnVideoPublishStateChanged(RtcEnginePublishState o, RtcEnginePublishState n, int e, const char* c) override {
    Add("OnVideoPublishStateChanged", o, n, e, c);
  }
  void OnScreenSharePublishStateChanged(RtcEnginePublishState o, RtcEnginePublishState n, int e,
                                        const char* c) override {
    Add("OnScreenSharePublishStateChanged", o, n, e, c);
  }
  void OnRemoteTrackAvailableNotify(const char* uid, RtcEngineAudioTrack a, RtcEngineVideoTrack v) override {
    Add("OnRemoteTrackAvailableNotify", uid, a, v);
  }
  void OnUserAudioMuted(const char* uid, bool mute) override { Add("OnUserAudioMuted", uid, mute); }
  void OnUserVideoMuted(const char* uid, bool mute, RtcEngineVideoTrack track) override {
    Add("OnUserVideoMuted", uid, mute, track);
  }
  void OnUserVideoEnabled(const char* uid, bool enabled) override { Add("OnUserVideoEnabled", uid, enabled); }
  void OnUserWillResignActive(const char* uid) override { Add("OnUserWillResignActive", uid); }
  void OnUserWillBecomeActive(const char* uid) override { Add("OnUserWillBecomeActive", uid); }
  void OnFirstRemoteVideoFrameDrawn(const char* uid, RtcEngineVideoTrack t, int w, int h, int e) override {
    Add("OnFirstRemoteVideoFrameDrawn", uid, t, w, h, e);
  }
  void OnFirstLocalVideoFrameDrawn(int w, int h, int e) override { Add("OnFirstLocalVideoFrameDrawn", w, h, e); }
  void OnFirstVideoPacketSend(RtcEngineVideoTrack t, int cost) override { Add("OnFirstVideoPacketSend", t, cost); }
  void OnFirstVideoPacketReceived(const char* uid, RtcEngineVideoTrack t, int cost) override {
    Add("OnFirstVideoPacketReceived", uid, t, cost);
  }
  void OnFirstVideoFrameReceived(const char* uid, RtcEngineVideoTrack t, int cost) override {
    Add("OnFirstVideoFrameReceived", uid, t, cost);
  }
  void OnFirstAudioPacketSend(int cost) override { Add("OnFirstAudioPacketSend", cost); }
  void OnFirstAudioPacketReceived(const char* uid, int cost) override { Add("OnFirstAudioPacketReceived", uid, cost); }
  void OnRenderRemoteVideoSizeChanged(const char* uid, RtcEngineVideoTrack t, int nw, int nh, int ow,
                                      int oh) override {
    Add("OnRenderRemoteVideoSizeChanged", uid, t, nw, nh, ow, oh);
  }
  void OnRenderLocalVideoSizeChanged(RtcEngineVideoTrack t, int nw, int nh, int ow, int oh) override {
    Add("OnRenderLocalVideoSizeChanged", t, nw, nh, ow, oh);
  }
  void OnAudioSubscribeStateChanged(const char* uid, RtcEngineSubscribeState o, RtcEngineSubscribeState n, int e,
                                    const char* c) override {
    Add("OnAudioSubscribeStateChanged", uid, o, n, e, c);
  }
  void OnVideoSubscribeStateChanged(const char* uid, RtcEngineSubscribeState o, RtcEngineSubscribeState n, int e,
                                    const char* c) override {
    Add("OnVideoSubscribeStateChanged", uid, o, n, e, c);
  }
  void OnScreenShareSubscribeStateChanged(const char* uid, RtcEngineSubscribeState o, RtcEngineSubscribeState n,
                                          int e, const char* c) override {
    Add("OnScreenShareSubscribeStateChanged", uid, o, n, e, c);
  }
  void OnSubscribeStreamTypeChanged(const char* uid, RtcEngineVideoStreamType o, RtcEngineVideoStreamType n, int e,
                                    const char* c) override {
    Add("OnSubscribeStreamTypeChanged", uid, o, n, e, c);
  }
  void OnRecordingDeviceAudioLevel(int level) override { Add("OnRecordingDeviceAudioLevel", level); }
  void OnPlayoutDeviceAudioLevel(int level) override { Add("OnPlayoutDeviceAudioLevel", level); }
  void OnAudioPlayoutEnded() override { Add("OnAudioPlayoutEnded"); }
  void OnAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count) override {
    std::string list = speakers ? "" : "null";
    for (unsigned int i = 0; speakers && i < count; ++i) {
      if (i) list += "|";
      list += std::string(speakers[i].uid.c_str()) + ":" + std::to_string(speakers[i].volume) + ":" +
              std::to_string(speakers[i].vad);
    }
    Add("OnAudioVolumeIndication", list, count);
  }
  void OnAudioDeviceStateChanged(const char* id, RtcEngineDeviceType t, RtcEngineDeviceState s) override {
    Add("OnAudioDeviceStateChanged", id, t, s);
  }
  void OnVideoDeviceStateChanged(const char* id, RtcEngineDeviceType t, RtcEngineDeviceState s) override {
    Add("OnVideoDeviceStateChanged", id, t, s);
  }
  void OnUserAudioInterruptedBegin(const char* uid) override { Add("OnUserAudioInterruptedBegin", uid); }
  void OnUserAudioInterruptedEnded(const char* uid) override { Add("OnUserAudioInterruptedEnded", uid); }
  void OnApiCalledExecuted(int error, const char* api, const char* result) override {
    Add("OnApiCalledExecuted", error, api, result);
  }
  void OnSnapshotComplete(const char* uid, RtcEngineVideoTrack t, const char* path, int w, int h, bool ok) override {
    Add("OnSnapshotComplete", uid, t, path, w, h, ok);
  }
  void OnMediaExtensionMsgReceived(const char* uid, unsigned char* message, unsigned int size) override {
    std::string hex = message ? "" : "null";
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; message && i < size; ++i) {
      hex += kDigits[message[i] >> 4];
      hex += kDigits[message[i] & 15];
    }
    Add("OnMediaExtensionMsgReceived", uid, hex, size);
  }
  void OnAudioMixingStateChanged(const RtcEngineAudioMixingStatusConfig& status) override {
    Add("OnAudioMixingStateChanged", status.state, status.fileName);
  }
  void OnListAllAudioGroups(const StringArray& groups) override {
    std::string list;
    for (int i = 0; i < groups.size(); ++i) list += (i ? "|" : "") + std::string(groups.at(i).c_str());
    Add("OnListAllAudioGroups", list);
  }
  void OnAudioGroupJoinResult(int result, const String& reason, const String& group, RtcEngineAudioGroupMember* m,
                              int count) override {
    Add("OnAudioGroupJoinResult", result, reason, group, Arg(m, count), count);
  }
  void OnAudioGroupLeaveResult(int result, const String& reason, const String& group) override {
    Add("OnAudioGroupLeaveResult", result, reason, group);
  }
  void OnAudioGroupDismissResult(int result, const String& reason, const String& group) override {
    Add("OnAudioGroupDismissResult", result, reason, group);
  }
  void OnAudioGroupMixResult(const String& group, bool mix, int result, const String& reason) override {
    Add("OnAudioGroupMixResult", group, mix, result, reason);
  }
  void OnAudioGroupMemberUpdate(int update, const String& group, RtcEngineAudioGroupMember* m, int count) override {
    Add("OnAudioGroupMemberUpdate", update, group, Arg(m, count), count);
  }
  void OnAudioGroupHallMembers(RtcEngineAudioGroupMember* m, int count) override {
    Add("OnAudioGroupHallMembers", Arg(m, count), count);
  }
  void OnAudioGroupListUpdate(int update, const String& group) override {
    Add("OnAudioGroupListUpdate", update, group);
  }
  void OnGroupNameChanged(const String& group, const String& name) override {
    Add("OnGroupNameChanged", group, name);
  }
  void OnSetGroupNameResult(int result, const String& reason, const String& group, const String& name) override {
    Add("OnSetGroupNameResult", result, reason, group, name);
  }

 protected:
  template <class... A>
  void Add(const char* name, const A&... args) {
    journal_->Add(Call(prefix_ + name, args...));
  }

 private:
  static std::string Arg(const RtcEngineAudioGroupMember* m, int count) { return test::Arg(m, count); }

  Journal* const journal_;
  const std::string prefix_;
};

class RecordingTrackListener : public RtcEngineVideoTrackEventListener {
 public:
  explicit RecordingTrackListener(Journal* journal, std::string prefix = "Track.")
      : journal_(journal), prefix_(std::move(prefix)) {}
  void OnLocalVideoTrackPublishStateChanged(int id, RtcEnginePublishState o, RtcEnginePublishState n, int e,
                                            const char* c) override {
    journal_->Add(Call(prefix_ + "OnLocalVideoTrackPublishStateChanged", id, o, n, e, c));
  }
  void OnLocalVideoTrackFirstFrameDrawn(int id, int w, int h, int e) override {
    journal_->Add(Call(prefix_ + "OnLocalVideoTrackFirstFrameDrawn", id, w, h, e));
  }
  void OnLocalVideoTrackFirstPacketSend(int id, int cost) override {
    journal_->Add(Call(prefix_ + "OnLocalVideoTrackFirstPacketSend", id, cost));
  }
  void OnSnapshotComplete(const char* uid, int id, const char* path, int w, int h, bool ok) override {
    journal_->Add(Call(prefix_ + "OnSnapshotComplete", uid, id, path, w, h, ok));
  }

 private:
  Journal* const journal_;
  const std::string prefix_;
};

class RecordingRtmListener : public RtmEventListener {
 public:
  explicit RecordingRtmListener(Journal* journal, std::string prefix = "Rtm.")
      : journal_(journal), prefix_(std::move(prefix)) {}
  void OnRtmServerStateChanged(RtmServerState state, int reason) override {
    Add("OnRtmServerStateChanged", state, reason);
  }
  void OnJoinSessionResult(const String& s, int result) override { Add("OnJoinSessionResult", s, result); }
  void OnLeaveSessionResult(const String& s, int result) override { Add("OnLeaveSessionResult", s, result); }
  void OnCloseSessionResult(const String& s, int result) override { Add("OnCloseSessionResult", s, result); }
  void OnRemovedFromSession(const String& s, int reason) override { Add("OnRemovedFromSession", s, reason); }
  void OnSessionCreate(const String& s) override { Add("OnSessionCreate", s); }
  void OnSessionClose(const String& s) override { Add("OnSessionClose", s); }
  void OnSessionRemoteUserJoin(const String& s, const String& uid) override {
    Add("OnSessionRemoteUserJoin", s, uid);
  }
  void OnSessionRemoteUserLeave(const String& s, const String& uid) override {
    Add("OnSessionRemoteUserLeave", s, uid);
  }
  void OnSessionPropertySettingResult(const String& s, const String& key, int result) override {
    Add("OnSessionPropertySettingResult", s, key, result);
  }
  void OnSessionPropertyUpdate(const String& s, const SessionPropertyData& p) override {
    Add("OnSessionPropertyUpdate", s, p.action, p.key, p.value);
  }
  void OnMessage(const String& s, const String& uid, bool broadcast, const RtmData& message) override {
    std::string bytes(reinterpret_cast<const char*>(message.data), message.data ? message.size : 0);
    Add("OnMessage", s, uid, broadcast, bytes, message.size);
  }

 private:
  template <class... A>
  void Add(const char* name, const A&... args) {
    journal_->Add(Call(prefix_ + name, args...));
  }
  Journal* const journal_;
  const std::string prefix_;
};

class RecordingExtListener : public RtcEngineEventListenerExt {
 public:
  explicit RecordingExtListener(Journal* journal) : journal_(journal) {}
  void OnRemoteUserAudioSubscribeStateChanged(const char* uid, int state) override {
    journal_->Add(Call("Ext.OnRemoteUserAudioSubscribeStateChanged", uid, state));
  }

 private:
  Journal* const journal_;
};

}  // namespace vela::rtc::test
