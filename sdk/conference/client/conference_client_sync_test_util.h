// Test doubles of the synchronisation, message, server-event, group and
// remote-control tests: a signalling channel that carries server requests
// and keeps their callbacks, statistics with the measurement hooks, a
// protector that records its synchronisation requests with their arguments,
// peer connection channels with the event hooks, a remote-control manager
// and channel, an observer that records every event, and a fixture over them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/client/conference_client_test_util.h"
#include "sdk/conference/client/remote_control.h"

namespace zuv::conference::test {

// Joins a list as "a,b,c".
inline std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

class RequestChannel : public FakeSignalingChannel {
 public:
  RequestChannel(CallLog* log, bool supports) : FakeSignalingChannel(log), supports_(supports), log_(log) {}
  bool SupportsServerRequests() const override { return supports_; }

  void Migrate(const std::string& token, AnswerCallback on_success, FailureCallback on_failure) override {
    Keep("channel.Migrate " + token, std::move(on_success), std::move(on_failure));
  }
  void JoinGroup(const std::string& group_id, const std::string& user_data, bool a, bool b, AnswerCallback s,
                 FailureCallback f) override {
    Keep("channel.JoinGroup " + group_id + " " + user_data + " " + std::to_string(a) + std::to_string(b),
         std::move(s), std::move(f));
  }
  void LeaveGroup(const std::string& group_id, int32_t reason, bool a, AnswerCallback s, FailureCallback f) override {
    Keep("channel.LeaveGroup " + group_id + " " + std::to_string(reason) + " " + std::to_string(a), std::move(s),
         std::move(f));
  }
  void DismissGroup(const std::string& group_id, int32_t reason, AnswerCallback s, FailureCallback f) override {
    Keep("channel.DismissGroup " + group_id + " " + std::to_string(reason), std::move(s), std::move(f));
  }
  void ObserveAllGroups(AnswerCallback s, FailureCallback f) override {
    Keep("channel.ObserveAllGroups", std::move(s), std::move(f));
  }
  void UnobserveAllGroups(AnswerCallback s, FailureCallback f) override {
    Keep("channel.UnobserveAllGroups", std::move(s), std::move(f));
  }
  void SetGroupProperties(const std::string& group_id, const std::map<std::string, std::string>& properties,
                          AnswerCallback s, FailureCallback f) override {
    std::string text;
    for (const auto& [k, v] : properties) text += " " + k + "=" + v;
    Keep("channel.SetGroupProperties " + group_id + text, std::move(s), std::move(f));
  }
  void RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys, AnswerCallback s,
                             FailureCallback f) override {
    Keep("channel.RemoveGroupProperties " + group_id + " " + Joined(keys), std::move(s), std::move(f));
  }
  void GetParticipantsAndStreams(const std::vector<std::string>& ids, AnswerCallback s, FailureCallback f) override {
    Keep("channel.GetParticipantsAndStreams " + Joined(ids), std::move(s), std::move(f));
  }
  void QueryParticipantsNetworkState(const std::vector<std::string>& ids, AnswerCallback s,
                                     FailureCallback f) override {
    Keep("channel.QueryParticipantsNetworkState " + Joined(ids), std::move(s), std::move(f));
  }
  void SendCustomMessage(const std::string& message, const std::string& receiver, SuccessCallback s,
                         FailureCallback f) override {
    log_->Add("channel.SendCustomMessage " + message + " to:" + receiver);
    plain_success = std::move(s);
    last_failure = std::move(f);
  }
  void SendStreamControlMessage(const std::string& id, const std::string& data, const std::string& operation,
                                SuccessCallback s, FailureCallback f, const void* extra) override {
    log_->Add("channel.SendStreamControlMessage " + id + " " + data + " " + operation +
              (extra ? " extra" : " noextra"));
    plain_success = std::move(s);
    last_failure = std::move(f);
  }
  void SendParticipantPropertiesMessage(const std::string& id, const std::string& properties, SuccessCallback s,
                                        FailureCallback f) override {
    log_->Add("channel.SendParticipantPropertiesMessage " + id + " " + properties);
    plain_success = std::move(s);
    last_failure = std::move(f);
  }
  void SendStreamPropertiesMessage(const std::string& id, const std::string& properties, SuccessCallback s,
                                   FailureCallback f) override {
    log_->Add("channel.SendStreamPropertiesMessage " + id + " " + properties);
    plain_success = std::move(s);
    last_failure = std::move(f);
  }

