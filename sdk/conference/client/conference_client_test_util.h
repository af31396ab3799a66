// Test doubles and helpers of the conference client tests: message trees from
// JSON text, recording fakes of the signalling channel, the statistics, the
// consistency protector, the socket-failure monitor, the peer connection
// channels and the remote streams, a recording application observer, and a
// fixture that runs the SDK threads and makes clients over the fakes.
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"

namespace zuv::conference::test {

using zuv::base::SdkThread;

// ---- Trees -------------------------------------------------------------------------

inline sio::message::ptr FromJson(const Json::Value& v) {
  // Converts recursively: {"a":[1]} becomes an object message holding an array message holding an
  // int message. Each of the JSON types has its own case that returns.
  switch (v.type()) {
    case Json::nullValue:
      // JSON null becomes a real null message and not a null pointer, so a key with a null value
      // stays present in the object and can be told from a missing key.
      return sio::null_message::create();
    case Json::intValue:
      return sio::int_message::create(v.asInt64());
    case Json::uintValue:
      // The message library has one signed 64-bit integer type, so signed and unsigned JSON
      // numbers both end up as int messages. Values up to 9223372036854775807 survive the cast
      // unchanged.
      return sio::int_message::create(static_cast<int64_t>(v.asUInt64()));
    case Json::realValue:
      return sio::double_message::create(v.asDouble());
    case Json::stringValue:
      return sio::string_message::create(v.asString());
    case Json::booleanValue:
      return sio::bool_message::create(v.asBool());
    case Json::arrayValue: {
      sio::message::ptr array = sio::array_message::create();
      for (const Json::Value& e : v) array->get_vector().push_back(FromJson(e));
      return array;
    }
    case Json::objectValue: {
      sio::message::ptr object = sio::object_message::create();
      for (const std::string& name : v.getMemberNames()) object->get_map()[name] = FromJson(v[name]);
      return object;
    }
  }
  return nullptr;
}

// The tree of a JSON text (the text must parse).
inline sio::message::ptr Tree(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  // newCharReader hands over ownership of a raw pointer, so the unique_ptr has to take it at once.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A non-fatal check: malformed text marks the test as failed and prints the parser's message,
  // but the function still goes on to convert whatever value holds.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return FromJson(value);
}

// ---- Recording -----------------------------------------------------------------------

// Calls recorded by the fakes, in order, from any thread.
class CallLog {
 public:
  void Add(std::string entry) {
    // The fakes write from the SDK thread while a test reads or clears from its own, so access to
    // entries_ goes through this mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so a caller can walk it while further calls are being
    // recorded.
    return entries_;
  }
  // Entries that start with one of the prefixes, in order.
  std::vector<std::string> Matching(const std::vector<std::string>& prefixes) const {
    // Takes no lock here, because Entries() does and std::mutex must not be locked twice by the
    // same thread.
    std::vector<std::string> out;
    for (const std::string& e : Entries()) {
      for (const std::string& p : prefixes) {
        // Searching backwards from position 0 can match only at the start of the entry, which
        // makes this a starts-with test.
        if (e.rfind(p, 0) == 0) {
          out.push_back(e);
          // Stops at the first matching prefix, so an entry that fits two of them is listed once.
          break;
        }
      }
    }
    return out;
  }
  // Counts by prefix, not by whole entry: "channel.SendMessage" also counts "channel.SendMessageEx
  // join". Pass enough of the entry to tell such names apart.
  size_t Count(const std::string& prefix) const { return Matching({prefix}).size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Stands in for the server connection. Connect, SendMessageEx and Disconnect store their callbacks
// without running them, so an operation stays pending until the test plays the server by calling
// the stored callback on the SDK thread.
class FakeSignalingChannel : public ConferenceSignalingChannelInterface {
 public:
  explicit FakeSignalingChannel(CallLog* log) : log_(log) {}

  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>&) override {
    log_->Add("channel.SetEndToEndDelayStats");
  }
  void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) override {
    // Keeps only whether a link client was passed, which is enough to tell "set" from "empty" in
    // the log.
    log_->Add(std::string("channel.SetLinkClient ") + (link_client ? "set" : "empty"));
  }
  void AddObserver(ObserverRef observer) override {
    log_->Add("channel.AddObserver");
    observers.push_back(observer);
  }
  // Leaves the observers vector as it is; a removal can be seen in the log alone.
  void RemoveObserver(ObserverRef) override { log_->Add("channel.RemoveObserver"); }
  void Connect(const std::string& token,
               AnswerCallback on_success,
               FailureCallback on_failure,
               const SignalingLoginOptions& options) override {
    log_->Add("channel.Connect " + token);
    connect_token = token;
    login_options = options;
    // A second Connect overwrites the callbacks, token and options of the first, so these fields
    // describe the latest attempt, while connect_count tells how many there were.
    connect_success = std::move(on_success);
    connect_failure = std::move(on_failure);
    ++connect_count;
  }
  // This and the other empty overrides neither log nor answer, so a caller that waits for one of
  // their callbacks gets no reply from this fake.
  void SendInitializationMessage(sio::message::ptr, const std::string&, const std::string&, SessionCallback,
                                 FailureCallback) override {}
  void SendCandidate(sio::message::ptr, SuccessCallback, FailureCallback, bool) override {}
  void SendSdp(sio::message::ptr, SuccessCallback, FailureCallback, bool) override {}
  void SendStreamEvent(const std::string&, const std::string&, SuccessCallback, FailureCallback) override {}
  void SendCustomMessage(const std::string&, const std::string&, SuccessCallback, FailureCallback) override {}
  void SendStreamSettingMessage(const std::string&, const std::string&, const std::string&, SuccessCallback,
                                FailureCallback) override {}
  void SendStreamPropertiesMessage(const std::string&, const std::string&, SuccessCallback,
                                   FailureCallback) override {}
  void SendStreamControlMessage(const std::string&, const std::string&, const std::string&, SuccessCallback,
                                FailureCallback, const void*) override {}
  void SendSubscriptionControlMessage(const std::string&, const std::string&, const std::string&, SuccessCallback,
                                      FailureCallback) override {}
  void SendSubscriptionUpdateMessage(sio::message::ptr, SuccessCallback, FailureCallback) override {}
  // Logs the event name but drops the message and both callbacks; SendMessageEx is the variant
  // that a test can inspect and answer.
  void SendMessage(const std::string& event, sio::message::ptr, AnswerCallback, FailureCallback) override {
    log_->Add("channel.SendMessage " + event);
  }
  void SendMessageEx(const std::string& event,
                     sio::message::ptr message,
                     AnswerCallback on_success,
                     FailureCallback on_failure) override {
    log_->Add("channel.SendMessageEx " + event);
    // Kept so that a test can check the payload and then choose to answer with success or failure.
    sent_ex_message = std::move(message);
    sent_ex_success = std::move(on_success);
    sent_ex_failure = std::move(on_failure);
  }
  void GetParticipantsAndStreams(const std::vector<std::string>&, AnswerCallback, FailureCallback) override {}
  void QueryParticipantsNetworkState(const std::vector<std::string>&, AnswerCallback, FailureCallback) override {}
  void Disconnect(SuccessCallback on_success, FailureCallback on_failure) override {
    log_->Add("channel.Disconnect");
    // Holding the callback back lets a test look at the client between the start of the disconnect
    // and its answer, or call it twice.
    disconnect_success = std::move(on_success);
    disconnect_failure = std::move(on_failure);
  }
  void DisableEventCallback() override { log_->Add("channel.DisableEventCallback"); }

