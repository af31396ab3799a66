// Recording fakes of the engine's neighbours, for the engine's tests. Every
// fake writes what it is asked into one Recorder, so that tests see the
// calls of all neighbours and the listener callbacks in one ordered list.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media_engine/audio_device/audio_device_choice.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/conference/client/conference_client.h"
#include "sdk/conference/client/conference_room_info.h"
#include "sdk/conference/protector/participant.h"
#include "src/engine/engine_collaborators.h"
#include "src/engine/engine_impl.h"
#include "testing/common/call_recorder.h"

namespace vela::rtc {

using Recorder = ::vela::testing::CallRecorder;

// Joins its arguments with single spaces into one recorder line: Line("a", 1, true) gives "a 1 1",
// as bools print as 1 and 0. The comma fold runs left to right and clears first after the first
// argument. An empty argument still gets its space, so Line("a", "") ends in a blank.
template <class... Args>
std::string Line(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << args, first = false), ...);
  return out.str();
}

// ---- Listener ---------------------------------------------------------------

class RecordingListener : public RtcEngineEventListener, public RtcEngineEventListenerExt {
 public:
  // The recorder is shared with the neighbour fakes, so a callback's line stands in the same
  // sequence as the calls that led to it.
  explicit RecordingListener(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // Writing a null char pointer to a stream is undefined, so null becomes a visible "<null>",
  // which also keeps it apart from an empty string.
  static std::string S(const char* s) { return s ? s : "<null>"; }
  // The last argument is left out of the line, so a test cannot check it here. A success may read
  // "cb:OnJoinChannelResult 0 room u1".
  void OnJoinChannelResult(int result, const char* channel, const char* userId, int) override {
    r_->Add(Line("cb:OnJoinChannelResult", result, S(channel), S(userId)));
  }
  void OnLeaveChannelResult(int result, RtcEngineStats) override { r_->Add(Line("cb:OnLeaveChannelResult", result)); }
  void OnChannelRemainingTimeNotify(int t) override { r_->Add(Line("cb:OnChannelRemainingTimeNotify", t)); }
  void OnRemoteUserOnLineNotify(const char* uid, int) override { r_->Add(Line("cb:OnRemoteUserOnLineNotify", S(uid))); }
  // The cast fixes the text to the enum's number, so expected lines are written with numbers, not
  // names.
  void OnRemoteUserOffLineNotify(const char* uid, RtcEngineUserOfflineReason reason) override {
    r_->Add(Line("cb:OnRemoteUserOffLineNotify", S(uid), static_cast<int>(reason)));
  }
  void OnBye(RtcEngineOnByeType code) override { r_->Add(Line("cb:OnBye", static_cast<int>(code))); }
  // Uplink comes before downlink, the same order in which the engine passes them.
  void OnNetworkQualityChanged(const char* uid, RtcEngineNetworkQuality up, RtcEngineNetworkQuality down) override {
    r_->Add(Line("cb:OnNetworkQualityChanged", S(uid), static_cast<int>(up), static_cast<int>(down)));
  }
  void OnOccurError(int error, const char* msg) override { r_->Add(Line("cb:OnOccurError", error, S(msg))); }
  // Audio value first, then video. A user with audio, camera and screen sharing appears as
  // "cb:OnRemoteTrackAvailableNotify u1 1 3".
  void OnRemoteTrackAvailableNotify(const char* uid, RtcEngineAudioTrack a, RtcEngineVideoTrack v) override {
    r_->Add(Line("cb:OnRemoteTrackAvailableNotify", S(uid), static_cast<int>(a), static_cast<int>(v)));
  }
  void OnUserAudioMuted(const char* uid, bool mute) override { r_->Add(Line("cb:OnUserAudioMuted", S(uid), mute)); }
  void OnUserVideoMuted(const char* uid, bool mute, RtcEngineVideoTrack track) override {
    r_->Add(Line("cb:OnUserVideoMuted", S(uid), mute, static_cast<int>(track)));
  }
  void OnUserVideoEnabled(const char* uid, bool enabled) override {
    r_->Add(Line("cb:OnUserVideoEnabled", S(uid), enabled));
  }
  void OnUserWillResignActive(const char* uid) override { r_->Add(Line("cb:OnUserWillResignActive", S(uid))); }
  void OnUserWillBecomeActive(const char* uid) override { r_->Add(Line("cb:OnUserWillBecomeActive", S(uid))); }
  void OnUserAudioInterruptedBegin(const char* uid) override {
    r_->Add(Line("cb:OnUserAudioInterruptedBegin", S(uid)));
  }
  void OnUserAudioInterruptedEnded(const char* uid) override {
    r_->Add(Line("cb:OnUserAudioInterruptedEnded", S(uid)));
  }
  // The brackets keep an empty device id visible: it prints as "[]" instead of a mere double
  // space.
  void OnAudioDeviceStateChanged(const char* id, RtcEngineDeviceType type, RtcEngineDeviceState state) override {
    r_->Add(Line("cb:OnAudioDeviceStateChanged", "[" + S(id) + "]", static_cast<int>(type), static_cast<int>(state)));
  }
  void OnApiCalledExecuted(int error, const char* api, const char* result) override {
    r_->Add(Line("cb:OnApiCalledExecuted", error, S(api), S(result)));
  }
  void OnRecordingDeviceAudioLevel(int level) override { r_->Add(Line("cb:OnRecordingDeviceAudioLevel", level)); }
  void OnAudioPlayoutEnded() override { r_->Add("cb:OnAudioPlayoutEnded"); }
  // The payload is written as hex, two digits per byte, so the bytes 1, 171 and 15 give "01ab0f".
  // With size 0 the data pointer is not read and the line ends in the space after the uid.
  void OnMediaExtensionMsgReceived(const char* uid, unsigned char* data, unsigned int size) override {
    std::ostringstream hex;
    // Values below 16 need the leading zero, or 1 followed by 2 would read like 18. The cast makes
    // the stream print a number instead of a character.
    for (uint32_t i = 0; i < size; ++i)
      hex << std::hex << (data[i] < 16 ? "0" : "") << static_cast<int>(data[i]);
    r_->Add(Line("cb:OnMediaExtensionMsgReceived", S(uid), hex.str()));
  }
  // Group ids are joined with commas in the order received: "[g1,g2]", or "[]" for none.
  void OnListAllAudioGroups(const StringArray& groups) override {
    std::string text;
    for (int i = 0; i < groups.size(); ++i)
      text += std::string(i ? "," : "") + groups.at(i).c_str();
    r_->Add(Line("cb:OnListAllAudioGroups", "[" + text + "]"));
  }
  // Only count limits the loop, so with a count of 0 the members pointer may be null.
  void OnAudioGroupHallMembers(RtcEngineAudioGroupMember* members, int count) override {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += std::string(i ? "," : "") + members[i].userId.c_str();
    r_->Add(Line("cb:OnAudioGroupHallMembers", "[" + text + "]"));
  }
  // Members are written as id/data, so u1 with data "a" and u2 without data give "[u1/a,u2/]".
  void OnAudioGroupMemberUpdate(int updateType, const String& groupId, RtcEngineAudioGroupMember* members,
                                int count) override {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += std::string(i ? "," : "") + members[i].userId.c_str() + "/" + members[i].userData.c_str();
    r_->Add(Line("cb:OnAudioGroupMemberUpdate", updateType, groupId.c_str(), "[" + text + "]"));
  }
  void OnAudioGroupListUpdate(int updateType, const String& groupId) override {
    r_->Add(Line("cb:OnAudioGroupListUpdate", updateType, groupId.c_str()));
  }
  // The name is bracketed because it may be empty or contain spaces, which would blur the end of
  // the line.
  void OnGroupNameChanged(const String& groupId, const String& name) override {
    r_->Add(Line("cb:OnGroupNameChanged", groupId.c_str(), "[" + std::string(name.c_str()) + "]"));
  }
  void OnRemoteUserAudioSubscribeStateChanged(const char* uid, int state) override {
    r_->Add(Line("cb:OnRemoteUserAudioSubscribeStateChanged", S(uid), state));
  }

 private:
  // Shared ownership: the recorder outlives whichever of listener, fakes and test goes first.
  std::shared_ptr<Recorder> r_;
};

// ---- Remote streams and participants ----------------------------------------------

class FakeRemoteStream : public zuv::conference::RemoteStream {
 public:
  // Audio source comes first and video second, matching Source(). Passing 1 and 5 makes an
  // audio-only stream: HasAudio() is true, HasVideo() is false, and StreamAddWork adds just the
  // audio track. With the default statuses the engine reports both media as unmuted.
  FakeRemoteStream(std::string id, std::string owner, int audio_source, int video_source,
                   zuv::base::StreamAttributes attributes = {}, std::string audio_status = "active",
                   std::string video_status = "active")
      : id_(std::move(id)),
        owner_(std::move(owner)),
        attributes_(std::move(attributes)),
        audio_(audio_source),
        video_(video_source),
        audio_status_(std::move(audio_status)),
        video_status_(std::move(video_status)) {}
  std::string Id() const override { return id_; }
  int64_t CreationVersion() const override { return 0; }
  // There is no media behind the stream, so code that uses the result has to cope with null.
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  std::string OwnerId() const override { return owner_; }
  // Empty until SetUserId is called; the constructor sets only the owner.
  std::string UserId() const override { return user_; }
  void SetUserId(const std::string& user_id) override { user_ = user_id; }
  zuv::base::StreamAttributes Attributes() const override { return attributes_; }
  // The engine copies what it reads from the attributes when the stream is added, so a later
  // change here does not alter track ids already recorded.
  void SetAttributes(const zuv::base::StreamAttributes& attributes) override { attributes_ = attributes; }
  std::pair<int32_t, int32_t> Source() const override { return {audio_, video_}; }
  void SetAudioSourceInfo(int32_t kind) override { audio_ = kind; }
  void SetVideoSourceInfo(int32_t kind) override { video_ = kind; }
  // Track 1 sets the audio status and any other number sets the video status. No observer is told,
  // so a test has to announce the change to the engine itself.
  void SetTrackStatus(int32_t track, const std::string& status) override {
    (track == 1 ? audio_status_ : video_status_) = status;
  }
  std::string AudioStatus() const override { return audio_status_; }
  std::string VideoStatus() const override { return video_status_; }
  // Replaces both lists as a whole; nothing from an earlier call stays.
  void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) override {
    audio_ssrcs_ = audio;
    video_ssrcs_ = video;
  }
  std::vector<uint32_t> AudioSsrcs() const override { return audio_ssrcs_; }
  std::vector<uint32_t> VideoSsrcs() const override { return video_ssrcs_; }
  bool HasAudioSsrc(uint32_t ssrc) const override {
    return std::find(audio_ssrcs_.begin(), audio_ssrcs_.end(), ssrc) != audio_ssrcs_.end();
  }
  bool HasVideoSsrc(uint32_t ssrc) const override {
    return std::find(video_ssrcs_.begin(), video_ssrcs_.end(), ssrc) != video_ssrcs_.end();
  }
  // A default object whatever was set: the setter below drops its argument. Settings() behaves the
  // same way.
  zuv::conference::SubscribableMediaOptions Capabilities() const override { return {}; }
  void SetCapabilities(const zuv::conference::SubscribableMediaOptions&) override {}
  zuv::conference::PublishedMediaSettings Settings() const override { return {}; }
  void SetSettings(const zuv::conference::PublishedMediaSettings&) override {}
  // Derived from the source, where 5 means the medium is absent. SetHasAudio and SetHasVideo have
  // no effect, so a test changes the answer through the source setters.
  bool HasAudio() const override { return audio_ != 5; }
  bool HasVideo() const override { return video_ != 5; }
  void SetHasAudio(bool) override {}
  void SetHasVideo(bool) override {}
  void TriggerOnStreamUpdated() override {}