  // SDK thread only: the callbacks of the last request.
  AnswerCallback last_answer;
  FailureCallback last_failure;
  SuccessCallback plain_success;

 private:
  void Keep(std::string entry, AnswerCallback s, FailureCallback f) {
    log_->Add(std::move(entry));
    last_answer = std::move(s);
    last_failure = std::move(f);
  }
  bool supports_;
  CallLog* log_;
};

class RichStatistics : public FakeStatistics {
 public:
  explicit RichStatistics(CallLog* log) : FakeStatistics(log), log_(log) {}
  void RecordParticipantNetworkState(const std::string& pid, int64_t ts, int64_t lose_rate, int64_t rtt) override {
    log_->Add("stats.NetworkState " + pid + " " + std::to_string(ts) + " " + std::to_string(lose_rate) + " " +
              std::to_string(rtt));
  }
  void RecordRtt(const std::string& session, int64_t rtt, int64_t min_rtt, int64_t max_rtt, double rr) override {
    log_->Add("stats.RecordRtt " + session + " " + std::to_string(rtt) + " " + std::to_string(min_rtt) + " " +
              std::to_string(max_rtt) + " " + std::to_string(static_cast<int>(rr)));
  }
  void SetChannelTime(const std::string& session, uint64_t time) override {
    log_->Add("stats.SetChannelTime " + session + " " + std::to_string(time));
  }
  void MarkFailover(const std::string& session) override { log_->Add("stats.MarkFailover " + session); }
  void StartSfuAudioChannel(const std::string& id, uint32_t ssrc) override {
    log_->Add("stats.StartSfuAudioChannel " + id + " " + std::to_string(ssrc));
  }
  void StopSfuAudioChannel(const std::string& id) override { log_->Add("stats.StopSfuAudioChannel " + id); }
  void OnSourceMuteOrUnmute(const std::string& key, int32_t kind, bool muted) override {
    log_->Add("stats.OnSourceMuteOrUnmute " + key + " " + std::to_string(kind) + " " + std::to_string(muted));
  }
  std::vector<std::unique_ptr<LogItem>> TakeLogItems() override {
    log_->Add("stats.TakeLogItems");
    return std::move(log_items);
  }
  std::vector<std::unique_ptr<LogItem>> TakeMetricLogItems() override {
    log_->Add("stats.TakeMetricLogItems");
    return std::move(metric_items);
  }
  std::vector<std::unique_ptr<LogItem>> log_items;
  std::vector<std::unique_ptr<LogItem>> metric_items;

 private:
  CallLog* log_;
};

class RichPcChannel : public FakePcChannel {
 public:
  RichPcChannel(CallLog* log, std::string name, std::string session_id)
      : FakePcChannel(name, session_id), log_(log) {}
  std::string GetSubStreamId() const override { return stream_id; }
  uint32_t GetAudioSsrc() const override { return quality_index; }
  bool IsConnected() const override { return connected; }
  void Reoffer() override { log_->Add("pc.Reoffer " + name); }
  void OnVideoEncodeResolutionChange(uint32_t w, uint32_t h) override {
    log_->Add("pc.EncodeResolution " + name + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void OnStreamError(const std::string& text) override { log_->Add("pc.OnStreamError " + name + " " + text); }
  void OnReadyMessage() override { log_->Add("pc.OnReadyMessage " + name); }
  void OnSignalingMessage(sio::message::ptr message) override {
    log_->Add("pc.OnSignalingMessage " + name + " " +
              (message->get_flag() == sio::message::flag_string ? message->get_string() : std::string("object")));
  }
  // One record per item of `stats` (its integer attributes as JSON
  // members), then one per `records` entry (module name, JSON text of its
  // value; an empty text leaves the record null).
  void GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>* items) override {
    for (const PublishStatsItem& item : stats) {
      auto record = std::make_unique<vela::media::StatsAttr>(item.name);
      for (const auto& [key, value] : item.attributes) record->value[key] = Json::Int64(value);
      items->push_back(std::move(record));
    }
    for (const auto& [name, text] : records) {
      auto record = std::make_unique<vela::media::StatsAttr>(name);
      if (!text.empty()) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &record->value, &errors)) << text;
      }
      items->push_back(std::move(record));
    }
  }
  std::string stream_id;
  uint32_t quality_index = 0;
  bool connected = false;
  std::vector<PublishStatsItem> stats;
  std::vector<std::pair<std::string, std::string>> records;

 private:
  CallLog* log_;
};