  // SDK thread only.
  std::vector<ObserverRef> observers;
  std::string connect_token;
  SignalingLoginOptions login_options;
  // Empty until Connect has been called, so check it before calling; JoinAndAnswer does so.
  AnswerCallback connect_success;
  FailureCallback connect_failure;
  int connect_count = 0;
  sio::message::ptr sent_ex_message;
  AnswerCallback sent_ex_success;
  FailureCallback sent_ex_failure;
  // Empty until Disconnect has been called.
  SuccessCallback disconnect_success;
  FailureCallback disconnect_failure;

 private:
  // Not owned. The log must outlive this fake, as log_ in the fixture does.
  CallLog* log_;
};

// Turns the calls into log lines whose arguments are part of the text, so one string comparison
// checks both the order and the values. Its one piece of behaviour is the running flag, which
// StartStats and StopStats set and IsRunning reports back to the client.
class FakeStatistics : public ConferenceClientStatistics {
 public:
  explicit FakeStatistics(CallLog* log) : log_(log) {}

  void SetEventObserver(vela::media::StatsEventObserver* observer) override {
    // The pointer is reduced to a word, because its address would differ from run to run.
    log_->Add(std::string("stats.SetEventObserver ") + (observer ? "client" : "none"));
  }
  void SetStatsPeriod(int64_t period_ms) override { log_->Add("stats.SetStatsPeriod " + std::to_string(period_ms)); }
  void StartStats() override {
    log_->Add("stats.StartStats");
    running = true;
  }
  bool IsRunning() const override { return running; }
  void StopStats() override {
    log_->Add("stats.StopStats");
    running = false;
  }
  // Does not touch running, so a shutdown without StopStats still shows as running.
  void Shutdown() override { log_->Add("stats.Shutdown"); }
  void ReportJoinSettings(const std::string& settings) override { log_->Add("stats.ReportJoinSettings " + settings); }
  void ReportJoinSuccess(const std::string& room_id, const std::string& participant_id,
                         ConferenceRoomInfo& info) override {
    // The counts are read from info during the call, so the entry shows what the room already held
    // at the moment the join was reported. A room with two participants and one stream ends in
    // "participants:2 streams:1".
    log_->Add("stats.ReportJoinSuccess " + room_id + " " + participant_id + " participants:" +
              std::to_string(info.ParticipantCount()) + " streams:" + std::to_string(info.StreamCount()));
  }
  void ReportJoinFailure(int32_t code, const std::string& message) override {
    log_->Add("stats.ReportJoinFailure " + std::to_string(code) + " " + message);
  }
  void ReportParticipantJoined(const ParticipantImpl& participant) override {
    log_->Add("stats.ReportParticipantJoined " + participant.Id());
  }
  void ReportMonitorEvent(const std::string& text) override { log_->Add("stats.ReportMonitorEvent " + text); }
  void AddParticipant(const std::string& id) override { log_->Add("stats.AddParticipant " + id); }
  void RemoveParticipant(const std::string& id) override { log_->Add("stats.RemoveParticipant " + id); }
  void SetAudioSfuEnabled(bool enabled) override {
    log_->Add(std::string("stats.SetAudioSfuEnabled ") + (enabled ? "1" : "0"));
  }
  void RecordLeaveEvent(const std::string& reason) override { log_->Add("stats.RecordLeaveEvent " + reason); }
  void RecordStreamAdded(const std::string& id, const std::string& owner) override {
    log_->Add("stats.RecordStreamAdded " + id + "/" + owner);
  }
  void RecordMixedStreamAdded(const std::string& id, const std::string& owner) override {
    log_->Add("stats.RecordMixedStreamAdded " + id + "/" + owner);
  }

