// The one-connection mode through the conference fixture: socket.io clients
// logged in to conference_server.js, whose one-connection requests it relays
// to the media server process; the media over raw Plan B peer connections
// (onepc_test_client.h). What the fixture adds: the relays and their
// acknowledgements, "ready" as "progress", the stream records of accepted
// publications for the others, and their removal; the failover to a
// restarted media server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/media_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/media_test_client.h"
#include "testing/media_server/onepc_test_client.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace vela::media_server::test {
namespace onepc_fixture_test {

using zuv::base::SdkThread;
using zuv::signal::test::ConferenceFixture;

constexpr char kChannel[] = "onepc-room";
constexpr int kMicrophoneHz = 660;
constexpr int kWaitMs = 15000;

sio::message::ptr ToSio(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return sio::null_message::create();
    case Json::intValue: return sio::int_message::create(v.asInt64());
    case Json::uintValue: return sio::int_message::create(static_cast<int64_t>(v.asUInt64()));
    case Json::realValue: return sio::double_message::create(v.asDouble());
    case Json::stringValue: return sio::string_message::create(v.asString());
    case Json::booleanValue: return sio::bool_message::create(v.asBool());
    case Json::arrayValue: {
      auto a = sio::array_message::create();
      for (const Json::Value& e : v) a->get_vector().push_back(ToSio(e));
      return a;
    }
    case Json::objectValue: {
      auto o = sio::object_message::create();
      for (const std::string& key : v.getMemberNames()) o->get_map()[key] = ToSio(v[key]);
      return o;
    }
  }
  return sio::null_message::create();
}

Json::Value FromSio(const sio::message::ptr& m) {
  if (!m) return Json::Value();
  switch (m->get_flag()) {
    case sio::message::flag_integer: return Json::Value(static_cast<Json::Int64>(m->get_int()));
    case sio::message::flag_double: return Json::Value(m->get_double());
    case sio::message::flag_string: return Json::Value(m->get_string());
    case sio::message::flag_boolean: return Json::Value(m->get_bool());
    case sio::message::flag_array: {
      Json::Value a(Json::arrayValue);
      for (const auto& e : m->get_vector()) a.append(FromSio(e));
      return a;
    }
    case sio::message::flag_object: {
      Json::Value o(Json::objectValue);
      for (const auto& [key, value] : m->get_map()) o[key] = FromSio(value);
      return o;
    }
    default: return Json::Value();
  }
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(ParseJsonLine(text, &v)) << text;
  return v;
}

Json::Value Description(const std::string& stream, const std::string& track, const SsrcLayer& layer) {
  Json::Value d(Json::objectValue);
  d["trackId"] = track;
  d["msid"] = stream;
  d["attributes"]["name"] = stream;
  Json::Value g(Json::objectValue);
  g["ssrc"] = static_cast<Json::UInt64>(layer.ssrc);
  g["rtxSsrc"] = static_cast<Json::UInt64>(layer.rtx);
  d["uplinkSsrcGroup"].append(g);
  return d;
}

class OnePcFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(0); }
  // The fixture with its failover wait (0: its default).
  void Start(int failover_wait_ms) {
    std::string why;
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    if (!std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) GTEST_SKIP() << "media_server not built";
    SdkThread::Init();
    sdk_started_ = true;
    config_ = std::make_shared<vela::media::MvxConfig>();
    vela::media::MediaFactoryConfig media;
    media.tone_hz = kMicrophoneHz;
    factory_ = vela::media::MediaFactory::Create(media);
    ASSERT_TRUE(factory_);
    ConferenceFixture::Options options;
    options.media_server.binary = VELA_MEDIA_SERVER_BIN;
    options.failover_wait_ms = failover_wait_ms;
    fixture_ = std::make_unique<ConferenceFixture>(options);
    ASSERT_GT(fixture_->port(), 0) << "the fixture or its media server did not start";
  }
  void TearDown() override {
    peers_.clear();
    clients_.clear();
    fixture_.reset();
    factory_.reset();
    if (sdk_started_) SdkThread::Uninit();
  }

  MediaTestClient* Join(const std::string& user) {
    MediaTestClient::Options options;
    options.factory = factory_.get();
    clients_.push_back(std::make_unique<MediaTestClient>(config_, options));
    EXPECT_TRUE(clients_.back()->Login(fixture_->Token(kChannel, user))) << user;
    return clients_.back().get();
  }

  // The request's answer payload; null (and a test failure) when refused.
  Json::Value Ask(MediaTestClient* client, const std::string& event, const Json::Value& body) {
    sio::message::ptr answer;
    std::string error;
    if (!client->Ask(event, ToSio(body), &answer, &error)) {
      ADD_FAILURE() << event << " refused: " << error;
      return Json::Value();
    }
    return FromSio(answer);
  }

  // Connection `id` of `client` on a fresh Plan B peer connection (a
  // failover's re-offer with `failover`).
  PlanBClient* Connect(MediaTestClient* client, const std::string& id, bool uplink, bool failover = false) {
    peers_.push_back(std::make_unique<PlanBClient>(factory_.get(), uplink));
    PlanBClient* peer = peers_.back().get();
    Json::Value body(Json::objectValue);
    body["connectionId"] = id;
    body["direction"] = uplink ? "in" : "out";
    body["sdpOffer"] = peer->Offer();
    body["options"]["supportCVO"] = 1;
    if (failover) body["failover"] = true;
    const Json::Value ack = Ask(client, "create-peer-connection", body);
    EXPECT_EQ(ack["connectionId"], id);
    EXPECT_TRUE(peer->ApplyAnswer(ack["sdpAnswer"].asString()));
    EXPECT_TRUE(client->WaitOtherProgress(id + ":ready", kWaitMs)) << id;
    return peer;
  }

  Json::Value ConnectionStats(const std::string& connection) {
    std::string line;
    if (!fixture_->MediaCall(R"({"op":"stats","connection":")" + connection + "\"}", &line)) return Json::Value();
    return Parse(line)["reply"][1];
  }

  bool sdk_started_ = false;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::unique_ptr<vela::media::MediaFactory> factory_;
  std::unique_ptr<ConferenceFixture> fixture_;
  std::vector<std::unique_ptr<MediaTestClient>> clients_;
  std::vector<std::unique_ptr<PlanBClient>> peers_;
};

