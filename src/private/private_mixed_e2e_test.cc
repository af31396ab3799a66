// Mixed streams of a real engine's private interface against the conference
// fixture and the loopback media server: the server's video mix offering
// three layers is announced, subscribed at the requested quality's layer,
// re-subscribed and updated, reports its first packet and first RTP frame
// once each, its audio and video mutes and its active inputs, and its
// removal erases the record, with or without a listener; the speaker-selection stream gets its speaker sink on the stream
// it receives, which names the speakers the fixture announced by ssrc; the
// views show the render modes, mirror and colour in Xvfb windows.
// Also the subscription through the private interface against the same
// subscription made with the conference client directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/signal_fixture/engine_subscribe_stage.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "include/vela/rtc_engine_private.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/frame_source_table.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/subscription.h"
#include "src/private/recording_private_listener.h"
#include "src/private/rtc_private_interface_impl.h"
#include "testing/xvfb/xvfb_rig.h"

namespace vela::publish_e2e {
namespace {

using vela::rtc::priv::McuStreamSubscribeConfig;
using vela::rtc::priv::RtcPrivateInterface;
using vela::rtc::priv::RtcPrivateInterfaceImpl;
using vela::rtc::priv::testing::RecordingPrivateListener;
using Doc = rapidjson::Document;

const std::string kVideoMix = std::string(kChannel) + "-video";
const std::string kVadMix = std::string(kChannel) + "-vad_logic";

// The video resolution of a "subscribe" request line, and the stream it
// names; {0, 0} without one.
std::pair<int, int> RequestedResolution(const std::string& line, std::string* from) {
  Doc d;
  d.Parse(line.c_str());
  if (d.HasParseError() || !d.HasMember("data") || !d["data"].IsObject()) return {0, 0};
  const auto& data = d["data"];
  if (!data.HasMember("media") || !data["media"].IsObject() || !data["media"].HasMember("video") ||
      !data["media"]["video"].IsObject())
    return {0, 0};
  const auto& video = data["media"]["video"];
  if (video.HasMember("from") && video["from"].IsString()) *from = video["from"].GetString();
  if (!video.HasMember("parameters") || !video["parameters"].IsObject()) return {0, 0};
  const auto& p = video["parameters"];
  if (!p.HasMember("resolution") || !p["resolution"].IsObject()) return {0, 0};
  const auto& r = p["resolution"];
  return {r["width"].GetInt(), r["height"].GetInt()};
}

// The media server's counter pattern as a window shows it in `image`, read
// back mirrored when asked; nullopt when the whole pattern is not there.
std::optional<int> ShownCounter(const vela::testing::XImageRgb& image, bool unmirror = false) {
  if (image.width < 32 || image.height < 16) return std::nullopt;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(image.width, image.height);
  webrtc::I420Buffer::SetBlack(buffer.get());  // the pattern is in the luma alone
  for (int y = 0; y < image.height; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < image.width; ++x) {
      const vela::testing::Rgb p = image.At(unmirror ? image.width - 1 - x : x, y);
      row[x] = static_cast<uint8_t>(16 + 0.257 * p.r + 0.504 * p.g + 0.098 * p.b);
    }
  }
  return vela::media::SyntheticVideoSource::DecodeCounter(*buffer);
}

// An integrator sink on the mixed video that remembers the counter of the
// last frame it was given: what the windows must show about then.
class CounterSink : public vela::rtc::priv::VideoSink {
 public:
  void OnFrame(const vela::rtc::priv::PrivateVideoFrame* frame) override {
    if (!frame || frame->format != vela::rtc::priv::kPrivatePixelI420 || !frame->data) return;
    rtc::scoped_refptr<webrtc::I420Buffer> copy = webrtc::I420Buffer::Copy(
        frame->width, frame->height, frame->data + frame->plane_offset[0], frame->plane_stride[0],
        frame->data + frame->plane_offset[1], frame->plane_stride[1], frame->data + frame->plane_offset[2],
        frame->plane_stride[2]);
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*copy);
    if (counter) last_ = *counter;
  }
  int32_t GetVideoFormatPreference() override { return vela::rtc::priv::kPrivatePixelI420; }
  // -1 before the first readable frame.
  int last() const { return last_.load(); }

 private:
  std::atomic<int> last_{-1};
};

// Counters at most ten frames apart (two thirds of a second), across the wrap.
bool SameMoment(int shown, int reference) {
  constexpr int kModulo = vela::media::SyntheticVideoSource::kCounterModulo;
  const int d = ((shown - reference) % kModulo + kModulo) % kModulo;
  return d <= 10 || d >= kModulo - 10;
}

class PrivateMixedE2eTest : public SubscribeStageTest {
 protected:
  zuv::signal::test::ConferenceFixture& conference() { return stage_->conference(); }

  bool AddVideoMix(const std::string& id) {
    zuv::signal::test::ConferenceFixture::SyntheticStream mixed;
    mixed.channel = kChannel;
    mixed.id = id;
    mixed.owner = "mcu";
    mixed.type = "mixed";
    mixed.source = "mixed";
    for (const auto& layer : kLayers) mixed.layers.push_back(layer);
    return conference().AddSynthetic(mixed);
  }