  // Atomic because the client may change it on the SDK thread while a test reads it from its own.
  std::atomic<bool> running{false};

 private:
  CallLog* log_;
};

// Records sync requests without carrying them out, and swallows the Protect calls: their callbacks
// are not run and nothing is logged. An event handed to it therefore goes no further, and a test
// that wants the client to handle one has to pass it in directly.
class FakeProtector : public ConferenceInfoConsistencyProtector {
 public:
  // In the initialiser list args(...) names the member while std::move(args) takes the parameter;
  // the parameter is moved from after that.
  FakeProtector(CallLog* log, ConsistencyProtectorArgs args) : args(std::move(args)), log_(log) {
    log_->Add("protector.Create");
  }
  void DoSync(int64_t, int64_t, const Ids&, const Ids&) override { log_->Add("protector.DoSync"); }
  void DoSyncData(int32_t type, int64_t, const std::string&, bool, bool) override {
    // Only the type is logged; the version, id and flags are dropped, so tests cannot tell two
    // requests of the same type apart.
    log_->Add("protector.DoSyncData " + std::to_string(type));
  }
  void DoSyncDataByIds(int32_t type, const std::map<std::string, int64_t>&, bool, bool) override {
    log_->Add("protector.DoSyncDataByIds " + std::to_string(type));
  }
  void ProtectForParticipantEvent(Callback, const std::string&, sio::message::ptr, const Ids&) override {}
  void ProtectForStreamEvent(Callback, const std::string&, sio::message::ptr, const Ids&, Callback) override {}
  void ProtectForParticipantEvent2(Callback, const std::string&, sio::message::ptr, const Ids&) override {}
  void ProtectForStreamEvent2(Callback, const std::string&, sio::message::ptr, const Ids&, Callback) override {}
  void Stop() override { log_->Add("protector.Stop"); }