class RecordingProtector : public FakeProtector {
 public:
  RecordingProtector(CallLog* log, ConsistencyProtectorArgs args) : FakeProtector(log, std::move(args)), log_(log) {}
  void DoSync(int64_t pv, int64_t sv, const Ids& pids, const Ids& sids) override {
    log_->Add("protector.DoSync " + std::to_string(pv) + " " + std::to_string(sv) + " [" + Joined(pids) + "] [" +
              Joined(sids) + "]");
  }
  void DoSyncData(int32_t type, int64_t ver, const std::string& id, bool force, bool paging) override {
    log_->Add("protector.DoSyncData " + std::to_string(type) + " " + std::to_string(ver) + " '" + id + "' " +
              std::to_string(force) + std::to_string(paging));
  }
  void DoSyncDataByIds(int32_t type, const std::map<std::string, int64_t>& ids, bool force, bool paging) override {
    std::string text;
    for (const auto& [id, ver] : ids) text += " " + id + ":" + std::to_string(ver);
    log_->Add("protector.DoSyncDataByIds " + std::to_string(type) + text + " " + std::to_string(force) +
              std::to_string(paging));
  }

 private:
  CallLog* log_;
};

class FakeRemoteChannel : public RemoteChannel {
 public:
  explicit FakeRemoteChannel(CallLog* log) : log_(log) {}
  void Prepare(const std::string& pid) override { log_->Add("remote.Prepare " + pid); }
  void OnReceiveBroadcastMessage(const std::string& key, const std::string& pid, const uint8_t*,
                                 size_t length) override {
    log_->Add("remote.Broadcast " + key + " " + pid + " " + std::to_string(length));
  }
  void OnRemoteDataMessage(const std::string& pid, const uint8_t* data, size_t length, bool binary) override {
    log_->Add("remote.Data " + pid + " " + std::string(reinterpret_cast<const char*>(data), length) +
              (binary ? " binary" : " text"));
  }
  // The session's side: the client never calls it, so any call is logged.
  void SetObserver(zuv::base::RemoteChannelObserver*) override { log_->Add("remote.SetObserver"); }
  int32_t Join(const std::string& id) override { return Answer("Join " + id); }
  int32_t Leave() override { return Answer("Leave"); }
  int32_t Close() override { return Answer("Close"); }
  int32_t SendMessage(const std::string& to, const uint8_t*, size_t size) override {
    return Answer("SendMessage " + to + " " + std::to_string(size));
  }
  int32_t BroadcastMessage(const std::string& key, const uint8_t*, size_t size) override {
    return Answer("BroadcastMessage " + key + " " + std::to_string(size));
  }
  int32_t Release() override { return Answer("Release"); }
  int32_t EnablePosFpsLimit(bool enabled) override { return Answer("EnablePosFpsLimit " + std::to_string(enabled)); }
  int32_t SetMaxCursorPosFps(int32_t fps) override { return Answer("SetMaxCursorPosFps " + std::to_string(fps)); }
  int32_t GetType() const override { return zuv::base::kRemoteChannelSignalling; }

 private:
  int32_t Answer(const std::string& call) {
    log_->Add("remote." + call);
    return 0;
  }
  CallLog* log_;
};