  // An engine with a private listener, joined as alice; bob offers his
  // camera.
  StageEngine* JoinAlice() {
    bob_pid_ = stage_->AddUser("bob");
    EXPECT_FALSE(bob_pid_.empty());
    EXPECT_TRUE(stage_->AddCamera(bob_pid_, "bob"));
    return JoinAs("alice", {"bob"});
  }
  // JoinAlice once the `mixes` are announced, after she heard each one's
  // arrival; null (the step's failure recorded) when a step fails.
  StageEngine* JoinAliceWithMixes(const std::vector<std::string>& mixes) {
    for (const std::string& mix : mixes) {
      if (!AddVideoMix(mix)) {
        ADD_FAILURE() << "the conference did not announce " << mix;
        return nullptr;
      }
    }
    StageEngine* e = JoinAlice();
    if (!e) {
      ADD_FAILURE() << "alice did not join";
      return nullptr;
    }
    for (const std::string& mix : mixes) {
      if (!Heard("OnMcuStreamAdded(" + mix + ",1,1)")) {
        ADD_FAILURE() << "alice did not hear " << mix << " arrive: " << e->listener->All();
        return nullptr;
      }
    }
    return e;
  }
  // An engine with a private listener joined as `user`, once it sees the
  // `online` users.
  StageEngine* JoinAs(const std::string& user, const std::vector<std::string>& online) {
    StageEngine* e = stage_->NewEngine();
    if (!e) return nullptr;
    EXPECT_EQ(e->engine->SubscribeAllRemoteVideoStreams(false), 0);
    priv_ = VRTC_GetRtcPrivateInterface(e->engine);
    EXPECT_NE(priv_, nullptr);
    if (!priv_) return nullptr;
    priv_->SetPrivateEventListener(&events_);
    EXPECT_EQ(stage_->Join(*e, user), 0) << e->listener->All();
    for (const std::string& other : online) EXPECT_GE(e->listener->WaitFor("online:" + other), 0) << e->listener->All();
    return e;
  }
  // `uid`'s camera "<uid>-camera" whose record announces these ssrcs.
  bool AddAnnouncedCamera(const std::string& pid, const std::string& uid, uint32_t audio_ssrc, uint32_t video_ssrc) {
    zuv::signal::test::ConferenceFixture::SyntheticStream camera;
    camera.channel = kChannel;
    camera.id = uid + "-camera";
    camera.owner = pid;
    camera.audio_ssrc = audio_ssrc;
    camera.video_ssrc = video_ssrc;
    return conference().AddSynthetic(camera);
  }
  // The listener's calls from `from` on whose text starts with `prefix`.
  std::vector<std::string> From(size_t from, const std::string& prefix) const {
    const std::vector<std::string> all = events_.texts();
    std::vector<std::string> out;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) out.push_back(all[i]);
    }
    return out;
  }
  RtcPrivateInterfaceImpl* Impl(StageEngine& e) {
    auto engine = e.impl.lock();
    return engine ? static_cast<RtcPrivateInterfaceImpl*>(static_cast<RtcPrivateInterface*>(priv_)) : nullptr;
  }

  // Waits until the listener heard `text` `n` times.
  bool Heard(const std::string& text, int n = 1, int timeout_ms = 15000) {
    return Eventually([&] { return Count(text) >= n; }, timeout_ms);
  }
  int Count(const std::string& text) const {
    const std::vector<std::string> all = events_.texts();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  // Calls whose text starts with `prefix` and ends with `suffix`.
  int CountOf(const std::string& prefix, const std::string& suffix) const {
    int n = 0;
    for (const std::string& t : events_.texts()) {
      n += t.rfind(prefix, 0) == 0 && t.size() >= suffix.size() &&
                   t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0
               ? 1
               : 0;
    }
    return n;
  }
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const std::string& t : events_.texts()) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The resolution of the next "subscribe" request naming `stream` (other
  // streams' requests are passed over); {-1, -1} on time-out.
  std::pair<int, int> SubscribeRequest(const std::string& stream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line;
      if (!conference().WaitRequest("subscribe", 1000, &line)) continue;
      std::string from;
      const std::pair<int, int> r = RequestedResolution(line, &from);
      if (from == stream) return r;
    }
    return {-1, -1};
  }
  std::pair<int32_t, int32_t> RecordSize(StageEngine& e, const std::string& id) {
    std::pair<int32_t, int32_t> size{-1, -1};
    Impl(e)->mixed_streams().Visit(id, [&](vela::rtc::priv::McuStreamRecord& r) { size = {r.width, r.height}; });
    return size;
  }

  std::string bob_pid_;
  RtcPrivateInterface* priv_ = nullptr;
  RecordingPrivateListener events_;
  // Outlive the stage (destroyed in TearDown), so that a case ending early
  // leaves no engine drawing into a gone server or delivering to a gone
  // sink.
  std::unique_ptr<vela::testing::XvfbRig> xvfb_;
  CounterSink reference_;
};

