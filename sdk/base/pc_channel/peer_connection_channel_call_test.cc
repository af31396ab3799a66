// Two channels in a direct call over 127.0.0.1: the DTLS handshake events,
// encoded frames and key-frame requests, the selective output volume, the
// audio role, a bitrate cap held over seconds, the delay taps, and many
// create/connect/destroy cycles that leave no thread or descriptor behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/pc_channel/peer_connection_channel_taps.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "testing/common/process_counts.h"
#include "testing/common/quiet_console.h"

namespace zuv::base {
namespace {

// The engine's own lines stay out of the test output (warnings and up pass).
const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new vela::testing::QuietConsole(vela::base::LogSeverity::kWarning));

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::TestChannel;
using pc_test::WaitFor;

class ChannelCallTest : public pc_test::FactoryPairTest<440, 660> {
 protected:

  std::unique_ptr<ChannelCall> Connect(CallOptions options, bool expect_connected = true) {
    auto call = std::make_unique<ChannelCall>(caller_factory_, callee_factory_, std::move(options));
    EXPECT_TRUE(call->Start()) << call->error();
    if (expect_connected) {
      EXPECT_TRUE(call->WaitConnected(15000)) << call->error();
    }
    return call;
  }

};

// ---- DTLS ------------------------------------------------------------------------------

TEST_F(ChannelCallTest, DtlsStartsThenSucceedsOnceOnTheNetworkThread) {
  CallOptions options;
  options.data_channel = true;
  auto call = Connect(options);
  for (TestChannel* side : {call->caller.get(), call->callee.get()}) {
    ASSERT_TRUE(side->WaitForEvent("dtls:success"));
    EXPECT_EQ(side->event_names("dtls:"), (std::vector<std::string>{"dtls:started", "dtls:success"}));
    for (const auto& event : side->events()) {
      if (event.name.rfind("dtls:", 0) == 0) {
        EXPECT_EQ(event.thread, "network") << event.name;
      }
    }
  }
  // Closing reports nothing more.
  OnSdk([&] { call->caller->ClosePeerConnection(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(call->caller->event_names("dtls:").size(), 2u);
}

TEST_F(ChannelCallTest, AnAlteredAnswerFingerprintEndsInError) {
  CallOptions options;
  options.video = false;
  options.edit_answer = [](std::string& sdp) {
    // The first hex digit of every fingerprint value changes.
    for (size_t at = sdp.find("a=fingerprint:"); at != std::string::npos;
         at = sdp.find("a=fingerprint:", at + 1)) {
      const size_t value = sdp.find(' ', at) + 1;
      sdp[value] = sdp[value] == 'A' ? 'B' : 'A';
    }
  };
  auto call = Connect(options, /*expect_connected=*/false);
  ASSERT_TRUE(call->caller->WaitForEvent("dtls:error", 15000)) << call->error();
  EXPECT_EQ(call->caller->event_names("dtls:"), (std::vector<std::string>{"dtls:started", "dtls:error"}));
  EXPECT_NE(call->caller->connection_state(), webrtc::PeerConnectionInterface::PeerConnectionState::kConnected);
}

// ---- Encoded frames and key frames --------------------------------------------------

class KeyFrameLog : public EncodedFrameObserver {
 public:
  void OnEncodedFrame(const EncodedFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    if (frame.key_frame) ++keys_;
    if (!frame.data.empty()) ++with_data_;
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }
  int with_data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return with_data_;
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  int keys_ = 0;
  int with_data_ = 0;
};

TEST_F(ChannelCallTest, EncodedFramesCarryKeyFlagsAndAKeyFrameRequestReachesTheReceiver) {
  CallOptions options;
  options.audio = false;
  auto log = std::make_shared<KeyFrameLog>();
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream;
  // Set before the offer, while the sender has no SSRC yet.
  options.before_offer = [&](TestChannel& caller) {
    stream = caller.factory()->CreateLocalMediaStream("vela-stream");
    for (const auto& sender : caller.GetSenders("vela-stream")) {
      if (sender->media_type() == cricket::MEDIA_TYPE_VIDEO) {
        stream->AddTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface>(
            static_cast<webrtc::VideoTrackInterface*>(sender->track().get())));
      }
    }
    EXPECT_EQ(caller.SetEncodedFrameObserver(stream, log), 0);
  };
  auto call = Connect(options);
  ASSERT_TRUE(WaitFor([&] { return log->frames() > 30; })) << log->frames();
  EXPECT_EQ(log->with_data(), log->frames());

  // Settled: no key frame for a while on either side.
  auto decoded_keys = [&] {
    auto inbound = ChannelCall::Inbound(*call->callee, "video");
    return inbound && inbound->key_frames_decoded.is_defined() ? *inbound->key_frames_decoded : 0u;
  };
  ASSERT_TRUE(WaitFor([&] { return decoded_keys() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint32_t keys_before = decoded_keys();
  const int encoded_keys_before = log->keys();
  const auto requested = std::chrono::steady_clock::now();
  OnSdk([&] { call->caller->RequestKeyFrame(call->stream); });
  ASSERT_TRUE(WaitFor([&] { return decoded_keys() > keys_before; }, 1000));
  EXPECT_LT(std::chrono::steady_clock::now() - requested, std::chrono::seconds(1));
  EXPECT_GT(log->keys(), encoded_keys_before);

  // Without the observer no frame is copied.
  OnSdk([&] { call->caller->SetEncodedFrameObserver(call->stream, nullptr); });
  const int frames = log->frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(log->frames(), frames + 1);
}

// ---- Selective output volume -----------------------------------------------------------

// The far stream as the callee's description tells it (the volume names its
// ssrc), or unsignalled as selective streams arrive (selector 0 names every
// such stream).
struct VolumeCase {
  const char* name;
  bool signalled;
};

class SelectiveOutputVolumeTest : public ChannelCallTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(SelectiveOutputVolumeTest, HoldsWhateverTheFarTrackDoes) {
  CallOptions options;
  options.video = false;
  if (!GetParam().signalled) {
    options.edit_offer = [](std::string& sdp) {
      std::string kept;
      std::istringstream lines(sdp);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("a=ssrc", 0) != 0) kept += line + "\n";
      }
      sdp = kept;
    };
  }
  auto call = Connect(options);
  auto audio_sender = call->caller->GetSenders("vela-stream");
  ASSERT_EQ(audio_sender.size(), 1u);
  const uint32_t ssrc = audio_sender[0]->ssrc();
  ASSERT_NE(ssrc, 0u);
  const uint32_t selector = GetParam().signalled ? ssrc : 0;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  for (const auto& receiver : call->callee->peer_connection()->GetReceivers()) {
    if (receiver->media_type() == cricket::MEDIA_TYPE_AUDIO) track = receiver->track();
  }
  ASSERT_TRUE(track);
  auto level = [&] { return callee_factory_->PlayoutLevel(); };
  auto rises = [&](int ms) { return WaitFor([&] { return level() > 0.05; }, ms); };
  ASSERT_TRUE(rises(10000)) << level();

  // From the SDK thread (waits).
  OnSdk([&] { call->callee->SetSelectiveOutputVolume(selector, 0.0); });
  EXPECT_TRUE(WaitFor([&] { return level() < 0.005; }, 5000)) << level();
  // The far track disabled and enabled again stays at the volume given.
  track->set_enabled(false);
  track->set_enabled(true);
  EXPECT_FALSE(rises(1000)) << level();
  // From the worker thread (posted), while the track is disabled: it stays
  // silent until enabled, then plays at that volume.
  track->set_enabled(false);
  callee_factory_->worker_thread()->PostTask([&] { call->callee->SetSelectiveOutputVolume(selector, 1.0); });
  EXPECT_FALSE(rises(1000)) << level();
  track->set_enabled(true);
  EXPECT_TRUE(rises(5000)) << level();
  // An SSRC nobody sends changes nothing.
  OnSdk([&] { call->callee->SetSelectiveOutputVolume(ssrc + 1, 0.0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(level(), 0.05);
}

INSTANTIATE_TEST_SUITE_P(FarStreams, SelectiveOutputVolumeTest,
                         ::testing::Values(VolumeCase{"Signalled", true}, VolumeCase{"Unsignalled", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Audio role ---------------------------------------------------------------------------

// Keeps the Opus configuration (the mode, from each packet's TOC byte) of
// every packet the receiver gets.
class OpusModes : public webrtc::FrameTransformerInterface {
 public:
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    const auto data = frame->GetData();
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!data.empty()) configs_.push_back(data[0] >> 3);
      callback = callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configs_.size();
  }
  std::vector<int> configs(size_t from, size_t to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<int>(configs_.begin() + from, configs_.begin() + std::min(to, configs_.size()));
  }

 private:
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::vector<int> configs_;
};

// Opus codes with SILK or hybrid in configurations 0-15, with CELT alone in
// 16-31.
bool IsCelt(int config) {
  return config >= 16;
}

TEST_F(ChannelCallTest, AudioRoleOneSwitchesOpusToMusic) {
  // A silent microphone: the encoders' choice then depends on the
  // application alone. At the default 32 kbps a speech (VOIP) encoder codes
  // silence with SILK (hybrid), a music (AUDIO) one with CELT.
  auto silent = pc_test::MakeFactory(nullptr, 0);
  ASSERT_TRUE(silent);
  CallOptions options;
  options.video = false;
  ChannelCall call(silent, callee_factory_, options);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected()) << call.error();
  auto modes = rtc::make_ref_counted<OpusModes>();
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> audio;
  for (const auto& receiver : call.callee->peer_connection()->GetReceivers()) {
    if (receiver->media_type() == cricket::MEDIA_TYPE_AUDIO) audio = receiver;
  }
  ASSERT_TRUE(audio);
  audio->SetDepacketizerToDecoderFrameTransformer(modes);
  ASSERT_TRUE(WaitFor([&] { return modes->count() > 10; }));
  struct Step {
    int32_t role;
    bool celt;
  };
  for (const Step& step : {Step{0, false}, Step{1, true}, Step{2, false}, Step{1, true}}) {
    SCOPED_TRACE(step.role);
    OnSdk([&] { call.caller->ApplyAudioStreamRole(step.role); });
    // Each role makes a new encoder; the packets in flight pass first.
    const size_t mark = modes->count() + 25;
    ASSERT_TRUE(WaitFor([&] { return modes->count() >= mark + 25; }));
    const std::vector<int> configs = modes->configs(mark, mark + 25);
    const auto celt = std::count_if(configs.begin(), configs.end(), IsCelt);
    EXPECT_EQ(celt, step.celt ? 25 : 0) << ::testing::PrintToString(configs);
  }
  call.Stop();
}

// ---- Media extension -----------------------------------------------------------------------

// Under "enableMediaExtension" each channel offers the media extension,
// answers it with the offer's id and routes its audio streams once both
// descriptions are applied: what the caller's factory queues rides on its
// next audio packets to the callee's factory, with the caller's SSRC. Off,
// nothing is offered or routed: the messages stay queued, none arrives.
TEST_F(ChannelCallTest, MediaExtensionMessagesReachTheFarFactoryOnlyWhenSwitchedOn) {
  const uint8_t bytes[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock([on](vela::media::MvxConfig& c) { c.arc_rtc_sdk_config_.enableMediaExtension = on; });
    std::mutex mutex;
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> received;
    callee_factory_->SetMediaExtensionReceiver([&](const uint8_t* data, size_t size, uint32_t ssrc) {
      std::lock_guard<std::mutex> lock(mutex);
      received.emplace_back(std::vector<uint8_t>(data, data + size), ssrc);
    });
    CallOptions options;
    options.video = false;
    options.caller_config = config;
    options.callee_config = config;
    auto call = Connect(options);
    uint32_t ssrc = 0;
    for (const auto& sender : call->caller->peer_connection()->GetSenders()) {
      const auto encodings = sender->GetParameters().encodings;
      if (sender->media_type() == cricket::MEDIA_TYPE_AUDIO && !encodings.empty() && encodings[0].ssrc)
        ssrc = *encodings[0].ssrc;
    }
    ASSERT_NE(ssrc, 0u);
    MediaExtensionQueue& queue = caller_factory_->media_extension_queue();
    ASSERT_EQ(queue.Write(bytes, 8, 3), 0);
    auto count = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return received.size();
    };
    if (on) {
      ASSERT_TRUE(WaitFor([&] { return count() >= 3; }, 5000)) << count();
    } else {
      EXPECT_FALSE(WaitFor([&] { return count() > 0; }, 500));
      EXPECT_EQ(queue.size(), 3u) << "no route: no sender takes them";
      queue.Clear();
    }
    callee_factory_->SetMediaExtensionReceiver(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [message, from] : received) {
      EXPECT_EQ(message, std::vector<uint8_t>(bytes, bytes + 8));
      EXPECT_EQ(from, ssrc);
    }
    EXPECT_EQ(received.size(), on ? 3u : 0u);
    call->Stop();
  }
}

// ---- Retransmission requests ---------------------------------------------------------------

// Whether a description's video section offers (or answers) generic NACK.
bool VideoHasNack(const webrtc::SessionDescriptionInterface* description) {
  std::string text;
  if (!description || !description->ToString(&text)) return false;
  const size_t video = text.find("m=video");
  return video != std::string::npos &&
         std::regex_search(text.substr(video), std::regex("a=rtcp-fb:[0-9*]+ nack\r?\n"));
}

// "disableNack" at one end: its offer (or answer) carries no video nack, so
// the call's answer has none and neither end asks for retransmissions.
TEST_F(ChannelCallTest, DisableNackTakesRetransmissionRequestsOutOfBothEndsVideo) {
  for (bool at_caller : {false, true}) {
    for (bool disable : {false, true}) {
      SCOPED_TRACE(std::string(at_caller ? "caller" : "callee") + (disable ? " disables" : " keeps"));
      auto config = std::make_shared<vela::media::MvxConfig>();
      config->UpdateConfig(std::string(R"({"videoFecConfigV2":{"disableNack":)") + (disable ? "true" : "false") +
                           "}}");
      ASSERT_EQ(config->GetVideoFecConfigV2().disable_nack, disable);
      CallOptions options;
      options.audio = false;
      (at_caller ? options.caller_config : options.callee_config) = config;
      auto call = Connect(options);
      // The answer, which the call runs on, carries none when either end
      // disables it; the offer none when its caller does.
      webrtc::PeerConnectionInterface& caller = *call->caller->peer_connection();
      webrtc::PeerConnectionInterface& callee = *call->callee->peer_connection();
      EXPECT_EQ(VideoHasNack(callee.local_description()), !disable);
      EXPECT_EQ(VideoHasNack(caller.remote_description()), !disable);
      EXPECT_EQ(VideoHasNack(caller.local_description()), !(disable && at_caller));
      EXPECT_EQ(VideoHasNack(callee.remote_description()), !(disable && at_caller));
      std::string answer;
      ASSERT_TRUE(callee.local_description() && callee.local_description()->ToString(&answer));
      EXPECT_NE(answer.find(" nack pli"), std::string::npos) << "key-frame requests stay";
      call->Stop();
    }
  }
}

// ---- Bitrate cap ---------------------------------------------------------------------------

TEST_F(ChannelCallTest, A300KbpsCapHoldsOverFiveSeconds) {
  CallOptions options;
  options.audio = false;
  // Noise wants far more than the cap at any size. It must stream, though: a
  // 640x480 noise frame takes 98-144 KB (2.6-3.8 s of the cap), so that call
  // sent one key frame each time its starved receiver asked, and five
  // seconds held one frame (0.52-0.77 of the cap) or two (1.03-1.20). At
  // 160x120 a frame takes ~6.4 KB: some 24 a window, no key frame asked for.
  options.video_kind = CallOptions::Video::kNoise;
  options.width = 160;
  options.height = 120;
  VideoCodecPreference vp8;
  vp8.codec.name = VideoCodecType::VP8;
  vp8.max_bitrate = 300;
  options.caller_configuration.video = {vp8};
  auto call = Connect(options);
  OnSdk([&] { call->caller->ApplyBitrateSettings(); });
  ASSERT_EQ(call->video_sender->GetParameters().encodings[0].max_bitrate_bps, 300000);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto first = ChannelCall::Outbound(*call->caller, "video");
  ASSERT_TRUE(first && first->bytes_sent.is_defined());
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto last = ChannelCall::Outbound(*call->caller, "video");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(last && last->bytes_sent.is_defined());
  const uint64_t sent = *last->bytes_sent - *first->bytes_sent;
  // What else the window carried: retransmissions, and key frames the
  // receiver asked for (a starved receiver asks after seconds without a
  // decodable frame).
  const auto delta = [&](webrtc::RTCStatsMember<uint32_t> webrtc::RTCOutboundRTPStreamStats::*member) -> int64_t {
    return ((*last).*member).is_defined() && ((*first).*member).is_defined()
               ? static_cast<int64_t>(*((*last).*member)) - static_cast<int64_t>(*((*first).*member))
               : -1;
  };
  const int64_t retransmitted =
      last->retransmitted_bytes_sent.is_defined() && first->retransmitted_bytes_sent.is_defined()
          ? static_cast<int64_t>(*last->retransmitted_bytes_sent - *first->retransmitted_bytes_sent)
          : -1;
  const double cap_bytes = 300000.0 / 8 * seconds;
  EXPECT_LE(sent, cap_bytes * 1.1) << sent << " bytes in " << seconds << " s; retransmitted " << retransmitted
                                   << ", key frames " << delta(&webrtc::RTCOutboundRTPStreamStats::key_frames_encoded)
                                   << ", key frame requests " << delta(&webrtc::RTCOutboundRTPStreamStats::pli_count)
                                   << ", nacks " << delta(&webrtc::RTCOutboundRTPStreamStats::nack_count)
                                   << ", frames " << delta(&webrtc::RTCOutboundRTPStreamStats::frames_encoded);
  // The noise takes what it gets: the cap, not the source, is the limit.
  EXPECT_GE(sent, cap_bytes * 0.5) << sent << " bytes in " << seconds << " s, frames "
                                   << delta(&webrtc::RTCOutboundRTPStreamStats::frames_encoded);
}

// ---- Bitrate allocator -----------------------------------------------------------------

// The channel's connections take the engine's allocator factory: an H.264
// sender splits its rate with SimulcastRateAllocatorMk2, a VP8 sender with the
// release's allocator (its temporal layers need a rate each).
TEST_F(ChannelCallTest, H264SendersTakeTheEnginesAllocatorAndVp8TheReleases) {
  const struct {
    VideoCodecType codec;
    bool mk2;
  } cases[] = {{VideoCodecType::H264, true}, {VideoCodecType::VP8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mk2 ? "H264" : "VP8");
    vela::media::testing::LogCapture log;
    CallOptions options;
    options.audio = false;
    VideoCodecPreference preference;
    preference.codec.name = c.codec;
    options.caller_configuration.video = {preference};
    auto call = Connect(options);
    const auto frames_encoded = [&]() -> uint32_t {
      const auto outbound = ChannelCall::Outbound(*call->caller, "video");
      return outbound && outbound->frames_encoded.is_defined() ? *outbound->frames_encoded : 0u;
    };
    ASSERT_TRUE(WaitFor([&] { return frames_encoded() > 10; })) << frames_encoded();
    EXPECT_EQ(log.Contains("SimulcastRateAllocatorMk2 ctor"), c.mk2);
    call->Stop();
  }
}

// ---- Stats reading ---------------------------------------------------------------------

// A reading that stopped waiting leaves its reader alone: the readers write
// into their caller's frame, gone by the time a late report comes.
TEST_F(ChannelCallTest, AStatsReadingThatGaveUpCallsItsReaderNoMore) {
  CallOptions options;
  options.video = false;
  auto call = Connect(options);
  auto read = std::make_shared<std::atomic<int>>(0);
  int returned_read = 0, given_up = 0;
  for (int i = 0; i < 40 && given_up < 3; ++i) {
    // Past the collector's 50 ms cache the report is collected afresh, and
    // with the network thread held it mostly comes after a zero wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    caller_factory_->network_thread()->PostTask([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    if (ChannelCall::ReadStats(*call->caller, [read](const webrtc::RTCStatsReport&) { ++*read; }, 0)) {
      ++returned_read;
    } else {
      ++given_up;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_GT(given_up, 0);
  EXPECT_EQ(read->load(), returned_read) << given_up << " given up";
  // A reading given time is read as before.
  EXPECT_GT(ChannelCall::BytesSent(*call->caller, "audio"), 0u);
}

// ---- Delay taps ------------------------------------------------------------------------------

// A login answer stamped by the local clock, and every dynamic payload type
// described at 90 kHz: what the conference channel tells the statistics.
void DescribeForDelay(EndToEndDelayStats& stats, bool local) {
  auto answer = sio::object_message::create();
  const int64_t now = EndToEndDelayStats::NtpNowMs();
  answer->get_map()["clientSendTime"] = sio::int_message::create(now);
  answer->get_map()["serverReceivedTime"] = sio::int_message::create(now);
  answer->get_map()["serverSendTime"] = sio::int_message::create(now);
  stats.OnLoginResponse(answer);
  std::map<int32_t, EndToEndDelayStats::CodecClockInfo> codecs;
  for (int32_t pt = 96; pt < 128; ++pt) codecs[pt] = {"video", 90000};
  stats.UpdatePayloadTypes(codecs, local);
}

TEST_F(ChannelCallTest, DelayTapsFeedTheStatisticsFromSendersAndReceivers) {
  CallOptions options;
  options.audio = false;
  auto call = Connect(options);
  auto sender_stats = EndToEndDelayStats::Create();
  auto receiver_stats = EndToEndDelayStats::Create();
  DescribeForDelay(*sender_stats, true);
  DescribeForDelay(*receiver_stats, false);
  const uint32_t ssrc = call->video_sender->ssrc();
  ASSERT_NE(ssrc, 0u);
  sender_stats->UpdateLocalStreamInfo("pub", {{ssrc, kDelayMediaVideo}});
  receiver_stats->UpdateRemoteStreamInfo("sub", {{ssrc, kDelayMediaVideo}});
  OnSdk([&] {
    call->caller->AttachEndToEndDelay(sender_stats);
    call->callee->AttachEndToEndDelay(receiver_stats);
  });
  // The sender's first frame makes its send report; the receiver's frames
  // give the payload type.
  EXPECT_TRUE(WaitFor([&] {
    auto info = sender_stats->LocalMedia(ssrc);
    return info && info->rtp_timestamp.has_value();
  }));
  EXPECT_TRUE(WaitFor([&] {
    auto info = receiver_stats->RemoteMedia(ssrc);
    return info && info->payload_type >= 96;
  }));

  // Detached: a fresh record stays unfed.
  OnSdk([&] {
    call->caller->DetachEndToEndDelay();
    call->callee->DetachEndToEndDelay();
  });
  sender_stats->UpdateLocalStreamInfo("pub", {{ssrc, kDelayMediaVideo}});
  receiver_stats->UpdateRemoteStreamInfo("sub", {{ssrc, kDelayMediaVideo}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(sender_stats->LocalMedia(ssrc)->rtp_timestamp.has_value());
  EXPECT_EQ(receiver_stats->RemoteMedia(ssrc)->payload_type, 0);
}

// ---- Cycles ------------------------------------------------------------------------------------

TEST_F(ChannelCallTest, CreateConnectDestroyCyclesLeaveNothingBehind) {
  // A first call builds what the engine keeps for the process.
  Connect(CallOptions{}).reset();
  OnSdk([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t threads = vela::testing::CountThreads();
  const size_t fds = vela::testing::CountDescriptors();
  const int destroyed = TestChannel::destroyed.load();
  constexpr int kCycles = 50;
  for (int i = 0; i < kCycles; ++i) {
    CallOptions options;
    options.data_channel = i % 2 == 0;
    auto call = Connect(options);
    ASSERT_FALSE(HasFailure()) << "cycle " << i;
    // Released on the SDK thread, on the test thread, on the engine's
    // signalling thread (teardown handed to the SDK thread).
    switch (i % 3) {
      case 0:
        call->Stop();
        break;
      case 1:
        call->caller.reset();
        call->callee.reset();
        call->video_sender = nullptr;
        call->stream = nullptr;
        break;
      case 2:
        caller_factory_->signaling_thread()->PostTask([held = std::move(call->caller)]() mutable { held.reset(); });
        callee_factory_->signaling_thread()->PostTask([held = std::move(call->callee)]() mutable { held.reset(); });
        call->video_sender = nullptr;
        call->stream = nullptr;
        break;
    }
    call.reset();
  }
  ASSERT_TRUE(WaitFor([&] { return TestChannel::destroyed.load() == destroyed + 2 * kCycles; }));
  OnSdk([] {});
  // Threads and descriptors come back (the engine ends its per-call queues
  // shortly after a close).
  EXPECT_TRUE(WaitFor([&] { return vela::testing::CountThreads() <= threads; }, 5000))
      << vela::testing::CountThreads() << " threads, " << threads << " before";
  EXPECT_TRUE(WaitFor([&] { return vela::testing::CountDescriptors() <= fds; }, 5000))
      << vela::testing::CountDescriptors() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace zuv::base