TEST_F(OnePcFixtureTest, PublicationsBecomeStreamRecordsThatSubscribersReceive) {
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");
  PlanBClient* uplink = Connect(alice, "conn-alice", true);
  ASSERT_TRUE(uplink);
  ASSERT_TRUE(uplink->Publish(true, "stream-a", "mic-a", {{4101, 0, 0}}));
  ASSERT_TRUE(uplink->Publish(false, "stream-a", "cam-a", {{4102, 4103, 0}}, 480, 270));
  Json::Value request = Parse(R"({"connectionId":"conn-alice","type":"webrtc","media":{}})");
  request["media"]["audio"].append(Description("stream-a", "mic-a", {4101, 4100, 0}));
  request["media"]["video"].append(Description("stream-a", "cam-a", {4102, 4103, 0}));
  const Json::Value ack = Ask(alice, "batch-publish", request);
  ASSERT_TRUE(ack["globalStatus"].isString()) << JsonLine(ack);
  ASSERT_EQ(ack["detailStatus"].size(), 2u);
  std::string audio_session, video_session;
  for (const Json::Value& e : ack["detailStatus"]) {
    EXPECT_EQ(e["code"], 0);
    (e["origin"]["type"] == "audio" ? audio_session : video_session) = e["id"].asString();
  }
  EXPECT_FALSE(ack.isMember("published")) << "the announcement stays in the fixture";

  // Bob sees one record of the stream, in the one-connection form.
  ASSERT_TRUE(bob->WaitStreamEvent("add:stream-a", kWaitMs));
  const Json::Value added = FromSio(bob->stream_added("stream-a"));
  EXPECT_TRUE(added["ts"].isIntegral());
  const Json::Value record = added["data"];
  EXPECT_EQ(record["type"], "forward");
  EXPECT_EQ(record["info"]["owner"], alice->participant_id());
  EXPECT_EQ(record["info"]["attributes"]["name"], "stream-a");
  EXPECT_EQ(record["media"]["audio"]["trackId"], "mic-a");
  EXPECT_EQ(record["media"]["audio"]["msid"], "stream-a");
  EXPECT_EQ(record["media"]["audio"]["format"]["codec"], "opus");
  EXPECT_EQ(record["media"]["video"]["trackId"], "cam-a");
  EXPECT_EQ(record["media"]["video"]["source"], "camera");
  const Json::Value video_group = record["media"]["video"]["ssrcGroup"][0];
  const Json::Value audio_group = record["media"]["audio"]["ssrcGroup"][0];
  ASSERT_GT(video_group["ssrc"].asUInt64(), 0u);
  ASSERT_GT(video_group["rtxSsrc"].asUInt64(), 0u);
  ASSERT_GT(audio_group["ssrc"].asUInt64(), 0u);
  EXPECT_EQ(record["media"]["video"]["ssrc"][0], video_group["ssrc"]);
  EXPECT_FALSE(alice->WaitStreamEvent("add:stream-a", 200)) << "the owner gets no record of its own";

  // The server counts alice's frames on her ssrcs (the fixture's relay of "stats").
  ASSERT_TRUE(Eventually([&] { return ConnectionStats("conn-alice")["ssrcs"]["4102"]["frames"].asInt() >= 10; },
                         kWaitMs));

  // Bob subscribes on his downlink with the record's ssrcs.
  PlanBClient* downlink = Connect(bob, "conn-bob", false);
  ASSERT_TRUE(downlink);
  Json::Value subscribe = Parse(R"({"connectionId":"conn-bob","media":{}})");
  Json::Value a(Json::objectValue);
  a["from"] = "stream-a";
  a["trackId"] = "mic-a";
  a["ssrcGroup"].append(audio_group);
  subscribe["media"]["audio"].append(a);
  Json::Value v(Json::objectValue);
  v["from"] = "stream-a";
  v["trackId"] = "cam-a";
  v["ssrcGroup"].append(video_group);
  subscribe["media"]["video"].append(v);
  const Json::Value subscribed = Ask(bob, "batch-subscribe", subscribe);
  ASSERT_EQ(subscribed["detailStatus"].size(), 2u) << JsonLine(subscribed);
  std::string bob_video_session;
  for (const Json::Value& e : subscribed["detailStatus"]) {
    EXPECT_EQ(e["code"], 0);
    EXPECT_EQ(e["origin"]["id"], "stream-a");
    if (e["origin"]["type"] == "video") bob_video_session = e["id"].asString();
  }
  const SsrcLayer video_layer{static_cast<uint32_t>(video_group["ssrc"].asUInt64()),
                              static_cast<uint32_t>(video_group["rtxSsrc"].asUInt64()), 0};
  ASSERT_TRUE(downlink->Receive(
      {LayerParams("rx-a", "stream-a", {static_cast<uint32_t>(audio_group["ssrc"].asUInt64()), 0, 0}, true)},
      {LayerParams("rx-v", "stream-a", video_layer, false)}));
  ASSERT_TRUE(Eventually([&] { return downlink->video("rx-v")->figures().readable >= 10; }, 20000));
  EXPECT_EQ(downlink->video("rx-v")->figures().width, 480);
  ASSERT_TRUE(Eventually([&] { return downlink->audio("rx-a")->blocks() >= 100; }, 10000));
  EXPECT_NEAR(downlink->audio("rx-a")->Tone().frequency_hz, kMicrophoneHz, 30);

  // Controls of one-connection sessions, by their owners only.
  sio::message::ptr answer;
  std::string error;
  EXPECT_FALSE(bob->Ask("stream-control", ToSio(Parse(R"({"id":")" + video_session +
                                                   R"(","operation":"pause","data":"video"})")),
                        &answer, &error));
  ASSERT_FALSE(Ask(alice, "stream-control",
                   Parse(R"({"id":")" + video_session + R"(","operation":"pause","data":"video"})"))
                   .isMember("error"));
  EXPECT_TRUE(bob->WaitStreamEvent("update:stream-a:video.status=inactive", kWaitMs));
  Ask(bob, "subscription-control", Parse(R"({"id":")" + bob_video_session + R"(","operation":"play","data":"video"})"));

  // Withdrawn track by track: the record loses its video, then goes.
  Json::Value unpublish = Parse(R"({"connectionId":"conn-alice"})");
  unpublish["video"].append(video_session);
  ASSERT_EQ(Ask(alice, "batch-unpublish", unpublish)["detailStatus"][0]["code"], 0);
  ASSERT_TRUE(Eventually([&] {
    const Json::Value r = FromSio(bob->stream_record("stream-a"));
    return r.isObject() && r["media"].isMember("audio") && !r["media"].isMember("video");
  }, kWaitMs));
  unpublish = Parse(R"({"connectionId":"conn-alice"})");
  unpublish["audio"].append(audio_session);
  ASSERT_EQ(Ask(alice, "batch-unpublish", unpublish)["detailStatus"][0]["code"], 0);
  EXPECT_TRUE(bob->WaitStreamEvent("remove:stream-a", kWaitMs));
}

