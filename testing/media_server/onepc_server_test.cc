// The media server's one-connection mode: the request readers and envelope
// shapes on their own, then the server in process driven in its JSON lines
// by raw Plan B peer connections that negotiate as the one-connection
// channel does (onepc_test_client.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media_engine/pc/media_factory.h"
#include "testing/media_server/onepc_server.h"
#include "pc/session_description.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/onepc_messages.h"
#include "testing/media_server/onepc_test_client.h"

namespace vela::media_server::test {
namespace onepc_test {

// Reports malformed text with EXPECT because ASSERT cannot be used in a function that returns a
// value. The running test is marked failed but goes on with whatever the reader left in the value,
// so a bad literal can cause further failures after this one.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(ParseJsonLine(text, &v)) << text;
  return v;
}

// ---- Request reading ----------------------------------------------------------------

TEST(OnePcMessagesTest, PublishItemsAreCheckedOneByOne) {
  // One row of the table. The expected errors are in the reader's output order, audio items before
  // video items, so a row with both kinds lists the audio outcome first.
  struct Case {
    const char* name;
    const char* media;
    std::vector<std::string> errors;  // per item, "" for a taken one
  };
  // The ssrc rows sit at the edges of the 32-bit range: 0 is refused, and 4294967296 is 2 to the
  // 32nd, one more than the largest value that fits. Rows with a repeated ssrc show that
  // uniqueness holds within a group, across audio and video, and against ssrcs already in use.
  const Case cases[] = {
      {"one layer with rtx", R"({"video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":5,"rtxSsrc":6}]}]})", {""}},
      {"rtx 0 is no rtx", R"({"video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":5,"rtxSsrc":0}]}]})", {""}},
      {"ssrc 0", R"({"video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":0}]}]})", {"bad ssrc"}},
      {"ssrc above 32 bits", R"({"video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":4294967296}]}]})",
       {"bad ssrc"}},
      {"negative ssrc", R"({"audio":[{"trackId":"a","msid":"s","uplinkSsrcGroup":[{"ssrc":-3}]}]})", {"bad ssrc"}},
      {"floating ssrc", R"({"audio":[{"trackId":"a","msid":"s","uplinkSsrcGroup":[{"ssrc":3.5}]}]})", {"bad ssrc"}},
      {"rtx = primary", R"({"video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":5,"rtxSsrc":5}]}]})",
       {"duplicate ssrc 5"}},
      {"audio = video, the later item refused",
       R"({"audio":[{"trackId":"a","msid":"s","uplinkSsrcGroup":[{"ssrc":9,"rtxSsrc":10}]}],
           "video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":9}]}]})",
       {"", "duplicate ssrc 9"}},
      {"already in use on the connection", R"({"video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":77}]}]})",
       {"duplicate ssrc 77"}},
      {"no track id, no msid, not an object",
       R"({"video":[{"msid":"s","uplinkSsrcGroup":[{"ssrc":1}]},{"trackId":"v","uplinkSsrcGroup":[{"ssrc":2}]},3]})",
       {"no trackId", "no msid", "not a track description"}},
      {"audio with two groups", R"({"audio":[{"trackId":"a","msid":"s","uplinkSsrcGroup":[{"ssrc":1},{"ssrc":2}]}]})",
       {"too many ssrc groups"}},
      {"five video layers",
       R"({"video":[{"trackId":"v","msid":"s","uplinkSsrcGroup":[{"ssrc":1},{"ssrc":2},{"ssrc":3},{"ssrc":4},{"ssrc":5}]}]})",
       {"too many ssrc groups"}},
      {"no groups", R"({"video":[{"trackId":"v","msid":"s"}]})", {"no uplinkSsrcGroup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // True selects the publish form of a request, and the set holds the ssrcs already in use on
    // the connection. 77 is passed for every row, but only the row that asks for 77 is refused for
    // it.
    const std::vector<TrackRequest> items = ReadTrackRequests(Parse(c.media), true, {77});
    // The sizes must match before the loop runs, since it indexes both lists with the same i. A
    // refused item still has its place in the result, so the error count equals the item count.
    ASSERT_EQ(items.size(), c.errors.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].error, c.errors[i]) << i;
  }
}

TEST(OnePcMessagesTest, LayersSizesAndSubscribeSsrcsAreRead) {
  // Two layers of one track, each with three ssrcs of its own. The sizes come from the separate
  // "ssrcParameters" list and are joined to the layers by primary ssrc, not by position, which is
  // why the check below looks up key 4 to find 640x360.
  const auto items = ReadTrackRequests(
      Parse(R"({"video":[{"trackId":"v","msid":"s",
          "uplinkSsrcGroup":[{"ssrc":1,"rtxSsrc":2,"fecSsrc":3},{"ssrc":4,"rtxSsrc":5,"fecSsrc":6}],
          "ssrcParameters":[{"ssrc":1,"resolution":{"width":320,"height":180}},
                            {"ssrc":4,"resolution":{"width":640,"height":360}}]}]})"),
      true, {});
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].error, "");
  EXPECT_EQ(items[0].layers, (std::vector<SsrcLayer>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(items[0].sizes.at(4), std::make_pair(640, 360));

  // The subscribe form, selected by false. The ssrcs lie above 2147483647, so a reader going
  // through a signed 32-bit integer would lose them. The text lists video first, yet the audio
  // item is expected at index 0 and the two video items at 1 and 2.
  const auto subscribed = ReadTrackRequests(
      Parse(R"({"video":[{"trackId":"v","from":"s","subSsrcGroup":{"ssrc":2147483649,"rtxSsrc":2147483650}},
                         {"trackId":"w","from":"s","subSsrcGroup":{"ssrc":0}}],
                "audio":[{"trackId":"a","from":"s","ssrcGroup":[]}]})"),
      false, {});
  ASSERT_EQ(subscribed.size(), 3u);
  EXPECT_TRUE(subscribed[0].audio);
  // An empty "ssrcGroup" is accepted and leaves the item without layers. That is the state in
  // which the server falls back to the ssrcs announced for the track.
  EXPECT_TRUE(subscribed[0].layers.empty());
  EXPECT_EQ(subscribed[1].layers, (std::vector<SsrcLayer>{{2147483649u, 2147483650u, 0}}));
  // A group that is present but has ssrc 0 is an error of its own. It must not be treated like a
  // missing group, which would fall back to the announced ssrcs without telling the client.
  EXPECT_EQ(subscribed[2].error, "bad subSsrcGroup");
}

TEST(OnePcMessagesTest, ReceiveParamsReplaceClashingStreams) {
  // Video keeps FID and FEC-FR; audio only its primary ssrc.
  const cricket::StreamParams video = LayerParams("v#1", "s", {1, 2, 3}, false);
  // The order matters as well as the content: primary, then retransmission, then FEC. The primary
  // has to come first because first_ssrc(), used further down, returns the front of this list.
  EXPECT_EQ(video.ssrcs, (std::vector<uint32_t>{1, 2, 3}));
  uint32_t partner = 0;
  EXPECT_TRUE(video.GetFidSsrc(1, &partner));
  EXPECT_EQ(partner, 2u);
  EXPECT_TRUE(video.GetFecFrSsrc(1, &partner));
  EXPECT_EQ(partner, 3u);
  EXPECT_EQ(video.first_stream_id(), "s");
  // The layer carries a second ssrc, 8, on purpose. With the audio flag set it must be dropped
  // from the ssrc list and must leave no group behind.
  const cricket::StreamParams audio = LayerParams("a", "s", {7, 8, 0}, true);
  EXPECT_EQ(audio.ssrcs, (std::vector<uint32_t>{7}));
  EXPECT_TRUE(audio.ssrc_groups.empty());

  // A description with one clash of each sort: the audio section already has ssrc 7, and the video
  // section has a stream on another ssrc, 60, under the id "v#1" that the new video stream uses.
  // Ssrc 50 clashes with nothing and must survive.
  cricket::SessionDescription description;
  auto audio_section = std::make_unique<cricket::AudioContentDescription>();
  audio_section->AddStream(cricket::StreamParams::CreateLegacy(7));  // clashes by ssrc
  audio_section->AddStream(cricket::StreamParams::CreateLegacy(50));
  description.AddContent("0", cricket::MediaProtocolType::kRtp, std::move(audio_section));
  auto video_section = std::make_unique<cricket::VideoContentDescription>();
  cricket::StreamParams same_id = cricket::StreamParams::CreateLegacy(60);
  same_id.id = "v#1";  // clashes by id
  video_section->AddStream(same_id);
  description.AddContent("1", cricket::MediaProtocolType::kRtp, std::move(video_section));
  // A clashing stream is removed and the new one is appended after those that stay. Audio
  // therefore goes from 7, 50 to 50, 7, and video from 60 to 1, with the section sizes unchanged.
  ReplaceStreams(&description, {audio}, {video});
  const auto& a = description.contents()[0].media_description()->streams();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].first_ssrc(), 50u);
  EXPECT_EQ(a[1].first_ssrc(), 7u);
  const auto& v = description.contents()[1].media_description()->streams();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first_ssrc(), 1u);
}