 private:
  // These fields have no lock, and StreamAddWork reads them on the remote manager's thread. Set a
  // stream up before handing it to the engine, or wait for the posted work before changing it.
  std::string id_, owner_, user_;
  zuv::base::StreamAttributes attributes_;
  int audio_, video_;
  std::string audio_status_, video_status_;
  std::vector<uint32_t> audio_ssrcs_, video_ssrcs_;
};

// Puts the arguments into Create's order, where the role stands between participant id and user
// id. Role "presenter" and the final 1 are the same for each participant made here.
inline std::shared_ptr<zuv::conference::ParticipantImpl> MakeParticipant(const std::string& pid,
                                                                         const std::string& uid,
                                                                         const std::string& nick = "nick") {
  return zuv::conference::ParticipantImpl::Create(pid, "presenter", uid, nick, 1);
}

// ---- Neighbours -------------------------------------------------------------------

class FakeConferenceClient : public EngineConferenceClient {
 public:
  explicit FakeConferenceClient(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // Records first and then answers within the call, on the caller's thread. With answer 1 the
  // engine stores the text as sent before this returns, so the next round with an unchanged text
  // adds no line; with -1 or 0 each later round in a call sends it again.
  void SendParticipantProperties(const std::string& json, Success ok, Failure fail) override {
    r_->Add(Line("client:properties", json));
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer is given with the mutex held, so a callback must not call set_auto_answer on this
    // fake. The failure is fixed: code 7 and "refused".
    if (auto_answer_ == 1 && ok)
      ok();
    else if (auto_answer_ == -1 && fail)
      fail(7, "refused");
  }
  // Recorded whatever result_ is, so a test can make the call fail and still see that it was made.
  int SetRemoteAudioSourceMutedByUid(const std::string& uid, bool muted) override {
    r_->Add(Line("client:mute", uid, muted));
    return result_;
  }
  // The gain prints with the stream's default format: 1.0 appears as "1" and 0.5 as "0.5".
  int SetRemoteAudioSourceVolumeGainByUid(const std::string& uid, float gain) override {
    r_->Add(Line("client:gain", uid, gain));
    return result_;
  }
  // Uses the same hex form as the listener's callback, so sent and received payloads can be
  // compared as text; the repeat count follows.
  int SendMediaExtensionMsg(const uint8_t* data, uint32_t length, int repeat) override {
    std::ostringstream hex;
    for (uint32_t i = 0; i < length; ++i)
      hex << std::hex << (data[i] < 16 ? "0" : "") << static_cast<int>(data[i]);
    r_->Add(Line("client:mediaext", hex.str(), repeat));
    return result_;
  }
  // Locked because the engine reads the value on its status thread while a test may switch it.
  void set_auto_answer(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto_answer_ = answer;
  }
  // Shared by the mute, gain and media-extension calls. It is a plain int, so set it before the
  // engine can call from another thread.
  int result_ = 0;

 private:
  std::shared_ptr<Recorder> r_;
  std::mutex mutex_;
  int auto_answer_ = 1;  // 1 succeed, -1 fail, 0 never answer
};

// Stands in for the watcher of one stream. EngineFakes makes it through the stream_relay factory
// and keeps a reference, so a test can inspect it even after the engine has dropped it in
// OnStreamEnd.
class FakeStreamRelay : public EngineStreamRelay {
 public:
  // The brackets show whether the owner was known: "relay:new s1 [u1] 1" for a joined user,
  // "relay:new s1 [] 1" when the stream came first. In that second case StreamAddWork later
  // supplies the id through SetUserId.
  FakeStreamRelay(std::shared_ptr<Recorder> r, const StreamRelayParams& p) : r_(std::move(r)), params_(p) {
    r_->Add(Line("relay:new", p.stream_id, "[" + p.user_id + "]", p.track_id));
  }
  // Leaves no line; a test sees the new id through UserId() or params(). The lock is needed since
  // the engine calls this on the remote manager's thread.
  void SetUserId(const std::string& user_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    params_.user_id = user_id;
  }
  std::string UserId() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_.user_id;
  }
  // Reads the stream id without the lock, which is sound because user_id is the only part of the
  // params that changes after construction.
  void SetDetailedObserver(bool enable) override { r_->Add(Line("relay:detailed", params_.stream_id, enable)); }
  // Fixed figures: 42 frames and result 1. They tell an answer from the relay apart from the 0
  // that the engine returns when it finds no stream or relay.
  int GetRendererDetail(RtcEngineRendererDetail& detail) override {
    detail.renderedFrames = 42;
    return 1;
  }
  // The stream must not be null, as its id is read directly.
  void Observe(const std::shared_ptr<zuv::conference::RemoteStream>& stream) override {
    r_->Add(Line("relay:observe", stream->Id()));
  }
  // Returns a copy taken under the lock, so a test can look at it while the engine runs on.
  StreamRelayParams params() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }

 private:
  std::shared_ptr<Recorder> r_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  StreamRelayParams params_;
};