  // What the client passed at creation, kept public so that a test can look into it or use it.
  ConsistencyProtectorArgs args;

 private:
  CallLog* log_;
};

// Logs the calls and stores the handlers by name, so that a test can fetch one with HandlerOf and
// run it as if the monitor had detected the failure.
class FakeMonitor : public SocketFailureMonitor {
 public:
  explicit FakeMonitor(CallLog* log) : log_(log) {}
  void Init() override { log_->Add("monitor.Init"); }
  void Start() override { log_->Add("monitor.Start"); }
  void Stop() override { log_->Add("monitor.Stop"); }
  void Clear() override { log_->Add("monitor.Clear"); }
  void SetHandler(const std::string& name, Handler handler) override {
    log_->Add("monitor.SetHandler " + name);
    std::lock_guard<std::mutex> lock(mutex_);
    // A second handler under the same name replaces the first, though both registrations stay in
    // the log.
    handlers_[name] = std::move(handler);
  }
  Handler HandlerOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the handler can be run outside the lock. An unknown name inserts and
    // returns a default-constructed Handler, so test the result before calling it.
    return handlers_[name];
  }

 private:
  CallLog* log_;
  // Guards handlers_ only; the log has a lock of its own.
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
};

// A channel that answers every query with its neutral value and ignores
// every operation; the test doubles below override what they record.
class NullPcChannel : public ConferencePeerConnectionChannelInterface {
 public:
  std::string GetSessionId() const override { return std::string(); }
  std::string GetStreamId() const override { return std::string(); }
  std::string GetSubStreamId() const override { return std::string(); }
  uint32_t GetAudioSsrc() const override { return 0; }
  uint32_t GetVideoSsrc() const override { return 0; }
  // No stream on either side: code under test that asks for one must cope with a null pointer.
  std::shared_ptr<zuv::base::LocalStream> GetLocalStream() const override { return nullptr; }
  std::shared_ptr<RemoteStream> GetRemoteStream() const override { return nullptr; }
  bool SubscribesStreamWithAudio() const override { return false; }
  bool IsConnected() const override { return false; }
  void AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver>) override {}
  void SetCustomerInfo(const std::string&, const std::string&) override {}
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>&) override {}
  void ResetEndToEndDelayStats() override {}
  void SetSupportAudioSelective(bool) override {}
  bool IsSupportAudioSelective() const override { return false; }
  void SetSupportExtLossRate(bool) override {}
  void SetSsrcGroups(const zuv::base::SsrcGroupMap&) override {}
  // Like the operations below, it runs neither callback, so a publish through this channel stays
  // unanswered.
  void Publish(std::shared_ptr<zuv::base::LocalStream>, SessionCallback, FailureCallback) override {}
  void Subscribe(std::shared_ptr<RemoteStream>, const SubscribeOptions&, SessionCallback, FailureCallback) override {}
  void Unpublish(const std::string&, SuccessCallback, FailureCallback) override {}
  void Unsubscribe(const std::string&, SuccessCallback, FailureCallback) override {}
  void PauseAudio(SuccessCallback, FailureCallback, const void*) override {}
  void PauseVideo(SuccessCallback, FailureCallback, const void*) override {}
  void PauseAudioVideo(SuccessCallback, FailureCallback, const void*) override {}
  void PlayAudio(SuccessCallback, FailureCallback, const void*) override {}
  void PlayVideo(SuccessCallback, FailureCallback, const void*) override {}
  void PlayAudioVideo(SuccessCallback, FailureCallback, const void*) override {}
  void SetAudioStreamRole(int32_t, SuccessCallback, FailureCallback) override {}
  void AddSSRCGroups(const zuv::base::SsrcGroupMap&) override {}
  void RemoveSSRCGroups(const zuv::base::SsrcGroupMap&) override {}
  void SetSelectiveOutputVolume(uint32_t, double) override {}
  void OnVideoEncodeResolutionChange(uint32_t, uint32_t) override {}
  void UpdateSubscriptionResolution(const VideoResolution&) override {}
  void RemoveRemoteReceiverObserver() override {}
  void SetVideoRuntimeMaxBitrate(const int32_t*, int32_t) override {}
  void SetConfig(const std::string&, bool) override {}
  void SetDegradationPreference(int32_t, const std::string&, bool) override {}
  void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface>,
                               zuv::base::EncodedFrameObserver*) override {}
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface>) override {}
  void SetVideoSuperResolutionConfig(const SuperResolutionSettings&) override {}
  void Reoffer() override {}
  void OnStreamError(const std::string&) override {}
  void OnReadyMessage() override {}
  void OnSignalingMessage(sio::message::ptr) override {}
  void GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>*) override {}
};