// A camera published in two layers, its description naming a third one it
// does not send (inactive, no ssrc), as the engine writes it: the record
// offers the two sent sizes (the largest as "parameters", the other as
// "optional"), a subscription asking for the small one gets it, and its
// owner's "update" through the fixture moves it to the large one.
TEST_F(OnePcFixtureTest, ALayeredPublicationOffersEveryLayerItSendsAndUpdatesMoveTheSubscription) {
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");
  PlanBClient* uplink = Connect(alice, "conn-alice", true);
  ASSERT_TRUE(uplink);
  const std::vector<SsrcLayer> layers = {{4201, 4202, 0}, {4211, 4212, 0}};
  ASSERT_TRUE(uplink->Publish(false, "stream-l", "cam-l", layers, 640, 360));
  Json::Value video = Description("stream-l", "cam-l", layers[0]);
  video["uplinkSsrcGroup"].append(Parse(R"({"ssrc":4211,"rtxSsrc":4212})"));
  video["ssrcParameters"] = Parse(R"([
      {"active":false,"ssrc":0,"resolution":{"width":160,"height":90},"framerate":15},
      {"active":true,"ssrc":4201,"resolution":{"width":320,"height":180},"framerate":15},
      {"active":true,"ssrc":4211,"resolution":{"width":640,"height":360},"framerate":15}])");
  Json::Value request = Parse(R"({"connectionId":"conn-alice","type":"webrtc","media":{}})");
  request["media"]["video"].append(video);
  const Json::Value ack = Ask(alice, "batch-publish", request);
  ASSERT_EQ(ack["detailStatus"].size(), 1u) << JsonLine(ack);

  ASSERT_TRUE(bob->WaitStreamEvent("add:stream-l", kWaitMs));
  const Json::Value record = FromSio(bob->stream_record("stream-l"));
  const Json::Value& offered = record["media"]["video"];
  EXPECT_EQ(offered["parameters"]["resolution"], Parse(R"({"width":640,"height":360})")) << JsonLine(record);
  EXPECT_EQ(offered["optional"]["parameters"]["resolution"], Parse(R"([{"width":320,"height":180}])"))
      << JsonLine(record);

  PlanBClient* downlink = Connect(bob, "conn-bob", false);
  ASSERT_TRUE(downlink);
  Json::Value subscribe = Parse(R"({"connectionId":"conn-bob","media":{}})");
  Json::Value v =
      Parse(R"({"from":"stream-l","trackId":"cam-l","parameters":{"resolution":{"width":320,"height":180}}})");
  v["ssrcGroup"] = offered["ssrcGroup"];
  subscribe["media"]["video"].append(v);
  const Json::Value subscribed = Ask(bob, "batch-subscribe", subscribe);
  ASSERT_EQ(subscribed["detailStatus"].size(), 1u) << JsonLine(subscribed);
  ASSERT_EQ(subscribed["detailStatus"][0]["code"], 0) << JsonLine(subscribed);
  const std::string session = subscribed["detailStatus"][0]["id"].asString();
  const Json::Value group = offered["ssrcGroup"][0];
  ASSERT_TRUE(downlink->Receive({}, {LayerParams("rx-v", "stream-l",
                                                 {static_cast<uint32_t>(group["ssrc"].asUInt64()),
                                                  static_cast<uint32_t>(group["rtxSsrc"].asUInt64()), 0},
                                                 false)}));
  auto received = downlink->video("rx-v");
  ASSERT_TRUE(Eventually([&] { return received->figures().readable >= 10; }, 20000));
  EXPECT_EQ(received->figures().width, 320);

  // Only the subscription's owner may update it.
  Json::Value update = Parse(R"({"operation":"update","data":{"video":{"from":"stream-l",
      "parameters":{"resolution":{"width":640,"height":360}}}}})");
  update["id"] = session;
  sio::message::ptr answer;
  std::string error;
  EXPECT_FALSE(alice->Ask("subscription-control", ToSio(update), &answer, &error));
  Ask(bob, "subscription-control", update);
  EXPECT_TRUE(Eventually([&] { return received->figures().width == 640; }, 10000)) << received->figures().width;
  const int readable = received->figures().readable;
  EXPECT_TRUE(Eventually([&] { return received->figures().readable >= readable + 10; }, 10000));
  EXPECT_EQ(received->figures().width, 640);
}