// Turns statistics calls into "stats:" lines. It keeps nothing of what it is given, neither the
// engine reference nor the event items.
class FakeStats : public EngineStatsReporter {
 public:
  explicit FakeStats(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void SetEngine(std::weak_ptr<RtcEngineImpl>) override { r_->Add("stats:engine"); }
  void SendStatsEvent(const std::string& json) override { r_->Add(Line("stats:event", json)); }
  void PostSessionLogs(const std::string& json) override { r_->Add(Line("stats:session", json)); }
  // The line holds user id, participant id and room, in that order; the remaining arguments are
  // dropped.
  void OnJoinSuccess(const std::string& uid, const std::string&, const std::string& pid, const std::string&,
                     const std::string& room, int64_t) override {
    r_->Add(Line("stats:join", uid, pid, room));
  }
  void HandleMvxEvent(const vela::media::StatsItem&, EventDispatcher*) override { r_->Add("stats:mvx"); }
  // Only the system name is written. For the info that FakeDeviceMonitor returns, the line is
  // "stats:hardware Linux".
  void SetHardwareInfo(const DeviceHardwareInfo& info) override { r_->Add(Line("stats:hardware", info.os_name)); }
  void OnAppBackground(bool b) override { r_->Add(Line("stats:background", b)); }
  void OnRssiChanged(int rssi, int d) override { r_->Add(Line("stats:rssi", rssi, d)); }
  void OnNetworkTypeChanged(int t, bool i) override { r_->Add(Line("stats:network_type", t, i)); }
  // Answers at once, on the calling thread, with the token plus "+": "abc" comes back as "abc+"
  // and an empty token as "+". A test can thus tell a refreshed token from the old one. A null
  // callback is allowed.
  void RefreshLogServiceToken(const std::string&, const std::string&, const std::string& token, const std::string&,
                              const std::string&, std::function<void(const std::string&)> done) override {
    r_->Add(Line("stats:refresh", "[" + token + "]"));
    if (done)
      done(token + "+");
  }
  void ReportApiEvent(const std::string& api, const std::string& params) override {
    r_->Add(Line("stats:api", api, params));
  }
  void OnLocalRenderReport(int, int64_t, int, int, int) override { r_->Add("stats:local_render"); }
  // Only user and participant id are written, so changing frame figures do not make the expected
  // line vary.
  void OnRemoteRenderReport(const std::string& uid, const std::string&, const std::string& pid, int, int64_t, int,
                            int, int) override {
    r_->Add(Line("stats:remote_render", uid, pid));
  }
  RtcEngineStats GetCallStats() override { return RtcEngineStats(); }

 private:
  std::shared_ptr<Recorder> r_;
};

// Records the events it is told of and serves settable quality figures, which the engine's status
// loop reads. The engine owns it; tests reach it through EngineFakes::network.
class FakeNetwork : public EngineNetworkTracker {
 public:
  explicit FakeNetwork(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void OnHeartbeatLost() override { r_->Add("net:heartbeat_lost"); }
  void OnHeartbeatBack() override { r_->Add("net:heartbeat_back"); }
  void OnConnectedAfterJoin() override { r_->Add("net:connected"); }
  void OnJoinFailed() override { r_->Add("net:join_failed"); }
  void UpdateNetworkType(int t, bool i) override { r_->Add(Line("net:type", t, i)); }
  void HandleMvxEvent(const vela::media::StatsItem&) override { r_->Add("net:mvx"); }
  // Ends up as position 5 of the local status text, while the downlink figure becomes position 4.
  int UplinkQuality() override { return up; }
  int DownlinkQuality() override { return down; }
  // Constant: the heartbeat and join calls above are recorded but do not change this answer.
  RtcEngineConnectionStatus GetConnectionStatus() override { return RtcEngineConnectionStatusConnected; }
  // Atomic because tests change it while the status thread reads. The two defaults differ, so
  // swapped directions would show: position 4 is '2' and position 5 is '1'.
  std::atomic<int> up{1};
  std::atomic<int> down{2};

 private:
  std::shared_ptr<Recorder> r_;
};

// Records log requests with their texts unparsed, so a test compares the JSON exactly as the
// engine passed it.
class FakeLogManager : public EngineLogManager {
 public:
  explicit FakeLogManager(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void ApplySettings(const std::string& json) override { r_->Add(Line("log:apply", json)); }
  void ApplyServerSettings(const std::string& json) override { r_->Add(Line("log:server", json)); }
  // The three texts are written without brackets, so an empty one shows as two spaces in a row.
  void EndLogSessionAndUpload(const std::string& c, const std::string& a, const std::string& u) override {
    r_->Add(Line("log:end", c, a, u));
  }
  void RunFileOperationSelfTest() override { r_->Add("log:selftest"); }
  void SetConsoleLogOff() override { r_->Add("log:console_off"); }

 private:
  std::shared_ptr<Recorder> r_;
};

// Besides recording, this fake keeps real group membership, because callers act on its answers.
// Membership changes only through ApplyMemberChange and ApplyGroupListChange; joining, leaving or
// dismissing a group is just recorded.
class FakeAudioGroup : public EngineAudioGroupComponent {
 public:
  explicit FakeAudioGroup(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // Leaves groups_ as it is: a test that needs empty groups after a reset has to remove them
  // itself.
  void Reset() override { r_->Add("group:reset"); }
  void SetLocalUserId(const std::string& id) override { r_->Add(Line("group:user", id)); }
  void SetLocalStreamId(const std::string& id) override { r_->Add(Line("group:session", id)); }
  void ClearLocalStreamId() override { r_->Add("group:clear_session"); }
  // Join, leave, dismiss and rename return 5, 6, 7 and 8, so a test that sees the number knows
  // which call's result was passed through.
  int JoinGroup(const std::string& g, const std::string& d) override {
    r_->Add(Line("group:join", g, d));
    return 5;
  }
  int LeaveGroup(const std::string& g) override {
    r_->Add(Line("group:leave", g));
    return 6;
  }
  int DismissGroup(const std::string& g) override {
    r_->Add(Line("group:dismiss", g));
    return 7;
  }
  // The answer comes from mix_result, so a test can try a refused mix; switching the subscription
  // below has no such setting and succeeds.
  bool MixAudioToGroup(bool mix, const std::string& g) override {
    r_->Add(Line("group:mix", mix, g));
    return mix_result;
  }
  bool SwitchSubscriptionToGroup(const std::string& g) override {
    r_->Add(Line("group:switch", g));
    return true;
  }
  int SetGroupName(const std::string& g, const std::string& name) override {
    r_->Add(Line("group:name", g, "[" + name + "]"));
    return 8;
  }
  // Applies joins or leaves and tells whether anything changed. With u1 in g1, joining u1 and u2
  // adds u2 and returns true; the same call again returns false. The line is recorded in both
  // cases, with the users as they were passed in.
  bool ApplyMemberChange(bool joined, const std::string& g, const std::vector<std::string>& users) override {
    std::string list;
    // The comma depends on the text so far, so empty ids at the start leave no separator.
    for (const auto& u : users)
      list += (list.empty() ? "" : ",") + u;
    r_->Add(Line("group:members", joined, g, "[" + list + "]"));
    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = false;
    // Indexing creates an unknown group, even when the change is a leave or the user list is
    // empty.
    auto& members = groups_[g];
    for (const auto& u : users) {
      // Looked up anew for each user, since push_back and erase invalidate earlier iterators. It
      // also makes a user named twice in one call count once.
      auto it = std::find(members.begin(), members.end(), u);
      if (joined && it == members.end()) {
        members.push_back(u);
        changed = true;
      } else if (!joined && it != members.end()) {
        members.erase(it);
        changed = true;
      }
    }
    return changed;
  }
  // Adding a group that exists keeps its members, as indexing only creates what is absent.
  // Removing drops the members too, and removing an unknown group does nothing.
  void ApplyGroupListChange(bool added, const std::string& g) override {
    r_->Add(Line("group:list", added, g));
    std::lock_guard<std::mutex> lock(mutex_);
    if (added)
      groups_[g];
    else
      groups_.erase(g);
  }
  // Takes out of the list whoever is in some group and keeps the order of the rest: with u2 in g1,
  // the list u1, u2, u3 becomes u1, u3. The call leaves no recorder line.
  void RemoveGroupMembers(std::vector<std::string>& users) override {
    std::lock_guard<std::mutex> lock(mutex_);
    users.erase(std::remove_if(users.begin(), users.end(),
                               [&](const std::string& u) {
                                 // The lock taken above covers this walk, so the predicate must
                                 // not call IsUserInAnyGroup, which would lock the same mutex
                                 // again.
                                 for (const auto& g : groups_)
                                   if (std::find(g.second.begin(), g.second.end(), u) != g.second.end())
                                     return true;
                                 return false;
                               }),
                users.end());
  }
  // Called when a common mixed stream with a "view" attribute arrives; the line gives the view
  // first and the stream id second.
  void SetHallStream(const std::string& view, const std::string& id) override {
    r_->Add(Line("group:view", view, id));
  }
  // The name is computed from the id, so "s1" gives "name-of-s1" without any setup. An empty id
  // has an empty name.
  std::string GroupOfStream(const std::string& id) override { return id.empty() ? "" : "name-of-" + id; }
  // Uses find instead of indexing, so asking about an unknown group answers false and does not
  // create it.
  bool IsGroupMember(const std::string& u, const std::string& g) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = groups_.find(g);
    return it != groups_.end() && std::find(it->second.begin(), it->second.end(), u) != it->second.end();
  }
  bool IsUserInAnyGroup(const std::string& u) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& g : groups_)
      if (std::find(g.second.begin(), g.second.end(), u) != g.second.end())
        return true;
    return false;
  }
  void LeaveHallAudio() override { r_->Add("group:leave_hall"); }
  // Unlike groups_, this is not guarded by the mutex; set it before the call that should see it.
  bool mix_result = true;

