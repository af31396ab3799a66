// Fixture of the one-connection client's server-input tables over the real
// socket.io path: one loopback conference fixture (the node socket.io server)
// per test suite; per test (one table of cases) a ConferenceClientImpl2
// joins its own channel through the default signal-client channel (the
// room record's flags set by the fixture first), with the real consistency
// protector (wrapped, so the test sees the DoSync values), recording remote
// streams and the scriptable one-connection channel fake. The fixture pushes
// what the case scripts; a marker stream pushed after it tells when
// everything before it has reached the client and the application.
// Test-only; tests run on the gtest thread and read client state on the SDK
// thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_streams_test_util.h"
#include "sdk/conference/client/conference_pc_channel2_fake.h"
#include "sdk/conference/client/conference_room_info.h"
#include "sdk/conference/signaling/conference_signaling_channel_maker.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference::test {

using Strings = std::vector<std::string>;

inline std::string Joined(const Strings& items, const char* separator = ",") {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

template <class T>
std::string NumberList(const std::vector<T>& values) {
  Strings items;
  for (const T& v : values) {
    std::ostringstream out;
    out << v;
    items.push_back(out.str());
  }
  return "[" + Joined(items) + "]";
}

// A remote or mixed stream that keeps the one-connection fields and tells
// what the client set as "key" -> text (read on the SDK thread).
template <class Base>
class SioRecordStream : public Base {
 public:
  using Base::Base;
  void SetAudioTrackId(const std::string& id) override { audio_track_id_ = id; }
  void SetVideoTrackId(const std::string& id) override { video_track_id_ = id; }
  void SetAudioTrackLabel(const std::string& label) override { audio_label_ = label; }
  void SetVideoTrackLabel(const std::string& label) override { video_label_ = label; }
  void SetMsid(const std::string& id) override { msid_ = id; }
  void SetSsrcGroups(const std::vector<zuv::base::StreamSsrcGroup>& audio,
                     const std::vector<zuv::base::StreamSsrcGroup>& video) override {
    audio_groups_ = audio;
    video_groups_ = video;
  }

  std::map<std::string, std::string> Fields() const {
    const SubscribableMediaOptions caps = this->Capabilities();
    const PublishedMediaSettings settings = this->Settings();
    Strings attributes, resolutions, codecs;
    for (const auto& [k, v] : this->Attributes()) attributes.push_back(k + "=" + v);
    std::sort(attributes.begin(), attributes.end());
    for (const auto& r : caps.resolutions) {
      resolutions.push_back(std::to_string(r.width) + "x" + std::to_string(r.height));
    }
    for (const auto& c : caps.video_codecs) {
      codecs.push_back(std::to_string(c.codec) + (c.profile.empty() ? "" : "/" + c.profile));
    }
    Strings audio_codecs;
    for (const auto& c : caps.audio_codecs) {
      audio_codecs.push_back(std::to_string(c.codec) + "/" + std::to_string(c.channel_count) + "/" +
                             std::to_string(c.clock_rate));
    }
    return {
        {"owner", this->OwnerId()},
        {"user", this->UserId()},
        {"has", std::string(this->HasAudio() ? "a" : "-") + (this->HasVideo() ? "v" : "-")},
        {"source", std::to_string(this->Source().first) + "/" + std::to_string(this->Source().second)},
        {"status", this->AudioStatus() + "/" + this->VideoStatus()},
        {"track_ids", audio_track_id_ + "/" + video_track_id_},
        {"labels", audio_label_ + "/" + video_label_},
        {"msid", msid_},
        {"ssrcs", NumberList(this->AudioSsrcs()) + "/" + NumberList(this->VideoSsrcs())},
        {"groups", GroupText(audio_groups_) + "/" + GroupText(video_groups_)},
        {"attributes", "{" + Joined(attributes) + "}"},
        {"resolutions", "[" + Joined(resolutions) + "]"},
        {"video_codecs", "[" + Joined(codecs) + "]"},
        {"audio_codecs", "[" + Joined(audio_codecs) + "]"},
        {"frame_rates", NumberList(caps.frame_rates)},
        {"multipliers", NumberList(caps.bitrate_multipliers)},
        {"level", std::to_string(caps.highest_resolution_level)},
        {"bitrate", std::to_string(settings.bitrate)},
        {"version", std::to_string(this->CreationVersion())},
    };
  }

 private:
  static std::string GroupText(const std::vector<zuv::base::StreamSsrcGroup>& groups) {
    Strings items;
    for (const auto& g : groups) {
      items.push_back(std::to_string(g.ssrc) + ":" + std::to_string(g.group_ssrc) + ":" + std::to_string(g.semantics));
    }
    return "[" + Joined(items) + "]";
  }
  std::string audio_track_id_, video_track_id_, audio_label_, video_label_, msid_;
  std::vector<zuv::base::StreamSsrcGroup> audio_groups_, video_groups_;
};
using SioRemoteStream = SioRecordStream<RecordingRemoteStream>;
using SioMixedStream = SioRecordStream<RecordingMixedStream>;

// The real protector, with its DoSync values written to the log.
class SyncRecordingProtector : public ConferenceInfoConsistencyProtector {
 public:
  SyncRecordingProtector(std::shared_ptr<ConferenceInfoConsistencyProtector> real, CallLog* log)
      : real_(std::move(real)), log_(log) {}
  void DoSync(int64_t participants_ver, int64_t streams_ver, const Ids& participants, const Ids& streams) override {
    log_->Add("protector.DoSync " + std::to_string(participants_ver) + " " + std::to_string(streams_ver) + " [" +
              Joined(participants) + "] [" + Joined(streams) + "]");
    real_->DoSync(participants_ver, streams_ver, participants, streams);
  }
  void DoSyncData(int32_t type, int64_t ver, const std::string& id, bool force, bool paging) override {
    real_->DoSyncData(type, ver, id, force, paging);
  }
  void DoSyncDataByIds(int32_t type, const std::map<std::string, int64_t>& ids, bool force, bool paging) override {
    real_->DoSyncDataByIds(type, ids, force, paging);
  }
  void ProtectForParticipantEvent(Callback c, const std::string& n, sio::message::ptr d, const Ids& ids) override {
    real_->ProtectForParticipantEvent(std::move(c), n, std::move(d), ids);
  }
  void ProtectForStreamEvent(Callback c, const std::string& n, sio::message::ptr d, const Ids& ids,
                             Callback skip) override {
    real_->ProtectForStreamEvent(std::move(c), n, std::move(d), ids, std::move(skip));
  }
  void ProtectForParticipantEvent2(Callback c, const std::string& n, sio::message::ptr d, const Ids& ids) override {
    real_->ProtectForParticipantEvent2(std::move(c), n, std::move(d), ids);
  }
  void ProtectForStreamEvent2(Callback c, const std::string& n, sio::message::ptr d, const Ids& ids,
                              Callback skip) override {
    real_->ProtectForStreamEvent2(std::move(c), n, std::move(d), ids, std::move(skip));
  }
  void Stop() override { real_->Stop(); }

 private:
  std::shared_ptr<ConferenceInfoConsistencyProtector> real_;
  CallLog* log_;
};

// What reaches the application, as "app.<operation> ..." lines.
class SioAppObserver : public ConferenceClientObserver {
 public:
  explicit SioAppObserver(CallLog* log) : log_(log) {}
  void OnStreamAdded(std::shared_ptr<RemoteStream> stream) override { log_->Add("app.OnStreamAdded " + stream->Id()); }
  void OnStreamAdded(std::shared_ptr<RemoteMixedStream> stream) override {
    log_->Add("app.OnStreamAdded mixed " + stream->Id());
  }
  void OnStreamUpdated(std::shared_ptr<RemoteStream> stream) override {
    log_->Add("app.OnStreamUpdated " + stream->Id() + " level:" +
              std::to_string(stream->Capabilities().highest_resolution_level));
  }
  void OnServerDisconnected(int32_t reason) override {
    log_->Add("app.OnServerDisconnected " + std::to_string(reason));
  }
  void OnFailoverQuit(int32_t code) override { log_->Add("app.OnFailoverQuit " + std::to_string(code)); }
  void OnFailoverSummary(int32_t code, const std::vector<std::string>& ids) override {
    log_->Add("app.OnFailoverSummary " + std::to_string(code) + " [" + Joined(ids) + "]");
  }
  void OnServerDeletedChannel(const std::string& id) override { log_->Add("app.OnServerDeletedChannel " + id); }

 private:
  CallLog* log_;
};

struct SioJoinOptions {
  std::string room_flags;  // members of the room record, e.g. R"("audioSelectiveEnableV1":true)"
  // Switches set before the join (which decides audio SFU) and again after
  // it (its configuration replaces sections).
  std::function<void(vela::media::MvxConfig&)> configure;
  // Runs before the client logs in (the channel's name): what the room
  // holds at the join.
  std::function<void(const std::string& room)> before_join;
  // Off: the client runs as the multi-connection client (switch off in the
  // configuration and the join's settings).
  bool one_pc = true;
  // How long the logout waits for its answer; 0: the product's 2000 ms.
  int32_t logout_timeout_ms = 0;
};

class OnePcSioTest : public ::testing::Test {
 protected:
  using Fixture = zuv::signal::test::ConferenceFixture;

  static void SetUpTestSuite() {
    std::string why;
    if (!Fixture::Available(&why)) {
      skip_reason_ = why;
      return;
    }
    fixture_ = new Fixture();
    if (fixture_->port() <= 0) skip_reason_ = "the conference fixture did not start";
    InstallConferenceSignalingChannelMaker();  // false when the library's load already did
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    zuv::base::SdkThread::Init();
    scoped_sink_ = std::make_unique<vela::base::ScopedLogSink>(&sink_, vela::base::LogSeverity::kVerbose);
  }
  void TearDown() override {
    EndClient();
    scoped_sink_.reset();
    if (zuv::base::SdkThread::thread()) zuv::base::SdkThread::Uninit();
  }

  // A client joins a channel of its own; the remote participant `bob_`
  // joins it afterwards.
  void JoinClient(const SioJoinOptions& options = {}) {
    static int serial = 0;
    ++serial;
    room_ = "sio-room-" + std::to_string(serial);
    user_ = "sio-user-" + std::to_string(serial);
    if (!options.room_flags.empty()) { ASSERT_TRUE(fixture_->SetRoomFlags(room_, options.room_flags)); }
    if (options.before_join) options.before_join(room_);
    config_ = vela::media::CreateNewMvxConfig();
    ConferenceClientServices services = GetConferenceClientServices();
    services.update_certificate = [] {};
    services.logout_timeout_ms = options.logout_timeout_ms;
    const auto make_protector = services.make_consistency_protector;
    ASSERT_TRUE(make_protector);
    services.make_consistency_protector = [this, make_protector](ConsistencyProtectorArgs args) {
      return std::make_shared<SyncRecordingProtector>(make_protector(std::move(args)), &log_);
    };
    services.make_remote_stream = [this](const RemoteStreamParams& p) {
      return std::make_shared<SioRemoteStream>(p, &log_);
    };
    services.make_mixed_stream = [this](const RemoteStreamParams& p) {
      return std::make_shared<SioMixedStream>(p, &log_);
    };
    auto streams = std::make_shared<ConferenceStreamServices>(services.streams ? *services.streams
                                                                              : ConferenceStreamServices{});
    streams->make_onepc_channel = [this](const PeerConnectionChannelConfiguration& c,
                                         const std::shared_ptr<ConferenceClientStatistics>&,
                                         const std::shared_ptr<ConferenceSignalingChannelInterface>&,
                                         const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                         const MvxConfigPtr&) -> ConferencePcChannel2Ptr {
      std::lock_guard<std::mutex> lock(fakes_mutex_);
      auto fake = std::make_shared<FakeOnePcChannel>("c" + std::to_string(fakes_.size() + 1), c, &log_);
      fakes_.push_back(fake);
      return fake;
    };
    // No media engine here: no receive audio, a mixer switch that does nothing.
    streams->audio_transport = nullptr;
    streams->enable_sfu_audio_mixer = [](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&) {};
    services.streams = streams;
    client_ = ConferenceClientImpl2::CreateWithServices({}, nullptr, config_, nullptr, services);
    ASSERT_TRUE(client_);
    app_ = std::make_shared<SioAppObserver>(&log_);
    client_->AddObserver(app_);
    // The one-PC switch is on from the start and in the join's settings
    // (the room's records at the join are read in the one-connection form),
    // and the other switches again after the join, whose configuration
    // replaces the sections.
    auto one_pc = [&](vela::media::MvxConfig& m) {
      m.one_pc_config_v1_.enable = options.one_pc;
      m.one_pc_config_v1_.track_pub_api = false;
      if (options.configure) options.configure(m);
    };
    config_->WithLock(one_pc);
    OnSdk([&] { client_->OnMvxConfigReady(); });

    auto joined = std::make_shared<std::promise<std::string>>();
    client_->Join(
        fixture_->Token(room_, user_),
        options.one_pc ? R"({"onePCConfigV1":{"enable":true}})" : R"({"onePCConfigV1":{"enable":false}})",
        [joined](std::shared_ptr<ConferenceRoomInfo>) { joined->set_value(""); },
        [joined](ExceptionPtr e) {
          joined->set_value(std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message());
        });
    auto result = joined->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    ASSERT_EQ(result.get(), "");
    pid_ = fixture_->WaitJoined(user_);
    ASSERT_FALSE(pid_.empty());
    config_->WithLock(one_pc);
    OnSdk([&] { client_->OnMvxConfigReady(); });
    ASSERT_EQ(client_->IsOnePcEnabled(), options.one_pc);
    bob_ = fixture_->AddParticipant(room_, "bob");
    ASSERT_FALSE(bob_.empty());
    // Bob's join has reached the client once a marker pushed after it has.
    Settle();
    log_.Clear();
  }

  void EndClient() {
    if (!client_) return;
    OnSdk([&] { client_->DestroyClient(); });
    client_.reset();
    std::lock_guard<std::mutex> lock(fakes_mutex_);
    fakes_.clear();
  }

  static void OnSdk(const std::function<void()>& f) { zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&f] { f(); }); }

  // ---- What the fixture pushes to this client --------------------------------------------

  // The fixture reads one command per line: line breaks of a case's JSON
  // text become spaces.
  void Push(const std::string& event, std::string data_json) {
    std::replace(data_json.begin(), data_json.end(), '\n', ' ');
    // Each event carries its own transaction id, as the server's do.
    fixture_->Push(event, data_json, "sio-push-" + std::to_string(++pushes_), true, pid_);
  }
  static std::string TsMember(const std::string& ts) { return ts.empty() ? std::string() : R"(,"ts":)" + ts; }
  void PushAdded(const std::string& id, const std::string& record, const std::string& ts = "1") {
    Push("stream", R"({"id":")" + id + R"(","status":"add","data":)" + record + TsMember(ts) + "}");
  }
  void PushRemoved(const std::string& id, const std::string& ts = "1") {
    Push("stream", R"({"id":")" + id + R"(","status":"remove")" + TsMember(ts) + "}");
  }
  void PushUpdated(const std::string& id, const std::string& update, const std::string& ts = "1") {
    Push("stream", R"({"id":")" + id + R"(","status":"update","data":)" + update + TsMember(ts) + "}");
  }

  // Pushes a marker stream and waits until the application has heard of
  // it: everything pushed before has then been handled (the same socket,
  // protector queue, SDK thread and application queue, in order).
  void Settle() {
    const std::string id = "mark-" + std::to_string(++markers_);
    PushAdded(id, R"({"id":")" + id + R"(","type":"forward","info":{"owner":"marker","attributes":{}},"media":{}})",
              "1");
    ASSERT_TRUE(WaitFor([&] { return log_.Count("app.OnStreamAdded " + id) >= 1; })) << id;
  }

  static bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  // ---- What the client holds ---------------------------------------------------------------

  // Log lines but the markers'.
  Strings Lines(const Strings& prefixes = {""}) {
    Strings out;
    for (const std::string& line : log_.Matching(prefixes)) {
      if (line.find("mark-") == std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Error lines logged since the last ResetSink, in order.
  Strings Errors() {
    Strings out;
    for (const vela::base::LogRecord& r : sink_.records()) {
      if (r.severity == rtc::LS_ERROR) out.push_back(r.message);
    }
    return out;
  }
  Strings Warnings() {
    Strings out;
    for (const vela::base::LogRecord& r : sink_.records()) {
      if (r.severity == rtc::LS_WARNING) out.push_back(r.message);
    }
    return out;
  }
  bool Logged(const std::string& text) { return sink_.Contains(text); }
  void ResetSink() { sink_.Reset(); }

  // The fields of the client's stream `id` (empty when it has none) and
  // its kind in the stream-kind table (0: none).
  std::map<std::string, std::string> StreamFields(const std::string& id) {
    std::map<std::string, std::string> fields;
    OnSdk([&] {
      auto it = client_->remote_streams().find(id);
      if (it == client_->remote_streams().end()) return;
      if (auto mixed = std::dynamic_pointer_cast<SioMixedStream>(it->second)) fields = mixed->Fields();
      if (auto remote = std::dynamic_pointer_cast<SioRemoteStream>(it->second)) fields = remote->Fields();
      auto kind = client_->remote_stream_types().find(id);
      fields["kind"] = kind == client_->remote_stream_types().end() ? "0" : std::to_string(kind->second);
    });
    return fields;
  }
  bool HasStream(const std::string& id) { return !StreamFields(id).empty(); }
  int64_t Timestamp(const std::string& id) {
    int64_t ts = -100;  // no entry
    OnSdk([&] {
      auto it = client_->stream_event_timestamps().find(id);
      if (it != client_->stream_event_timestamps().end()) ts = it->second;
    });
    return ts;
  }
  // The client's stream tables, the markers left out: what "changes
  // nothing" compares.
  std::string Tables() {
    std::string text;
    OnSdk([&] {
      std::map<std::string, std::string> sorted;
      for (const auto& [id, stream] : client_->remote_streams()) {
        if (id.rfind("mark-", 0) == 0) continue;
        std::string fields;
        if (auto remote = std::dynamic_pointer_cast<SioRemoteStream>(stream)) {
          for (const auto& [k, v] : remote->Fields()) fields += k + "=" + v + ";";
        }
        sorted[id] = fields;
      }
      for (const auto& [id, fields] : sorted) text += "stream " + id + " " + fields + "\n";
      const std::map<std::string, int32_t> kinds(client_->remote_stream_types().begin(),
                                                 client_->remote_stream_types().end());
      for (const auto& [id, kind] : kinds) {
        if (id.rfind("mark-", 0) != 0) text += "kind " + id + "=" + std::to_string(kind) + "\n";
      }
      for (const auto& [owner, ids] : client_->participant_stream_ids()) {
        if (owner != "marker") text += "owner " + owner + "=" + Joined(Strings(ids.begin(), ids.end())) + "\n";
      }
      for (const auto& [ssrc, stream] : client_->sfu_audio_ssrc_streams()) {
        text += "sfu " + std::to_string(ssrc) + "=" + stream->Id() + "\n";
      }
      for (const auto& [msid, groups] : client_->ssrc_groups()) text += "groups " + msid + "\n";
      text += std::string("uplink ") + (client_->uplink_pcc() ? "1" : "0") + " downlink " +
              (client_->downlink_pcc() ? "1" : "0") + "\n";
    });
    return text;
  }

  // ---- The channels ------------------------------------------------------------------------

  std::shared_ptr<FakeOnePcChannel> Link(bool uplink) {
    ConferencePcChannel2Ptr channel;
    OnSdk([&] { channel = uplink ? client_->uplink_pcc() : client_->downlink_pcc(); });
    return std::dynamic_pointer_cast<FakeOnePcChannel>(channel);
  }
  // Both channels ("c1" the uplink, "c2" the downlink) with connection ids.
  void MakeChannels(const std::string& up = "up-1", const std::string& down = "down-1") {
    OnSdk([&] {
      ASSERT_TRUE(client_->InitUplinkPCChannel(PublishParameters{}));
      ASSERT_TRUE(client_->InitDownlinkPCChannel(SubscribeOptions{}));
    });
    auto uplink = Link(true), downlink = Link(false);
    ASSERT_TRUE(uplink && downlink);
    OnSdk([&] {
      uplink->connection_id = up;
      downlink->connection_id = down;
    });
    log_.Clear();
  }

  static Fixture* fixture_;
  static std::string skip_reason_;

  CallLog log_;
  vela::base::CapturingLogSink sink_;
  std::unique_ptr<vela::base::ScopedLogSink> scoped_sink_;
  MvxConfigPtr config_;
  std::shared_ptr<ConferenceClientImpl2> client_;
  std::shared_ptr<SioAppObserver> app_;
  std::mutex fakes_mutex_;
  std::vector<std::shared_ptr<FakeOnePcChannel>> fakes_;
  std::string room_, user_, pid_, bob_;
  int markers_ = 0;
  int pushes_ = 0;
};

inline OnePcSioTest::Fixture* OnePcSioTest::fixture_ = nullptr;
inline std::string OnePcSioTest::skip_reason_;

}  // namespace zuv::conference::test