TEST_F(OnePcFixtureTest, FaultsReachTheClientAndLeavingRemovesTheRecords) {
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");
  ASSERT_TRUE(Connect(alice, "conn-a", true));
  Json::Value request = Parse(R"({"connectionId":"conn-a","type":"webrtc","media":{}})");
  request["media"]["audio"].append(Description("stream-f", "mic-f", {5101, 0, 0}));
  request["media"]["video"].append(Description("stream-f", "cam-f", {5102, 5103, 0}));

  // A queued knob through the fixture's "media" command: the next
  // batch-publish refuses the video item; only the audio is announced.
  ASSERT_TRUE(fixture_->MediaKnob("batch-publish", R"({"refuse":[{"track":"cam-f","code":7,"msg":"busy"}]})"));
  const Json::Value ack = Ask(alice, "batch-publish", request);
  ASSERT_EQ(ack["detailStatus"].size(), 2u) << JsonLine(ack);
  for (const Json::Value& e : ack["detailStatus"]) {
    EXPECT_EQ(e["code"], e["origin"]["id"] == "cam-f" ? 7 : 0) << JsonLine(e);
  }
  ASSERT_TRUE(bob->WaitStreamEvent("add:stream-f", kWaitMs));
  const Json::Value record = FromSio(bob->stream_record("stream-f"));
  EXPECT_TRUE(record["media"].isMember("audio"));
  EXPECT_FALSE(record["media"].isMember("video"));

  // A failure reaches the client as the request's failure.
  ASSERT_TRUE(fixture_->MediaKnob("batch-publish", R"({"failure":"RoomBusy"})"));
  sio::message::ptr answer;
  std::string error;
  EXPECT_FALSE(alice->Ask("batch-publish", ToSio(request), &answer, &error));
  EXPECT_NE(error.find("RoomBusy"), std::string::npos) << error;
  // A malformed envelope is handed over as it is.
  ASSERT_TRUE(fixture_->MediaKnob("batch-publish", R"({"envelope":"detail_object"})"));
  request["media"]["audio"][0]["uplinkSsrcGroup"][0]["ssrc"] = 5201;
  request["media"]["video"][0]["uplinkSsrcGroup"][0]["ssrc"] = 5202;
  request["media"]["video"][0]["uplinkSsrcGroup"][0]["rtxSsrc"] = 5203;
  EXPECT_TRUE(Ask(alice, "batch-publish", request)["detailStatus"].isObject());
  // Another participant's connection is not one's own.
  EXPECT_FALSE(bob->Ask("batch-publish", ToSio(request), &answer, &error));

  // Alice leaves: her record goes, and so does her connection at the server.
  ASSERT_TRUE(fixture_->DropClient(alice->participant_id(), "kick"));
  EXPECT_TRUE(bob->WaitStreamEvent("remove:stream-f", kWaitMs));
  EXPECT_TRUE(Eventually([&] { return ConnectionStats("conn-a").isNull(); }, kWaitMs));
}

// ---- Failover ------------------------------------------------------------------------------------

// Alice publishes a microphone and a camera on her uplink, bob receives both
// on his downlink, then alice publishes a second microphone; the sessions
// and the record's ssrcs as they were given.
struct FailoverCall {
  MediaTestClient* alice = nullptr;
  MediaTestClient* bob = nullptr;
  PlanBClient* uplink = nullptr;
  std::string audio_session, video_session, later_session;
  Json::Value audio_group, video_group;
};

class OnePcFixtureFailoverTest : public OnePcFixtureTest {
 protected:
  void SetUp() override {}