 private:
  std::shared_ptr<Recorder> r_;
  std::mutex mutex_;
  // Group id to members in the order they joined, without duplicates. Guarded by mutex_.
  std::map<std::string, std::vector<std::string>> groups_;
};

class FakeVolume : public EngineVolumeIndication {
 public:
  explicit FakeVolume(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // Returns 3 rather than 0, so a test can see that the component's own result reached the caller.
  int EnableAudioVolumeIndication(int i, int s, int v) override {
    r_->Add(Line("volume:enable", i, s, v));
    return 3;
  }
  void HandleMvxEvent(const vela::media::StatsItem&) override { r_->Add("volume:mvx"); }
  void Stop() override { r_->Add("volume:stop"); }

 private:
  std::shared_ptr<Recorder> r_;
};

// Expands to a whole method body, which is why it follows override and takes no semicolon. It
// writes the method name alone and returns the class's result field; arguments are lost, so a
// method whose arguments matter to a test needs a written-out body.
#define VELA_FAKE_INT(name, ...) \
  { r_->Add("publish:" #name); return result; }

// Records what the engine asks of publishing and subscribing but does no subscribing, so nothing
// calls back from here. Methods that return int give the settable result, apart from the two
// volume getters.
class FakePublish : public EnginePublishSubscribe {
 public:
  explicit FakePublish(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  int PublishLocalVideoStream(bool) override VELA_FAKE_INT(PublishLocalVideoStream)
  int PublishLocalAudioStream(bool) override VELA_FAKE_INT(PublishLocalAudioStream)
  bool IsLocalVideoStreamPublished() override { return true; }
  // Fixed answer: publishing or unpublishing through this fake does not change it.
  bool IsScreenSharePublished() override { return true; }
  bool IsLocalAudioStreamPublished() override { return true; }
  // Written out so that the line tells subscribing (1) from unsubscribing (0).
  int SubscribeAllRemoteAudioStreams(bool sub) override {
    r_->Add(Line("publish:SubscribeAllRemoteAudioStreams", sub));
    return result;
  }
  int SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) override {
    r_->Add(Line("publish:SubscribeAllRemoteAudioStreamsInternal", sub, source));
    return result;
  }
  int SubscribeAllRemoteVideoStreams(bool) override VELA_FAKE_INT(SubscribeAllRemoteVideoStreams)
  int SubscribeRemoteVideoStream(const char*, RtcEngineVideoTrack, bool) override VELA_FAKE_INT(SubscribeRemoteVideoStream)
  int SetRemoteVideoStreamType(const char*, RtcEngineVideoStreamType) override VELA_FAKE_INT(SetRemoteVideoStreamType)
  int SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType) override VELA_FAKE_INT(SetRemoteDefaultVideoStreamType)
  int SetAudioDenoise(RtcEngineAudioDenoiseOptions) override VELA_FAKE_INT(SetAudioDenoise)
  int SetAudioProfile(int, int) override VELA_FAKE_INT(SetAudioProfile)
  int RegisterAudioFrameObserver(RtcEngineAudioFrameObserver*) override VELA_FAKE_INT(RegisterAudioFrameObserver)
  int EnableAudioFrameObserver(bool, unsigned int) override VELA_FAKE_INT(EnableAudioFrameObserver)
  int EnableAudioFrameObserver(bool, unsigned int, const RtcEngineAudioFrameObserverConfig&) override
      VELA_FAKE_INT(EnableAudioFrameObserver)
  int SetParameters(const char*) override VELA_FAKE_INT(SetParameters)
  int SetExternalAudioSource(bool, int, int) override VELA_FAKE_INT(SetExternalAudioSource)
  int PushExternalAudioFrame(RtcEngineAudioFrame*) override VELA_FAKE_INT(PushExternalAudioFrame)
  int SetExternalAudioRender(bool, int, int) override VELA_FAKE_INT(SetExternalAudioRender)
  int PushExternalAudioRenderFrame(RtcEngineAudioFrame*) override VELA_FAKE_INT(PushExternalAudioRenderFrame)
  int EnableCustomAudioCapture(bool) override VELA_FAKE_INT(EnableCustomAudioCapture)
  int PushCustomAudioCaptureFrame(RtcEngineAudioFrame*) override VELA_FAKE_INT(PushCustomAudioCaptureFrame)
  int EnableCustomAudioRender(bool) override VELA_FAKE_INT(EnableCustomAudioRender)
  int PullCustomAudioRenderFrame(RtcEngineAudioFrame*) override VELA_FAKE_INT(PullCustomAudioRenderFrame)
  int SetPlayoutSignalVolume(int volume) override {
    r_->Add(Line("publish:SetPlayoutSignalVolume", volume));
    // The volume is kept only on success. With result set to -1, setting 50 leaves a line but the
    // getter still gives 100.
    if (result == 0)
      playout_volume = volume;
    return result;
  }
  int GetPlayoutSignalVolume() override { return playout_volume; }
  int SetRecordingSignalVolume(int volume) override {
    r_->Add(Line("publish:SetRecordingSignalVolume", volume));
    // Same rule as for playout, with its own value, so the two volumes can be tested side by side.
    if (result == 0)
      recording_volume = volume;
    return result;
  }
  int GetRecordingSignalVolume() override { return recording_volume; }
  int MuteRecordingData(bool) override VELA_FAKE_INT(MuteRecordingData)
  void StartAudioRecording() override { r_->Add("publish:StartAudioRecording"); }
  void StopAudioRecording() override { r_->Add("publish:StopAudioRecording"); }
  void StartAudioPlayout() override { r_->Add("publish:StartAudioPlayout"); }
  void StopAudioPlayout() override { r_->Add("publish:StopAudioPlayout"); }
  void OnFirstAudioPacketSend(int source) override { r_->Add(Line("publish:OnFirstAudioPacketSend", source)); }
  void OnFirstAudioPacketReceived(const std::string& uid, const std::string& stream_id, int source) override {
    r_->Add(Line("publish:OnFirstAudioPacketReceived", uid, stream_id, source));
  }
  int SetDeviceControlFlag(bool) override VELA_FAKE_INT(SetDeviceControlFlag)
  int EnableAudioDump(bool) override VELA_FAKE_INT(EnableAudioDump)
  RtcEngineAudioMixingManager* GetAudioMixingManager() override { return nullptr; }
  // Adding a stream of u1 gives "publish:SubscribeInternal u1 1 0", and so does the end of a
  // recorded one; the lines around it tell the two apart.
  int SubscribeInternal(const std::string& uid, bool delayed, bool all) override {
    r_->Add(Line("publish:SubscribeInternal", uid, delayed, all));
    return result;
  }
  // For a stream update this line comes from a second posted task, so it appears only after
  // StreamUpdateWork itself has finished.
  int ProcessSubscribeTask(const std::string& uid, int type, bool all) override {
    r_->Add(Line("publish:ProcessSubscribeTask", uid, type, all));
    return result;
  }
  // The flag shows the caller: 1 when a wanted common mixed stream is added, 0 when the remembered
  // one ends.
  int SubscribeMcuAudio(bool delayed) override {
    r_->Add(Line("publish:SubscribeMcuAudio", delayed));
    return result;
  }
  // No subscription objects exist here, so code under test takes its path for null.
  std::shared_ptr<zuv::conference::ConferenceSubscription> GetSubscription(const std::string&) override {
    return nullptr;
  }
  void ClearSubscriptions() override { r_->Add("publish:ClearSubscriptions"); }
  // When a recorded camera stream ends, this line comes first, then HandleSubscribeVideoState with
  // 0 and 1, then SubscribeInternal. A screen stream gives HandleSubscribeScreenState instead of
  // the first two.
  void HandleSubscribeVideoStreamTypeState(const std::string& uid, bool sub, int level) override {
    r_->Add(Line("publish:HandleSubscribeVideoStreamTypeState", uid, sub, level));
  }
  void HandleSubscribeVideoState(const std::string& uid, bool sub, int state) override {
    r_->Add(Line("publish:HandleSubscribeVideoState", uid, sub, state));
  }
  void HandleSubscribeScreenState(const std::string& uid, bool sub, int state) override {
    r_->Add(Line("publish:HandleSubscribeScreenState", uid, sub, state));
  }
  // Written directly from OnStreamEnd, before the user record is changed by the posted work.
  void EraseSubscription(const std::string& id) override { r_->Add(Line("publish:EraseSubscription", id)); }
  void MaybeNeedRestartAudioRecording() override { r_->Add("publish:RestartRecording"); }
  void MaybeNeedRestartAudioPlayout() override { r_->Add("publish:RestartPlayout"); }
  // Answers that the event was not handled, and leaves no line.
  bool HandleAudioMvxEvent(const vela::media::StatsItem&) override { return false; }
  void StopDevices() override { r_->Add("publish:StopDevices"); }
  void ReleaseAudioHandles() override { r_->Add("publish:ReleaseAudioHandles"); }
  // One value for many methods, so changing it makes all of them fail together. It is not atomic:
  // set it before other threads can call in.
  int result = 0;
  int playout_volume = 100;
  int recording_volume = 100;

 private:
  std::shared_ptr<Recorder> r_;
};
#undef VELA_FAKE_INT

// Only some calls are recorded. Those that merely return 0 or null leave no line, so the absence
// of one does not prove that the engine did not call.
class FakeVideo : public EngineVideoFeatures {
 public:
  explicit FakeVideo(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  int MuteLocalVideo(bool, RtcEngineVideoTrack) override { return 0; }
  // The 9 is unlike the 0 returned elsewhere in this class, so a caller that passes the result on
  // can be recognised.
  int MuteLocalAudio(bool mute) override {
    r_->Add(Line("video:MuteLocalAudio", mute));
    return 9;
  }
  int StartScreenShareByDesktopId(const char*, const RtcEngineScreenShareConfig&) override { return 0; }
  int StartScreenShareByWindowId(const char*, const RtcEngineScreenShareConfig&) override { return 0; }
  int UpdateScreenShareConfig(const RtcEngineScreenShareConfig&) override { return 0; }
  int StopScreenShare() override { return 0; }
  RtcEngineScreenDeviceInfoList* GetScreenShareSourceInfo(int) override { return nullptr; }
  int GetCurrentScreenShareSourceId() override { return 0; }
  int GetCurrentScreenShareSourceType() override { return 0; }
  int EnableLocalVideo(bool) override { return 0; }
  int EnableBeautyFace(bool, RtcEngineBeautyFaceOptions) override { return 0; }
  int EnableVirtualBackground(bool, RtcEngineVirtualBackgroundOptions) override { return 0; }
  int SetVideoEnhance(RtcEngineVideoEnhanceOptions) override { return 0; }
  int SetVideoDenoise(RtcEngineVideoDenoiseOptions) override { return 0; }
  void SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration&) override {}
  void SetScreenShareEncoderConfiguration(const RtcEngineScreenShareEncoderConfiguration&) override {}
  int SetViewTransform(const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack) override { return 0; }
  int SetLocalViewConfig(const RtcEngineVideoCanvas&, RtcEngineVideoTrack) override { return 0; }
  int SetRemoteViewConfig(const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack) override { return 0; }
  int UpdateViewConfig(const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack) override { return 0; }
  int AddLocalVideoSink(RtcEngineVideoStreamSink*, RtcEngineVideoTrack) override { return 0; }
  int RemoveLocalVideoSink(RtcEngineVideoStreamSink*, RtcEngineVideoTrack) override { return 0; }
  int AddRemoteVideoSink(RtcEngineVideoStreamSink*, const char*, RtcEngineVideoTrack) override { return 0; }
  int RemoveRemoteVideoSink(RtcEngineVideoStreamSink*, const char*, RtcEngineVideoTrack) override { return 0; }
  // Recorded, while StopPreview below is not, so a test can check the start but not the stop.
  int StartPreview() override {
    r_->Add("video:StartPreview");
    return 0;
  }
  int StopPreview() override { return 0; }
  int RegisterVideoFrameObserver(RtcEngineVideoFrameObserver*) override {
    r_->Add("video:RegisterVideoFrameObserver");
    return 0;
  }
  int EnableVideoFrameObserver(bool, unsigned int) override { return 0; }
  // The track is cast so that the line holds its number.
  int SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) override {
    r_->Add(Line("video:SetExternalVideoSource", enable, static_cast<int>(track)));
    return 0;
  }
  int PushExternalVideoFrame(RtcEngineVideoFrame*, RtcEngineVideoTrack) override { return 0; }
  int SnapshotVideo(const char*, const RtcEngineVideoTrack&, const char*) override { return 0; }
  int GetLocalStreamRendererDetail(int, RtcEngineRendererDetail&) override { return 0; }
  RtcEngineVideoDeviceManager* GetVideoDeviceManager() override { return nullptr; }
  void HandlePublishWhenJoined() override { r_->Add("video:HandlePublishWhenJoined"); }
  void SetDetailedObserver(int track, bool enable) override { r_->Add(Line("video:detailed", track, enable)); }
  // Read in each round of the status loop that has a position 2 to fill; true makes that position
  // '1'.
  bool IsCameraTrackActive() override { return camera_active; }
  // Called for the end of any remote stream, audio-only ones included, because the engine does not
  // check the type first.
  void EraseRemoteView(const std::string& id) override { r_->Add(Line("video:EraseRemoteView", id)); }
  void StartVideoDump(const std::string& folder) override { r_->Add(Line("video:dump", folder)); }
  // Has its own line name, so a dump that was requested can be told from one started through
  // StartVideoDump with the same folder.
  void StartRequestedVideoDump(const std::string& folder) override { r_->Add(Line("video:requested_dump", folder)); }
  void StopVideoDump() override { r_->Add("video:stop_dump"); }
  void Uninit() override { r_->Add("video:Uninit"); }
  // Atomic because a test changes it while the status thread may be reading.
  std::atomic<bool> camera_active{false};

 private:
  std::shared_ptr<Recorder> r_;
};

// Supplies device state that a test can set. The engine owns it, and tests reach it through
// EngineFakes::monitor.
class FakeDeviceMonitor : public DeviceMonitor {
 public:
  explicit FakeDeviceMonitor(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // Feeds position 3 of the local status text: true gives '1'.
  bool IsBackground() override { return background; }
  DeviceHardwareInfo GetHardwareInfo() override {
    DeviceHardwareInfo info;
    // Only the system name is filled in; the other fields keep what the default constructor gives.
    info.os_name = "Linux";
    return info;
  }
  int GetNetworkType() override { return 0; }
  // Records and then runs the base class's own teardown, which a plain recording override would
  // skip.
  void Uninit() override {
    r_->Add("monitor:Uninit");
    DeviceMonitor::Uninit();
  }
  std::atomic<bool> background{false};

 private:
  std::shared_ptr<Recorder> r_;
};

// Records messaging calls under "rtm:" and offers no client object, so message traffic itself
// cannot be tested through it.
class FakeMessaging : public EngineMessaging {
 public:
  explicit FakeMessaging(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  RtmClient* GetRtmClient() override { return nullptr; }
  void SetAgentUserId(const std::string& uid) override { r_->Add(Line("rtm:agent_user", uid)); }
  void HandleWhenRejoinSuccess() override { r_->Add("rtm:rejoin_success"); }
  void HandleWhenRejoin() override { r_->Add("rtm:rejoin"); }
  void OnParticipantJoined(const std::string& uid, const std::string& pid) override {
    r_->Add(Line("rtm:joined", uid, pid));
  }
  void OnParticipantLeft(const std::string& uid, const std::string& pid) override {
    r_->Add(Line("rtm:left", uid, pid));
  }
  void SetLimits(int len, int qps, int timeout) override { r_->Add(Line("rtm:limits", len, qps, timeout)); }
  // The third argument is left out of the line; type and session id are enough to match a create
  // with its close.
  void OnSessionCreate(int type, const std::string& s, const std::string&) override {
    r_->Add(Line("rtm:session_create", type, s));
  }
  void OnSessionClose(int type, const std::string& s, const std::string&) override {
    r_->Add(Line("rtm:session_close", type, s));
  }
  void OnLeave() override { r_->Add("rtm:leave"); }
  // Writes 1 for a client and 0 for null, and keeps no reference, so the fake does not affect the
  // client's lifetime.
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) override {
    r_->Add(Line("rtm:set_ds", client != nullptr));
  }
  void OnReady() override { r_->Add("rtm:ready"); }
  void OnError(int code) override { r_->Add(Line("rtm:error", code)); }