class FakeRmccManager : public RmccManager {
 public:
  explicit FakeRmccManager(CallLog* log) : log_(log) {}
  void SetObserver(RemoteControlObserver* o) override { log_->Add(std::string("rmcc.SetObserver ") + (o ? "set" : "none")); }
  void SetActive(bool a) override { log_->Add("rmcc.SetActive " + std::to_string(a)); }
  void SetRemoteChannelFactory(std::shared_ptr<RemoteChannelFactory>) override { log_->Add("rmcc.SetFactory"); }
  void SetCursorFps(int32_t fps) override { log_->Add("rmcc.SetCursorFps " + std::to_string(fps)); }
  void SetReportFps(int32_t fps) override { log_->Add("rmcc.SetReportFps " + std::to_string(fps)); }
  void Start() override { log_->Add("rmcc.Start"); }
  int32_t InviteControl(const std::string& pid) override { return Answer("InviteControl " + pid, invite_result); }
  int32_t RequestControl(const std::string& pid, bool) override {
    return Answer("RequestControl " + pid, request_result);
  }
  int32_t AcceptControl(const std::string& pid) override { return Answer("AcceptControl " + pid, accept_result); }
  void RejectControl(const std::string& pid) override { log_->Add("rmcc.RejectControl " + pid); }
  int32_t CancelControl(const std::string& pid) override { return Answer("CancelControl " + pid, 0); }
  void OnCancelled(const std::string& pid, int32_t r) override {
    log_->Add("rmcc.OnCancelled " + pid + " " + std::to_string(r));
  }
  void OnPeerResponse(const std::string& pid, int32_t r) override {
    log_->Add("rmcc.OnPeerResponse " + pid + " " + std::to_string(r));
  }
  int32_t ElevatePrivilege(bool e) override { return Answer("ElevatePrivilege " + std::to_string(e), -9); }
  int32_t StartController(const std::string& id) override { return Answer("StartController " + id, -9); }
  int32_t StopController(const std::string& id) override { return Answer("StopController " + id, -9); }
  bool IsCursorSharer(const std::string&) override { return cursor_sharer; }
  int32_t OnParticipantLeft(const std::string&) override { return -9; }
  std::shared_ptr<RemoteChannel> FindRemoteChannel(const std::string& pid) override {
    auto it = channels.find(pid);
    return it == channels.end() ? nullptr : it->second;
  }
  void SetCaptureRegion(int32_t l, int32_t t, int32_t r, int32_t b) override {
    log_->Add("rmcc.SetCaptureRegion " + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(r) +
              "," + std::to_string(b));
  }
  void SetRenderRect(int32_t l, int32_t r, int32_t t, int32_t b) override {
    log_->Add("rmcc.SetRenderRect " + std::to_string(l) + "," + std::to_string(r) + "," + std::to_string(t) + "," +
              std::to_string(b));
  }
  int32_t invite_result = -9;
  int32_t request_result = -9;
  int32_t accept_result = 0;
  bool cursor_sharer = false;
  std::map<std::string, std::shared_ptr<RemoteChannel>> channels;

 private:
  int32_t Answer(const std::string& call, int32_t result) {
    log_->Add("rmcc." + call);
    return result;
  }
  CallLog* log_;
};

class FakeRmccChannel : public ConferenceRmccPeerConnectionChannelInterface {
 public:
  explicit FakeRmccChannel(CallLog* log) : log_(log) {}
  void SetObserver(std::weak_ptr<ConferenceRmccPeerConnectionChannelObserver> o) override { observer = std::move(o); }
  void SetCustomerInfo(const std::string& k, const std::string& v) override {
    log_->Add("rmccpc.SetCustomerInfo " + k + "=" + v);
  }
  void MakeCall(const std::string& pid) override { log_->Add("rmccpc.MakeCall " + pid); }
  void AcceptCall(const std::string& pid, const std::string& offer) override {
    log_->Add("rmccpc.AcceptCall " + pid + " " + offer);
  }
  void ConfirmCall(const std::string& answer) override { log_->Add("rmccpc.ConfirmCall " + answer); }
  void CancelCall() override { log_->Add("rmccpc.CancelCall"); }
  void UpdateRemoteCandidates(const std::string& c) override { log_->Add("rmccpc.UpdateRemoteCandidates " + c); }
  void SendDataChannelMessage(const webrtc::DataBuffer& buffer) override {
    log_->Add("rmccpc.SendDataChannelMessage " + std::string(buffer.data.cdata<char>(), buffer.size()) +
              (buffer.binary ? " binary" : " text"));
  }
  std::weak_ptr<ConferenceRmccPeerConnectionChannelObserver> observer;