TEST_F(PrivateMixedE2eTest, VideoMixFromAnnouncementToRemoval) {
  StageEngine* e = JoinAliceWithMixes({kVideoMix, kVadMix});
  ASSERT_NE(e, nullptr);

  // Quality 2: the largest layer; one result.
  McuStreamSubscribeConfig config{false, 2, 0, 120000};
  ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVideoMix.c_str(), &config), 0);
  EXPECT_EQ(SubscribeRequest(kVideoMix), (std::pair<int, int>{1280, 720}));
  ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVideoMix + ",0,OK)"));
  EXPECT_EQ(RecordSize(*e, kVideoMix), (std::pair<int32_t, int32_t>{1280, 720}));
  ASSERT_TRUE(Heard("OnMcuFirstVideoPacketReceived(" + kVideoMix + ",0)"));
  ASSERT_TRUE(Heard("OnMcuFirstRtpVideoFrameReceived(" + kVideoMix + ",0)"));
  // Once each for the subscription, however long its media runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CountPrefix("OnMcuFirstVideoPacketReceived(" + kVideoMix), 1);
  EXPECT_EQ(CountPrefix("OnMcuFirstRtpVideoFrameReceived(" + kVideoMix), 1);

  // Stopped, then quality 3: 640 x 360.
  ASSERT_EQ(priv_->StopMcuStream(kVideoMix.c_str()), 0);
  ASSERT_TRUE(Heard("OnMcuStreamUnSubscribeResult(" + kVideoMix + ",0,OK)"));
  EXPECT_EQ(priv_->StopMcuStream(kVideoMix.c_str()), -1);
  config.quality_level = 3;
  ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVideoMix.c_str(), &config), 0);
  EXPECT_EQ(SubscribeRequest(kVideoMix), (std::pair<int, int>{640, 360}));
  ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVideoMix + ",0,OK)", 2));

  // The subscription updated to quality 2: one update asking for 1280 x 720.
  const int updates_before = conference().CountRequests("subscription-control");
  const vela::rtc::priv::McuSubscribeQuality better{2, 0};
  ASSERT_EQ(priv_->UpdateMcuStreamSubscription(kVideoMix.c_str(), &better), 0);
  std::string update;
  ASSERT_TRUE(conference().WaitRequest("subscription-control", 10000, &update));
  {
    Doc d;
    d.Parse(update.c_str());
    ASSERT_FALSE(d.HasParseError()) << update;
    const auto& data = d["data"];
    ASSERT_TRUE(data.IsObject() && data.HasMember("operation") && data.HasMember("data")) << update;
    EXPECT_STREQ(data["operation"].GetString(), "update");
    const auto& video = data["data"]["video"];
    EXPECT_STREQ(video["from"].GetString(), kVideoMix.c_str());
    EXPECT_EQ(video["parameters"]["resolution"]["width"].GetInt(), 1280) << update;
    EXPECT_EQ(video["parameters"]["resolution"]["height"].GetInt(), 720) << update;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(conference().CountRequests("subscription-control"), updates_before + 1);

  // Active inputs: an unknown id, then bob's camera; then both in one
  // update (the client lists "extra_value" after the value): one user, two
  // streams, both calls in one task (the listener, cleared inside the
  // first, still gets the second).
  ASSERT_TRUE(conference().UpdateStream(kVideoMix, "activeInput", "\"nobody\""));
  ASSERT_TRUE(Heard("OnActiveAudioInputStreams(" + kVideoMix + ",[nobody],1)"));
  EXPECT_EQ(Count("OnActiveAudioInputUsers(" + kVideoMix + ",null,null,0)"), 1);
  ASSERT_TRUE(conference().UpdateStream(kVideoMix, "activeInput", "\"bob-camera\""));
  ASSERT_TRUE(Heard("OnActiveAudioInputStreams(" + kVideoMix + ",[bob-camera],1)"));
  EXPECT_EQ(Count("OnActiveAudioInputUsers(" + kVideoMix + ",[" + bob_pid_ + "],[bob],1)"), 1);
  events_.set_hook([this](const std::string& text) {
    if (text.rfind("OnActiveAudioInputUsers(", 0) == 0) priv_->SetPrivateEventListener(nullptr);
  });
  ASSERT_TRUE(conference().UpdateStream(kVideoMix, "activeInput", "\"nobody\"", "[\"bob-camera\"]"));
  ASSERT_TRUE(Heard("OnActiveAudioInputStreams(" + kVideoMix + ",[nobody;bob-camera],2)"));
  EXPECT_EQ(Count("OnActiveAudioInputUsers(" + kVideoMix + ",[" + bob_pid_ + "],[bob],1)"), 2);
  events_.set_hook(nullptr);
  priv_->SetPrivateEventListener(&events_);

  // Mute pushes of the mix reach the listener as its mutes, one per push.
  const struct {
    const char* field;
    const char* value;
    std::string heard;
  } pushes[] = {
      {"video.status", "\"inactive\"", "OnMcuStreamVideoMuted(" + kVideoMix + ",1)"},
      {"video.status", "\"active\"", "OnMcuStreamVideoMuted(" + kVideoMix + ",0)"},
      {"audio.status", "\"inactive\"", "OnMcuStreamAudioMuted(" + kVideoMix + ",1)"},
      {"audio.status", "\"active\"", "OnMcuStreamAudioMuted(" + kVideoMix + ",0)"},
  };
  for (const auto& push : pushes) {
    SCOPED_TRACE(push.heard);
    ASSERT_TRUE(conference().UpdateStream(kVideoMix, push.field, push.value));
    ASSERT_TRUE(Heard(push.heard));
  }
  for (const auto& push : pushes) EXPECT_EQ(Count(push.heard), 1) << push.heard;
  // A status other than "active" or "inactive" (here "ACTIVE") ends at the
  // conference client, which takes only those two: no mute change reaches
  // the listener, and the pushes after it still do (in order: once the
  // last is heard, the others have been).
  ASSERT_TRUE(conference().UpdateStream(kVideoMix, "video.status", "\"ACTIVE\""));
  ASSERT_TRUE(conference().UpdateStream(kVideoMix, "video.status", "\"inactive\""));
  ASSERT_TRUE(conference().UpdateStream(kVideoMix, "video.status", "\"active\""));
  ASSERT_TRUE(Heard("OnMcuStreamVideoMuted(" + kVideoMix + ",0)", 2));
  EXPECT_EQ(Count("OnMcuStreamVideoMuted(" + kVideoMix + ",1)"), 2);
  EXPECT_EQ(CountPrefix("OnMcuStreamVideoMuted(" + kVideoMix + ","), 4);

  // Removal while no listener is set: the record goes all the same and
  // nothing is posted.
  ASSERT_EQ(Impl(*e)->mixed_streams().size(), 2u);
  priv_->SetPrivateEventListener(nullptr);
  ASSERT_TRUE(conference().RemoveStream(kVadMix));
  EXPECT_TRUE(Eventually([&] { return Impl(*e)->mixed_streams().size() == 1; }, 10000));
  priv_->SetPrivateEventListener(&events_);
  EXPECT_EQ(priv_->SubscribeMcuStreamVideo(kVadMix.c_str(), &config), -1);

  // Removal: reported and the record gone.
  ASSERT_TRUE(conference().RemoveStream(kVideoMix));
  ASSERT_TRUE(Heard("OnMcuStreamRemoved(" + kVideoMix + ")"));
  EXPECT_EQ(priv_->SubscribeMcuStreamVideo(kVideoMix.c_str(), &config), -1);
  EXPECT_EQ(Impl(*e)->mixed_streams().size(), 0u);
  // The tasks run in order: the removal heard last went after anything the
  // unheard one could have posted.
  EXPECT_EQ(CountPrefix("OnMcuStreamRemoved("), 1);
}