 private:
  std::shared_ptr<Recorder> r_;
};

// Made anew for each engine by the subtitles factory and not kept in EngineFakes, so its recorder
// lines are all a test sees of it.
class FakeSubtitles : public EngineSubtitles {
 public:
  explicit FakeSubtitles(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  RtcEngineSubtitleManager* GetSubtitleManager() override { return nullptr; }
  void SetIds(const std::string& room, const std::string& uid, const std::string& pid) override {
    r_->Add(Line("subtitle:ids", room, uid, pid));
  }
  void SetOsName(const std::string& os) override { r_->Add(Line("subtitle:os", os)); }
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) override {
    r_->Add(Line("subtitle:set_ds", client != nullptr));
  }
  void DropDsClient() override { r_->Add("subtitle:drop_ds"); }
  // Each list has its own brackets, so their border stays clear: two spoken languages and no
  // translation give "[en,de] []".
  void UpdateLanguages(const std::vector<std::string>& speak, const std::vector<std::string>& translate) override {
    std::string s, t;
    // The comma depends on the text so far, so an empty first entry vanishes: "" followed by "en"
    // gives "en".
    for (const auto& x : speak)
      s += (s.empty() ? "" : ",") + x;
    for (const auto& x : translate)
      t += (t.empty() ? "" : ",") + x;
    r_->Add(Line("subtitle:langs", "[" + s + "]", "[" + t + "]"));
  }
  void OnSessionCreate(const std::string& s, const std::string&) override { r_->Add(Line("subtitle:create", s)); }
  void OnSessionClose(const std::string& s, const std::string&) override { r_->Add(Line("subtitle:close", s)); }