// A channel with a chosen session id, for lookups by session and for checking which SSRC groups
// reach which channel.
class FakePcChannel : public NullPcChannel {
 public:
  // The parameters have the same names as the members; inside the parentheses the parameter is
  // meant.
  FakePcChannel(std::string name, std::string session_id, bool subscribes_audio = false)
      : name(std::move(name)), session_id(std::move(session_id)), subscribes_audio(subscribes_audio) {}
  std::string GetSessionId() const override { return session_id; }
  bool SubscribesStreamWithAudio() const override { return subscribes_audio; }
  // Appends instead of merging, so a test sees how many updates came and in what order.
  void AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) override { applied.push_back(groups); }

  // Not returned by any override; it lets a test label channels that share a session id.
  std::string name;
  std::string session_id;
  bool subscribes_audio;
  std::vector<std::map<std::string, std::map<uint32_t, uint32_t>>> applied;
};

// A remote stream that keeps what the client sets.
template <class Base>
class FakeStream : public Base {
 public:
  // Options and settings start as copies of the creation parameters. Later setters change the
  // copies, so params still shows what the client asked for when the stream was made.
  explicit FakeStream(const RemoteStreamParams& p) : params(p), options_(p.options), settings_(p.settings) {}

  std::string Id() const override { return params.id; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  // Fixed at creation, as there is no setter for it.
  int64_t CreationVersion() const override { return params.version; }
  std::string OwnerId() const override { return params.owner; }
  std::string UserId() const override { return user_id_; }
  void SetUserId(const std::string& user_id) override { user_id_ = user_id; }
  StreamAttributes Attributes() const override { return attributes_; }
  void SetAttributes(const StreamAttributes& attributes) override { attributes_ = attributes; }
  // Audio comes first and video second; each half is set by its own method below.
  std::pair<int32_t, int32_t> Source() const override { return {audio_kind_, video_kind_}; }
  void SetAudioSourceInfo(int32_t kind) override { audio_kind_ = kind; }
  void SetVideoSourceInfo(int32_t kind) override { video_kind_ = kind; }
  void SetTrackStatus(int32_t track, const std::string& status) override {
    // The two checks are independent, and a track value that equals neither constant changes
    // nothing.
    if (track == kTrackAudio) audio_status_ = status;
    if (track == kTrackVideo) video_status_ = status;
  }
  std::string AudioStatus() const override { return audio_status_; }
  std::string VideoStatus() const override { return video_status_; }
  void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) override {
    // Both lists are replaced as a whole, so passing an empty one clears the earlier SSRCs.
    audio_ssrcs_ = audio;
    video_ssrcs_ = video;
  }
  std::vector<uint32_t> AudioSsrcs() const override { return audio_ssrcs_; }
  std::vector<uint32_t> VideoSsrcs() const override { return video_ssrcs_; }
  SubscribableMediaOptions Capabilities() const override { return options_; }
  void SetCapabilities(const SubscribableMediaOptions& o) override { options_ = o; }
  PublishedMediaSettings Settings() const override { return settings_; }
  void SetSettings(const PublishedMediaSettings& s) override { settings_ = s; }
  bool HasAudio() const override { return has_audio_; }
  bool HasVideo() const override { return has_video_; }
  void SetHasAudio(bool v) override { has_audio_ = v; }
  void SetHasVideo(bool v) override { has_video_ = v; }
  // Counts the notifications instead of passing them on, so a test can check how often the client
  // announced a change.
  void TriggerOnStreamUpdated() override { ++updates; }