// The speaker-selection stream's speaker sink sits on the stream the engine
// receives; unsubscribing takes it off again, and so does the leave, which
// empties the table.
TEST_F(PrivateMixedE2eTest, SpeakerSelectionStreamGetsItsSpeakerSink) {
  StageEngine* e = JoinAliceWithMixes({kVadMix});
  ASSERT_NE(e, nullptr);
  McuStreamSubscribeConfig config{false, 4, 0, 120000};
  ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVadMix.c_str(), &config), 0);
  EXPECT_EQ(SubscribeRequest(kVadMix), (std::pair<int, int>{320, 180}));
  ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVadMix + ",0,OK)"));
  auto has_sink = [&] {
    bool sink = false;
    Impl(*e)->mixed_streams().Visit(kVadMix, [&](vela::rtc::priv::McuStreamRecord& r) { sink = r.speaker_sink != nullptr; });
    return sink;
  };
  EXPECT_TRUE(has_sink());
  ASSERT_EQ(priv_->UnSubscribeMcuStream(kVadMix.c_str()), 0);
  EXPECT_FALSE(has_sink());
  ASSERT_TRUE(Heard("OnMcuStreamUnSubscribeResult(" + kVadMix + ",0,OK)"));

  // Subscribed again, then the engine leaves: the table is emptied, the
  // speaker sink goes with its record.
  ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVadMix.c_str(), &config), 0);
  ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVadMix + ",0,OK)", 2));
  EXPECT_TRUE(has_sink());
  ASSERT_EQ(e->engine->LeaveChannel(), 0);
  EXPECT_TRUE(Eventually([&] { return Impl(*e)->mixed_streams().size() == 0; }, 10000));
  EXPECT_EQ(priv_->SubscribeMcuStreamVideo(kVadMix.c_str(), &config), -1);
}