 private:
  std::shared_ptr<Recorder> r_;
};

// Shows what the engine passes to its private interface. Streams are reduced to their ids and no
// reference to them is kept.
class FakePrivate : public EnginePrivateInterface {
 public:
  explicit FakePrivate(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // The fake's own address: a handle that is not null and can be compared with the priv field of
  // EngineFakes.
  void* Handle() override { return this; }
  void OnMvxEvent(const vela::media::StatsItem&) override { r_->Add("priv:mvx"); }
  void KeepLogSession() override { r_->Add("priv:keep_log"); }
  // Reached for streams whose owner passes IsMixedStreamOwner. The stream must not be null, as its
  // id is read.
  void HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>& s) override {
    r_->Add(Line("priv:mcu", s->Id()));
  }
  void SetLocalUser(const std::string& uid, const std::string& pid, const std::string& label) override {
    r_->Add(Line("priv:local", uid, pid, label));
  }
  void AddUser(const std::string& uid, const std::string& pid, const std::string& nick) override {
    r_->Add(Line("priv:add_user", uid, pid, nick));
  }
  void RemoveUser(const std::string& uid) override { r_->Add(Line("priv:remove_user", uid)); }
  // The last two numbers are track id and type. A camera stream with audio from u1 gives
  // "priv:add_track u1 s1 1 1" and then "priv:add_track u1 s1 1 2".
  void AddTrack(const std::string& uid, const std::shared_ptr<zuv::conference::RemoteStream>& s, int track,
                int type) override {
    r_->Add(Line("priv:add_track", uid, s->Id(), track, type));
  }
  // In OnStreamEnd this comes after StreamEndWork has been posted, so its place relative to the
  // lines of that work is not fixed.
  void RemoveTrackByStreamId(const std::string& uid, const std::string& id) override {
    r_->Add(Line("priv:remove_track", uid, id));
  }
  // An empty default device id shows as "[]".
  void HandleOnAudioDefaultDeviceChanged(int type, const std::string& id) override {
    r_->Add(Line("priv:default_device", type, "[" + id + "]"));
  }
  void HandleOnAudioDeviceException(int type, const std::string& id, const std::string& msg) override {
    r_->Add(Line("priv:device_exception", type, "[" + id + "]", msg));
  }
  void HandleOnRemoteControlStarted(const std::string& a, const std::string& b) override {
    r_->Add(Line("priv:rc_started", a, b));
  }
  void HandleOnRemoteControlStopped() override { r_->Add("priv:rc_stopped"); }
  void HandleOnRemoteControlLocalCandidateUpdated(const std::string& c) override { r_->Add(Line("priv:rc_cand", c)); }
  // Only key and length are written; the bytes are not looked at, so the pointer may be null.
  void HandleOnChannelBroadcastMessage(const std::string& k, const uint8_t*, size_t n) override {
    r_->Add(Line("priv:broadcast", k, n));
  }
  void HandleOnMouseCursorStarted(const std::string& s) override { r_->Add(Line("priv:cursor_started", s)); }
  void HandleOnMouseCursorStopped(const std::string& s) override { r_->Add(Line("priv:cursor_stopped", s)); }
  void HandleOnAudioDeviceValue(int kind, int value) override { r_->Add(Line("priv:audio_value", kind, value)); }