  RemoteStreamParams params;
  // A plain int, so read it after a flush, when the work that changes it is done.
  int updates = 0;

 private:
  std::string user_id_;
  StreamAttributes attributes_;
  // Stays unknown until the client sets a kind, which lets a test see whether it did.
  int32_t audio_kind_ = kSourceKindUnknown;
  int32_t video_kind_ = kSourceKindUnknown;
  std::string audio_status_;
  std::string video_status_;
  std::vector<uint32_t> audio_ssrcs_;
  std::vector<uint32_t> video_ssrcs_;
  SubscribableMediaOptions options_;
  PublishedMediaSettings settings_;
  // Both media start as present, so a test that expects false proves that the client set it.
  bool has_audio_ = true;
  bool has_video_ = true;
};
using FakeRemoteStream = FakeStream<RemoteStream>;

// Adds the view label to the shared stream fake and ignores layout and active-input notices.
class FakeMixedStream : public FakeStream<RemoteMixedStream> {
 public:
  using FakeStream<RemoteMixedStream>::FakeStream;
  // The view is the label the client passed at creation.
  std::string View() const override { return params.label; }
  void OnVideoLayoutChanged() override {}
  void OnActiveAudioInputChange(const std::vector<std::string>&) override {}
};

// Application observer that records what reaches it (app observer queue).
class RecordingObserver : public ConferenceClientObserver {
 public:
  void OnStreamAdded(std::shared_ptr<RemoteStream> stream) override { Add("OnStreamAdded " + stream->Id()); }
  void OnStreamAdded(std::shared_ptr<RemoteMixedStream> stream) override {
    // The word "mixed" keeps this overload apart from the one for plain streams: a mixed stream m
    // with view v gives "OnStreamAdded mixed m view:v".
    Add("OnStreamAdded mixed " + stream->Id() + " view:" + stream->View());
  }
  void OnParticipantJoined(std::shared_ptr<Participant> participant) override {
    Add("OnParticipantJoined " + participant->Id());
  }
  void OnPropertiesUpdated(const std::map<std::string, std::string>& properties) override {
    std::string text = "OnPropertiesUpdated";
    // std::map iterates in key order, so the text does not depend on insertion order: b=2 and a=1
    // give "OnPropertiesUpdated a=1 b=2".
    for (const auto& [k, v] : properties) text += " " + k + "=" + v;
    Add(text);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string e) {
    // Checked for each recorded event: observers must be called from the application queue, so a
    // direct call from the SDK thread fails the test that caused it.
    EXPECT_FALSE(SdkThread::IsCurrent()) << "observer called on the SDK thread";
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Result of a callback pair: which one ran, how often, and with what.
struct Outcome {
  // Guards the fields below against callbacks that arrive on other threads. It also makes the
  // struct non-copyable, which suits callbacks that point back at it.
  std::mutex mutex;
  int successes = 0;
  int failures = 0;
  // Type and message describe the latest failure; an earlier one is overwritten.
  int32_t type = 0;
  std::string message;
  std::shared_ptr<ConferenceRoomInfo> info;

  JoinSuccessCallback JoinSuccess() {
    // Captures this, so the Outcome must stay alive until the last callback made from it has run
    // or been dropped.
    return [this](std::shared_ptr<ConferenceRoomInfo> i) {
      std::lock_guard<std::mutex> lock(mutex);
      ++successes;
      info = std::move(i);
    };
  }
  SuccessCallback Success() {
    return [this]() {
      std::lock_guard<std::mutex> lock(mutex);
      ++successes;
    };
  }
  FailureCallback Failure() {
    return [this](ExceptionPtr e) {
      std::lock_guard<std::mutex> lock(mutex);
      ++failures;
      // A failure without an exception is still counted, and is marked by type -1 and the message
      // "<empty>".
      type = e ? static_cast<int32_t>(e->Type()) : -1;
      message = e ? e->Message() : std::string("<empty>");
    };
  }
  int Total() {
    std::lock_guard<std::mutex> lock(mutex);
    // Counts both kinds together, so a check for exactly 1 also catches an operation that reports
    // success and failure.
    return successes + failures;
  }
};

// ---- Fixture -------------------------------------------------------------------------

class ConferenceClientTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::Init();
    // A new configuration for each test, so switches changed through config_ do not carry over to
    // the next one.
    config_ = vela::media::CreateNewMvxConfig();
  }
  void TearDown() override {
    // Empty when the test has already released the client or none was created.
    if (client_) {
      // Harmless if the test has already destroyed the client, since a second call does nothing.
      client_->DestroyClient();
      client_.reset();
    }
    // Runs after the client is released, so work it left in the queues finishes while the fixture
    // and its log still exist.
    Flush();
    // Comes last because Flush needs the running thread.
    SdkThread::Uninit();
  }