// The speaker watch on a real engine: carol subscribes the speaker-selection
// stream; frames whose first packet named a contributing source (as the
// stream receiver records them), handed to the speaker sink the engine put on
// that stream, name alice and then bob by
// the ssrcs their records announced (alice's audio, bob's video), each
// participant with its ssrc in one task; 0 and a repeat change nothing, an
// ssrc nobody announced reports nothing.
TEST_F(PrivateMixedE2eTest, SpeakerWatchNamesTheSpeakersTheRecordsAnnounced) {
  constexpr uint32_t kAliceSsrc = 0x2A11CE01;
  constexpr uint32_t kBobSsrc = 0x30B0B002;
  constexpr uint32_t kNobodySsrc = 0x10DD0003;
  ASSERT_TRUE(AddVideoMix(kVadMix));
  const std::string alice_pid = stage_->AddUser("alice");
  const std::string bob_pid = stage_->AddUser("bob");
  ASSERT_FALSE(alice_pid.empty());
  ASSERT_FALSE(bob_pid.empty());
  ASSERT_TRUE(AddAnnouncedCamera(alice_pid, "alice", kAliceSsrc, 0));
  ASSERT_TRUE(AddAnnouncedCamera(bob_pid, "bob", 0, kBobSsrc));
  StageEngine* e = JoinAs("carol", {"alice", "bob"});
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(Heard("OnMcuStreamAdded(" + kVadMix + ",1,1)"));
  // The engine learnt the ssrcs from the records.
  ASSERT_TRUE(Eventually([&] { return Impl(*e)->registry().FindParticipantIdBySsrc(kAliceSsrc) == alice_pid; }, 10000));
  ASSERT_TRUE(Eventually([&] { return Impl(*e)->registry().FindParticipantIdBySsrc(kBobSsrc) == bob_pid; }, 10000));

  McuStreamSubscribeConfig config{false, 4, 0, 120000};
  ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVadMix.c_str(), &config), 0);
  ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVadMix + ",0,OK)"));
  // The speaker sink's receiver, which the engine added to the stream (the
  // receiver outlives the sink; it then takes nothing).
  std::shared_ptr<zuv::base::FrameCallbackSink::Receiver> receiver;
  Impl(*e)->mixed_streams().Visit(kVadMix, [&](vela::rtc::priv::McuStreamRecord& r) {
    if (r.speaker_sink) receiver = r.speaker_sink->frame_sink()->receiver();
  });
  ASSERT_NE(receiver, nullptr);
  // A frame whose first packet named `csrc`, as the stream receiver
  // recorded it in the process's table, where the speaker sink looks it up.
  uint32_t timestamp = 0x7000;
  auto frame_from = [&timestamp](uint32_t csrc) {
    timestamp += 3000;
    zuv::base::FrameSourceTable::Instance().Record(/*ssrc=*/0x5151, timestamp, &csrc, 1);
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16))
                                   .set_timestamp_us(1)
                                   .build();
    frame.set_timestamp(timestamp);
    return frame;
  };
  const std::vector<std::string> alice_pair = {"OnVadSpeakerParticipant(" + alice_pid + ")",
                                               "OnVadSpeakerSsrc(" + std::to_string(kAliceSsrc) + ")"};
  const std::vector<std::string> bob_pair = {"OnVadSpeakerParticipant(" + bob_pid + ")",
                                             "OnVadSpeakerSsrc(" + std::to_string(kBobSsrc) + ")"};

  size_t mark = events_.size();
  for (uint32_t csrc : {0u, kAliceSsrc, kAliceSsrc}) receiver->OnFrame(frame_from(csrc));
  ASSERT_TRUE(Eventually([&] { return From(mark, "OnVad").size() >= 2; }, 5000));
  EXPECT_EQ(From(mark, "OnVad"), alice_pair);

  // Bob's pair in one task: the listener, cleared inside the first call,
  // still gets the second (a task reads the listener once).
  mark = events_.size();
  events_.set_hook([this, first = bob_pair[0]](const std::string& text) {
    if (text == first) priv_->SetPrivateEventListener(nullptr);
  });
  receiver->OnFrame(frame_from(kBobSsrc));
  ASSERT_TRUE(Eventually([&] { return From(mark, "OnVad").size() >= 2; }, 5000));
  EXPECT_EQ(From(mark, "OnVad"), bob_pair);
  events_.set_hook(nullptr);
  priv_->SetPrivateEventListener(&events_);

  // Nobody's ssrc reports nothing; alice's after it is a change again. The
  // tasks run in order, so alice's pair comes after anything nobody's made.
  mark = events_.size();
  receiver->OnFrame(frame_from(kNobodySsrc));
  receiver->OnFrame(frame_from(kAliceSsrc));
  ASSERT_TRUE(Eventually([&] { return From(mark, "OnVad").size() >= 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(From(mark, "OnVad"), alice_pair);
  ASSERT_EQ(priv_->UnSubscribeMcuStream(kVadMix.c_str()), 0);
  ASSERT_TRUE(Heard("OnMcuStreamUnSubscribeResult(" + kVadMix + ",0,OK)"));
}

// Views of the video mix in two Xvfb windows, square, so that the 16:9 mix
// shows the render mode: mode 2 fits it between bars of the view's colour,
// mode 3 crops it to fill the window. The colour is the one configured; a
// view attached again keeps rendering; a null view detaches both.
TEST_F(PrivateMixedE2eTest, ViewsInWindowsShowTheRenderModeAndColour) {
  std::string why;
  xvfb_ = vela::testing::XvfbRig::Start({}, &why);
  if (!xvfb_) GTEST_SKIP() << "Xvfb cannot run here: " << why;
  vela::testing::XvfbRig* const xvfb = xvfb_.get();
  StageEngine* e = JoinAliceWithMixes({kVideoMix});
  ASSERT_NE(e, nullptr);
  McuStreamSubscribeConfig config{false, 3, 0, 120000};
  ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVideoMix.c_str(), &config), 0);
  ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVideoMix + ",0,OK)"));

  const vela::testing::Rgb window_colour{90, 90, 90};
  const XID fit = xvfb->CreateTestWindow({.x = 0, .y = 0, .width = 360, .height = 360, .colour = window_colour});
  const XID crop = xvfb->CreateTestWindow({.x = 400, .y = 0, .width = 360, .height = 360, .colour = window_colour});
  ASSERT_NE(fit, 0u);
  ASSERT_NE(crop, 0u);
  auto view = [](XID window, int32_t mode, uint32_t colour) {
    vela::rtc::priv::McuStreamViewConfig v{};
    v.view = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
    v.render_mode = mode;
    v.background_color = colour;
    return v;
  };
  const auto fit_view = view(fit, 2, 0x20C040);
  const auto crop_view = view(crop, 3, 0xC02040);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &fit_view), 0);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &crop_view), 0);
  const vela::testing::Rgb green{0x20, 0xC0, 0x40};
  const vela::testing::Rgb red{0xC0, 0x20, 0x40};
  // Fit: bars of the view's colour above and below, the picture between.
  EXPECT_TRUE(Eventually(
      [&] {
        auto top = xvfb->Grab(fit, 180, 10, 1, 1);
        auto middle = xvfb->Grab(fit, 180, 180, 1, 1);
        return top && middle && top->Near(0, 0, green, 8) && !middle->Near(0, 0, green, 8) &&
               !middle->Near(0, 0, window_colour, 3);
      },
      10000))
      << "fit view";
  // Crop: the picture up to the edge, no bar.
  EXPECT_TRUE(Eventually(
      [&] {
        auto top = xvfb->Grab(crop, 180, 10, 1, 1);
        return top && !top->Near(0, 0, red, 8) && !top->Near(0, 0, window_colour, 3);
      },
      10000))
      << "crop view";
  EXPECT_TRUE(Eventually([&] { return CountPrefix("OnMcuFirstVideoFrameRendered(" + kVideoMix + ",") >= 1; }, 10000));

  // Attached again (detached first): still rendering in its mode.
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &fit_view), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        auto top = xvfb->Grab(fit, 180, 10, 1, 1);
        return top && top->Near(0, 0, green, 8);
      },
      10000));
  auto null_detach = view(0, 0, 0);
  null_detach.detach = true;
  EXPECT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &null_detach), 0);
  auto null_attach = view(0, 2, 0);
  EXPECT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &null_attach), -1);
  bool views_left = true;
  Impl(*e)->mixed_streams().Visit(kVideoMix, [&](vela::rtc::priv::McuStreamRecord& r) { views_left = !r.views.empty(); });
  EXPECT_FALSE(views_left);
  ASSERT_EQ(priv_->StopMcuStream(kVideoMix.c_str()), 0);
  ASSERT_TRUE(Heard("OnMcuStreamUnSubscribeResult(" + kVideoMix + ",0,OK)"));
  stage_->Destroy(e);
}