TEST(OnePcMessagesTest, MalformedEnvelopesBreakOneRuleEach) {
  const Json::Value good = Envelope(Parse(R"([{"id":"s1","msg":"ok","code":0,"origin":{"type":"audio","id":"a"}},
                                             {"id":"s2","msg":"ok","code":0,"origin":{"type":"video","id":"v"}},
                                             {"id":"s3","msg":"ok","code":0,"origin":{"type":"video","id":"w"}},
                                             {"id":"s4","msg":"ok","code":0,"origin":{"type":"video","id":"x"}}])"));
  // The sound envelope is checked first, because the shapes below are described by what they
  // change in it. "global_number", for one, means something only if the status was a string to
  // begin with.
  ASSERT_TRUE(good["globalStatus"].isString());
  struct Case {
    const char* shape;
    std::function<bool(const Json::Value&)> holds;
  };
  const Case cases[] = {
      {"array", [](const Json::Value& v) { return v.isArray() && v[0]["detailStatus"].isArray(); }},
      {"string", [](const Json::Value& v) { return v.isString(); }},
      {"no_global", [](const Json::Value& v) { return !v.isMember("globalStatus") && v["detailStatus"].size() == 4; }},
      {"global_number", [](const Json::Value& v) { return v["globalStatus"].isNumeric() && v["detailStatus"].isArray(); }},
      {"no_detail", [](const Json::Value& v) { return v["globalStatus"].isString() && !v.isMember("detailStatus"); }},
      {"detail_object", [](const Json::Value& v) { return v["detailStatus"].isObject(); }},
      {"bad_entries",
       [](const Json::Value& v) {
         // This shape breaks each of the four entries in a different way: a fractional code, a
         // numeric id, no origin, and an origin that is a string. The sound envelope needs four
         // entries for that. The isIntegral test is needed because JsonCpp's isDouble is also true
         // for whole numbers.
         const Json::Value& d = v["detailStatus"];
         return d.size() == 4 && d[0]["code"].isDouble() && !d[0]["code"].isIntegral() && d[1]["id"].isInt() &&
                !d[2].isMember("origin") && d[3]["origin"].isString();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    EXPECT_TRUE(c.holds(MalformedEnvelope(c.shape, good))) << JsonLine(MalformedEnvelope(c.shape, good));
  }
  // An unknown shape name gives null and not the sound envelope, so a misspelt name in a table
  // cannot pass as a fault that was applied.
  EXPECT_TRUE(MalformedEnvelope("no such shape", good).isNull());
}

// ---- The server with Plan B clients --------------------------------------------------

constexpr int kMicrophoneHz = 660;
// Upper limit, in milliseconds, for the waits on a connection coming up.
constexpr int kConnectMs = 15000;

// Writes rtx and FEC only when they are not 0, so {7001, 0, 0} becomes {"ssrc":7001}. The primary
// ssrc is written even when it is 0, which the test of refused ssrcs depends on to send an invalid
// one.
Json::Value Group(const SsrcLayer& l) {
  Json::Value g(Json::objectValue);
  g["ssrc"] = static_cast<Json::UInt64>(l.ssrc);
  if (l.rtx) g["rtxSsrc"] = static_cast<Json::UInt64>(l.rtx);
  if (l.fec) g["fecSsrc"] = static_cast<Json::UInt64>(l.fec);
  return g;
}

// A track description as the channel writes it: "trackId", "msid",
// "uplinkSsrcGroup" and, for video, "ssrcParameters" with the layer sizes.
Json::Value Description(const std::string& stream, const std::string& track, const std::vector<SsrcLayer>& layers,
                        const std::vector<int>& widths = {}) {
  Json::Value d(Json::objectValue);
  d["trackId"] = track;
  d["msid"] = stream;
  // Set explicitly so that a description without layers still carries an empty array instead of
  // lacking the member.
  d["uplinkSsrcGroup"] = Json::Value(Json::arrayValue);
  for (const SsrcLayer& l : layers) d["uplinkSsrcGroup"].append(Group(l));
  // Stops at the shorter of the two lists. With no widths given, as for audio, "ssrcParameters" is
  // not written at all.
  for (size_t i = 0; i < widths.size() && i < layers.size(); ++i) {
    Json::Value p(Json::objectValue);
    p["ssrc"] = static_cast<Json::UInt64>(layers[i].ssrc);
    p["resolution"]["width"] = widths[i];
    // The sizes are 16:9 in whole numbers: width 320 gives height 180, 640 gives 360 and 1280
    // gives 720.
    p["resolution"]["height"] = widths[i] * 9 / 16;
    p["framerate"] = 15;
    d["ssrcParameters"].append(p);
  }
  return d;
}

// Each test gets its own media factory and its own server, and drives the server through JSON
// requests while Plan B clients carry the media. The helpers report failures with ASSERT, which
// only leaves the helper itself, so a test has to wrap calls to the void ones in
// ASSERT_NO_FATAL_FAILURE to stop as well.
class OnePcServerTest : public ::testing::Test {
 protected:
  // The tone is set on the factory, so clients made from it play the same microphone frequency. A
  // test that needs speakers it can tell apart by ear has to make a second factory.
  void SetUp() override {
    vela::media::MediaFactoryConfig media;
    media.tone_hz = kMicrophoneHz;
    factory_ = vela::media::MediaFactory::Create(media);
    ASSERT_TRUE(factory_);
    server_ = std::make_unique<OnePcServerLink>();
    ASSERT_TRUE(server_->ok());
  }
  // Clients go first because they were given a plain pointer to the factory. The factory goes
  // last, when neither a client nor the server is left.
  void TearDown() override {
    clients_.clear();
    server_.reset();
    factory_.reset();
  }

  // Returns a borrowed pointer; clients_ owns the client. The pointer stays good while more
  // clients are added, since the vector moves the unique_ptrs and not the clients, and it ends
  // with clients_.clear().
  PlanBClient* NewClient(bool uplink) {
    clients_.push_back(std::make_unique<PlanBClient>(factory_.get(), uplink));
    EXPECT_TRUE(clients_.back()->ok());
    return clients_.back().get();
  }

  Json::Value CreateRequest(const std::string& id, const std::string& direction, const std::string& offer,
                            const Json::Value& knob = Json::Value()) {
    Json::Value body(Json::objectValue);
    body["op"] = "create-peer-connection";
    body["connectionId"] = id;
    body["direction"] = direction;
    body["sdpOffer"] = offer;
    body["options"]["supportCVO"] = 1;
    // A null knob is left out of the request, so the server goes on to look for one queued for
    // this op. A knob in the request itself takes precedence over the queue.
    if (!knob.isNull()) body["knob"] = knob;
    return body;
  }

  // Creates connection `id` for `client` and applies the answer. `owner`:
  // its "participant" and "channel", as the fixture names them.
  void Connect(PlanBClient* client, const std::string& id, bool uplink,
               const std::pair<std::string, std::string>& owner = {}) {
    // The whole handshake: the client's offer goes into the request, and the answer in the
    // acknowledgement goes back to the client. It returns once the answer is applied, without
    // waiting for the connection to come up, so a test that needs media or the "ready" event has
    // to wait for it.
    const std::string offer = client->Offer();
    ASSERT_FALSE(offer.empty());
    Json::Value request = CreateRequest(id, uplink ? "in" : "out", offer);
    // An owner is named only when given. The conference mixes read both names: the channel decides
    // which publications go in, the participant which ones a listener does not get.
    if (!owner.first.empty()) request["participant"] = owner.first;
    if (!owner.second.empty()) request["channel"] = owner.second;
    const Json::Value reply = server_->Call(request);
    ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
    ASSERT_EQ(reply[1]["connectionId"], id);
    ASSERT_TRUE(client->ApplyAnswer(reply[1]["sdpAnswer"].asString()));
  }

  // Returns the whole reply list: [0] is "ok" or "error", [1] the acknowledgement or the error
  // text, and [2] the announcement where there is one. It fits publish and subscribe requests;
  // removals name their sessions outside "media", and selective subscriptions need "properties",
  // so those are built by hand in the tests.
  Json::Value Batch(const std::string& op, const std::string& id, const Json::Value& media,
                    const Json::Value& knob = Json::Value()) {
    Json::Value body(Json::objectValue);
    body["op"] = op;
    body["connectionId"] = id;
    body["media"] = media;
    if (!knob.isNull()) body["knob"] = knob;
    return server_->Call(body);
  }

  // A participant's microphone publication.
  struct MicPublisher {
    // The test fills in the fields from participant to ssrc. The session and the announced ssrc
    // are results that PublishMic writes. The ssrc is what the client sends on, the announced one
    // what subscribers are sent on, and the two must not be confused.
    std::string participant;
    std::string channel;
    PlanBClient* client = nullptr;
    uint32_t ssrc = 0;
    std::string session;     // the publication's id
    uint32_t announced = 0;  // the ssrc its stream record announces
  };

  // Connects `p`'s client on "up-<participant>" for its participant and
  // channel and publishes its microphone as "s-<participant>" on p.ssrc.
  void PublishMic(MicPublisher& p) {
    const std::string connection = "up-" + p.participant;
    ASSERT_NO_FATAL_FAILURE(Connect(p.client, connection, true, {p.participant, p.channel}));
    const std::string stream = "s-" + p.participant;
    // The client starts to send on the ssrc before the server is told of it. The request below
    // must name the same stream, track and ssrc, because that is how the server ties its receive
    // stream to this media.
    ASSERT_TRUE(p.client->Publish(true, stream, "mic", {{p.ssrc, 0, 0}}));
    Json::Value media(Json::objectValue);
    media["audio"].append(Description(stream, "mic", {{p.ssrc, 0, 0}}));
    const Json::Value published = Batch("batch-publish", connection, media);
    ASSERT_EQ(published[0], "ok") << JsonLine(published);
    // Index 0 is enough for both results because the batch holds a single track.
    p.session = published[1]["detailStatus"][0]["id"].asString();
    p.announced = published[2]["published"][0]["ssrcGroup"][0]["ssrc"].asUInt();
  }

  // Takes the connection and the reported id separately because the two can differ: the "ready_id"
  // knob makes the server send "ready" for one connection under another name.
  bool ReadyFor(const std::string& connection, const std::string& reported, int timeout_ms) {
    return server_->WaitEvent(
        [&](const Json::Value& e) {
          return e["ev"] == "progress" && e["connection"] == connection && e["id"] == reported && e["status"] == "ready";
        },
        timeout_ms);
  }

  // The figures of `ssrc` ("ssrcs" or "retired").
  Json::Value Figures(const std::string& connection, uint32_t ssrc, const char* where = "ssrcs") {
    // An ssrc that is not there yields null, and JsonCpp reads null as 0 in asInt. Loops that poll
    // a count can therefore start before the first packet has arrived, with no check for presence.
    return server_->ConnectionStats(connection)[where][std::to_string(ssrc)];
  }

  // Members are destroyed in reverse order of declaration, so even without TearDown the clients
  // would go before the server, and the server before the factory. Keep this order when adding
  // members.
  std::unique_ptr<vela::media::MediaFactory> factory_;
  std::unique_ptr<OnePcServerLink> server_;
  std::vector<std::unique_ptr<PlanBClient>> clients_;
};

TEST_F(OnePcServerTest, AnswersWithItsCandidatesThenSaysReadyOnceConnected) {
  PlanBClient* client = NewClient(true);
  const std::string offer = client->Offer();
  const Json::Value reply = server_->Call(CreateRequest("c-up", "in", offer));
  ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
  ASSERT_TRUE(reply[1]["sdpAnswer"].isString());
  const std::string answer = reply[1]["sdpAnswer"].asString();
  EXPECT_NE(answer.find("a=candidate:"), std::string::npos);
  // The server's candidates have to be in the answer itself, on the loopback address, as no later
  // message brings them to the client.
  EXPECT_NE(answer.find(" 127.0.0.1 "), std::string::npos);
  // No "ready" before the client has the answer and the connection is up.
  EXPECT_FALSE(ReadyFor("c-up", "c-up", 300));
  // Applying the answer is what lets the connection come up. The check before it shows that the
  // acknowledgement alone does not set off "ready", and the one after it that the event follows
  // within the limit.
  ASSERT_TRUE(client->ApplyAnswer(answer));
  EXPECT_TRUE(ReadyFor("c-up", "c-up", kConnectMs));
  EXPECT_TRUE(Eventually([&] { return client->connected(); }, kConnectMs));
  const Json::Value stats = server_->ConnectionStats("c-up");
  EXPECT_EQ(stats["direction"], "in");
  EXPECT_EQ(stats["ready_sent"], true);

  // A bad request changes nothing.
  for (const char* direction : {"sideways", ""}) {
    const Json::Value refused = server_->Call(CreateRequest("c-x", direction, offer));
    EXPECT_EQ(refused[0], "error") << direction;
  }
  // The direction is valid here, so the refusal is due to the offer, which does not parse.
  EXPECT_EQ(server_->Call(CreateRequest("c-y", "in", "v=0\r\nnot an offer\r\n"))[0], "error");
}

// The two lists run in parallel: widths[i] is what layer i must decode to. The camera's width
// equals the last entry, since the top layer is sent at full size, for instance 1280 with layers
// of 320, 640 and 1280.
struct LayerCase {
  const char* name;
  int width;                      // of the camera
  std::vector<SsrcLayer> layers;  // smallest first
  std::vector<int> widths;        // decoded per layer
};

// GoogleTest finds this through the argument's namespace and shows the name in failure output.
// Without it the parameter would be printed as raw bytes.
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class OnePcPublishTest : public OnePcServerTest, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(OnePcPublishTest, CountsFramesOnExactlyTheRequestSsrcsUntilUnpublished) {
  const LayerCase& c = GetParam();
  PlanBClient* client = NewClient(true);
  ASSERT_NO_FATAL_FAILURE(Connect(client, "c-pub", true));
  const SsrcLayer audio{1111, 0, 0};
  ASSERT_TRUE(client->Publish(true, "stream-1", "mic-1", {audio}));
  ASSERT_TRUE(client->Publish(false, "stream-1", "cam-1", c.layers, c.width, c.width * 9 / 16));

  Json::Value media(Json::objectValue);
  Json::Value audio_description = Description("stream-1", "mic-1", {audio});
  audio_description["uplinkSsrcGroup"][0]["rtxSsrc"] = 1112;  // the channel keeps it; audio takes no FID
  media["audio"].append(audio_description);
  media["video"].append(Description("stream-1", "cam-1", c.layers, c.widths));
  const Json::Value reply = Batch("batch-publish", "c-pub", media);
  ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
  // A reference into the reply, which therefore has to stay alive and unchanged while the
  // acknowledgement is read.
  const Json::Value& ack = reply[1];
  EXPECT_TRUE(ack["globalStatus"].isString());
  ASSERT_EQ(ack["detailStatus"].size(), 2u) << JsonLine(ack);
  std::string video_session;
  for (const Json::Value& e : ack["detailStatus"]) {
    EXPECT_EQ(e["code"], 0);
    EXPECT_EQ(e["msg"], "ok");
    EXPECT_TRUE(e["id"].isString() && !e["id"].asString().empty());
    const std::string type = e["origin"]["type"].asString();
    EXPECT_EQ(e["origin"]["id"], type == "audio" ? "mic-1" : "cam-1");
    // Kept for the removal at the end of the test, which withdraws the video by its session and
    // not by its track id.
    if (type == "video") video_session = e["id"].asString();
  }
  // The announcement names the ssrcs the server will send each track on.
  ASSERT_EQ(reply[2]["published"].size(), 2u);
  for (const Json::Value& p : reply[2]["published"]) EXPECT_GT(p["ssrcGroup"][0]["ssrc"].asUInt64(), 0u);

  // Exactly the request's primary ssrcs are received, each layer at its width.
  ASSERT_TRUE(Eventually(
      [&] {
        // Each layer must have at least ten frames and its own width before anything else is
        // checked. Looking at the width per ssrc shows that the layers are not swapped, which a
        // frame count alone would miss.
        for (size_t i = 0; i < c.layers.size(); ++i) {
          const Json::Value f = Figures("c-pub", c.layers[i].ssrc);
          if (f["frames"].asInt() < 10 || f["width"].asInt() != c.widths[i]) return false;
        }
        return true;
      },
      30000))
      << JsonLine(server_->ConnectionStats("c-pub"));
  const Json::Value stats = server_->ConnectionStats("c-pub");
  std::vector<std::string> ssrcs = stats["ssrcs"].getMemberNames();
  // Only primary ssrcs are expected as keys. With one layer the list is 1111 and 2001; the audio's
  // 1112 and the video's retransmission ssrc 2002 must not turn up as streams. Both lists are
  // sorted as strings before they are compared.
  std::vector<std::string> expected = {std::to_string(audio.ssrc)};
  for (const SsrcLayer& l : c.layers) expected.push_back(std::to_string(l.ssrc));
  std::sort(ssrcs.begin(), ssrcs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ssrcs, expected);
  for (const SsrcLayer& l : c.layers) {
    const Json::Value f = stats["ssrcs"][std::to_string(l.ssrc)];
    EXPECT_EQ(f["rtx"].asUInt(), l.rtx);
    EXPECT_EQ(f["fec"].asUInt(), l.fec);
    EXPECT_GT(f["readable"].asInt(), 0) << "the counter pattern arrived";
    EXPECT_EQ(f["out_of_order"].asInt(), 0);
  }
  // Waits for 100 blocks of audio first, so that the frequency is read from a settled signal. The
  // reading may be 30 Hz off.
  ASSERT_TRUE(Eventually([&] { return Figures("c-pub", audio.ssrc)["blocks"].asInt() >= 100; }, 10000));
  EXPECT_NEAR(Figures("c-pub", audio.ssrc)["frequency_hz"].asDouble(), kMicrophoneHz, 30);

  // The counts alone: the same ssrcs, counts that only rose since, no tone.
  const Json::Value with_tone = server_->ConnectionStats("c-pub");
  // Has to come after the full reading above. The counts go on rising between the two calls, so
  // the comparison below can ask for greater or equal without being thrown off by media that
  // arrives in between.
  const Json::Value counts = server_->ConnectionStats("c-pub", StatsDepth::kCounts);
  ASSERT_EQ(counts["ssrcs"].getMemberNames(), with_tone["ssrcs"].getMemberNames()) << JsonLine(counts);
  for (const std::string& ssrc : with_tone["ssrcs"].getMemberNames()) {
    const Json::Value& full = with_tone["ssrcs"][ssrc];
    const Json::Value& count = counts["ssrcs"][ssrc];
    const bool is_audio = full["kind"] == "audio";
    const char* counter = is_audio ? "blocks" : "frames";
    EXPECT_EQ(count["kind"], full["kind"]) << ssrc;
    EXPECT_EQ(count["receiving"], true) << ssrc;
    EXPECT_GE(count[counter].asInt(), full[counter].asInt()) << ssrc;
    EXPECT_GT(count[counter].asInt(), 0) << ssrc;
    // The tone members must be there for audio and absent for video, in one comparison. The next
    // line then asks that the counts-only reading has them for neither kind.
    EXPECT_EQ(full.isMember("frequency_hz") && full.isMember("rms"), is_audio) << ssrc;
    EXPECT_FALSE(count.isMember("frequency_hz") || count.isMember("rms")) << JsonLine(count);
  }

  // Withdrawn: the video's layers stop counting, the audio goes on.
  Json::Value removal(Json::objectValue);
  removal["op"] = "batch-unpublish";
  removal["connectionId"] = "c-pub";
  removal["video"].append(video_session);
  // An unknown session in the same request gets its own failing entry and does not stop the known
  // one from being withdrawn. The loop below asks for code 0 on exactly the known session.
  removal["video"].append("no-such-session");
  const Json::Value unpublished = server_->Call(removal);
  ASSERT_EQ(unpublished[0], "ok") << JsonLine(unpublished);
  ASSERT_EQ(unpublished[1]["detailStatus"].size(), 2u);
  for (const Json::Value& e : unpublished[1]["detailStatus"]) {
    EXPECT_EQ(e["code"].asInt() == 0, e["id"] == video_session) << JsonLine(e);
  }
  ASSERT_TRUE(client->Unpublish("cam-1"));
  // Once withdrawn, the layer's figures are found under "retired" and no longer under "ssrcs". The
  // count is noted here and compared a second later: the video's must be the same, while the
  // audio's must have grown, which shows that the connection itself still receives.
  const int frames_then = Figures("c-pub", c.layers[0].ssrc, "retired")["frames"].asInt();
  const int blocks_then = Figures("c-pub", audio.ssrc)["blocks"].asInt();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const Json::Value after = server_->ConnectionStats("c-pub");
  for (const SsrcLayer& l : c.layers) EXPECT_FALSE(after["ssrcs"].isMember(std::to_string(l.ssrc)));
  EXPECT_EQ(after["retired"][std::to_string(c.layers[0].ssrc)]["frames"].asInt(), frames_then);
  EXPECT_GT(after["ssrcs"][std::to_string(audio.ssrc)]["blocks"].asInt(), blocks_then);
}

INSTANTIATE_TEST_SUITE_P(Layers, OnePcPublishTest,
                         ::testing::Values(LayerCase{"one layer", 640, {{2001, 2002, 0}}, {640}},
                                           LayerCase{"SIM x3 with FID and FEC-FR",
                                                     1280,
                                                     {{3001, 3002, 3003}, {3011, 3012, 3013}, {3021, 3022, 3023}},
                                                     {320, 640, 1280}}),
                         [](const ::testing::TestParamInfo<LayerCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in the
                           // generated names, and the names in LayerCase have spaces and hyphens.
                           // The index picks a fixed name instead, so a third case would need a
                           // name of its own here.
                           return info.index == 0 ? std::string("OneLayer") : std::string("Simulcast3");
                         });

TEST_F(OnePcServerTest, CreateFaultsGiveTheirShapes) {
  PlanBClient* client = NewClient(true);
  // One offer serves every request in this test. No client applies an answer, since only the form
  // and timing of the replies are examined.
  const std::string offer = client->Offer();
  ASSERT_FALSE(offer.empty());
  struct Case {
    const char* name;
    const char* knob;
    std::function<void(const Json::Value& reply)> check;
  };
  const Case cases[] = {
      {"failure timeout", R"({"failure":"timeout"})",
       [](const Json::Value& r) { EXPECT_EQ(r, Parse(R"(["error","timeout"])")); }},
      {"failure RoomBusy", R"({"failure":"RoomBusy"})",
       [](const Json::Value& r) { EXPECT_EQ(r, Parse(R"(["error","RoomBusy"])")); }},
      {"wrong connectionId", R"({"ack_connection_id":"someone-else"})",
       [](const Json::Value& r) {
         EXPECT_EQ(r[1]["connectionId"], "someone-else");
         EXPECT_TRUE(r[1]["sdpAnswer"].isString());
       }},
      {"numeric sdpAnswer", R"({"sdp_answer":7})", [](const Json::Value& r) { EXPECT_EQ(r[1]["sdpAnswer"], 7); }},
      {"unparsable answer", R"({"bad_sdp":true})",
       [](const Json::Value& r) {
         ASSERT_TRUE(r[1]["sdpAnswer"].isString());
         EXPECT_EQ(webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, r[1]["sdpAnswer"].asString()), nullptr);
       }},
      {"acknowledgement a string", R"({"ack":"ok"})", [](const Json::Value& r) { EXPECT_EQ(r[1], "ok"); }},
      {"acknowledgement an array", R"({"ack":[1]})", [](const Json::Value& r) { EXPECT_TRUE(r[1].isArray()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new connection id. A repeated one would start the known connection over,
    // and one fault could then affect the next.
    const Json::Value reply = server_->Call(CreateRequest("c-" + std::to_string(++n), "in", offer, Parse(c.knob)));
    ASSERT_TRUE(reply.isArray()) << "no reply";
    c.check(reply);
  }

  // Late and missing answers: a queued knob, taken by the next request only.
  Json::Value knob(Json::objectValue);
  // Queues a knob for the next request of the op named in "on", in contrast to the cases above
  // that carry theirs in the request. The late request takes it, so the ones after it are answered
  // without the 700 ms delay.
  knob["op"] = "knob";
  knob["on"] = "create-peer-connection";
  knob["knob"]["delay_ack_ms"] = 700;
  ASSERT_EQ(server_->Call(knob)[0], "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Call(CreateRequest("c-late", "in", offer))[0], "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  // A null value stands for no reply within the 1500 ms limit. The request after it is answered as
  // usual, so a dropped acknowledgement does not hold up later ones.
  EXPECT_EQ(server_->Call(CreateRequest("c-dropped", "in", offer, Parse(R"({"drop_ack":true})")), 1500), Json::Value());
  EXPECT_EQ(server_->Call(CreateRequest("c-next", "in", offer))[0], "ok");
}

TEST_F(OnePcServerTest, ReadyFaults) {
  struct Case {
    const char* knob;
    const char* reported;  // the id "ready" names; null: no "ready"
  };
  // The last row expects "c-3" because the loop numbers the connections from 1 and this is the
  // third row. Adding or moving rows means changing that id.
  const Case cases[] = {{R"({"drop_ready":true})", nullptr},
                        {R"({"ready_id":"not-this-one"})", "not-this-one"},
                        {R"({"delay_ready_ms":500})", "c-3"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    const std::string id = "c-" + std::to_string(++n);
    PlanBClient* client = NewClient(true);
    const Json::Value reply = server_->Call(CreateRequest(id, "in", client->Offer(), Parse(c.knob)));
    ASSERT_EQ(reply[0], "ok");
    ASSERT_TRUE(client->ApplyAnswer(reply[1]["sdpAnswer"].asString()));
    // The connection has to be up before "ready" is looked for. Otherwise the row that drops the
    // event would pass merely because it looked too early.
    ASSERT_TRUE(Eventually([&] { return server_->ConnectionStats(id)["state"] == "connected"; }, kConnectMs));
    if (!c.reported) {
      EXPECT_FALSE(server_->WaitEvent([&](const Json::Value& e) { return e["connection"] == id && e["ev"] == "progress"; },
                                      1500));
    } else {
      EXPECT_TRUE(ReadyFor(id, c.reported, kConnectMs));
      if (std::string(c.reported) != id) {
        // Limit 0: this looks without waiting further, after the event under the scripted id has
        // been seen, for a second one under the real id.
        EXPECT_FALSE(ReadyFor(id, id, 0)) << "one ready, under the scripted id";
      }
    }
  }
}

TEST_F(OnePcServerTest, BatchFaultsGiveTheirShapes) {
  PlanBClient* client = NewClient(true);
  ASSERT_NO_FATAL_FAILURE(Connect(client, "c-b", true));
  uint32_t next_ssrc = 5000;
  // A batch of an audio and a video track on fresh ssrcs.
  auto media = [&] {
    // Names and ssrcs come from the same counter. The first call gives audio a-5000 on 5000 and
    // video v-5000 on 5001 with retransmission on 5002, and moves the counter to 5010, so no batch
    // clashes with an earlier one.
    Json::Value m(Json::objectValue);
    const std::string n = std::to_string(next_ssrc);
    m["audio"].append(Description("s-" + n, "a-" + n, {{next_ssrc, 0, 0}}));
    m["video"].append(Description("s-" + n, "v-" + n, {{next_ssrc + 1, next_ssrc + 2, 0}}));
    next_ssrc += 10;
    return m;
  };
  // Finds the entry by the start of its origin id, which for a publication is the track id. It
  // returns null when there is none, so a missing entry shows up as a failed comparison in the
  // caller.
  auto entry_of = [](const Json::Value& ack, const std::string& prefix) {
    for (const Json::Value& e : ack["detailStatus"]) {
      if (e["origin"]["id"].asString().rfind(prefix, 0) == 0) return e;
    }
    return Json::Value();
  };
  {
    SCOPED_TRACE("refuse one item");
    // Taken before media() moves the counter on, so that the knob names the track of this very
    // batch, v-5000.
    const std::string n = std::to_string(next_ssrc);
    const Json::Value reply =
        Batch("batch-publish", "c-b", media(), Parse(R"({"refuse":[{"track":"v-)" + n + R"(","code":7,"msg":"busy"}]})"));
    ASSERT_EQ(reply[0], "ok");
    EXPECT_EQ(entry_of(reply[1], "v-")["code"], 7);
    EXPECT_EQ(entry_of(reply[1], "v-")["msg"], "busy");
    EXPECT_EQ(entry_of(reply[1], "a-")["code"], 0);
    const Json::Value stats = server_->ConnectionStats("c-b");
    EXPECT_TRUE(stats["ssrcs"].isMember(n));
    // The counter has already moved to 5010 here, so the expression gives 5001, the refused
    // video's ssrc. The audio of the same batch, on 5000, must have its receive stream: a refusal
    // affects its own item and not the batch.
    EXPECT_FALSE(stats["ssrcs"].isMember(std::to_string(next_ssrc - 10 + 1))) << "a refused track gets no receive stream";
  }
  {
    SCOPED_TRACE("omit one item");
    const std::string n = std::to_string(next_ssrc);
    const Json::Value reply = Batch("batch-publish", "c-b", media(), Parse(R"({"omit":["a-)" + n + R"("]})"));
    ASSERT_EQ(reply[0], "ok");
    ASSERT_EQ(reply[1]["detailStatus"].size(), 1u);
    EXPECT_EQ(entry_of(reply[1], "v-")["code"], 0);
  }
  {
    SCOPED_TRACE("invalid ssrcs are refused, not applied");
    Json::Value m(Json::objectValue);
    m["video"].append(Description("s-bad", "v-bad", {{0, 0, 0}}));
    // The counter stands at 5020 after two batches, so this is 5011, the video ssrc of the second
    // one. That video was accepted, which makes the ssrc one in use; the refused 5001 would not
    // serve here.
    m["video"].append(Description("s-bad", "v-dup", {{next_ssrc - 9, 0, 0}}));  // in use already
    const Json::Value reply = Batch("batch-publish", "c-b", m);
    ASSERT_EQ(reply[0], "ok");
    ASSERT_EQ(reply[1]["detailStatus"].size(), 2u);
    for (const Json::Value& e : reply[1]["detailStatus"]) EXPECT_NE(e["code"], 0) << JsonLine(e);
  }
  for (const char* shape : {"array", "string", "no_global", "global_number", "no_detail", "detail_object", "bad_entries"}) {
    SCOPED_TRACE(shape);
    const Json::Value reply = Batch("batch-publish", "c-b", media(), Parse(std::string(R"({"envelope":")") + shape + "\"}"));
    ASSERT_EQ(reply[0], "ok");
    Json::Value good = reply[1];
    // Describes a sound acknowledgement for two tracks and expects that it does not hold. The
    // order of the conditions matters: looking up a name in an array or a string, or an index in
    // an object, is an error in JsonCpp, so each type is tested before it is used.
    EXPECT_FALSE(good.isObject() && good["globalStatus"].isString() && good["detailStatus"].isArray() &&
                 good["detailStatus"].size() == 2 && good["detailStatus"][0]["code"].isIntegral() &&
                 good["detailStatus"][0]["id"].isString() && good["detailStatus"][0]["origin"].isObject())
        << JsonLine(good);
  }
  {
    SCOPED_TRACE("failure and lateness");
    EXPECT_EQ(Batch("batch-publish", "c-b", media(), Parse(R"({"failure":"RoomBusy"})")), Parse(R"(["error","RoomBusy"])"));
    const auto start = std::chrono::steady_clock::now();
    // The delay changes when the reply is sent and not what it says: the batch is still accepted,
    // at least 600 ms after the request.
    EXPECT_EQ(Batch("batch-publish", "c-b", media(), Parse(R"({"delay_ack_ms":600})"))[0], "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(Batch("batch-publish", "unknown", media())[0], "error");
  }
}

TEST_F(OnePcServerTest, SubscriptionsForwardThePublisherOnTheRequestedSsrcs) {
  PlanBClient* publisher = NewClient(true);
  ASSERT_NO_FATAL_FAILURE(Connect(publisher, "c-pub", true));
  ASSERT_TRUE(publisher->Publish(true, "stream-p", "mic-p", {{7001, 0, 0}}));
  ASSERT_TRUE(publisher->Publish(false, "stream-p", "cam-p", {{7002, 7003, 0}}, 480, 270));
  Json::Value media(Json::objectValue);
  media["audio"].append(Description("stream-p", "mic-p", {{7001, 0, 0}}));
  media["video"].append(Description("stream-p", "cam-p", {{7002, 7003, 0}}));
  const Json::Value published = Batch("batch-publish", "c-pub", media);
  ASSERT_EQ(published[0], "ok") << JsonLine(published);
  // The audio will be subscribed without naming an ssrc, so the client has to learn from this
  // announcement where the server will send it.
  uint32_t announced_audio = 0;
  for (const Json::Value& p : published[2]["published"]) {
    if (p["kind"] == "audio") announced_audio = p["ssrcGroup"][0]["ssrc"].asUInt();
  }
  ASSERT_NE(announced_audio, 0u);

  PlanBClient* subscriber = NewClient(false);
  ASSERT_NO_FATAL_FAILURE(Connect(subscriber, "c-sub", false));
  // Video on the subscriber's own ssrcs, audio on the announced one.
  const SsrcLayer wanted{2147483701u, 2147483702u, 0};
  Json::Value request(Json::objectValue);
  Json::Value a(Json::objectValue);
  a["from"] = "stream-p";
  a["trackId"] = "mic-p";
  // Empty, and no "subSsrcGroup" either, which leaves the announced ssrc as the one the server
  // sends this audio on.
  a["ssrcGroup"] = Json::Value(Json::arrayValue);
  request["audio"].append(a);
  Json::Value v(Json::objectValue);
  v["from"] = "stream-p";
  v["trackId"] = "cam-p";
  v["subSsrcGroup"] = Group(wanted);
  request["video"].append(v);
  // Two requests that must fail inside a batch that otherwise succeeds: one names a stream that
  // does not exist, the other asks for ssrcs the first video entry has just taken.
  Json::Value gone = v;
  gone["from"] = "no-such-stream";
  request["video"].append(gone);
  Json::Value twice = v;  // the same ssrcs again
  twice["trackId"] = "cam-p";
  request["video"].append(twice);
  const Json::Value reply = Batch("batch-subscribe", "c-sub", request);
  ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
  ASSERT_EQ(reply[1]["detailStatus"].size(), 4u);
  std::vector<std::string> outcomes;
  for (const Json::Value& e : reply[1]["detailStatus"]) {
    outcomes.push_back(e["origin"]["id"].asString() + ":" + e["msg"].asString());
    EXPECT_EQ(e["code"] == 0, e["msg"] == "ok") << JsonLine(e);
  }
  // The entries come in request order with audio first. For a subscription the origin id is the
  // stream id, not the track id as in a publication. The second request for the same ssrcs is
  // refused without disturbing the first, whose video is received below.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"stream-p:ok", "stream-p:ok", "no-such-stream:stream not found",
                                                "stream-p:duplicate ssrc"}));
  ASSERT_TRUE(subscriber->Receive({LayerParams("rx-audio", "stream-p", {announced_audio, 0, 0}, true)},
                                  {LayerParams("rx-video", "stream-p", wanted, false)}));
  ASSERT_TRUE(Eventually([&] { return subscriber->video("rx-video")->figures().readable >= 10; }, 20000))
      << JsonLine(server_->ConnectionStats("c-sub"));
  EXPECT_EQ(subscriber->video("rx-video")->figures().width, 480);
  ASSERT_TRUE(Eventually([&] { return subscriber->audio("rx-audio")->blocks() >= 100; }, 10000));
  EXPECT_NEAR(subscriber->audio("rx-audio")->Tone().frequency_hz, kMicrophoneHz, 30);
}

// A camera published in two layers (320x180, 640x360): each subscription
// gets the layer its request's size names (none: the largest), "update"
// moves it to the layer of the new size (one naming no size leaves it),
// and pausing the publication pauses every layer.
TEST_F(OnePcServerTest, ASubscriptionSendsTheLayerItAsksForAndUpdateMovesIt) {
  PlanBClient* publisher = NewClient(true);
  ASSERT_NO_FATAL_FAILURE(Connect(publisher, "c-pub", true));
  const std::vector<SsrcLayer> layers = {{7101, 7102, 0}, {7111, 7112, 0}};
  // The camera is 640x360, the size of the upper layer; the lower one is half of that. The
  // description below tells the server the same widths, and these are what a requested size is
  // compared with.
  ASSERT_TRUE(publisher->Publish(false, "stream-l", "cam-l", layers, 640, 360));
  Json::Value media(Json::objectValue);
  media["video"].append(Description("stream-l", "cam-l", layers, {320, 640}));
  const Json::Value published = Batch("batch-publish", "c-pub", media);
  ASSERT_EQ(published[0], "ok") << JsonLine(published);
  const std::string publication = published[1]["detailStatus"][0]["id"].asString();
  // Both layers arrive, each counted on its own ssrc.
  ASSERT_TRUE(Eventually(
      [&] {
        // Subscriptions are made only after both layers have arrived at their own widths, so that
        // a wrong width later on points to the choice of layer and not to a layer that had not
        // started.
        return Figures("c-pub", 7101)["width"].asInt() == 320 && Figures("c-pub", 7111)["width"].asInt() == 640;
      },
      30000))
      << JsonLine(server_->ConnectionStats("c-pub"));

  PlanBClient* subscriber = NewClient(false);
  ASSERT_NO_FATAL_FAILURE(Connect(subscriber, "c-sub", false));
  struct Ask {
    const char* name;
    int width, height;  // asked for (0: no size)
    int gets;           // the width received
  };
  // The expected widths show the rule: the largest layer that does not exceed the size asked for.
  // 480x270 gets 320 because 640 would be too large. Below both layers the smallest is sent, above
  // both the largest, and with no size named also the largest.
  const Ask asks[] = {
      {"no size", 0, 0, 640},           {"the high layer's", 640, 360, 640}, {"the low layer's", 320, 180, 320},
      {"between the two", 480, 270, 320}, {"below both", 160, 90, 320},      {"above both", 1920, 1080, 640},
  };
  constexpr size_t kAsks = std::size(asks);
  Json::Value request(Json::objectValue);
  std::vector<cricket::StreamParams> receive;
  for (size_t i = 0; i < kAsks; ++i) {
    // Each subscription takes two ssrcs in a row. Number 0 gets 2147484101 and 2147484102, number
    // 2 gets 2147484105 and 2147484106, so none of the six overlap on the one connection. The
    // casts are needed because braces do not allow narrowing from size_t.
    const SsrcLayer at{static_cast<uint32_t>(2147484101u + 2 * i), static_cast<uint32_t>(2147484102u + 2 * i), 0};
    Json::Value v(Json::objectValue);
    v["from"] = "stream-l";
    v["trackId"] = "cam-l";
    v["subSsrcGroup"] = Group(at);
    if (asks[i].width) {
      v["parameters"]["resolution"]["width"] = asks[i].width;
      v["parameters"]["resolution"]["height"] = asks[i].height;
    }
    request["video"].append(v);
    receive.push_back(LayerParams("rx-" + std::to_string(i), "stream-l", at, false));
  }
  const Json::Value reply = Batch("batch-subscribe", "c-sub", request);
  ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
  ASSERT_EQ(reply[1]["detailStatus"].size(), kAsks) << JsonLine(reply);
  std::vector<std::string> sessions;
  for (const Json::Value& e : reply[1]["detailStatus"]) sessions.push_back(e["id"].asString());
  ASSERT_TRUE(subscriber->Receive({}, receive));
  // `more` frames more on subscription i than `from`, then its width.
  const auto width_after = [&](size_t i, int from, int more) {
    auto watch = subscriber->video("rx-" + std::to_string(i));
    // The width counts only once new frames have come in after `from`, since the figures otherwise
    // still show the layer before a change. On a timeout it gives -1, which equals none of the
    // expected widths.
    if (!Eventually([&] { return watch->figures().readable >= from + more; }, 20000)) return -1;
    return watch->figures().width;
  };
  for (size_t i = 0; i < kAsks; ++i) {
    SCOPED_TRACE(asks[i].name);
    EXPECT_EQ(width_after(i, 0, 10), asks[i].gets) << JsonLine(server_->ConnectionStats("c-sub"));
  }

  // Updates of subscription 2 (on the low layer) in turn.
  struct Update {
    const char* name;
    const char* data;  // the request's "data"
    int gets;
  };
  // The rows build on each other and must stay in this order. "no size" expects 640 because the
  // row before moved the subscription there, and the last two expect 320 because they name no
  // usable size after the move down.
  const Update updates[] = {
      {"to the high layer", R"({"video":{"parameters":{"resolution":{"width":640,"height":360}}}})", 640},
      {"no size", R"({"video":{"parameters":{"framerate":10}}})", 640},
      {"to the low layer", R"({"video":{"parameters":{"resolution":{"width":320,"height":180}}}})", 320},
      {"malformed", R"({"video":{"parameters":"resolution"}})", 320},
      {"no data", R"("video")", 320},
  };
  for (const Update& u : updates) {
    SCOPED_TRACE(u.name);
    Json::Value control = Parse(R"({"op":"subscription-control","operation":"update"})");
    control["session"] = sessions[2];
    control["data"] = Parse(u.data);
    const Json::Value answer = server_->Call(control);
    ASSERT_EQ(answer[0], "ok") << JsonLine(answer);
    // Read after the server has accepted the update, so that frames from before it do not count
    // towards the five.
    const int from = subscriber->video("rx-2")->figures().readable;
    // Frames of the old layer may still arrive after the answer, so five new frames can yet have
    // the old width. The outer wait repeats the reading until the width is the expected one or ten
    // seconds are over.
    EXPECT_TRUE(Eventually([&] { return width_after(2, from, 5) == u.gets; }, 10000))
        << subscriber->video("rx-2")->figures().width;
  }
  // An update of no subscription, or of a publication, is refused.
  for (const auto& [op, session] : std::vector<std::pair<std::string, std::string>>{
           {"subscription-control", "no-such-session"}, {"subscription-control", publication}}) {
    // The size is valid in both cases, so the refusal is due to the session: one does not exist,
    // the other is a publication and not a subscription.
    Json::Value control =
        Parse(R"({"operation":"update","data":{"video":{"parameters":{"resolution":{"width":320,"height":180}}}}})");
    control["op"] = op;
    control["session"] = session;
    EXPECT_EQ(server_->Call(control)[0], "error") << session;
  }

  // Paused, no layer reaches any subscriber; played, they all do again.
  const auto frames_of = [&] {
    std::vector<int> frames;
    for (size_t i = 0; i < kAsks; ++i) frames.push_back(subscriber->video("rx-" + std::to_string(i))->figures().frames);
    return frames;
  };
  for (const char* operation : {"pause", "play"}) {
    SCOPED_TRACE(operation);
    Json::Value control = Parse(R"({"op":"stream-control","data":"video"})");
    // The pause is asked for once, on the publication's session, and has to stop six subscriptions
    // that are spread over both layers.
    control["session"] = publication;
    control["operation"] = operation;
    ASSERT_EQ(server_->Call(control)[0], "ok");
    // Lets frames that were already on their way arrive before the first count. Without this pause
    // the strict comparison of the paused case could fail on a late frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames under way
    const std::vector<int> before = frames_of();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::vector<int> after = frames_of();
    for (size_t i = 0; i < kAsks; ++i) {
      if (std::string(operation) == "pause") {
        EXPECT_EQ(after[i], before[i]) << asks[i].name;
      } else {
        // More than five frames within the second are asked for, so a few stragglers do not pass
        // for a stream that plays again.
        EXPECT_GT(after[i], before[i] + 5) << asks[i].name;
      }
    }
  }
}

TEST_F(OnePcServerTest, SynthesizedSourcesAreKeyedByTheStreamId) {
  Json::Value synthetic(Json::objectValue);
  synthetic["op"] = "synthetic";
  synthetic["stream"] = "synth-1";
  // Different from the microphone's 660 Hz by far more than the 30 Hz allowed, so the reading
  // below can only come from the synthetic source.
  synthetic["tone_hz"] = 880;
  synthetic["width"] = 320;
  synthetic["height"] = 180;
  ASSERT_EQ(server_->Call(synthetic)[0], "ok");
  PlanBClient* subscriber = NewClient(false);
  ASSERT_NO_FATAL_FAILURE(Connect(subscriber, "c-sub", false));
  Json::Value request(Json::objectValue);
  Json::Value a(Json::objectValue);
  a["from"] = "synth-1";
  a["trackId"] = "a";
  // Audio may name its own ssrc through "subSsrcGroup" just as video does, and that choice is
  // tried before the announced ssrc.
  a["subSsrcGroup"] = Group({2147483801u, 0, 0});
  request["audio"].append(a);
  Json::Value v(Json::objectValue);
  v["from"] = "synth-1";
  v["trackId"] = "v";
  v["subSsrcGroup"] = Group({2147483802u, 2147483803u, 0});
  request["video"].append(v);
  const Json::Value reply = Batch("batch-subscribe", "c-sub", request);
  ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
  ASSERT_TRUE(subscriber->Receive({LayerParams("rx-a", "synth-1", {2147483801u, 0, 0}, true)},
                                  {LayerParams("rx-v", "synth-1", {2147483802u, 2147483803u, 0}, false)}));
  ASSERT_TRUE(Eventually([&] { return subscriber->video("rx-v")->figures().readable >= 10; }, 20000));
  EXPECT_EQ(subscriber->video("rx-v")->figures().width, 320);
  ASSERT_TRUE(Eventually([&] { return subscriber->audio("rx-a")->blocks() >= 100; }, 10000));
  EXPECT_NEAR(subscriber->audio("rx-a")->Tone().frequency_hz, 880, 30);

  // Unsubscribed: the sender goes.
  Json::Value removal(Json::objectValue);
  removal["op"] = "batch-unsubscribe";
  removal["connectionId"] = "c-sub";
  // The origin type, "audio" or "video", is also the name of the list the session belongs in, so
  // each entry of the reply goes straight into the right one.
  for (const Json::Value& e : reply[1]["detailStatus"]) removal[e["origin"]["type"].asString()].append(e["id"]);
  const Json::Value unsubscribed = server_->Call(removal);
  ASSERT_EQ(unsubscribed[0], "ok") << JsonLine(unsubscribed);
  EXPECT_EQ(unsubscribed[1]["detailStatus"].size(), 2u);
  // The connection stays, with no senders left. A closed connection would give null statistics
  // instead.
  EXPECT_EQ(server_->ConnectionStats("c-sub")["sent"].size(), 0u);
}

TEST_F(OnePcServerTest, CollateDropsUnlistedSessionsAndCloseEndsTheConnection) {
  PlanBClient* client = NewClient(true);
  ASSERT_NO_FATAL_FAILURE(Connect(client, "c-col", true));
  Json::Value media(Json::objectValue);
  // The client publishes no media in this test. The server sets up its receive streams from the
  // description alone, which is enough to see which sessions are kept.
  media["audio"].append(Description("s", "a", {{9001, 0, 0}}));
  media["video"].append(Description("s", "v", {{9002, 0, 0}}));
  const Json::Value reply = Batch("batch-publish", "c-col", media);
  ASSERT_EQ(reply[0], "ok");
  std::string keep, drop;
  // The conditional names one of the two strings and the session is assigned to it, so audio ends
  // up in keep and video in drop.
  for (const Json::Value& e : reply[1]["detailStatus"]) (e["origin"]["type"] == "audio" ? keep : drop) = e["id"].asString();
  Json::Value collate = Parse(R"({"op":"collate","options":[{"connectionId":"c-col","direction":"in"}]})");
  // Lists the audio session alone. What is left out is what gets dropped: the video appears in the
  // acknowledgement's "streams" and is announced as unpublished, while the audio's receive stream
  // remains.
  collate["options"][0]["sessionIds"].append(keep);
  const Json::Value collated = server_->Call(collate);
  ASSERT_EQ(collated[0], "ok") << JsonLine(collated);
  EXPECT_EQ(collated[1]["streams"], Parse("[\"" + drop + "\"]"));
  EXPECT_EQ(collated[2]["unpublished"][0]["session"], drop);
  ASSERT_TRUE(Eventually([&] { return !server_->ConnectionStats("c-col")["ssrcs"].isMember("9002"); }, 5000));
  EXPECT_TRUE(server_->ConnectionStats("c-col")["ssrcs"].isMember("9001"));

  const Json::Value closed = server_->Call(Parse(R"({"op":"close-peer-connection","connectionId":"c-col"})"));
  ASSERT_EQ(closed[0], "ok");
  // Closing withdraws what the connection still publishes. That is the audio alone, as the video
  // was already announced as gone by the collation. Closing a second time is an error because the
  // id is no longer known.
  EXPECT_EQ(closed[2]["unpublished"][0]["session"], keep);
  EXPECT_TRUE(server_->ConnectionStats("c-col").isNull());
  EXPECT_EQ(server_->Call(Parse(R"({"op":"close-peer-connection","connectionId":"c-col"})"))[0], "error");
}

TEST_F(OnePcServerTest, ASelectiveSubscriptionSendsAToneOfItsOwnOnEveryAnnouncedSsrc) {
  Json::Value synthetic(Json::objectValue);
  synthetic["op"] = "synthetic";
  synthetic["stream"] = "sfu-stream";
  synthetic["tone_hz"] = 880;
  ASSERT_EQ(server_->Call(synthetic)[0], "ok");
  PlanBClient* subscriber = NewClient(false);
  ASSERT_NO_FATAL_FAILURE(Connect(subscriber, "c-sfu", false));
  constexpr uint32_t kBase = 2147484001u;
  constexpr int kSsrcs = 4;
  Json::Value a(Json::objectValue);
  a["from"] = "sfu-stream";
  a["trackId"] = "mic";
  // Four ssrcs from kBase on, each with a retransmission ssrc 100 higher. The clients below listen
  // on the primaries only, since audio takes no retransmission.
  for (int i = 0; i < kSsrcs; ++i) {
    Json::Value g(Json::objectValue);
    g["ssrc"] = static_cast<Json::UInt64>(kBase + i);
    g["rtxSsrc"] = static_cast<Json::UInt64>(kBase + 100 + i);
    a["ssrcGroup"].append(g);
  }
  Json::Value body(Json::objectValue);
  body["op"] = "batch-subscribe";
  body["connectionId"] = "c-sfu";
  body["media"]["audio"].append(a);
  body["properties"]["type"] = "selective";
  // An unknown stream is refused whole.
  Json::Value unknown = body;
  unknown["media"]["audio"][0]["from"] = "no-such-stream";
  // The request as a whole succeeds and the failure stands in its entry. Nothing may be sent for
  // it, so none of the four ssrcs is left in use and the same ssrcs can be asked for again below.
  const Json::Value refused = server_->Call(unknown);
  ASSERT_EQ(refused[0], "ok") << JsonLine(refused);
  EXPECT_EQ(refused[1]["detailStatus"][0]["msg"], "stream not found");
  EXPECT_EQ(server_->ConnectionStats("c-sfu")["sent"].size(), 0u);

  const Json::Value reply = server_->Call(body);
  ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
  // One entry answers for four senders. The further ones are kept under the entry's session with
  // "#" and a number added, so the client knows a single id and the statistics show four.
  ASSERT_EQ(reply[1]["detailStatus"].size(), 1u) << JsonLine(reply);
  EXPECT_EQ(reply[1]["detailStatus"][0]["msg"], "ok");
  EXPECT_EQ(server_->ConnectionStats("c-sfu")["sent"].size(), static_cast<Json::ArrayIndex>(kSsrcs));
  std::vector<cricket::StreamParams> audio;
  for (int i = 0; i < kSsrcs; ++i) {
    audio.push_back(LayerParams("rx-" + std::to_string(i), "sfu-stream", {kBase + i, 0, 0}, true));
  }
  ASSERT_TRUE(subscriber->Receive(audio, {}));
  for (int i = 0; i < kSsrcs; ++i) {
    SCOPED_TRACE(i);
    auto tail = subscriber->audio("rx-" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return tail->blocks() >= 100; }, 10000));
    // The expected tones are 400, 700, 1000 and 1300 Hz. They lie 300 Hz apart and the reading may
    // be 30 Hz off, so one sent on the wrong ssrc cannot pass for its neighbour. The stream's own
    // 880 Hz matches none of them.
    EXPECT_NEAR(tail->Tone().frequency_hz, SelectiveToneHz(i), 30);
    EXPECT_GT(tail->Tone().tone_share, 0.8);
  }

  // Unsubscribed by its one session: every tone goes.
  Json::Value removal(Json::objectValue);
  removal["op"] = "batch-unsubscribe";
  removal["connectionId"] = "c-sfu";
  // Names the one session the client was given. The server has to find the other three senders
  // from it, which the count of 0 at the end confirms.
  removal["audio"].append(reply[1]["detailStatus"][0]["id"]);
  const Json::Value unsubscribed = server_->Call(removal);
  ASSERT_EQ(unsubscribed[0], "ok") << JsonLine(unsubscribed);
  EXPECT_EQ(unsubscribed[1]["detailStatus"].size(), 1u);
  EXPECT_EQ(server_->ConnectionStats("c-sfu")["sent"].size(), 0u);
}

// The conference mix: each participant hears every other participant's
// publications and not its own; a publication that ends leaves the mix, and
// one of another channel never joins it.
TEST_F(OnePcServerTest, AMixGivesEachParticipantTheOthersAudioWithoutItsOwn) {
  constexpr int kOtherHz = 1100;
  vela::media::MediaFactoryConfig other_media;
  other_media.tone_hz = kOtherHz;
  // A second factory because the tone belongs to the factory. It is local to the test, so clients
  // made from it must be gone before the test returns.
  auto other_factory = vela::media::MediaFactory::Create(other_media);
  ASSERT_TRUE(other_factory);
  Json::Value mix = Parse(R"({"op":"synthetic","stream":"room-common","mix":true,"channel":"room"})");
  const Json::Value made = server_->Call(mix);
  ASSERT_EQ(made[0], "ok") << JsonLine(made);
  const uint32_t mix_ssrc = made[1]["ssrc"].asUInt();
  ASSERT_NE(mix_ssrc, 0u);
  EXPECT_EQ(server_->Call(mix)[0], "error") << "a second mix of that id";

  // alice's microphone plays kMicrophoneHz, bob's kOtherHz; carol is in
  // another channel with alice's tone.
  std::vector<MicPublisher> publishers = {{"alice", "room", NewClient(true), 7301, ""},
                                          {"bob", "room", nullptr, 7302, ""},
                                          {"carol", "elsewhere", NewClient(true), 7303, ""}};
  clients_.push_back(std::make_unique<PlanBClient>(other_factory.get(), true));
  // Fills the place left null in the list above. It has to happen before the publishing loop,
  // which uses each entry's client.
  publishers[1].client = clients_.back().get();
  for (MicPublisher& p : publishers) {
    SCOPED_TRACE(p.participant);
    ASSERT_NO_FATAL_FAILURE(PublishMic(p));
  }

  // Each of alice and bob subscribes the mix on its downlink; the mix has
  // no video.
  std::map<std::string, PlanBClient*> listeners;
  for (const char* participant : {"alice", "bob"}) {
    SCOPED_TRACE(participant);
    PlanBClient* client = NewClient(false);
    const std::string connection = std::string("down-") + participant;
    // The downlink is a separate connection from the uplink, so the participant's name is what
    // links the two and lets the mix leave out the listener's own microphone.
    ASSERT_NO_FATAL_FAILURE(Connect(client, connection, false, {participant, "room"}));
    Json::Value request(Json::objectValue);
    Json::Value a(Json::objectValue);
    a["from"] = "room-common";
    a["trackId"] = "room-common-audio";
    a["ssrcGroup"].append(Group({mix_ssrc, 0, 0}));
    request["audio"].append(a);
    Json::Value v = a;
    // A video entry for the same stream, on an ssrc of its own so that it is refused for having no
    // video and not for a clash. The audio entry beside it must still be accepted.
    v["ssrcGroup"][0] = Group({mix_ssrc + 1, 0, 0});
    request["video"].append(v);
    const Json::Value reply = Batch("batch-subscribe", connection, request);
    ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
    ASSERT_EQ(reply[1]["detailStatus"].size(), 2u);
    EXPECT_EQ(reply[1]["detailStatus"][0]["msg"], "ok");
    EXPECT_EQ(reply[1]["detailStatus"][1]["msg"], "stream not found");
    ASSERT_TRUE(client->Receive({LayerParams("rx-mix", "room-common", {mix_ssrc, 0, 0}, true)}, {}));
    listeners[participant] = client;
  }
  for (const auto& [participant, hz] : std::vector<std::pair<std::string, int>>{{"alice", kOtherHz},
                                                                                 {"bob", kMicrophoneHz}}) {
    SCOPED_TRACE(participant);
    auto tail = listeners[participant]->audio("rx-mix");
    // alice must hear bob's 1100 Hz and bob must hear alice's 660 Hz. For alice a reading of 660
    // Hz would give away her own microphone or carol's. Waiting for the frequency as well as the
    // blocks passes over the time before the other speaker's audio reaches the mix.
    ASSERT_TRUE(Eventually([&] { return tail->blocks() >= 150 && std::abs(tail->Tone().frequency_hz - hz) <= 30; },
                           20000))
        << tail->blocks() << " blocks, " << tail->Tone().frequency_hz << " Hz";
    // Nothing of its own participant (nor of the other channel's carol).
    EXPECT_GT(tail->Tone().tone_share, 0.8);
    EXPECT_GT(tail->Tone().rms, 0.05);
  }

  // bob's publication ends: alice's mix falls silent, bob still hears alice.
  Json::Value removal(Json::objectValue);
  removal["op"] = "batch-unpublish";
  removal["connectionId"] = "up-bob";
  removal["audio"].append(publishers[1].session);
  ASSERT_EQ(server_->Call(removal)[0], "ok");
  auto alice_hears = listeners["alice"]->audio("rx-mix");
  // bob was the only other speaker in the room, so with him gone alice's mix has nothing left in
  // it. Silence here also shows again that her own microphone is not in it.
  EXPECT_TRUE(Eventually([&] { return alice_hears->Tone().rms < 0.01; }, 10000)) << alice_hears->Tone().rms;
  auto bob_hears = listeners["bob"]->audio("rx-mix");
  EXPECT_NEAR(bob_hears->Tone().frequency_hz, kMicrophoneHz, 30);
  EXPECT_GT(bob_hears->Tone().rms, 0.05);

  // The mix removed: its listeners' senders stay, silent.
  ASSERT_EQ(server_->Call(Parse(R"({"op":"remove-synthetic","stream":"room-common"})"))[0], "ok");
  EXPECT_TRUE(Eventually([&] { return bob_hears->Tone().rms < 0.01; }, 10000)) << bob_hears->Tone().rms;
  // Removing the mix ends its audio but not the subscription, which stays until the client
  // unsubscribes or the connection closes.
  EXPECT_EQ(server_->ConnectionStats("down-bob")["sent"].size(), 1u);
  // Here and not left to TearDown: bob's client holds a pointer to the local factory, which is
  // destroyed when this test returns, before TearDown runs.
  clients_.clear();
}

// A selective subscription of the conference mix is the server forwarding
// as an SFU: each other speaker of the channel on the ssrc its publication
// was announced on, with its own audio; the subscriber's own publication and
// another channel's are not sent; one published later joins, one that ends
// goes, and the unsubscription takes them all.
TEST_F(OnePcServerTest, ASelectiveMixSubscriptionForwardsEachOtherSpeakerOnItsAnnouncedSsrc) {
  constexpr int kOtherHz = 1100;
  vela::media::MediaFactoryConfig other_media;
  other_media.tone_hz = kOtherHz;
  auto other_factory = vela::media::MediaFactory::Create(other_media);
  ASSERT_TRUE(other_factory);
  const Json::Value made = server_->Call(Parse(R"({"op":"synthetic","stream":"room-common","mix":true,"channel":"room"})"));
  ASSERT_EQ(made[0], "ok") << JsonLine(made);
  const uint32_t mix_ssrc = made[1]["ssrc"].asUInt();

  // ASSERT is allowed in this lambda because it returns nothing. It adds the check that an ssrc
  // was announced, as forwarding takes place on that one.
  auto publish = [&](MicPublisher& p) {
    ASSERT_NO_FATAL_FAILURE(PublishMic(p));
    ASSERT_NE(p.announced, 0u);
  };
  // The streams the downlink is sent, by stream id: its ssrc.
  auto sent = [&](const std::string& connection) {
    // Built anew from the statistics on each call, so it can be polled. Being keyed by stream id,
    // it shows both who is forwarded and on which ssrc.
    std::map<std::string, uint32_t> streams;
    const Json::Value stats = server_->ConnectionStats(connection);
    for (const Json::Value& s : stats["sent"]) {
      streams[s["stream"].asString()] = s["ssrc"].asUInt();
    }
    return streams;
  };

  std::vector<MicPublisher> publishers(3);
  publishers[0] = {"alice", "room", NewClient(true), 7401};
  clients_.push_back(std::make_unique<PlanBClient>(other_factory.get(), true));
  publishers[1] = {"bob", "room", clients_.back().get(), 7402};
  publishers[2] = {"carol", "elsewhere", NewClient(true), 7403};
  for (MicPublisher& p : publishers) {
    SCOPED_TRACE(p.participant);
    ASSERT_NO_FATAL_FAILURE(publish(p));
  }

  PlanBClient* listener = NewClient(false);
  ASSERT_NO_FATAL_FAILURE(Connect(listener, "down-alice", false, {"alice", "room"}));
  Json::Value body(Json::objectValue);
  body["op"] = "batch-subscribe";
  body["connectionId"] = "down-alice";
  Json::Value a(Json::objectValue);
  a["from"] = "room-common";
  a["trackId"] = "room-common-audio";
  // Names the mix's own ssrc, as a plain subscription would. In a selective one nothing is sent on
  // it: the comparison below expects a single stream, on bob's announced ssrc.
  a["ssrcGroup"].append(Group({mix_ssrc, 0, 0}));
  body["media"]["audio"].append(a);
  body["properties"]["type"] = "selective";
  const Json::Value reply = server_->Call(body);
  ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
  ASSERT_EQ(reply[1]["detailStatus"].size(), 1u);
  EXPECT_EQ(reply[1]["detailStatus"][0]["msg"], "ok");
  ASSERT_TRUE(Eventually([&] { return !sent("down-alice").empty(); }, 10000));
  // Compares the whole map, so it also rules out alice's own publication, carol's from the other
  // channel and the mix itself.
  EXPECT_EQ(sent("down-alice"), (std::map<std::string, uint32_t>{{"s-bob", publishers[1].announced}}));
  ASSERT_TRUE(listener->Receive({LayerParams("rx-bob", "s-bob", {publishers[1].announced, 0, 0}, true)}, {}));
  auto tail = listener->audio("rx-bob");
  ASSERT_TRUE(Eventually([&] { return tail->blocks() >= 150 && std::abs(tail->Tone().frequency_hz - kOtherHz) <= 30; },
                         20000))
      << tail->blocks() << " blocks, " << tail->Tone().frequency_hz << " Hz";
  EXPECT_GT(tail->Tone().tone_share, 0.8);

  // dave speaks later: forwarded too; bob's publication ends: not any more.
  MicPublisher dave{"dave", "room", NewClient(true), 7404};
  // Published after the subscription, with no further request from the listener. The server itself
  // has to add the sender, on the ssrc it has just announced for dave.
  ASSERT_NO_FATAL_FAILURE(publish(dave));
  EXPECT_TRUE(Eventually([&] { return sent("down-alice").count("s-dave") > 0; }, 10000));
  EXPECT_EQ(sent("down-alice")["s-dave"], dave.announced);
  Json::Value removal(Json::objectValue);
  removal["op"] = "batch-unpublish";
  removal["connectionId"] = "up-bob";
  removal["audio"].append(publishers[1].session);
  ASSERT_EQ(server_->Call(removal)[0], "ok");
  EXPECT_TRUE(Eventually([&] { return sent("down-alice").count("s-bob") == 0; }, 10000));
  // Only dave is left, so bob's sender went without taking the other one along.
  EXPECT_EQ(sent("down-alice").size(), 1u);

  // Unsubscribed by its session: every forwarded speaker goes.
  Json::Value unsubscribe(Json::objectValue);
  unsubscribe["op"] = "batch-unsubscribe";
  unsubscribe["connectionId"] = "down-alice";
  // The session from the original reply. The forwarded speakers were added under names derived
  // from it, dave's included, so this one id has to end them.
  unsubscribe["audio"].append(reply[1]["detailStatus"][0]["id"]);
  const Json::Value unsubscribed = server_->Call(unsubscribe);
  ASSERT_EQ(unsubscribed[0], "ok") << JsonLine(unsubscribed);
  EXPECT_TRUE(Eventually([&] { return sent("down-alice").empty(); }, 10000));
  // Needed before the test returns, because bob's client uses the local factory.
  clients_.clear();
}

// The latency bench's server decodes publications' audio as it arrives
// (arrival_audio.h): a microphone reaches its subscriber through its receive
// stream's tap, and one published anew under the same track id after its
// unpublication (a new receive stream) is tapped anew, not left to the gone
// stream's tap.
class OnePcArrivalAudioTest : public OnePcServerTest {
 protected:
  void SetUp() override {
    OnePcServerTest::SetUp();
    MediaServerOptions options;
    options.audio_on_arrival = true;
    // Replaces the server the base class has started, since the option has to be given at
    // construction. The new one is built before the old one is destroyed, so for a moment both
    // exist.
    server_ = std::make_unique<OnePcServerLink>(options);
    ASSERT_TRUE(server_->ok());
  }

  // The frames `connection` decoded on arrival so far.
  int64_t DecodedOnArrival(const std::string& connection) {
    const Json::Value reply = server_->Call(Parse(R"({"op":"audio-jitter"})"));
    const Json::Value& streams = reply[1]["streams"][connection];
    // Reads the first stream of the connection. It gives -1 when there is none, which fails the
    // tests' lower bound instead of indexing an empty list.
    return streams.isArray() && !streams.empty() ? streams[0]["decoded_on_arrival"].asInt64() : -1;
  }

  // `subscriber` on connection `connection` takes stream-p's microphone
  // (announced on `ssrc`) as `track` and hears its tone.
  void HearMic(PlanBClient* subscriber, const std::string& connection, uint32_t ssrc, const std::string& track) {
    Json::Value request(Json::objectValue);
    Json::Value a(Json::objectValue);
    a["from"] = "stream-p";
    a["trackId"] = "mic-p";
    // Left empty so that the server sends on the announced ssrc, which is the one passed in as
    // `ssrc` and listened on below.
    a["ssrcGroup"] = Json::Value(Json::arrayValue);
    request["audio"].append(a);
    const Json::Value reply = Batch("batch-subscribe", connection, request);
    ASSERT_EQ(reply[0], "ok") << JsonLine(reply);
    ASSERT_TRUE(subscriber->Receive({LayerParams(track, "stream-p", {ssrc, 0, 0}, true)}, {}));
    auto tail = subscriber->audio(track);
    ASSERT_TRUE(Eventually(
        [&] { return tail->blocks() >= 100 && std::abs(tail->Tone().frequency_hz - kMicrophoneHz) <= 30; }, 20000))
        << tail->blocks() << " blocks, " << tail->Tone().frequency_hz << " Hz";
    EXPECT_GT(tail->Tone().rms, 0.05);
  }

  // Publishes stream-p's microphone on `ssrc`: its session and announced
  // ssrc.
  std::pair<std::string, uint32_t> PublishMic(PlanBClient* publisher, uint32_t ssrc) {
    // Hides the base class's function of the same name. On failure it returns an empty session and
    // ssrc 0, so callers check the ssrc against 0; ASSERT is not available in a function with a
    // result.
    if (!publisher->Publish(true, "stream-p", "mic-p", {{ssrc, 0, 0}})) return {};
    Json::Value media(Json::objectValue);
    media["audio"].append(Description("stream-p", "mic-p", {{ssrc, 0, 0}}));
    const Json::Value published = Batch("batch-publish", "c-pub", media);
    if (published[0] != "ok") return {};
    return {published[1]["detailStatus"][0]["id"].asString(),
            published[2]["published"][0]["ssrcGroup"][0]["ssrc"].asUInt()};
  }
};

TEST_F(OnePcArrivalAudioTest, AMicrophoneAndOnePublishedAgainReachTheirSubscribersDecodedOnArrival) {
  PlanBClient* publisher = NewClient(true);
  ASSERT_NO_FATAL_FAILURE(Connect(publisher, "c-pub", true));
  const auto [session, announced] = PublishMic(publisher, 7001);
  ASSERT_NE(announced, 0u);
  PlanBClient* first = NewClient(false);
  ASSERT_NO_FATAL_FAILURE(Connect(first, "c-sub1", false));
  ASSERT_NO_FATAL_FAILURE(HearMic(first, "c-sub1", announced, "rx-1"));
  // Read after the subscriber has heard the tone, so the audio has already passed through. At
  // least 50 frames show that it was decoded on arrival and did not reach the hub by some other
  // way.
  const int64_t decoded = DecodedOnArrival("c-pub");
  EXPECT_GE(decoded, 50) << "the hub fed through the receive stream's tap";

  // Unpublished, then published anew under the same track id.
  Json::Value removal(Json::objectValue);
  removal["op"] = "batch-unpublish";
  removal["connectionId"] = "c-pub";
  removal["audio"].append(session);
  ASSERT_EQ(server_->Call(removal)[0], "ok");
  // The server is told first and the client stops afterwards. Both have to let go of the track
  // before its id is used again.
  ASSERT_TRUE(publisher->Unpublish("mic-p"));
  // The same stream and track id but a new ssrc, 7011 instead of 7001, which gives a new receive
  // stream under a known track id.
  const auto again = PublishMic(publisher, 7011);
  ASSERT_NE(again.second, 0u);
  // A fresh subscriber on its own connection, so that what it hears can come only from the second
  // publication and not from what is left of the first subscription.
  PlanBClient* second = NewClient(false);
  ASSERT_NO_FATAL_FAILURE(Connect(second, "c-sub2", false));
  ASSERT_NO_FATAL_FAILURE(HearMic(second, "c-sub2", again.second, "rx-2"));
  EXPECT_GE(DecodedOnArrival("c-pub"), 50);
  clients_.clear();
}

}  // namespace onepc_test
}  // namespace vela::media_server::test