  // Services over the fakes; the makers record into log_.
  ConferenceClientServices FakeServices() {
    // The makers capture this and overwrite the fixture's pointers, so with two clients in one
    // test the pointers show the objects made last. A test may replace single makers before it
    // creates the client.
    ConferenceClientServices s;
    s.make_statistics = [this](const MvxConfigPtr&) {
      log_.Add("make_statistics");
      // The fixture keeps a second reference, so a use_count of 1 later means that the client has
      // let go of its own.
      statistics_ = std::make_shared<FakeStatistics>(&log_);
      return statistics_;
    };
    // The flags are written as 0 or 1, for example "make_signaling_channel transaction:1
    // downgrade_ssl:0 stats:1".
    s.make_signaling_channel = [this](bool transaction, const std::shared_ptr<ConferenceClientStatistics>& stats,
                                      bool downgrade_ssl, const MvxConfigPtr&) {
      log_.Add(std::string("make_signaling_channel transaction:") + (transaction ? "1" : "0") +
               " downgrade_ssl:" + (downgrade_ssl ? "1" : "0") + " stats:" + (stats ? "1" : "0"));
      channel_ = std::make_shared<FakeSignalingChannel>(&log_);
      return channel_;
    };
    s.make_consistency_protector = [this](ConsistencyProtectorArgs args) {
      // Logs nothing itself; the fake's constructor adds "protector.Create".
      protector_ = std::make_shared<FakeProtector>(&log_, std::move(args));
      return protector_;
    };
    s.make_remote_stream = [this](const RemoteStreamParams& p) {
      auto stream = std::make_shared<FakeRemoteStream>(p);
      // Kept in a list, since a client can make many streams during one test.
      made_streams_.push_back(stream);
      return stream;
    };
    s.make_mixed_stream = [this](const RemoteStreamParams& p) {
      auto stream = std::make_shared<FakeMixedStream>(p);
      made_mixed_streams_.push_back(stream);
      return stream;
    };
    s.make_monitor = [this]() {
      auto monitor = std::make_unique<FakeMonitor>(&log_);
      // Ownership goes to the client, so this raw pointer may be used only as long as the client
      // keeps its monitor.
      monitor_ = monitor.get();
      return monitor;
    };
    s.update_certificate = [this]() { log_.Add("update_certificate"); };
    // One minute, far beyond the 3 seconds WaitFor polls by default, so an operation left
    // unanswered does not time out in the middle of a test.
    s.operation_timeout_ms = 60000;
    return s;
  }