 private:
  CallLog* log_;
};

// Records every notification that reaches it (application observer queue).
class EventObserver : public ConferenceClientObserver {
 public:
  using ConferenceClientObserver::OnServerMigration;
  void OnMessageReceived(const std::string& m, const std::string& f, const std::string& t) override {
    Add("OnMessageReceived " + m + " from:" + f + " to:" + t);
  }
  void OnSignalHeartbeatTimeout() override { Add("OnSignalHeartbeatTimeout"); }
  void OnSignalHeartbeatAlive() override { Add("OnSignalHeartbeatAlive"); }
  void OnServerDisconnected(int32_t code) override { Add("OnServerDisconnected " + std::to_string(code)); }
  void OnFailoverQuit(int32_t code) override { Add("OnFailoverQuit " + std::to_string(code)); }
  void OnMvxEvent(const vela::media::StatsItem& e) override {
    Add("OnMvxEvent " + std::to_string(e.code) + " " + e.module + " " + e.name + " " + e.extra);
  }
  void OnServerDeletedChannel(const std::string& cid) override { Add("OnServerDeletedChannel " + cid); }
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& items) override {
    Add("OnServerMigration " + reason + " " + Joined(items));
  }
  void OnRemoteControlInvite(const std::string& u) override { Add("OnRemoteControlInvite " + u); }
  void OnRemoteControlRequest(const std::string& u) override { Add("OnRemoteControlRequest " + u); }
  void OnRemoteControlCancelled(const std::string& u, int32_t r) override {
    Add("OnRemoteControlCancelled " + u + " " + std::to_string(r));
  }
  void OnRemoteControlLocalCandidateUpdated(const std::string& c) override { Add("OnLocalCandidates " + c); }
  void OnRemoteControlStarted(const std::string& a, const std::string& b) override {
    Add("OnRemoteControlStarted " + a + " " + b);
  }
  void OnRemoteControlStopped(const std::string& a, const std::string& b) override {
    Add("OnRemoteControlStopped " + a + " " + b);
  }
  void OnMouseCursorStarted(const std::string& s) override { Add("OnMouseCursorStarted " + s); }
  void OnMouseCursorStopped(const std::string& s) override { Add("OnMouseCursorStopped " + s); }
  void OnChannelBroadcastMessage(const std::string& k, const std::vector<uint8_t>& d) override {
    Add("OnChannelBroadcastMessage " + k + " " + std::string(d.begin(), d.end()));
  }
  void OnGroupChange(std::shared_ptr<GroupChangeLog> c) override {
    group_changes.push_back(c);
    Add("OnGroupChange " + c->id + " v" + std::to_string(c->ver) + " t" + std::to_string(c->type) +
        (c->update_opt ? " a" + std::to_string(c->update_opt->update_action) : std::string()));
  }
  void OnGroupListChange(std::shared_ptr<GroupListChangeLog> c) override {
    Add("OnGroupListChange v" + std::to_string(c->ver) +
        (c->update_opt ? " a" + std::to_string(c->update_opt->update_action) + " " + c->update_opt->id
                       : std::string()));
  }
  void OnRtpExtensionHeader(const std::vector<uint8_t>& d, uint32_t ssrc) override {
    Add("OnRtpExtensionHeader " + std::string(d.begin(), d.end()) + " " + std::to_string(ssrc));
    rtp_buffers.push_back(d.data());
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& e : Events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::shared_ptr<GroupChangeLog>> group_changes;
  std::vector<const uint8_t*> rtp_buffers;

 private:
  void Add(std::string e) {
    EXPECT_FALSE(SdkThread::IsCurrent()) << "observer called on the SDK thread";
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A client over the request channel (server requests on unless told
// otherwise), the recording protector, the statistics with hooks and the
// remote-control fakes; `observer_` registered.
class SyncClientTestBase : public ConferenceClientTestBase {
 protected:
  ConferenceClientServices RichServices(bool supports_requests = true) {
    ConferenceClientServices s = FakeServices();
    s.make_statistics = [this](const MvxConfigPtr&) {
      rich_statistics_ = std::make_shared<RichStatistics>(&log_);
      statistics_ = rich_statistics_;
      return rich_statistics_;
    };
    s.make_signaling_channel = [this, supports_requests](bool, const std::shared_ptr<ConferenceClientStatistics>&,
                                                         bool, const MvxConfigPtr&) {
      request_channel_ = std::make_shared<RequestChannel>(&log_, supports_requests);
      channel_ = request_channel_;
      return request_channel_;
    };
    s.make_consistency_protector = [this](ConsistencyProtectorArgs args) {
      recording_protector_ = std::make_shared<RecordingProtector>(&log_, std::move(args));
      protector_ = recording_protector_;
      return recording_protector_;
    };
    s.make_rmcc_manager = [this](const MvxConfigPtr&) {
      rmcc_ = std::make_shared<FakeRmccManager>(&log_);
      return rmcc_;
    };
    s.make_rmcc_channel = [this](const zuv::base::PeerConnectionChannelConfiguration& configuration,
                                 const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                 const MvxConfigPtr&) {
      log_.Add("make_rmcc_channel");
      rmcc_configuration_ = configuration;
      rmcc_channel_ = std::make_shared<FakeRmccChannel>(&log_);
      return rmcc_channel_;
    };
    return s;
  }
  void MakeRichClient(bool supports_requests = true) {
    client_ = MakeClient(RichServices(supports_requests));
    ASSERT_TRUE(client_);
    client_->AddObserver(observer_);
  }
  // A joined client (minimal answer unless given).
  void MakeJoinedClient(const std::string& answer = kMinimalJoinAnswer, bool supports_requests = true) {
    MakeRichClient(supports_requests);
    Outcome outcome;
    JoinWithSettings(answer, &outcome);
    ASSERT_EQ(outcome.successes, 1);
    log_.Clear();
  }
  // Joins with `join_settings_` (the join applies them to the configuration,
  // resetting the sections they leave out) and answers with `answer`.
  void JoinWithSettings(const std::string& answer, Outcome* outcome) {
    client_->Join("dG9rZW4=", join_settings_, outcome->JoinSuccess(), outcome->Failure());
    ASSERT_TRUE(channel_->connect_success);
    sio::message::ptr tree = Tree(answer);
    OnSdk([&] { channel_->connect_success(tree); });
    Flush();
  }
  std::string join_settings_ = "{}";
  std::shared_ptr<RichPcChannel> AddChannel(bool publish, const std::string& name, const std::string& session) {
    auto channel = std::make_shared<RichPcChannel>(&log_, name, session);
    OnSdk([&] { (publish ? client_->publish_pcs() : client_->subscribe_pcs()).push_back(channel); });
    return channel;
  }
  static constexpr char kMinimalJoinAnswer[] =
      R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1"}})";

  std::shared_ptr<EventObserver> observer_ = std::make_shared<EventObserver>();
  std::shared_ptr<RequestChannel> request_channel_;
  std::shared_ptr<RichStatistics> rich_statistics_;
  std::shared_ptr<RecordingProtector> recording_protector_;
  std::shared_ptr<FakeRmccManager> rmcc_;
  std::shared_ptr<FakeRmccChannel> rmcc_channel_;
  zuv::base::PeerConnectionChannelConfiguration rmcc_configuration_;
};

}  // namespace zuv::conference::test