 private:
  std::shared_ptr<Recorder> r_;
};

// Adds nothing to the base class, so what a participant reports goes no further than the base's
// own handlers.
class FakeParticipantObserver : public zuv::conference::ParticipantObserver {};

// All fakes of one engine, and the engine made over them.
struct EngineFakes {
  // Must stay the first member: members are initialised in order of declaration, and the fakes and
  // the listener below are built from it.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>(recorder);
  // Null until the network factory runs. The engine owns the object, so this pointer must not be
  // used once that engine is gone. The same holds for monitor.
  FakeNetwork* network = nullptr;
  std::shared_ptr<FakeLogManager> log = std::make_shared<FakeLogManager>(recorder);
  std::shared_ptr<FakeAudioGroup> group = std::make_shared<FakeAudioGroup>(recorder);
  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>(recorder);
  std::shared_ptr<FakePublish> publish = std::make_shared<FakePublish>(recorder);
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>(recorder);
  FakeDeviceMonitor* monitor = nullptr;
  std::shared_ptr<FakeMessaging> messaging = std::make_shared<FakeMessaging>(recorder);
  std::shared_ptr<FakePrivate> priv = std::make_shared<FakePrivate>(recorder);
  std::shared_ptr<FakeConferenceClient> client = std::make_shared<FakeConferenceClient>(recorder);
  // Guards relays, which the factory fills on whatever thread the engine adds a stream while the
  // test looks relays up.
  std::mutex relays_mutex;
  // Latest relay for each stream id. The references here keep a relay alive after the engine has
  // erased its own.
  std::map<std::string, std::shared_ptr<FakeStreamRelay>> relays;
  // The engine gets a raw pointer to this member, so the struct has to outlive the engine.
  RecordingListener listener{recorder};
  // Set to false before Create to run an engine without listeners; the neighbours' lines are then
  // recorded without any "cb:" lines from this listener.
  bool with_dispatcher_listener = true;
  EngineOptions options;