  // Returns the client without storing it, so a test can check for a null result; assign it to
  // client_ to have TearDown destroy it.
  std::shared_ptr<ConferenceClientImpl> MakeClient(ConferenceClientServices services,
                                                   ConferenceClientConfiguration configuration = {}) {
    // Passes the fixture's own config_, which is why edits made through WithConfig before this
    // call affect how the client is built.
    return ConferenceClientImpl::CreateWithServices(std::move(configuration), nullptr, config_, nullptr,
                                                    std::move(services));
  }
  void MakeClient() { client_ = MakeClient(FakeServices()); }

  // Runs `f` on the SDK thread and returns after it ran.
  void OnSdk(const std::function<void()>& f) {
    // Invoke returns after the lambda has run, so f and anything it captures by reference stay
    // valid.
    SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); });
  }
  // Waits until the work queued so far on the SDK thread and then on the
  // application observer queue has run (posted markers: a synchronous
  // invoke may overtake posted work).
  static void Flush() {
    // Nothing can be posted without the thread, for example when a test has shut it down.
    if (!SdkThread::thread()) return;
    // SDK work may post to the application queue, whose callbacks may post back to the SDK thread.
    // The second round catches that: a chain of SDK, application, SDK, application is fully
    // drained, while longer ones need WaitFor.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> sdk;
      SdkThread::Post(RTC_FROM_HERE, [&sdk] { sdk.set_value(); });
      sdk.get_future().wait_for(std::chrono::seconds(5));
      std::promise<void> app;
      // Posted after the SDK marker has run, so it queues up behind whatever the SDK work sent to
      // the application.
      SdkThread::Post2App("flush", [&app] { app.set_value(); });
      app.get_future().wait_for(std::chrono::seconds(5));
    }
  }
  // Polls `condition` (after flushing) for up to `ms`.
  static bool WaitFor(const std::function<bool()>& condition, int ms = 3000) {
    // The steady clock is not moved by changes to the system time, so the limit holds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      // Flushing before the check lets the condition see the effect of work that is already
      // queued.
      Flush();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline; with ms at 0 it is the only one.
    return condition();
  }

  // Joins with `token` and answers with `answer` (on the SDK thread).
  void JoinAndAnswer(const std::string& answer, Outcome* outcome, const std::string& token = "dG9rZW4=") {
    client_->Join(token, "{}", outcome->JoinSuccess(), outcome->Failure());
    // Relies on Join having reached Connect by the time it returns. A failed ASSERT leaves this
    // helper but not the calling test, so callers that depend on the join check the outcome
    // themselves.
    ASSERT_TRUE(channel_->connect_success);
    sio::message::ptr tree = Tree(answer);
    // Plays the server's reply on the SDK thread, where the channel's callbacks belong.
    OnSdk([&] { channel_->connect_success(tree); });
    // Lets the join callback and the observer events arrive before the caller looks at the
    // outcome.
    Flush();
  }

  template <class F>
  void WithConfig(F&& f) {
    // The edit runs while the configuration's lock is held, and f gets a reference, so its changes
    // go into config_ itself.
    config_->WithLock([&](vela::media::MvxConfig& c) { f(c); });
  }

  // Declared before the fakes because members are destroyed in reverse order: the fakes keep a raw
  // pointer to this log.
  CallLog log_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<FakeStatistics> statistics_;
  // Null until a client has been created through FakeServices.
  std::shared_ptr<FakeSignalingChannel> channel_;
  std::shared_ptr<FakeProtector> protector_;
  // Not owned, see make_monitor; null until the client asks for a monitor.
  FakeMonitor* monitor_ = nullptr;
  // In the order the client made them, so the first stream of a join answer is at index 0 if the
  // client made no other before it.
  std::vector<std::shared_ptr<FakeRemoteStream>> made_streams_;
  std::vector<std::shared_ptr<FakeMixedStream>> made_mixed_streams_;
  // Declared last and so destroyed first, though TearDown normally has released it by then.
  std::shared_ptr<ConferenceClientImpl> client_;
};

}  // namespace zuv::conference::test