// Views in render modes 0 to 3, read back from the windows' pixels against
// the counter an integrator sink on the same mix reads. Two windows whose
// shapes tell the renderer modes apart: a portrait one (120x480) and a wide
// one (480x120), the mix being 16:9. Mode 0 (the renderer's automatic mode):
// the portrait window shows the whole picture between bars of its colour,
// the wide one is filled (no bar, and not the whole picture). Mode 1
// (stretched): both show the whole picture up to the edges; the wide one,
// mirrored, reads right only when read back mirrored. Mode 2 (fitted) bars
// the wide one too, mode 3 (filled) cuts the portrait one too.
TEST_F(PrivateMixedE2eTest, ViewsInEveryModeShowTheirGeometryMirrorAndColour) {
  std::string why;
  xvfb_ = vela::testing::XvfbRig::Start({}, &why);
  if (!xvfb_) GTEST_SKIP() << "Xvfb cannot run here: " << why;
  vela::testing::XvfbRig* const xvfb = xvfb_.get();
  StageEngine* e = JoinAliceWithMixes({kVideoMix});
  ASSERT_NE(e, nullptr);
  McuStreamSubscribeConfig config{false, 3, 0, 120000};
  ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVideoMix.c_str(), &config), 0);
  ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVideoMix + ",0,OK)"));
  CounterSink& reference = reference_;
  ASSERT_EQ(priv_->AddMcuStreamSink(kVideoMix.c_str(), &reference), 0);
  ASSERT_TRUE(Eventually([&] { return reference.last() >= 0; }, 10000)) << "no readable frame at the sink";

  const vela::testing::Rgb window_colour{90, 90, 90};
  constexpr int kLong = 480, kShort = 120;
  const XID tall = xvfb->CreateTestWindow({.x = 0, .y = 0, .width = kShort, .height = kLong, .colour = window_colour});
  const XID wide = xvfb->CreateTestWindow({.x = 200, .y = 0, .width = kLong, .height = kShort, .colour = window_colour});
  ASSERT_NE(tall, 0u);
  ASSERT_NE(wide, 0u);
  auto view = [](XID window, int32_t mode, uint32_t colour, int32_t mirror) {
    vela::rtc::priv::McuStreamViewConfig v{};
    v.view = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
    v.render_mode = mode;
    v.background_color = colour;
    v.mirror_mode = mirror;
    return v;
  };
  // Whether the picture read by `read` moves with the reference: of five
  // readings a tenth of a second apart, four read the reference's counter
  // of their moment, in three different values at least (a cut or flipped
  // picture can read one value that stays near the counter for a while).
  auto shows = [&](const std::function<std::optional<int>()>& read) {
    int matched = 0;
    std::set<int> values;
    for (int i = 0; i < 5; ++i) {
      const int expected = reference.last();
      const std::optional<int> shown = read();
      if (shown && SameMoment(*shown, expected)) {
        ++matched;
        values.insert(*shown);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return matched >= 4 && values.size() >= 3;
  };
  auto whole = [&](XID window, int width, int height, bool unmirror) {
    return [xvfb, window, width, height, unmirror]() -> std::optional<int> {
      auto image = xvfb->Grab(window, 0, 0, width, height);
      return image ? ShownCounter(*image, unmirror) : std::nullopt;
    };
  };
  // The rows of the tall window's centre column that are not `bar`.
  auto picture_rows = [&](const vela::testing::Rgb& bar) -> std::pair<int, int> {
    auto column = xvfb->Grab(tall, kShort / 2, 0, 1, kLong);
    if (!column) return {0, 0};
    int top = 0, bottom = kLong;
    while (top < kLong && column->Near(0, top, bar, 8)) ++top;
    while (bottom > top && column->Near(0, bottom - 1, bar, 8)) --bottom;
    return {top, bottom};
  };

  // Mode 0.
  const uint32_t tall_colour = 0x2050C0, wide_colour = 0xC05020;
  const vela::testing::Rgb tall_bar{0x20, 0x50, 0xC0}, wide_bar{0xC0, 0x50, 0x20};
  const auto tall_auto = view(tall, 0, tall_colour, 0);
  const auto wide_auto = view(wide, 0, wide_colour, 0);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &tall_auto), 0);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &wide_auto), 0);
  // Tall: bars of its colour above and below; between them (67 rows for a
  // 16:9 picture 120 wide) the whole picture.
  std::pair<int, int> rows{0, 0};
  EXPECT_TRUE(Eventually(
      [&] {
        rows = picture_rows(tall_bar);
        const int height = rows.second - rows.first;
        return rows.first > 150 && rows.second < kLong - 150 && height >= 60 && height <= 74;
      },
      10000))
      << "picture rows " << rows.first << "-" << rows.second;
  const int band_top = rows.first + 1, band_height = rows.second - rows.first - 2;
  EXPECT_TRUE(Eventually(
      [&] {
        return shows([&]() -> std::optional<int> {
          auto image = xvfb->Grab(tall, 0, band_top, kShort, band_height);
          return image ? ShownCounter(*image) : std::nullopt;
        });
      },
      10000))
      << "the whole picture between the bars";
  // Wide: the picture to every edge, no bar and no window colour, and cut
  // (the whole pattern is not there).
  EXPECT_TRUE(Eventually(
      [&] {
        auto image = xvfb->Grab(wide, 0, 0, kLong, kShort);
        if (!image) return false;
        for (const auto& [x, y] : {std::pair{2, kShort / 2}, std::pair{kLong - 3, kShort / 2}}) {
          if (image->Near(x, y, wide_bar, 8) || image->Near(x, y, window_colour, 3)) return false;
        }
        return true;
      },
      10000))
      << "wide view filled";
  EXPECT_FALSE(shows(whole(wide, kLong, kShort, false))) << "the wide view shows the whole picture";
  // Each view's first rendered frame is reported once, however long it runs.
  for (XID window : {tall, wide}) {
    const std::string first = "OnMcuFirstVideoFrameRendered(" + kVideoMix + ",";
    const std::string of_view = "," + RecordingPrivateListener::P(reinterpret_cast<void*>(static_cast<uintptr_t>(window))) + ",0)";
    EXPECT_TRUE(Eventually([&] { return CountOf(first, of_view) >= 1; }, 5000)) << window;
    EXPECT_EQ(CountOf(first, of_view), 1) << window;
  }

  // Mode 1, the wide view mirrored: both windows show the whole picture up
  // to their edges.
  const auto tall_stretch = view(tall, 1, tall_colour, 0);
  const auto wide_stretch = view(wide, 1, wide_colour, 1);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &tall_stretch), 0);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &wide_stretch), 0);
  EXPECT_TRUE(Eventually([&] { return shows(whole(tall, kShort, kLong, false)); }, 10000))
      << "tall view stretched";
  auto top = xvfb->Grab(tall, kShort / 2, 2, 1, 1);
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->Near(0, 0, tall_bar, 8)) << "a bar left in the stretched view";
  EXPECT_TRUE(Eventually([&] { return shows(whole(wide, kLong, kShort, true)); }, 10000))
      << "wide view stretched and mirrored";
  EXPECT_FALSE(shows(whole(wide, kLong, kShort, false))) << "the wide view reads right unmirrored";

  // Modes 2 and 3, the other way round from mode 0: the wide view fitted,
  // the picture (213 columns for 16:9 at 120 rows) between bars of its
  // colour left and right; the tall one filled, no bar and cut.
  const auto wide_fit = view(wide, 2, wide_colour, 0);
  const auto tall_fill = view(tall, 3, tall_colour, 0);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &wide_fit), 0);
  ASSERT_EQ(priv_->SetMcuStreamViewConfig(kVideoMix.c_str(), &tall_fill), 0);
  std::pair<int, int> cols{0, 0};
  EXPECT_TRUE(Eventually(
      [&] {
        auto line = xvfb->Grab(wide, 0, kShort / 2, kLong, 1);
        if (!line) return false;
        int left = 0, right = kLong;
        while (left < kLong && line->Near(left, 0, wide_bar, 8)) ++left;
        while (right > left && line->Near(right - 1, 0, wide_bar, 8)) --right;
        cols = {left, right};
        const int width = right - left;
        return left > 100 && right < kLong - 100 && width >= 204 && width <= 222;
      },
      10000))
      << "picture columns " << cols.first << "-" << cols.second;
  const int band_left = cols.first + 1, band_width = cols.second - cols.first - 2;
  EXPECT_TRUE(Eventually(
      [&] {
        return shows([&]() -> std::optional<int> {
          auto image = xvfb->Grab(wide, band_left, 0, band_width, kShort);
          return image ? ShownCounter(*image) : std::nullopt;
        });
      },
      10000))
      << "the whole picture between the bars";
  EXPECT_TRUE(Eventually(
      [&] {
        auto column = xvfb->Grab(tall, kShort / 2, 0, 1, kLong);
        if (!column) return false;
        for (int y : {2, kLong - 3}) {
          if (column->Near(0, y, tall_bar, 8) || column->Near(0, y, window_colour, 3)) return false;
        }
        return true;
      },
      10000))
      << "tall view filled";
  EXPECT_FALSE(shows(whole(tall, kShort, kLong, false))) << "the tall view shows the whole picture";

  ASSERT_EQ(priv_->RemoveMcuStreamSink(kVideoMix.c_str(), &reference), 0);
  ASSERT_EQ(priv_->StopMcuStream(kVideoMix.c_str()), 0);
  ASSERT_TRUE(Heard("OnMcuStreamUnSubscribeResult(" + kVideoMix + ",0,OK)"));
  stage_->Destroy(e);
}