  void StartCall(FailoverCall& call) {
    call.alice = Join("alice");
    call.bob = Join("bob");
    call.uplink = Connect(call.alice, "conn-alice", true);
    ASSERT_TRUE(call.uplink);
    ASSERT_TRUE(Publish(call.uplink));
    Json::Value request = Parse(R"({"connectionId":"conn-alice","type":"webrtc","media":{}})");
    request["media"]["audio"].append(Description("stream-a", "mic-a", {6101, 0, 0}));
    request["media"]["video"].append(Description("stream-a", "cam-a", {6102, 6103, 0}));
    const Json::Value ack = Ask(call.alice, "batch-publish", request);
    ASSERT_EQ(ack["detailStatus"].size(), 2u) << JsonLine(ack);
    for (const Json::Value& e : ack["detailStatus"]) {
      (e["origin"]["type"] == "audio" ? call.audio_session : call.video_session) = e["id"].asString();
    }
    ASSERT_TRUE(call.bob->WaitStreamEvent("add:stream-a", kWaitMs));
    const Json::Value record = FromSio(call.bob->stream_record("stream-a"));
    call.audio_group = record["media"]["audio"]["ssrcGroup"][0];
    call.video_group = record["media"]["video"]["ssrcGroup"][0];
    ASSERT_NO_FATAL_FAILURE(Subscribe(call, "conn-bob", false));
    Json::Value later = Parse(R"({"connectionId":"conn-alice","type":"webrtc","media":{}})");
    later["media"]["audio"].append(Description("stream-c", "mic-c", {6201, 0, 0}));
    const Json::Value later_ack = Ask(call.alice, "batch-publish", later);
    ASSERT_EQ(later_ack["detailStatus"].size(), 1u) << JsonLine(later_ack);
    call.later_session = later_ack["detailStatus"][0]["id"].asString();
    ASSERT_TRUE(call.bob->WaitStreamEvent("add:stream-c", kWaitMs));
  }

  static bool Publish(PlanBClient* uplink) {
    return uplink->Publish(true, "stream-a", "mic-a", {{6101, 0, 0}}) &&
           uplink->Publish(false, "stream-a", "cam-a", {{6102, 6103, 0}}, 480, 270);
  }

  // Bob's downlink `id` subscribes both tracks with the record's ssrcs and
  // decodes the camera on them.
  void Subscribe(FailoverCall& call, const std::string& id, bool failover,
                 std::vector<std::string>* sessions = nullptr) {
    PlanBClient* downlink = Connect(call.bob, id, false, failover);
    ASSERT_TRUE(downlink);
    Json::Value subscribe = Parse(R"({"media":{}})");
    subscribe["connectionId"] = id;
    for (const char* kind : {"audio", "video"}) {
      Json::Value e(Json::objectValue);
      e["from"] = "stream-a";
      e["trackId"] = std::string(kind) == "audio" ? "mic-a" : "cam-a";
      e["ssrcGroup"].append(std::string(kind) == "audio" ? call.audio_group : call.video_group);
      subscribe["media"][kind].append(e);
    }
    const Json::Value subscribed = Ask(call.bob, "batch-subscribe", subscribe);
    ASSERT_EQ(subscribed["detailStatus"].size(), 2u) << JsonLine(subscribed);
    for (const Json::Value& e : subscribed["detailStatus"]) {
      EXPECT_EQ(e["code"], 0) << JsonLine(e);
      if (sessions) sessions->push_back(e["id"].asString());
    }
    const auto ssrc = [](const Json::Value& g, const char* key) { return static_cast<uint32_t>(g[key].asUInt64()); };
    const SsrcLayer video{ssrc(call.video_group, "ssrc"), ssrc(call.video_group, "rtxSsrc"), 0};
    ASSERT_TRUE(downlink->Receive({LayerParams("rx-a", "stream-a", {ssrc(call.audio_group, "ssrc"), 0, 0}, true)},
                                  {LayerParams("rx-v", "stream-a", video, false)}));
    EXPECT_TRUE(Eventually([&] { return downlink->video("rx-v")->figures().readable >= 10; }, 20000));
  }

  std::set<std::string> ConnectionIds() {
    std::set<std::string> ids;
    for (const auto& c : fixture_->OnePcConnections()) ids.insert(c.id);
    return ids;
  }
};