  EngineFakes() {
    // The engine's object factories get the hardware-free audio device.
    vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
    options.low_freq_loop_ms = 5000;
    // A callable that does nothing, so no name lookup is made here; being set, it can be called
    // without a check.
    options.ensure_http_dns = [] {};
    // Captures its own reference to the recorder instead of this, so it stays valid even if called
    // after the struct is gone.
    options.start_http_dns_refresh = [r = recorder] { r->Add("dns:refresh"); };
  }

  // Builds the factories that hand the fakes to an engine. Most of them capture this, so the
  // struct must outlive the engine and must not be moved. Fakes held by shared pointer are the
  // same for each engine created from one struct, whereas network, monitor and subtitles are made
  // anew.
  EngineCollaborators Collaborators() {
    EngineCollaborators c;
    auto r = recorder;
    c.stats = [this](RtcEngineImpl&) { return stats; };
    c.network = [this](RtcEngineImpl&) {
      auto n = std::make_unique<FakeNetwork>(recorder);
      // The raw pointer is taken before ownership goes to the engine. A second engine from the
      // same struct overwrites it, and the first engine's tracker can then no longer be reached
      // from here.
      network = n.get();
      return n;
    };
    c.log_manager = [this] { return log; };
    c.audio_group = [this](RtcEngineImpl&) { return group; };
    c.volume = [this](RtcEngineImpl&) { return volume; };
    c.publish = [this](RtcEngineImpl&) { return publish; };
    c.video = [this](RtcEngineImpl&) { return video; };
    c.device_monitor = [this](RtcEngineImpl&) {
      auto m = std::make_unique<FakeDeviceMonitor>(recorder);
      monitor = m.get();
      return m;
    };
    c.messaging = [this](RtcEngineImpl&) { return messaging; };
    // Needs only the recorder, so it captures that instead of this.
    c.subtitles = [r](RtcEngineImpl&) { return std::make_unique<FakeSubtitles>(r); };
    c.private_interface = [this](RtcEngineImpl&) { return priv; };
    // Called by the engine with its stream_relays_mutex_ or mixed_stream_mutex_ held, so this
    // factory must not call back into the engine's stream methods. A later relay with the same
    // stream id replaces the earlier one in the map.
    c.stream_relay = [this](const StreamRelayParams& p) {
      auto relay = std::make_shared<FakeStreamRelay>(recorder, p);
      std::lock_guard<std::mutex> lock(relays_mutex);
      relays[p.stream_id] = relay;
      return relay;
    };
    // The line shows which user an observer was made for. The reference to the events is dropped,
    // so nothing from this observer reaches the engine.
    c.participant_observer = [r](const std::string& uid, std::weak_ptr<EngineParticipantEvents>) {
      r->Add(Line("observer:new", uid));
      return std::make_shared<FakeParticipantObserver>();
    };
    return c;
  }

  // The listener is attached after the engine exists, so callbacks raised during its creation are
  // not recorded. Settings in options and with_dispatcher_listener therefore have to be made
  // before this call.
  std::shared_ptr<RtcEngineImpl> Create(const char* extras) {
    auto engine = RtcEngineImpl::Create(extras, Collaborators(), options);
    if (with_dispatcher_listener) {
      engine->SetEngineEventListener(&listener);
      engine->SetEngineEventListenerExt(&listener);
    }
    return engine;
  }

  // Shuts the engine down first, while the caller's reference still keeps it alive, then drops its
  // self handle, and clears the caller's pointer last. The pointer must not be null on entry.
  void Destroy(std::shared_ptr<RtcEngineImpl>& engine) {
    engine->Shutdown();
    engine->ResetSelfHandle();
    engine.reset();
  }

  // Null when no relay was made for the id, for example for our own streams, which the engine
  // skips. The caller shares ownership, so the relay can be examined after the stream has ended.
  std::shared_ptr<FakeStreamRelay> Relay(const std::string& id) {
    std::lock_guard<std::mutex> lock(relays_mutex);
    auto it = relays.find(id);
    return it == relays.end() ? nullptr : it->second;
  }
};

}  // namespace vela::rtc