// Where a subscription through the private interface spends its time.
// Stamped as the lines are logged: the conference client's Subscribe
// called, and its success arriving.
class SubscribeStamps : public vela::base::LineSink {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SubscribeStamps(std::string stream_id)
      : called_("SubscribeMcuStream, stream_id:" + stream_id + ", "),
        answered_("McuStreamSubscribed, stream_id:" + stream_id) {}
  // The stamps of the `n`-th (from 0) subscription, when both came.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> Get(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n >= called_at_.size() || n >= answered_at_.size()) return std::nullopt;
    return std::make_pair(called_at_[n], answered_at_[n]);
  }

 protected:
  void Write(const vela::base::LogRecord& record) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (record.message.rfind(called_, 0) == 0) called_at_.push_back(now);
    if (record.message == answered_) answered_at_.push_back(now);
  }

 private:
  const std::string called_, answered_;
  std::mutex mutex_;
  std::vector<Clock::time_point> called_at_, answered_at_;
};

// The subscription through the private interface (request to the listener's
// result) against the conference client's own part of the same
// subscription (its Subscribe called to its success callback): the private
// path may cost at most 5 ms more, the median of 20. The server's answer,
// the larger and the more variable part on a loaded machine, is inside
// both and falls out of the difference (two separate subscriptions, one
// through each, differ by 10-20 ms either way under load).
TEST_F(PrivateMixedE2eTest, SubscriptionCostsAtMostFiveMillisecondsMoreThanTheClientsOwn) {
  constexpr int kRounds = 20;
  StageEngine* e = JoinAliceWithMixes({kVideoMix});
  ASSERT_NE(e, nullptr);

  using Clock = std::chrono::steady_clock;
  std::vector<double> private_ms, client_part_ms, extra_ms;
  McuStreamSubscribeConfig config{false, 2, 0, 120000};
  SubscribeStamps stamps(kVideoMix);
  vela::base::ScopedLogSink scope(&stamps, vela::base::LogSeverity::kInfo);
  // The result's arrival, stamped inside the listener call.
  std::mutex mutex;
  std::vector<Clock::time_point> results;
  // Cleared before `mutex` and `results` go, also when a case ends early.
  struct ClearHook {
    RecordingPrivateListener& listener;
    ~ClearHook() { listener.set_hook(nullptr); }
  } clear_hook{events_};
  events_.set_hook([&](const std::string& text) {
    if (text.rfind("OnMcuStreamSubscribeResult(", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(Clock::now());
  });
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int round = 0; round < kRounds; ++round) {
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(priv_->SubscribeMcuStreamVideo(kVideoMix.c_str(), &config), 0);
    ASSERT_TRUE(Heard("OnMcuStreamSubscribeResult(" + kVideoMix + ",0,OK)", round + 1));
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(results.size(), static_cast<size_t>(round + 1));
      const auto client_part = stamps.Get(static_cast<size_t>(round));
      ASSERT_TRUE(client_part) << "the client's Subscribe and its success were not both logged";
      const double total = ms(results.back() - start);
      const double inner = ms(client_part->second - client_part->first);
      private_ms.push_back(total);
      client_part_ms.push_back(inner);
      extra_ms.push_back(total - inner);
    }
    ASSERT_EQ(priv_->UnSubscribeMcuStream(kVideoMix.c_str()), 0);
    ASSERT_TRUE(Heard("OnMcuStreamUnSubscribeResult(" + kVideoMix + ",0,OK)", round + 1));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double extra = median(extra_ms);
  std::printf(
      "mixed video subscribe, medians of %d: private interface %.2f ms, the client's part of it %.2f ms, "
      "the private path's own %.2f ms\n",
      kRounds, median(private_ms), median(client_part_ms), extra);
  EXPECT_LE(extra, 5.0);
  events_.set_hook(nullptr);
}

}  // namespace
}  // namespace vela::publish_e2e