// The media server restarted: the fixture keeps the records and tells each
// owner to re-offer its connections, the uplink first. The uplink's
// re-offer is answered with its publications back at the new server on their
// ssrcs; a downlink re-offered under a new id replaces the old one and gets
// the camera on the ssrcs of the record it had. Nobody sees the stream end,
// and the sessions keep their names: alice's controls and withdrawal still
// work with them, and bob's new subscriptions are named apart from them
// (the new server numbers its sessions afresh, so one of them has the name
// of alice's later one).
TEST_F(OnePcFixtureFailoverTest, ARestartedMediaServerGetsTheRecordsBackUnderTheNamesTheClientsHold) {
  Start(0);
  if (IsSkipped()) return;
  FailoverCall call;
  ASSERT_NO_FATAL_FAILURE(StartCall(call));
  ASSERT_TRUE(fixture_->RestartMediaServer());
  EXPECT_EQ(fixture_->FailoverReoffers(call.alice->participant_id()), std::vector<std::string>{"conn-alice"});
  EXPECT_EQ(fixture_->FailoverReoffers(call.bob->participant_id()), std::vector<std::string>{"conn-bob"});

  PlanBClient* uplink = Connect(call.alice, "conn-alice", true, true);
  ASSERT_TRUE(uplink);
  ASSERT_TRUE(Publish(uplink));
  EXPECT_TRUE(Eventually([&] { return ConnectionStats("conn-alice")["ssrcs"]["6102"]["frames"].asInt() >= 10; },
                         kWaitMs))
      << JsonLine(ConnectionStats("conn-alice"));
  std::vector<std::string> sessions;
  ASSERT_NO_FATAL_FAILURE(Subscribe(call, "conn-bob-2", true, &sessions));
  EXPECT_EQ(ConnectionIds(), (std::set<std::string>{"conn-alice", "conn-bob-2"}));
  for (const std::string& s : sessions) {
    EXPECT_NE(s, call.audio_session);
    EXPECT_NE(s, call.video_session);
    EXPECT_NE(s, call.later_session);
  }
  EXPECT_FALSE(call.bob->WaitStreamEvent("remove:stream-a", 0));
  ASSERT_FALSE(Ask(call.alice, "stream-control",
                   Parse(R"({"id":")" + call.later_session + R"(","operation":"pause","data":"audio"})"))
                   .isMember("error"));
  EXPECT_TRUE(call.bob->WaitStreamEvent("update:stream-c:audio.status=inactive", kWaitMs));

  ASSERT_FALSE(Ask(call.alice, "stream-control",
                   Parse(R"({"id":")" + call.video_session + R"(","operation":"pause","data":"video"})"))
                   .isMember("error"));
  EXPECT_TRUE(call.bob->WaitStreamEvent("update:stream-a:video.status=inactive", kWaitMs));
  Json::Value unpublish = Parse(R"({"connectionId":"conn-alice"})");
  unpublish["audio"].append(call.audio_session);
  unpublish["video"].append(call.video_session);
  const Json::Value ack = Ask(call.alice, "batch-unpublish", unpublish);
  ASSERT_EQ(ack["detailStatus"].size(), 2u) << JsonLine(ack);
  for (const Json::Value& e : ack["detailStatus"]) {
    EXPECT_EQ(e["code"], 0) << JsonLine(e);
    EXPECT_TRUE(e["id"] == call.audio_session || e["id"] == call.video_session) << JsonLine(e);
  }
  EXPECT_TRUE(call.bob->WaitStreamEvent("remove:stream-a", kWaitMs));
}

// Nobody re-offers within the failover wait: the connections end as
// without a failover, their owners told of the error, the publication
// removed for the others.
TEST_F(OnePcFixtureFailoverTest, ConnectionsNotReofferedInTimeEndWithTheirPublications) {
  constexpr int kFailoverWaitMs = 1500;
  Start(kFailoverWaitMs);
  if (IsSkipped()) return;
  FailoverCall call;
  ASSERT_NO_FATAL_FAILURE(StartCall(call));
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(fixture_->RestartMediaServer());
  EXPECT_FALSE(fixture_->FailoverReoffers(call.alice->participant_id()).empty());
  EXPECT_FALSE(call.bob->WaitStreamEvent("remove:stream-a", kFailoverWaitMs / 2));
  EXPECT_TRUE(call.bob->WaitStreamEvent("remove:stream-a", kWaitMs));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(kFailoverWaitMs));
  EXPECT_TRUE(call.alice->WaitOtherProgress("conn-alice:error", kWaitMs));
  EXPECT_TRUE(call.bob->WaitOtherProgress("conn-bob:error", kWaitMs));
  EXPECT_TRUE(ConnectionIds().empty());
}

}  // namespace onepc_fixture_test
}  // namespace vela::media_server::test
